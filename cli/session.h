// What every command works with: the parsed options, the output streams and
// the open receiver, plus the error reporting shared by the commands.
#pragma once

#include <norba/norba.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"

namespace norbacli {

// Exit statuses of the norba command.
enum Exit : int {
    kOk = 0,
    kFailed = 1,        // the operation failed
    kUsage = 2,         // the command line or an argument is wrong
    kNoReceiver = 3,    // no receiver found
    kUnsupported = 4,   // the receiver's firmware or bootloader lacks it
};

// Global options and the arguments of every command; each command reads
// its own fields.
struct Options {
    // global
    std::string virtual_model;  // empty: the real receiver
    std::string state_file;
    int verbose = 0;
    bool quiet = false;
    bool json = false;
    // the service
    std::string socket;    // --socket PATH
    bool direct = false;   // --direct: never through a running service
    std::string receiver;  // --receiver ID

    // command arguments
    std::string key;  // record KEY, delete --key KEY
    bool long_press = false;
    bool macro = false;
    int wait = 30;
    int index = -1;  // delete --index
    std::string file;
    bool yes = false;
    bool legacy_names = false;
    std::vector<std::string> words;  // get/set names, send-raw and send-pronto
    int gap_ms = 40;
    int repeat = 1;
    int count = 1;
    int timeout = 30;
    // IR protocols: decode, encode, send, ir, capture --decode / --save
    std::string ir_protocol, ir_address, ir_command;
    int ir_repeat = 0;
    bool pronto = false;
    std::string button;
    bool decode = false;
    std::string save_file, save_name;
    bool offline = false;  // set by a subcommand that needs no receiver (ir list)
    std::string ir_action;  // the ir subcommand: list, send, import, export
    std::string out_dir;    // ir import -o DIR
    bool dry_run = false;
};

// A supported-operation test on a driver's operations table.
using Supports = bool (*)(const nb_iface_t &);

// The open receiver.
struct Receiver {
    int state = 0;  // NB_FW_STATE_BOOTLOADER or NB_FW_STATE_FIRMWARE
    int major = -1;
    int minor = -1;
    int patch = -1;
    // A copy of the bound driver's operations table, to tell what the
    // receiver supports before asking it; never called through.
    nb_iface_t *caps = nullptr;

    bool supports(Supports s) const { return caps && s(*caps); }
    bool generation4_firmware() const { return state == NB_FW_STATE_FIRMWARE && major == 4; }
    // "firmware 4.10" or "bootloader 3.3".
    std::string describe() const;
    // "4.10.0": major, minor and patch (0 where none was read).
    std::string version() const;
    // "bootloader" or "firmware".
    const char *state_name() const;
};

struct Result;

struct Session {
    Options opt;
    Console console;
    Receiver rx;
    bool virtual_mode = false;
    std::string virtual_state;  // the virtual receiver's state file

    FILE *out() { return console.out; }
    // Informational line on standard error, silenced by --quiet and --json.
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Prints json's text and a line end on the user's standard output.
    void emit(const Json &json);
    void emit(const nlohmann::ordered_json &value);
    bool emitted = false;  // emit() was called

    // Whether the user can be asked (a terminal on standard input), and how:
    // set by the service's worker, whose user is at the client's terminal.
    int terminal = -1;  // -1: standard input decides
    // Whether progress is drawn as a bar (a terminal on standard error): set
    // by the service's worker from the client's standard error.
    int progress_terminal = -1;  // -1: standard error decides
    std::function<bool(const std::string &question)> asker;
    // Set by a front that gathers captures between operations (the
    // service's worker, for its subscribers): the capture it has begun,
    // which the capture operation goes on with and leaves as it ends, empty
    // after a whole capture, so that no part of a signal is lost to either.
    ir_packet *capture_begun = nullptr;
    // Set by a front that takes an operation's result as data (the
    // service's worker for an API request): the result goes there and is
    // not printed.
    std::function<void(const Result &)> handoff;
};

// Whether the user can answer a question now.
bool can_ask(const Session &s);
// Asks "QUESTION [y/N] " and reads the answer: true for yes.
bool ask_user(Session &s, const std::string &question);

// Prints "norba: <message>" on standard error and returns code. The first
// failure of the run is kept for the JSON error object.
int fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same for a message made already, with the library's negative result
// it comes from (0: none), kept with the run's first failure.
int fail_with(int code, int result, const std::string &message);
// The library result of the run's first failure; 0 when it has none.
int failure_result();
// printf's formatting into a string.
std::string vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// With --json, a run that ends with an exit status other than kOk and has
// written no JSON prints one object on the user's standard output:
// {"error":{"code":"failed","exit_status":1,"message":"..."}}, with the
// message of the run's first failure. Returns status.
int finish_json(Session &s, int status);
// That error object: {"code", "exit_status", "message"}.
nlohmann::ordered_json failure_object(int status);
// Forgets the run's first failure: the service's worker runs many commands.
void reset_failure();

// The common translation of a library result: -12 "not supported by ...",
// -19 no receiver, anything else "<what> failed (error N)".
int fail_result(const Session &s, int rc, const char *what);

// Says that no receiver was found (the virtual receiver's state file and
// model named); kNoReceiver.
int no_receiver_found(bool virtual_mode, const std::string &state, const std::string &model);
// Opens the receiver and reads its state, version and operations; an exit
// status other than kOk after printing why.
int open_receiver(Session &s);
// The receiver the library has open in state: its version, and (when the
// version was read) a copy of its operations table that the caller frees.
Receiver bound_receiver(int state);
void close_receiver(Session &s);
// The steps of both: opens the receiver and binds it into rx; kOk,
// kNoReceiver when none opens, kFailed when its version cannot be read
// (it is closed again then). close_bound closes what open_bound opened.
int open_bound(Receiver &rx);
void close_bound(Receiver &rx);
// In this process, not through a service: the virtual receiver's state
// file is checked first (reading it waits for a service that holds it),
// then the receiver is opened as open_receiver does.
int open_directly(Session &s);

// Printable ASCII of text read from the receiver or a file: every other
// byte becomes '?', so that outside bytes cannot reach the terminal as
// control sequences. The C string form stops at its NUL (null: empty).
std::string printable(std::string_view text);
std::string printable(const char *text);

}  // namespace norbacli
