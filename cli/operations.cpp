#include "operations.h"

#include <norba/fw4.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "commands.h"

namespace norbacli {

Result success(wire::Json data)
{
    Result r;
    r.data = std::move(data);
    return r;
}

Result failure(int status, const char *fmt, ...)
{
    Result r;
    r.status = status;
    va_list ap;
    va_start(ap, fmt);
    r.message = vformat(fmt, ap);
    va_end(ap);
    return r;
}

Result library_failure(int status, int result, const char *fmt, ...)
{
    Result r;
    r.status = status;
    r.result = result;
    va_list ap;
    va_start(ap, fmt);
    r.message = vformat(fmt, ap);
    va_end(ap);
    return r;
}

Result library_result(const Receiver &rx, int rc, const char *what)
{
    switch (rc) {
    case -12:
        if (rx.state == NB_FW_STATE_BOOTLOADER)
            return library_failure(kUnsupported, rc, "not supported by %s: the receiver is in its bootloader, run "
                                                     "'norba leave-bootloader' first", rx.describe().c_str());
        return library_failure(kUnsupported, rc, "not supported by %s", rx.describe().c_str());
    case -19:
        return library_failure(kNoReceiver, rc, "the receiver went away: is it still plugged in?");
    default:
        return library_failure(kFailed, rc, "%s failed (error %d); run with -vv for the library's log", what, rc);
    }
}

Result query_result(const Receiver &rx, int rc, const char *what, Supports slot)
{
    if (rc == -12 && rx.supports(slot))
        return library_failure(kFailed, rc, "%s failed: the receiver did not answer", what);
    return library_result(rx, rc, what);
}

namespace ops {

// ---- device

Result log(Session &s, Events &)
{
    // Each call hands over the next piece of the receiver's log, up to 52
    // characters; the bound keeps a receiver that never ends from holding
    // the command forever.
    constexpr int kMaxPieces = 4096;
    std::string text;
    for (int i = 0; i < kMaxPieces; ++i) {
        char piece[64] = {};
        int rc = nb_log(piece);
        if (rc < 0)
            return query_result(s.rx, rc, "reading the log", slot::log);
        if (rc == 0)
            break;
        piece[sizeof piece - 1] = '\0';
        for (const char *p = piece; *p; ++p)
            text += (*p == '\n' || *p == '\t' || (*p >= 0x20 && *p < 0x7F)) ? *p : '?';
    }
    return success({{"log", text}});
}

Result selftest(Session &s, Events &events)
{
    events.note("Running the self-test: the receiver records its own test signals...");
    int rc = nb_unit_test();
    if (rc == -1)
        return library_failure(kFailed, rc, "self-test failed: the receiver did not learn its own test signals");
    if (rc < 0)
        return library_result(s.rx, rc, "the self-test");
    return success({{"passed", true}});
}

Result dfu(Session &s, Events &)
{
    int rc = nb_device_set_dfu();
    if (rc == -1)
        return library_failure(kFailed, rc, "the receiver refused to restart into its bootloader");
    if (rc < 0)
        return library_result(s.rx, rc, "restarting into the bootloader");
    return success({{"bootloader", true}, {"already", rc == 1}});
}

Result leave_bootloader(Session &s, Events &)
{
    const bool already = s.rx.state == NB_FW_STATE_FIRMWARE;
    if (!already) {
        // Bootloader 1 has no way back to the firmware on request (its
        // leave operation refuses with -12): only a written image starts it.
        const int rc = s.rx.supports(slot::leave_bootloader) ? nb_leave_bootloader() : -EWRONGDEV;
        if (rc == -EWRONGDEV)
            return library_failure(kUnsupported, rc, "%s cannot start the receiver's firmware on request: write a "
                                                     "firmware image with 'norba upgrade FILE', which starts it",
                                   s.rx.describe().c_str());
        if (rc < 0)
            return library_result(s.rx, rc, "leaving the bootloader");
    }
    return success({{"firmware", true}, {"already", already}});
}

Result stop_send(Session &s, Events &)
{
    if (int rc = nb_transmit_kill(); rc < 0)
        return query_result(s.rx, rc, "stopping the transmission", slot::transmit_kill);
    return success({{"stopped", true}});
}

}  // namespace ops

}  // namespace norbacli
