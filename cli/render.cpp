#include "render.h"

#include <cstdio>
#include <string>

#include "commands.h"

namespace norbacli {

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

void Terminal::captured(const ir_packet &)
{
}

int report(const Result &failure)
{
    return fail_with(failure.status, failure.result, failure.message);
}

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
    Terminal events(s);
    return show(s, op(s, events), text);
}

namespace {

// A line of text output, unless --quiet.
void say(Session &s, const char *line)
{
    if (!s.opt.quiet)
        std::fprintf(s.out(), "%s\n", line);
}

// ---- device

void text_log(Session &s, const wire::Json &data)
{
    const std::string &text = data["log"].get_ref<const std::string &>();
    std::fputs(text.c_str(), s.out());
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', s.out());
}

void text_selftest(Session &s, const wire::Json &)
{
    say(s, "Self-test passed");
}

void text_dfu(Session &s, const wire::Json &data)
{
    say(s, data["already"] == true ? "The receiver is already in its bootloader"
                                   : "The receiver is restarting into its bootloader");
}

void text_leave_bootloader(Session &s, const wire::Json &data)
{
    say(s, data["already"] == true ? "The receiver is already running its firmware"
                                   : "The receiver is starting its firmware");
}

void text_stop_send(Session &s, const wire::Json &)
{
    say(s, "Transmission stopped");
}

}  // namespace

int cmd_log(Session &s) { return run_operation(s, ops::log, text_log); }
int cmd_selftest(Session &s) { return run_operation(s, ops::selftest, text_selftest); }
int cmd_dfu(Session &s) { return run_operation(s, ops::dfu, text_dfu); }
int cmd_leave_bootloader(Session &s) { return run_operation(s, ops::leave_bootloader, text_leave_bootloader); }
int cmd_stop_send(Session &s) { return run_operation(s, ops::stop_send, text_stop_send); }

}  // namespace norbacli
