/* Checksums of libnorba.
 *
 * crc8_*: MSB-first CRC-8, polynomial 0x07, no reflection, no final XOR.
 * crc16_slow / crc32_slow: this system's own 16- and 32-bit check values.
 * Each of the eight steps per byte shifts the register twice and tests the
 * top bit between the two shifts, so they are NOT CRC-16/XMODEM or
 * CRC-32/MPEG-2. Generation-4 configuration images carry crc32_slow values.
 *
 * Every function continues from the given register value (crc8_slower starts
 * from 0) and returns it unchanged for empty input. data may be null only when
 * len is 0. */
#ifndef NORBA_CRC_H
#define NORBA_CRC_H

#include <stddef.h>
#include <stdint.h>

#include <norba/export.h>

NB_BEGIN_DECLS

NB_EXPORT uint8_t crc8_slower(const uint8_t *buf, size_t len);
NB_EXPORT uint8_t crc8_slow(const uint8_t *data, uint32_t len, uint8_t crc);
/* Polynomial 0x1021. */
NB_EXPORT uint16_t crc16_slow(const uint8_t *data, uint32_t len, uint16_t crc);
/* Polynomial 0x04C11DB7. */
NB_EXPORT uint32_t crc32_slow(const uint8_t *data, uint32_t len, uint32_t crc);

NB_END_DECLS

#endif
