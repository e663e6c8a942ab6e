/*
 * Carries a command's output, its failure reports and the opening and closing of its receiver.
 * Failures made through fail, fail_result or no_receiver_found pass through fail_with, which
 * prints them and keeps the first in process-wide variables; finish_json turns that into the JSON
 * error object, unless emit has already written something. open_directly picks the device, then
 * open_receiver has open_bound bind it into the session, and close_receiver undoes this. A process
 * that runs several commands must call reset_failure between them, or an old message is reported
 * for a new failure.
 */
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>

#include "discovery.h"
#include "interrupt.h"
#include "operations.h"
#include "virtual.h"
#include "wire.h"

namespace norbacli {

namespace {

// The run's first failure: its exit status, message and library result.
int g_failure_status = kOk;
std::string g_failure;
int g_failure_result = 0;

__attribute__((format(printf, 3, 0))) void vprint_line(FILE *f, const char *prefix, const char *fmt, va_list ap)
{
    // Standard output is flushed first so that the two streams appear in the order they were
    // written when they share a terminal.
    std::fflush(stdout);
    std::fputs(prefix, f);
    std::vfprintf(f, fmt, ap);
    std::fputc('\n', f);
    std::fflush(f);
}

}  // namespace

std::string vformat(const char *fmt, va_list ap)
{
    // Formatting uses up a va_list, so the measuring pass works on a copy and ap stays fresh for
    // the real one.
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    // The extra byte is for the NUL that vsnprintf writes: "abc" measures 3, gets 4 bytes and is
    // cut back to 3.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string Receiver::describe() const
{
    return std::string(state == NB_FW_STATE_BOOTLOADER ? "bootloader " : "firmware ") + std::to_string(major) +
           "." + std::to_string(minor);
}

std::string Receiver::version() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(std::max(patch, 0));
}

const char *Receiver::state_name() const
{
    return state == NB_FW_STATE_BOOTLOADER ? "bootloader" : "firmware";
}

void Session::note(const char *fmt, ...)
{
    if (opt.quiet || opt.json)
        return;
    // The session's stream need not be stdout, which vprint_line flushes itself.
    std::fflush(out());
    va_list ap;
    va_start(ap, fmt);
    vprint_line(stderr, "", fmt, ap);
    va_end(ap);
}

bool can_ask(const Session &s)
{
    // 1 means yes and 0 no, whatever standard input is; only a negative value looks at it.
    return s.terminal >= 0 ? s.terminal == 1 : isatty(STDIN_FILENO) == 1;
}

bool ask_user(Session &s, const std::string &question)
{
    if (s.asker)
        return s.asker(question);
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    char answer[16] = {};
    // Only the first character counts: "Yes" and "y" agree, while an empty line or end of input
    // refuses. The cast is needed because tolower is undefined for negative char values.
    return std::fgets(answer, sizeof answer, stdin) && std::tolower(static_cast<unsigned char>(answer[0])) == 'y';
}

void Session::emit(const Json &json)
{
    emit(json.value());
}

void Session::emit(const nlohmann::ordered_json &value)
{
    emitted = true;
    std::fputs(wire::line_of(value).c_str(), out());
    std::fputc('\n', out());
}

int fail_with(int code, int result, const std::string &message)
{
    // A later failure is still printed and its code returned, but it does not replace the first.
    if (g_failure_status == kOk) {
        g_failure_status = code;
        // The JSON error object keeps a line of a bounded length.
        g_failure = message.substr(0, 1023);
        g_failure_result = result;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "norba: %s\n", message.c_str());
    std::fflush(stderr);
    return code;
}

int fail(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string message = vformat(fmt, ap);
    va_end(ap);
    return fail_with(code, 0, message);
}

int failure_result()
{
    return g_failure_result;
}

nlohmann::ordered_json failure_object(int status)
{
    // The exit statuses by name, for scripts that branch on the reason.
    const char *code = status == kUsage         ? "usage"
                       : status == kNoReceiver  ? "no_receiver"
                       : status == kUnsupported ? "unsupported"
                       : status == interrupt::kInterrupted ? "interrupted"
                                                : "failed";
    // The status is the caller's, while the message is that of the first failure, so after a 3
    // followed by a 1 the two can come from different failures.
    return {{"code", code},
            {"exit_status", status},
            {"message", g_failure_status != kOk ? g_failure : std::string("failed")}};
}

int finish_json(Session &s, int status)
{
    if (!s.opt.json || status == kOk || s.emitted)
        return status;
    s.emit(nlohmann::ordered_json{{"error", failure_object(status)}});
    std::fflush(s.out());
    return status;
}

void reset_failure()
{
    g_failure_status = kOk;
    g_failure.clear();
    g_failure_result = 0;
}

int fail_result(const Session &s, int rc, const char *what)
{
    const Result r = library_result(s.rx, rc, what);
    return fail_with(r.status, r.result, r.message);
}

int no_receiver_found(bool virtual_mode, const std::string &state, const std::string &model)
{
    if (virtual_mode)
        return fail(kNoReceiver, "no receiver found: the virtual state %s holds none (is '%s' a known model?)",
                    state.c_str(), model.c_str());
    return fail(kNoReceiver, "no receiver found: is it plugged in? Without root, install the udev rules (see README)");
}

int open_bound(Receiver &rx)
{
    const int state = nb_open_device(0x20A0, "");
    if (state < 0)
        return kNoReceiver;
    // The assignment overwrites rx.caps without freeing it, so a receiver already held in rx must
    // be closed before this.
    rx = bound_receiver(state);
    if (rx.major < 0 || rx.minor < 0) {
        nb_close_device();
        return kFailed;
    }
    return kOk;
}

void close_bound(Receiver &rx)
{
    std::free(rx.caps);
    // With the pointer cleared, supports() answers false and a second close frees nothing twice.
    rx.caps = nullptr;
    nb_close_device();
}

int open_receiver(Session &s)
{
    switch (open_bound(s.rx)) {
    case kOk:
        return kOk;
    case kNoReceiver:
        return no_receiver_found(s.virtual_mode, s.virtual_state, s.opt.virtual_model);
    default:
        return fail(kFailed, "could not read the receiver's version: unplug it and plug it in again");
    }
}

int open_directly(Session &s)
{
    if (s.virtual_mode) {
        if (int code = check_virtual_state(); code != kOk)
            return code;
    } else if (!s.opt.receiver.empty()) {
        // The receiver named by its serial number or its USB port path.
        std::string port;
        // The loop runs to the end, so if several receivers match, the last one is taken.
        for (const auto &r : Discovery().plugged()) {
            if (r.serial == s.opt.receiver || r.port == s.opt.receiver)
                port = r.port;
        }
        if (port.empty())
            return fail(kNoReceiver, "no receiver \"%s\" is plugged in (see 'norba list')", s.opt.receiver.c_str());
        // The choice must be made before open_receiver, whose open call names no port.
        nb_select_device(port.c_str());
    }
    return open_receiver(s);
}

Receiver bound_receiver(int state)
{
    Receiver rx;
    rx.state = state;
    rx.major = nb_major_version();
    rx.minor = nb_minor_version();
    rx.patch = nb_patch_version();
    // The table the library bound at open, built once more: its filled slots
    // say what this receiver supports.
    if (rx.major >= 0 && rx.minor >= 0)
        rx.caps = determine_iface(state, rx.major, rx.minor);
    return rx;
}

void close_receiver(Session &s)
{
    close_bound(s.rx);
}

std::string printable(std::string_view text)
{
    std::string r;
    for (char c : text)
        r += (c >= 0x20 && c < 0x7F) ? c : '?';
    return r;
}

std::string printable(const char *text)
{
    return printable(text ? std::string_view(text) : std::string_view());
}

}  // namespace norbacli
