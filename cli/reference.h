// The `completion` command: the bash and zsh completion scripts and the
// manual page norba(1), generated from the command line's own definition so
// that every command and option defined there appears in them by itself.
//
// What an argument completes to follows from the name it is defined with:
// a positional argument or option value named FILE (or IMAGE, or ending in
// _FILE) completes to file names, KEY to key names, a positional NAME to
// setting names (an option's NAME, such as capture --name, to nothing),
// MODEL to virtual receiver models and SHELL to the shells this command
// knows. Other names complete to nothing.
#pragma once

#include <CLI/CLI.hpp>

#include "session.h"

namespace norbacli {

// The command line being defined; the generators walk it when they run.
void set_reference_app(const CLI::App &app);

void define_completion(CLI::App &c, Options &o);
int cmd_completion(Session &s);

}  // namespace norbacli
