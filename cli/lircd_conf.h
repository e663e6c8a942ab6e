// lircd.conf files: remotes described by their timings (header, one, zero,
// trailers, gap; pulse distance, RC5 or RC6 bi-phase) and codes, or by raw
// timings. Reading renders every code into the timings it is sent as; a
// code whose timings are a frame the IR codec knows becomes a parsed
// button, the others stay raw. Writing gives a raw-codes remote, which any
// lircd reads.
#pragma once

#include <string>
#include <vector>

#include "remotes.h"

namespace norbacli {

// Parses lircd.conf text: every remote block, in order. A parameter, flag
// or value it cannot represent is refused, never guessed: false with error
// "line N: why".
bool parse_lircd_conf(const std::string &text, std::vector<Remote> &out, std::string &error);

// The remote as a lircd.conf raw-codes remote of its buttons' timings; empty
// with error when its buttons cannot share one remote (different carriers)
// or a name has blanks (lircd's names are single words).
std::string format_lircd_conf(const Remote &r, std::string &error);

}  // namespace norbacli
