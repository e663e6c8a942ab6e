/* Bounded formatted print and the bit-reversal table. */
#ifndef NORBA_UTIL_H
#define NORBA_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include <norba/export.h>

NB_BEGIN_DECLS

/* Entry i is i with its eight bits in reverse order (0x01 -> 0x80). */
NB_EXPORT extern const uint8_t lookup[256];

/* vsnprintf into str limited to size bytes, then str[size - 1] = NUL
 * whatever the formatted length. Writes nothing when str is null or size
 * is 0. */
NB_EXPORT void ssprintf(char *str, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

NB_END_DECLS

#endif
