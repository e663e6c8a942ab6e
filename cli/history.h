// norba history: the firmware releases after the receiver's version.
#pragma once

#include "session.h"

namespace norbacli {

// Prints the releases after the receiver's firmware up to the version in
// opt.words (default: the newest known), each with its notes.
int cmd_history(Session &s);

}  // namespace norbacli
