/* Hex dump of a buffer, as the drivers show what they send and receive. */
#ifndef NORBA_HEXDUMP_H
#define NORBA_HEXDUMP_H

#include <stddef.h>
#include <stdio.h>

#include <norba/export.h>

NB_BEGIN_DECLS

/* Writes size bytes of buf to outf, 16 bytes a line:
 *   "OFFSET: " + 16 x "xx " (three blanks past the end) + " " +
 *   16 characters (0x20..0x7E as themselves, any other byte ".", a blank
 *   past the end) + "\n".
 * OFFSET is lowercase hex, 2 digits when size <= 255, 4 when size <= 65535,
 * else 8 (the offset's low 32 bits). A size of 0 prints nothing. */
NB_EXPORT void hexdump(FILE *outf, const void *buf, size_t size);

NB_END_DECLS

#endif
