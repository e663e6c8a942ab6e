/*
 * Runs the receiver commands and presents their results as text, as JSON or through a handoff
 * callback. Most commands pair an operation with a text function: run_operation gives the
 * operation a Terminal for its questions, progress and notices, and show then presents the
 * returned Result and yields the exit status. The text functions read the result's JSON, mostly
 * with at(), which throws on a missing field, so they depend on the fields their operation fills
 * in. The image command skips show because it also displays an image that failed its checks.
 */
#include "render.h"

#include <norba/timelib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "args.h"
#include "commands.h"
#include "ir.h"
#include "legacy.h"

namespace norbacli {

namespace {

// One setting of a listing as a line.
void setting_line(Session &s, const wire::Json &e)
{
    // The pointer borrows the string inside e, so e must outlive the printing. An entry with an
    // index also carries "on", which is why "index" is tested first: the forms are "name 2: on",
    // "name: on" and "name: 5".
    const char *name = e.at("name").get_ref<const std::string &>().c_str();
    if (e.contains("index"))
        std::fprintf(s.out(), "%s %d: %s\n", name, e.at("index").get<int>(), e.at("on") == true ? "on" : "off");
    else if (e.contains("on"))
        std::fprintf(s.out(), "%s: %s\n", name, e.at("on") == true ? "on" : "off");
    else
        std::fprintf(s.out(), "%s: %d\n", name, e.at("value").get<int>());
}

}  // namespace

void Terminal::note(const std::string &text)
{
    s_.note("%s", text.c_str());
}

void Terminal::backed_up(const std::string &path)
{
    if (s_.opt.json || s_.opt.quiet)
        return;
    // Out before the destructive step, so that no interruption loses it.
    std::fprintf(s_.out(), "Backup saved to %s\n", path.c_str());
    std::fflush(s_.out());
}

void Terminal::captured(const ir_packet &ir)
{
    if (s_.opt.json)
        return;
    // The reported length is capped at the packet's capacity so that the loop cannot read past the
    // buffer.
    const size_t len = std::min<size_t>(ir.len, NB_IR_PACKET_MAX);
    // With --decode the raw timings are left out unless --verbose asks for them too.
    if (!s_.opt.decode || s_.opt.verbose > 0) {
        // Even positions are marks and odd ones spaces, so 9000, 4500, 560 prints as "+9000 -4500
        // +560".
        for (size_t i = 0; i < len; ++i)
            std::fprintf(s_.out(), "%s%c%u", i ? " " : "", i % 2 ? '-' : '+', unsigned{ir.buf[i]});
        std::fputc('\n', s_.out());
    }
    // Flushed for each capture, so that a program reading through a pipe gets it at once and not
    // when the buffer fills.
    std::fflush(s_.out());
    if (s_.opt.decode)
        print_capture_frames(s_, ir);
}

void Terminal::listed(const wire::Json &entry)
{
    if (!s_.opt.json)
        setting_line(s_, entry);
}

// Creates the guard on the first call and keeps it on later ones. It lives as long as this
// Terminal, which run_operation keeps until the result has been shown.
void Terminal::hold_signals()
{
    if (!signals_)
        signals_.emplace();
}

// Only the first path counts: while a guard is held, a call with another path changes nothing.
void Terminal::hold_config_write(const std::string &backup_path)
{
    if (!config_write_)
        config_write_.emplace(backup_path);
}

void Terminal::hold_firmware_write()
{
    if (!firmware_write_)
        firmware_write_.emplace();
}

bool Terminal::confirm(const std::string &question)
{
    return ask_user(s_, question);
}

void Terminal::progress(int percent)
{
    if (s_.opt.json || s_.opt.quiet)
        return;
    // A negative progress_terminal leaves the choice to isatty on standard error. Otherwise 1
    // selects the bar and any other value the plain lines.
    const bool bar = s_.progress_terminal >= 0 ? s_.progress_terminal == 1 : isatty(STDERR_FILENO) == 1;
    // The bar is redrawn whenever the percentage changes, the plain form once per tenth: after 10,
    // the values 11 to 19 print nothing. The drawn_ >= 0 test lets a first 0 through, because -1 /
    // 10 is also 0 in integer division.
    if (bar ? percent == drawn_ : percent / 10 == drawn_ / 10 && drawn_ >= 0)
        return;
    drawn_ = percent;
    if (bar) {
        // Each of the 20 cells stands for 5 percent: 37 draws 7 signs and pads with 13 blanks. The
        // carriage return makes the next drawing overwrite this one.
        const int cells = percent / 5;
        std::fprintf(stderr, "\rWriting [%.*s%*s] %3d%%", cells, "====================", 20 - cells, "", percent);
        // Ends the redrawn line, so that later messages start on a line of their own.
        if (percent >= 100)
            std::fputc('\n', stderr);
    } else {
        std::fprintf(stderr, "Writing: %d%%\n", percent);
    }
    std::fflush(stderr);
}

int report(const Result &failure)
{
    return fail_with(failure.status, failure.result, failure.message);
}

// Presents a result in one of three ways, the handoff taking precedence over --json. A failure is
// reported in each of them, and with --json any data it carries is printed as well. Text is
// printed only for success, so most text functions need not handle failed results.
int show(Session &s, const Result &r, TextOf text)
{
    if (s.handoff) {
        // Part of a result is the reply to the request, as --json prints it.
        s.emitted = s.emitted || !r.data.is_null();
        s.handoff(r);
    } else if (s.opt.json && !r.data.is_null()) {
        s.emit(r.data);
    } else if (!s.opt.json && r.ok()) {
        text(s, r.data);
    }
    return r.ok() ? kOk : report(r);
}

int run_operation(Session &s, Operation op, TextOf text)
{
    // Declared before the operation runs and destroyed after show returns, so whatever guards the
    // operation took still hold while its result is printed.
    Terminal events(s);
    return show(s, op(s, events), text);
}

namespace {

// Nothing more to print at the end: the text came as the operation's events
// (or the library printed it).
void text_none(Session &, const wire::Json &)
{
}

// A line of text output, unless --quiet.
void say(Session &s, const char *line)
{
    if (!s.opt.quiet)
        std::fprintf(s.out(), "%s\n", line);
}

// ---- receiver information

void text_info(Session &s, const wire::Json &d)
{
    // Labels are padded to 12 columns, and an empty value prints as "-" so that the line is never
    // left blank.
    auto line = [&s](const char *label, const std::string &v) {
        std::fprintf(s.out(), "%-12s %s\n", label, v.empty() ? "-" : v.c_str());
    };
    // A text field; null (the receiver did not tell) prints as "-".
    auto text = [&d](const char *key) -> std::string {
        auto it = d.find(key);
        return it != d.end() && it->is_string() ? it->get<std::string>() : "";
    };
    line("State:", text("state"));
    line("Version:", text("version"));
    line("SKU:", text("sku"));
    line("SCM hash:", text("scm_hash"));
    line("Branch:", text("branch"));
    line("Dirty:", text("dirty"));
    line("Build type:", text("build_type"));
    // Unlike the fields above, a missing variant drops the line instead of printing "-".
    if (d.contains("variant"))
        line("Variant:", text("variant"));
    // The two counts are preferred; the "buttons" text is used only when they are absent.
    if (d.contains("buttons_recorded"))
        line("Buttons:", std::to_string(d.at("buttons_recorded").get<int>()) + " recorded, " +
                             std::to_string(d.at("buttons_remaining").get<int>()) + " free");
    else if (d.contains("buttons"))
        line("Buttons:", text("buttons"));
    std::string settings;
    // The order follows value_settings(), not the JSON, and settings the receiver did not give are
    // skipped. Booleans print as on or off, other values as numbers, joined by commas.
    for (const auto &st : value_settings()) {
        if (!d.contains(st.name))
            continue;
        const wire::Json &v = d.at(st.name);
        settings += (settings.empty() ? "" : ", ") + std::string(st.name) + " " +
                    (v.is_boolean() ? (v.get<bool>() ? "on" : "off") : std::to_string(v.get<int>()));
    }
    if (!settings.empty())
        line("Settings:", settings);
    // The value can be null as well as true or false, and then no line is printed. The key itself
    // has to exist.
    if (const wire::Json &unfinished = d.at("upgrade_unfinished"); unfinished.is_boolean())
        line("Upgrade:", unfinished.get<bool>() ? "unfinished: write the image again with 'norba upgrade FILE'"
                                                : "complete");
    std::string list;
    for (const auto &f : d.at("supports"))
        list += (list.empty() ? "" : ", ") + f.get<std::string>();
    line("Supports:", list);
}

// ---- settings

void text_set(Session &s, const wire::Json &d)
{
    // A "settings" list has its first entry printed even with --quiet, while the confirmation of
    // an indexed setting is silenced.
    if (d.contains("settings"))
        setting_line(s, d.at("settings").at(0));
    else if (!s.opt.quiet)
        std::fprintf(s.out(), "%s %d: %s\n", d.at("name").get_ref<const std::string &>().c_str(),
                     d.at("index").get<int>(), d.at("on") == true ? "on" : "off");
}

// ---- recording

void text_record(Session &s, const wire::Json &d)
{
    if (s.opt.quiet)
        return;
    const char *key = d.at("key").get_ref<const std::string &>().c_str();
    const char *mode = d.at("mode").get_ref<const std::string &>().c_str();
    // If the command did not wait, recording is still open, so the text asks for the button press
    // instead of reporting success.
    if (d.at("waited") == true)
        std::fprintf(s.out(), "Recorded %s (%s)\n", key, mode);
    else
        std::fprintf(s.out(), "Recording %s (%s): press the remote's button now\n", key, mode);
}

void text_record_toggle(Session &s, const wire::Json &)
{
    say(s, "Recording toggled");
}

void text_delete(Session &s, const wire::Json &d)
{
    say(s, d.at("deleted") == true ? "Button deleted" : "Deleting: press the remote's button now");
}

void text_delete_stored(Session &s, const wire::Json &d)
{
    if (s.opt.quiet)
        return;
    const wire::Json &deleted = d.at("deleted");
    // "deleted" holds what the button was chosen by: a string for its key, a number for its index.
    if (deleted.is_string())
        std::fprintf(s.out(), "Button for %s deleted\n", deleted.get_ref<const std::string &>().c_str());
    else
        std::fprintf(s.out(), "Button %d deleted\n", deleted.get<int>());
}

// ---- key tables

void text_keynames(Session &s, const wire::Json &d)
{
    std::fprintf(s.out(), "Key names:\n");
    for (const auto &name : d.at("names"))
        std::fprintf(s.out(), "  %s\n", name.get_ref<const std::string &>().c_str());
    const wire::Json &c = d.at("characters");
    std::fprintf(s.out(), "Single characters:\n  letters:     %s\n  digits:      %s\n  punctuation: %s\n",
                 c.at("letters").get_ref<const std::string &>().c_str(),
                 c.at("digits").get_ref<const std::string &>().c_str(),
                 c.at("punctuation").get_ref<const std::string &>().c_str());
}

// ---- configuration

void text_format(Session &s, const wire::Json &)
{
    say(s, "Receiver formatted: every learned button is erased");
}

void text_save(Session &s, const wire::Json &d)
{
    if (!s.opt.quiet)
        std::fprintf(s.out(), "Configuration saved to %s\n", d.at("saved").get_ref<const std::string &>().c_str());
}

void text_load(Session &s, const wire::Json &d)
{
    if (!s.opt.quiet)
        std::fprintf(s.out(), "Configuration loaded from %s\n", d.at("loaded").get_ref<const std::string &>().c_str());
}

void text_normalize(Session &s, const wire::Json &)
{
    say(s, "Timing values normalized");
}

// ---- IR transmission and capture

void text_send_raw(Session &s, const wire::Json &d)
{
    if (s.opt.quiet)
        return;
    const auto sent = d.at("sent").get<size_t>();
    // The words typed are parsed again to compare counts. Four durations typed and three sent
    // means the last one was a space, and the message says so.
    if (sent == parse_durations(split_words(s.opt.words)).durations.size())
        std::fprintf(s.out(), "Sent %zu durations\n", sent);
    else
        std::fprintf(s.out(), "Sent %zu durations (a trailing space is not sent)\n", sent);
}

void text_send_pronto(Session &s, const wire::Json &d)
{
    if (!s.opt.quiet)
        std::fprintf(s.out(), "Sent the Pronto code (%zu words)\n", d.at("sent").get<size_t>());
}

// ---- device

void text_log(Session &s, const wire::Json &d)
{
    const std::string &text = d.at("log").get_ref<const std::string &>();
    std::fputs(text.c_str(), s.out());
    // Adds a newline only if the log lacks one, so the prompt starts on a fresh line. An empty log
    // prints nothing at all.
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', s.out());
}

void text_selftest(Session &s, const wire::Json &)
{
    say(s, "Self-test passed");
}

void text_dfu(Session &s, const wire::Json &d)
{
    say(s, d.at("already") == true ? "The receiver is already in its bootloader"
                                   : "The receiver is restarting into its bootloader");
}

void text_leave_bootloader(Session &s, const wire::Json &d)
{
    say(s, d.at("already") == true ? "The receiver is already running its firmware"
                                   : "The receiver is starting its firmware");
}

void text_stop_send(Session &s, const wire::Json &)
{
    say(s, "Transmission stopped");
}

// ---- firmware images

void text_image(Session &s, const wire::Json &d)
{
    auto line = [&s](const char *label, const std::string &v) {
        std::fprintf(s.out(), "%-16s %s\n", label, v.c_str());
    };
    auto text = [&d](const char *key) { return d.at(key).get<std::string>(); };
    auto yes_no = [&d](const char *key, const char *yes, const char *no) { return d.at(key) == true ? yes : no; };
    const auto len = d.at("length").get<size_t>();
    // A null count means the length does not divide into pages of that size; otherwise a count of
    // 3 reads "3 of 64 bytes".
    auto pages = [&d, len](const char *page) {
        const wire::Json &n = d.at("pages").at(page);
        return n.is_null() ? std::string("not whole pages of ") + page
                           : std::to_string(n.get<size_t>()) + " of " + page + " bytes";
    };
    line("File:", text("file"));
    line("Length:", std::to_string(len) + " bytes");
    line("Pages:", pages("64") + ", " + pages("128"));
    // "fits" and "version" tell the two kinds of image apart. With neither present, only the file,
    // length, pages and checks are printed.
    if (d.contains("fits")) {
        line("Kind:", "no application header: an image for bootloaders 1 and 2 (128-byte pages)");
        std::string list;
        for (const auto &[flash, fits] : d.at("fits").items())
            list += (list.empty() ? "" : ", ") + flash + "-byte flash " + (fits == true ? "yes" : "no");
        line("Fits:", list);
    }
    if (d.contains("version")) {
        line("Kind:", "application header: an image for bootloader 3");
        line("Header version:", std::to_string(d.at("header_version").get<int>()));
        line("Version:", text("version"));
        line("SKU:", text("sku"));
        line("Build:", text("build"));
        line("Branch:", text("branch"));
        line("SCM hash:", text("scm_hash"));
        line("App size:", std::to_string(d.at("app_size").get<uint32_t>()) + " bytes");
        line("App CRC:", text("app_crc"));
        char date[64] = {};
        epoch_to_date(d.at("built").get<uint32_t>(), date, sizeof date);
        line("Built:", std::string(date) + " on " + text("built_on"));
        // The three lines stand or fall together: once "encrypted" is present, "tested" and
        // "boot_flag" are read without a check of their own.
        if (d.contains("encrypted")) {
            line("Encrypted:", yes_no("encrypted", "yes", "no"));
            line("Tested:", yes_no("tested", "yes", "no"));
            line("Boot flag:", yes_no("boot_flag", "okay", "hold"));
        }
    }
    // "problem" is read only when the image is not valid, so a valid one need not have it.
    line("Checks:", d.at("valid") == true ? "passes" : "fails: " + text("problem"));
}

void text_upgrade(Session &s, const wire::Json &d)
{
    if (s.opt.quiet)
        return;
    const char *from = d.at("from").get_ref<const std::string &>().c_str();
    // The presence of "dry_run" decides, not its value. A dry run names the version through
    // upgrade_target, a real upgrade through the "to" field.
    if (d.contains("dry_run"))
        std::fprintf(s.out(), "%s passes the checks: %s would be upgraded to %s\n",
                     d.at("file").get_ref<const std::string &>().c_str(), from, upgrade_target(d).c_str());
    else
        std::fprintf(s.out(), "Upgraded the receiver from %s to %s\n", from,
                     d.at("to").get_ref<const std::string &>().c_str());
}

}  // namespace

int cmd_info(Session &s) { return run_operation(s, ops::info, text_info); }
int cmd_get(Session &s) { return run_operation(s, ops::get, text_none); }
int cmd_set(Session &s) { return run_operation(s, ops::set, text_set); }
int cmd_record(Session &s) { return run_operation(s, ops::record, text_record); }
int cmd_record_toggle(Session &s) { return run_operation(s, ops::record_toggle, text_record_toggle); }

int cmd_delete(Session &s)
{
    // Index 0 is a real choice, so only a negative index counts as not given. A key or an index
    // deletes a stored button directly; without either, the button to delete is the one pressed on
    // the remote.
    if (!s.opt.key.empty() || s.opt.index >= 0)
        return run_operation(s, ops::delete_stored, text_delete_stored);
    return run_operation(s, ops::del, text_delete);
}

int cmd_keys(Session &s)
{
    // As text, the library lists the table itself.
    return run_operation(s, s.opt.json ? ops::keys : ops::print_keys, text_none);
}

int cmd_keynames(Session &s) { return run_operation(s, ops::keynames, text_keynames); }

int cmd_format(Session &s)
{
    // Both refusals return before the operation starts, so nothing has been sent to the receiver.
    // Without a terminal the command fails as a usage error rather than waiting for an answer that
    // cannot come.
    if (!s.opt.yes) {
        if (!can_ask(s))
            return fail(kUsage, "format erases every learned button: add --yes to confirm (there is no terminal to "
                                "ask)");
        if (!ask_user(s, "Erase every learned button of the receiver (a backup is saved first)?"))
            return fail(kFailed, "format cancelled: nothing was changed");
    }
    return run_operation(s, ops::format, text_format);
}

int cmd_save(Session &s) { return run_operation(s, ops::save, text_save); }
int cmd_load(Session &s) { return run_operation(s, ops::load, text_load); }
int cmd_normalize(Session &s) { return run_operation(s, ops::normalize, text_normalize); }

int cmd_send_raw(Session &s) { return run_operation(s, ops::send_raw, text_send_raw); }
int cmd_send_pronto(Session &s) { return run_operation(s, ops::send_pronto, text_send_pronto); }
int cmd_capture(Session &s) { return run_operation(s, ops::capture, text_none); }
int cmd_log(Session &s) { return run_operation(s, ops::log, text_log); }
int cmd_selftest(Session &s) { return run_operation(s, ops::selftest, text_selftest); }
int cmd_dfu(Session &s) { return run_operation(s, ops::dfu, text_dfu); }
int cmd_leave_bootloader(Session &s) { return run_operation(s, ops::leave_bootloader, text_leave_bootloader); }
int cmd_stop_send(Session &s) { return run_operation(s, ops::stop_send, text_stop_send); }

int cmd_upgrade(Session &s) { return run_operation(s, ops::upgrade, text_upgrade); }

int cmd_image(Session &s)
{
    Terminal events(s);
    const Result r = ops::image(s, events);
    // No data means there is nothing to show, so the failure is reported in the usual way.
    if (r.data.is_null())
        return report(r);
    // An image that fails the checks is shown whole, as one that passes
    // them: its "Checks:" line (--json: its "problem") says why, without a
    // line of its own on standard error.
    if (s.opt.json) {
        // Edited in a copy because r is const. "built_on" serves only the "Built:" line of the
        // text form and is kept out of the JSON.
        wire::Json shown = r.data;
        shown.erase("built_on");
        s.emit(shown);
    } else {
        text_image(s, r.data);
    }
    // The status is returned without report(), so a failed check still gives a failing exit
    // status.
    return r.status;
}

}  // namespace norbacli
