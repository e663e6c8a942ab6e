#include "interrupt.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>

namespace norbacli::interrupt {

namespace {

volatile std::sig_atomic_t g_signal = 0;
bool g_keep_early = false;
// What the handler does; set before the handler is installed.
bool g_confirm = false;
const char *g_warning = nullptr;
const char *g_forced = nullptr;

// The signals a Guard takes, and their handling before it.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_old[std::size(kSignals)] {};
struct sigaction g_old_pipe {};

void say(const char *text)
{
    if (text)
        (void)!write(STDERR_FILENO, text, std::strlen(text));
}

void on_signal(int sig)
{
    if (g_signal != 0) {
        // Only the user at the terminal stops a write half way.
        if (g_confirm && sig == SIGINT) {
            say(g_forced);
            _exit(kInterrupted);
        }
        return;
    }
    g_signal = sig;
    if (g_confirm)
        say(g_warning);
}

}  // namespace

Guard::Guard(Mode mode, const char *warning, const char *forced)
{
    if (!g_keep_early)
        g_signal = 0;
    g_confirm = mode == Mode::Confirm;
    g_warning = warning;
    g_forced = forced;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        sigaddset(&sa.sa_mask, sig);
    // Reads and writes of an exchange go on; waits (poll, nanosleep) end
    // early, which the polling loops take.
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &sa, &g_old[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &g_old_pipe);
}

Guard::~Guard()
{
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_old[i], nullptr);
    sigaction(SIGPIPE, &g_old_pipe, nullptr);
}

void keep_early()
{
    g_keep_early = true;
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
        if (g_signal == 0)
            g_signal = sig;
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
}

void clear()
{
    g_signal = 0;
}

int requested()
{
    return g_signal;
}

bool sleep_ms(int ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (g_signal == 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return g_signal == 0;
}

}  // namespace norbacli::interrupt
