// The operations on a receiver, written once for every front: the CLI when
// it opens the receiver itself, and the service's worker for every client
// of the service. An operation takes its request (the parsed options) with
// the receiver open, tells what happens while it runs through Events, and
// ends with a Result: the result object or a failure, as data. It prints
// nothing; each front shows results its own way (cli/render.h is the
// command line's).
#pragma once

#include <norba/norba.h>

#include <string>
#include <vector>

#include "interrupt.h"
#include "session.h"
#include "wire.h"

namespace norbacli {

// An operation's outcome.
struct Result {
    int status = kOk;  // what the norba command exits with
    // The library's negative result that the failure comes from; 0 when the
    // failure is not the library's (an argument, a file, a check made here).
    int result = 0;
    std::string message;  // the failure's one line
    // The result object: what `norba --json` prints. Null after a failure,
    // unless the operation has part of a result to give (the captures so
    // far).
    wire::Json data;

    bool ok() const { return status == kOk; }
};

Result success(wire::Json data);
Result failure(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
Result library_failure(int status, int result, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The common translation of the library's result rc for the step what:
// -12 not supported by the receiver, -19 the receiver went away, anything
// else "<what> failed (error N)".
Result library_result(const Receiver &rx, int rc, const char *what);

// What an operation tells while it runs, before its result.
class Events {
public:
    virtual ~Events() = default;
    // A line for the person at the receiver: what the operation waits for
    // (a button press, a signal), what it saved on the way.
    virtual void note(const std::string &text) = 0;
    // The configuration was saved to path before the operation changes it.
    virtual void backed_up(const std::string &path) = 0;
    // A signal was captured; it is in the result's "captures" too.
    virtual void captured(const ir_packet &ir) = 0;
};

// Every operation: a request (s.opt) on the receiver s has open.
using Operation = Result (*)(Session &s, Events &events);

// The key table of the receiver's generation (NB_KEYS_V1 or NB_KEYS_V2).
int key_table_of(const Receiver &rx);
// A character or key name of that table.
bool known_key(const std::string &key, int table);
// An unknown key name refused (kUsage), by the library when result is set.
Result unknown_key(const std::string &key, int result = 0);

// Saves the receiver's configuration to a new timestamped backup file
// before an operation changes it: {"backup": path}, told as backed_up.
Result backup_configuration(Session &s, Events &events);

// While the receiver's configuration is rewritten: stopping half way leaves
// it half written, so the first signal only warns and the write finishes; a
// second Ctrl-C stops it, naming the backup that restores the configuration.
class ConfigWriteGuard {
public:
    explicit ConfigWriteGuard(const std::string &backup_path);

private:
    const std::string forced_;
    interrupt::Guard guard_;
};

// The name of every setting that get and set know, in table order.
std::vector<std::string> known_setting_names();

namespace ops {

// ---- receiver information
Result info(Session &s, Events &events);  // {"state", "version", "sku", ..., "supports"}

// ---- settings
Result get(Session &s, Events &events);  // {"settings": [{"name", "index", "on"} or {"name", "on" | "value"}]}
Result set(Session &s, Events &events);  // {"name", "index", "on"}, or {"settings": [...]} of a value setting

// ---- recording
Result record(Session &s, Events &events);         // {"key", "mode", "waited"}
Result record_toggle(Session &s, Events &events);  // {"toggled"}
Result del(Session &s, Events &events);            // {"deleted"}: the next button pressed

// `delete --key KEY` and `delete --index N` of older receivers, after a
// backup: {"backup", "deleted": key or index}.
Result delete_stored(Session &s, Events &events);

// ---- key tables
Result keys(Session &s, Events &events);  // {"count", "keys": [{"index", "hash", ..., "name"}]}
// The library's own listing of the key table, on the user's output.
Result print_keys(Session &s, Events &events);
// Every key name and character (no receiver needed): {"names", "characters"}.
Result keynames(Session &s, Events &events);

// ---- configuration
Result format(Session &s, Events &events);     // {"backup", "formatted"} (the caller confirmed)
Result save(Session &s, Events &events);       // {"saved": file}
Result load(Session &s, Events &events);       // {"backup", "loaded": file}
Result normalize(Session &s, Events &events);  // {"backup", "normalized"}

// ---- IR transmission and capture
Result send_raw(Session &s, Events &events);     // {"sent"}
Result send_pronto(Session &s, Events &events);  // {"sent"}
Result capture(Session &s, Events &events);      // {"captures": [{"elapsed", "durations", "frames"}]}

// ---- IR protocols (cli/ir.cpp)
Result send(Session &s, Events &events);  // {"sent": [{"protocol", "address", "command"}]}

// ---- device
// The releases after the receiver's firmware up to the version in
// s.opt.words (cli/history.cpp): {"device", "up_to", "releases"}.
Result history(Session &s, Events &events);
Result log(Session &s, Events &events);          // {"log"}
Result selftest(Session &s, Events &events);     // {"passed"}
Result dfu(Session &s, Events &events);          // {"bootloader", "already"}
Result leave_bootloader(Session &s, Events &events);  // {"firmware", "already"}
Result stop_send(Session &s, Events &events);    // {"stopped"}

}  // namespace ops

// Reports a failed operation: -12 from an operation the receiver has means
// that its exchange failed (generation-4 queries answer -12 then), not that
// it is unsupported.
Result query_result(const Receiver &rx, int rc, const char *what, Supports slot);

}  // namespace norbacli
