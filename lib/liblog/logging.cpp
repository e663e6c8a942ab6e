#include "liblog/logging.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr int kMaxLevel = 5;
int loglevel = 4;
}  // namespace

extern "C" {

FILE *logfds[NB_LOG_LEVELS];

// Runs at library load, ahead of any other code of the library that could log.
__attribute__((constructor(101))) static void logfds_init()
{
    for (FILE *&f : logfds)
        f = stderr;
}

void set_loglevel(int level)
{
    loglevel = level > kMaxLevel ? kMaxLevel : level;
}

int get_loglevel(void)
{
    return loglevel;
}

void _log(int level, const char *fmt, ...)
{
    if (level <= 0 || level > loglevel || level > kMaxLevel)
        return;
    FILE *out = logfds[level];
    if (!out)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
}

}
