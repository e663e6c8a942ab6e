// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal or an ssh connection
// closing) during a command that must not simply die: one that leaves a
// receiver recording or deleting, or one in the middle of writing the
// receiver's firmware or configuration.
//
// While a Guard lives the three signals do not end the process, and a
// standard output or error whose reader went away fails its writes instead
// of ending it (SIGPIPE is ignored). In Note mode a signal is only noted:
// the command polls requested() between short steps of its work
// (sleep_ms() ends early on a signal), puts the receiver back as it was and
// exits with kInterrupted. In Confirm mode (a write that stopping would
// leave half done) the first signal prints the warning and the command goes
// on; a later Ctrl-C prints the second text and ends the process at once
// with kInterrupted, while a later SIGTERM or SIGHUP changes nothing: the
// write finishes whatever happens to the terminal.
#pragma once

namespace norbacli::interrupt {

// Exit status of a command ended by a signal, as a shell reports SIGINT.
constexpr int kInterrupted = 130;

class Guard {
public:
    enum class Mode { Note, Confirm };
    // The texts are printed as they are (end them with a line end) and must
    // outlive the guard; they are used in Confirm mode only.
    explicit Guard(Mode mode = Mode::Note, const char *warning = nullptr, const char *forced = nullptr);
    ~Guard();
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// The first signal noted while a Guard lives (SIGINT, SIGTERM or SIGHUP),
// else 0.
int requested();

// Sleeps ms milliseconds; false, possibly early, once a signal is noted.
bool sleep_ms(int ms);

// The service's worker runs many commands and is told to end one by a
// signal that may come before the command's Guard exists. Once keep_early()
// is called, SIGTERM is noted at any time, a Guard no longer forgets what
// came before it, and clear() forgets it before each command.
void keep_early();
void clear();

}  // namespace norbacli::interrupt
