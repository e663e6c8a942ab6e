/* Console progress bar, exported by libgauge and by libnorba. */
#ifndef NORBA_GAUGE_H
#define NORBA_GAUGE_H

#include <norba/export.h>

NB_BEGIN_DECLS

/* Draws "[" + 40 cells of 2.5 percent ("=" for each started cell) + ">" +
 * blank fill + "] N%" + "\r" on standard output and flushes it, so the next
 * call redraws the same line. N is start / end * 100 in single precision,
 * truncated toward zero. Never writes a line feed: ending the line is the
 * caller's business. */
NB_EXPORT void print_progress_bar(float start, float end);

NB_END_DECLS

#endif
