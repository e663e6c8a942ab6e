/* Elapsed-time tests and date text. */
#ifndef NORBA_TIMELIB_H
#define NORBA_TIMELIB_H

#include <stdint.h>
#include <sys/time.h>

#include <norba/export.h>

NB_BEGIN_DECLS

/* Microseconds from *start (taken with gettimeofday) to now, in 64-bit
 * modular arithmetic: a start in the future gives a very large value. */
NB_EXPORT uint64_t time_elapsed_us(const struct timeval *start);

/* 1 when time_elapsed_us(start) >= us, else 0. */
NB_EXPORT int time_has_elapsed_us(const struct timeval *start, uint64_t us);

/* Local time of the hour: minutes * 100 + seconds + microseconds / 1e6
 * (12:34:56.5 gives 3456.5). */
NB_EXPORT float get_tstamp(void);

/* Writes seconds (since 1970-01-01 00:00 UTC) as local time in the strftime
 * format "%b %d %H:%M %Y" into date, at most date_size bytes, terminated.
 * Logs and writes nothing when date is null or date_size is below 30. */
NB_EXPORT void epoch_to_date(uint32_t seconds, char *date, int date_size);

NB_END_DECLS

#endif
