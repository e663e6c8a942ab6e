/* Leveled logger of libnorba.
 *
 * Levels: 0 off, 1 E errors, 2 W warnings, 3 I information, 4 D debugging,
 * 5 V protocol tracing. The threshold starts at 4. Each level writes to its
 * own stream in logfds[level], all standard error at load time; a host may
 * replace any entry. */
#ifndef NORBA_LOG_H
#define NORBA_LOG_H

#include <stdio.h>

#include <norba/export.h>

NB_BEGIN_DECLS

#define NB_LOG_LEVELS 6

/* One stream per level, indexed 0..5; entry 0 is never written. */
NB_EXPORT extern FILE *logfds[NB_LOG_LEVELS];

/* Stores the threshold, clamped from above to 5; 0 or less silences all. */
NB_EXPORT void set_loglevel(int level);
NB_EXPORT int get_loglevel(void);

/* Formats onto logfds[level] when 0 < level <= threshold. Adds no newline
 * and does not flush. */
NB_EXPORT void _log(int level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

NB_END_DECLS

#endif
