// The virtual clock: see virtual_clock.h.
#include "virtual_clock.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "sim.h"

namespace nbsim::vclock {
namespace {

// Replaces gettimeofday and the C library's sleeps for the whole process. Relative sleeps hand
// their length to skip(), which adds it to one offset; gettimeofday returns the real time plus
// that offset, so a skipped sleep looks as if it had been waited out. The counters beside the
// offset only report what was skipped.
uint64_t g_offset_us = 0;
uint64_t g_spin_step_us = 0;
unsigned g_sleeps = 0;
uint64_t g_slept_us = 0;

uint64_t to_us(const timespec &t)
{
    // Whole microseconds only: 1 s and 1999 ns give 1000001, and a 999 ns sleep counts as 0.
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

void skip(const timespec *req)
{
    // A negative field would wrap to a huge value in the unsigned conversion and throw the clock
    // far ahead.
    if (!req || req->tv_sec < 0 || req->tv_nsec < 0)
        return;
    const uint64_t us = to_us(*req);
    g_offset_us += us;
    ++g_sleeps;
    g_slept_us += us;
    nbsim::account_ms(static_cast<double>(us) / 1000.0);
}

}  // namespace

void set_spin_step_us(uint64_t us)
{
    g_spin_step_us = us;
}

uint64_t skipped_us()
{
    return g_offset_us;
}

unsigned sleeps()
{
    return g_sleeps;
}

uint64_t slept_us()
{
    return g_slept_us;
}

void reset_counts()
{
    // The offset stays as it is, or the next gettimeofday would jump back.
    g_sleeps = 0;
    g_slept_us = 0;
}

}  // namespace nbsim::vclock

// The process-wide replacements. The real clock is read with the system
// call, since the C library's gettimeofday is the one replaced here.
extern "C" {

__attribute__((visibility("default"))) int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    timespec now{};
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0)
        return -1;
    // Stepped before the sum, so this call already sees it: with a step of 1000, a deadline 1 s
    // ahead is reached within 1000 calls.
    nbsim::vclock::g_offset_us += nbsim::vclock::g_spin_step_us;
    const uint64_t us = nbsim::vclock::to_us(now) + nbsim::vclock::g_offset_us;
    tv->tv_sec = static_cast<time_t>(us / 1000000u);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000u);
    return 0;
}

__attribute__((visibility("default"))) int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    nbsim::vclock::skip(req);
    if (rem)
        *rem = timespec{};
    return 0;
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req,
                                                           struct timespec *rem)
{
    (void)clock;
    // An absolute deadline is reached at once; a relative one moves the
    // clock on.
    if (!(flags & TIMER_ABSTIME))
        nbsim::vclock::skip(req);
    if (rem)
        *rem = timespec{};
    return 0;
}

__attribute__((visibility("default"))) int usleep(useconds_t us)
{
    // Split to keep tv_nsec under one second: 1500000 becomes 1 s and 500000000 ns.
    const timespec req{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    nbsim::vclock::skip(&req);
    return 0;
}

}  // extern "C"
