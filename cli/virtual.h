// Virtual mode: the same commands against the virtual receiver, which the
// process loads ahead of the real USB libraries by re-executing itself.
#pragma once

#include <string>

#include "session.h"

namespace norbacli {

// The CLI's state directory: $XDG_STATE_HOME/norba, else
// ~/.local/state/norba. Empty when neither variable is usable.
std::string state_dir();

// Creates dir and its missing parents; false with errno set on failure.
bool make_dirs(const std::string &dir);

// True for a model name such as fw4.10, fw4.9.6, bl3.3 or fw2.1-marvox.
bool valid_model_name(const std::string &model);

// True for one model name or several separated by commas (fw4.10,fw3.12):
// the virtual receivers plugged into one state file.
bool valid_model_list(const std::string &models);

// Where the virtual receivers of models (one name or a list) keep their
// state unless --state says otherwise.
std::string default_state_file(const std::string &models);

// True in the process re-executed with the virtual receiver loaded; fills
// s.virtual_state.
bool running_virtual(Session &s);

// In the re-executed process, before and after the command: kFailed after
// saying why when the virtual receiver refused its state file (which it then
// leaves untouched) or could not write it.
int check_virtual_state();

// Re-executes this program with the virtual receiver preloaded and its state
// file set. Returns only on failure, with an exit status.
int exec_virtual(Session &s, char **argv);

}  // namespace norbacli
