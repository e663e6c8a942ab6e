// The operations on a receiver, written once for every front: the CLI when
// it opens the receiver itself, and the service's worker for every client
// of the service. An operation takes its request (the parsed options) with
// the receiver open, tells what happens while it runs through Events, and
// ends with a Result: the result object or a failure, as data. It prints
// nothing; each front shows results its own way (cli/render.h is the
// command line's). What the service's subscribers hear of it (a button
// learned, a signal sent or captured: "told as" below) is published as it
// happens (publish(), cli/service.h).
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
// printf's formatting into a string: an event's text.
std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The common translation of the library's result rc for the step what:
// -12 not supported by the receiver, -19 the receiver went away, anything
// else "<what> failed (error N)".
Result library_result(const Receiver &rx, int rc, const char *what);
// The same for an operation the receiver has (slot): -12 then means that
// its exchange failed (generation-4 queries answer -12 then), not that it
// is unsupported.
Result query_result(const Receiver &rx, int rc, const char *what, Supports slot);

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
    // One entry of a listing (a setting) was read; it is in the result too.
    virtual void listed(const wire::Json &entry) = 0;
    // From now until the front has shown the result, the signals that end
    // a command are only noted (interrupt::Guard): the operation polls them
    // and ends its wait. The front holds them so that none ends the process
    // between the operation's end and its result, nor does a reader of the
    // output that went away.
    virtual void hold_signals() = 0;
    // The same while the configuration is rewritten (ConfigWriteGuard).
    virtual void hold_config_write(const std::string &backup_path) = 0;
    // The same while the receiver's firmware is written (FirmwareWriteGuard).
    virtual void hold_firmware_write() = 0;
    // The person's answer to question, asked before a step that cannot be
    // undone (a request that confirmed it already is not asked): true to go
    // on. Asked only where can_ask() says someone can answer.
    virtual bool confirm(const std::string &question) = 0;
    // How far a firmware write is, 0 to 100, as the library tells it (the
    // same percentage may come more than once).
    virtual void progress(int percent) = 0;
};

// Every operation: a request (the fields of s.opt it names) on the
// receiver s has open. Each below gives its request fields and its result
// object on success.
using Operation = Result (*)(Session &s, Events &events);

// The key table of the receiver's generation (NB_KEYS_V1 or NB_KEYS_V2).
int key_table_of(const Receiver &rx);
// A character or key name of that table.
bool known_key(const std::string &key, int table);
// An unknown key name refused (kUsage), by the library when result is set.
Result unknown_key(const std::string &key, int result = 0);

// Where the backups that format, load and normalize take are kept: dir and
// the stem of their names (STEM-YYYYmmdd-HHMMSS[-N].cfg); beside the virtual
// receiver's state file, else in the state directory's backups. false when
// there is no place for them (no HOME).
bool backup_place(bool virtual_mode, const std::string &virtual_state, std::string &dir, std::string &stem);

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

// While the receiver's firmware is written: stopping half way leaves the
// receiver in its bootloader, so the first signal only warns; a second
// Ctrl-C stops it.
class FirmwareWriteGuard {
public:
    FirmwareWriteGuard();

private:
    interrupt::Guard guard_;
};

// A transmission the receiver refused: still sending (-2), gone or not
// supported (library_result), or any other refusal of the signal.
Result send_failed(const Receiver &rx, int rc);

// The name of every setting that get and set know, in table order.
std::vector<std::string> known_setting_names();

