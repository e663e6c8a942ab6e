/*
 * Measures elapsed time against the wall clock and formats local time as a number or a text.
 */
#include <norba/timelib.h>

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "liblog/logging.h"

extern "C" {

// start must not be null. From 10 s 900000 us to 12 s 100000 us this gives 2000000 + 100000 -
// 900000 = 1200000.
uint64_t time_elapsed_us(const struct timeval *start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Unsigned arithmetic wraps instead of overflowing for a bogus start.
    return (static_cast<uint64_t>(now.tv_sec) - static_cast<uint64_t>(start->tv_sec)) * 1000000u +
           static_cast<uint64_t>(now.tv_usec) - static_cast<uint64_t>(start->tv_usec);
}

int time_has_elapsed_us(const struct timeval *start, uint64_t us)
{
    return time_elapsed_us(start) >= us ? 1 : 0;
}

// Packs minutes and seconds into one number without the hour: 12:34:05.5 gives 3405.5.
float get_tstamp(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    const time_t secs = now.tv_sec;
    struct tm local;
    if (!localtime_r(&secs, &local))
        return 0.0f;
    return static_cast<float>(local.tm_min * 100 + local.tm_sec +
                              static_cast<double>(now.tv_usec) / 1000000.0);
}

void epoch_to_date(uint32_t seconds, char *date, int date_size)
{
    if (!date) {
        LOGE("pointer to string invalid\n");
        return;
    }
    if (date_size < 30) {
        LOGE("date string not large enough\n");
        return;
    }
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    // strftime leaves the buffer undefined when it returns 0, so the text is emptied.
    if (!localtime_r(&t, &local) ||
        strftime(date, static_cast<size_t>(date_size), "%b %d %H:%M %Y", &local) == 0)
        date[0] = '\0';
}

}
