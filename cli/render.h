// The command line's front over the operations: what an operation tells
// while it runs, and its result, as the norba command prints them (text, or
// --json's one object).
#pragma once

#include <norba/norba.h>

#include <optional>

#include "operations.h"
#include "session.h"

namespace norbacli {

// An operation's events on the terminal: notes on standard error (not
// with --quiet or --json), the backup's path, each capture and each entry
// of a listing on standard output (text only), progress on standard error,
// questions as ask_user() asks them. The signals it holds are
// held until it goes, after the result was shown.
class Terminal final : public Events {
public:
    explicit Terminal(Session &s) : s_(s) {}
    void note(const std::string &text) override;
    void backed_up(const std::string &path) override;
    void captured(const ir_packet &ir) override;
    void listed(const wire::Json &entry) override;
    void hold_signals() override;
    void hold_config_write(const std::string &backup_path) override;
    void hold_firmware_write() override;
    // Asks on the terminal, or at the client's through the service.
    bool confirm(const std::string &question) override;
    // On standard error (not with --quiet or --json): a bar on a terminal,
    // a line at every tenth otherwise (logs stay short).
    void progress(int percent) override;

private:
    Session &s_;
    std::optional<interrupt::Guard> signals_;
    std::optional<ConfigWriteGuard> config_write_;
    std::optional<FirmwareWriteGuard> firmware_write_;
    int drawn_ = -1;  // the last percentage shown
};

// How a command prints a result object as text.
using TextOf = void (*)(Session &s, const wire::Json &data);

// Shows r: under --json its result object (also the part of one that a
// failure leaves), else text(s, r.data) after a success; a failure as its
// "norba: " line. The exit status. When s.handoff is set, r goes there
// instead of the output.
int show(Session &s, const Result &r, TextOf text);
// Runs op with the terminal's events and shows its result.
int run_operation(Session &s, Operation op, TextOf text);
// Reports a failure as fail() does; its exit status.
int report(const Result &failure);

}  // namespace norbacli