namespace ops {

// ---- receiver information

// {"state", "version", "sku", "scm_hash", "branch", "dirty", "build_type",
// what older receivers add (cli/legacy.h), "upgrade_unfinished",
// "supports"}.
Result info(Session &s, Events &events);

// ---- settings

// words: none (every setting), a name, or a name and an index.
// {"settings": [{"name", "index", "on"}, or {"name", "on" | "value"}]},
// each told as listed.
Result get(Session &s, Events &events);
// words: a name, an index and on/off: {"name", "index", "on"}; or a value
// setting's name and value: {"settings": [{"name", "on" | "value"}]}.
Result set(Session &s, Events &events);

// ---- recording

// key, long_press or macro, wait (0: start recording and return):
// {"key", "mode", "waited"}; told as "learned" after a wait.
Result record(Session &s, Events &events);
// wait: {"toggled": true}.
Result record_toggle(Session &s, Events &events);
// wait: the next button pressed is forgotten: {"deleted": waited}; told as
// "deleted" after a wait.
Result del(Session &s, Events &events);
// key or index, on older receivers, after a backup: {"backup", "deleted":
// the key or the index}.
Result delete_stored(Session &s, Events &events);

// ---- key tables

// {"count", "keys": [{"index", "hash", "ik", "long_press", "report_id",
// "modifier", "key", "name"}]} (generation-4 firmware).
Result keys(Session &s, Events &events);
// The library's own listing of the key table, printed on the user's
// output; no result object.
Result print_keys(Session &s, Events &events);
// legacy_names; needs no receiver: {"names", "characters": {"letters",
// "digits", "punctuation"}}.
Result keynames(Session &s, Events &events);

// ---- configuration (each rewrite after a backup)

// The caller has confirmed: {"backup", "formatted": true}.
Result format(Session &s, Events &events);
// file: {"saved": file}.
Result save(Session &s, Events &events);
// file, checked before anything is written: {"backup", "loaded": file}.
Result load(Session &s, Events &events);
// {"backup", "normalized": true}.
Result normalize(Session &s, Events &events);

// ---- IR transmission and capture

// words (durations, mark first), gap_ms, repeat: {"sent": durations sent};
// told as "sent".
Result send_raw(Session &s, Events &events);
// words (the Pronto code), repeat: {"sent": words}; told as "sent".
Result send_pronto(Session &s, Events &events);
// ir_protocol, ir_address, ir_command, ir_repeat (cli/ir.cpp):
// {"sent": [{"protocol", "address", "command"}]}; told as "sent".
Result send(Session &s, Events &events);
// file, button, ir_repeat: the button of an .ir or lircd.conf file
// (cli/ir.cpp): {"sent": name, "refused": ["line N: why", ...]}, the records
// the file's reader refused (also in the data of the failure that finds no
// such button).
Result ir_send(Session &s, Events &events);
// count, timeout, decode, save_file and save_name: {"captures":
// [{"elapsed", "durations", "frames" (decode)}]}; each told as "capture".
Result capture(Session &s, Events &events);

// ---- firmware images (cli/upgrade.cpp)

// file; needs no receiver: the image judged by itself. {"file", "length",
// "pages": {"64", "128"}, "bootloaders", "fits" (an image without a
// header: {flash size: fits}), the header's fields ("header_version",
// "version", "sku", "build", "branch", "scm_hash", "app_size", "app_crc",
// "built", and "encrypted", "tested", "boot_flag" of header version 2),
// "valid", "problem"}. An image that fails the checks is a failure (kFailed)
// with that object; so is one that cannot be read, without it. The text
// output's "Built:" line also names where it was built: "built_on", which
// --json's object does not hold.
Result image(Session &s, Events &events);
// file, timeout, dry_run, yes: the image is judged with the rules of the
// receiver's bootloader and checked against its product before anything is
// written; without yes, confirm() is asked. {"file", "from",
// "image_version" (null without a header), and then "dry_run": true,
// "valid": true; or "backup" (the configuration saved first), "restored"
// (the backup loaded into a new firmware that came back without its
// buttons) or "buttons_lost", "upgraded": true, "to"}. A failed write gives
// {"file", "from", "image_version", "backup", "upgraded": false, "error":
// the library's result, "receiver": where it left the receiver} with the
// failure. Each percentage written is told as progress and as "progress";
// the receiver's notes on the way as note.
Result upgrade(Session &s, Events &events);

// ---- device

// words: the last release to list (cli/history.cpp): {"device", "up_to",
// "releases": [{"version", "notes"}]}.
Result history(Session &s, Events &events);
Result log(Session &s, Events &events);               // {"log"}
Result selftest(Session &s, Events &events);          // {"passed": true}
Result dfu(Session &s, Events &events);               // {"bootloader": true, "already"}
Result leave_bootloader(Session &s, Events &events);  // {"firmware": true, "already"}
Result stop_send(Session &s, Events &events);         // {"stopped": true}

}  // namespace ops

// What an upgrade writes, by its result object: "firmware 4.10.1", or "the
// firmware of FILE" for an image without a header.
std::string upgrade_target(const wire::Json &upgrade);

}  // namespace norbacli
