// norba history: the firmware releases after the receiver's version.
#pragma once

#include <CLI/CLI.hpp>

#include "session.h"

namespace norbacli {

// Prints the releases after the receiver's firmware up to the version in
// opt.words (default: the newest known), each with its notes.
int cmd_history(Session &s);

// A release version as the user gives it: three decimal numbers with dots
// between them, and nothing else (no sign, no blank, no suffix).
bool three_numbers(const std::string &text);
// The check of history's VERSION, made before any receiver is opened.
CLI::Validator release_version();

}  // namespace norbacli
