#include "interrupt.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace norbacli::interrupt {

namespace {

volatile std::sig_atomic_t g_signal = 0;
// What the handler does; set before the handler is installed.
bool g_confirm = false;
const char *g_warning = nullptr;
const char *g_forced = nullptr;

struct sigaction g_old_int {};
struct sigaction g_old_term {};

void say(const char *text)
{
    if (text)
        (void)!write(STDERR_FILENO, text, std::strlen(text));
}

void on_signal(int sig)
{
    if (g_confirm && g_signal != 0) {
        say(g_forced);
        _exit(kInterrupted);
    }
    g_signal = sig;
    if (g_confirm)
        say(g_warning);
}

}  // namespace

Guard::Guard(Mode mode, const char *warning, const char *forced)
{
    g_signal = 0;
    g_confirm = mode == Mode::Confirm;
    g_warning = warning;
    g_forced = forced;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Reads and writes of an exchange go on; waits (poll, nanosleep) end
    // early, which the polling loops take.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &g_old_int);
    sigaction(SIGTERM, &sa, &g_old_term);
}

Guard::~Guard()
{
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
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
