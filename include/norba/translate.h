/* Key translation: characters and key names to the codes the receiver
 * stores, and stored key lists back to printed tables.
 *
 * Two generations of tables:
 *   version 1 (firmware generations 1 to 3): a key is a keyboard usage plus
 *     a modifier byte, held in an int[2] key report: [0] usage, [1] modifier.
 *     Media, system and browser keys use the pseudo-usages 0x66, 0x67 and
 *     0x68 with the real code in the modifier byte.
 *   version 2 (generation 4): a key is a three-byte record_t that also names
 *     the HID report the receiver sends.
 *
 * A one-character input goes to translate_v1/translate_v2, anything longer
 * to the word functions. Names are matched exactly, case included; a name
 * longer than 24 characters matches nothing. On failure the output is
 * cleared, a message is written (version 1: standard error; version 2: the
 * logger at level E) and the usage text goes to standard output. A null
 * output pointer gives the failure result and prints nothing. */
#ifndef NORBA_TRANSLATE_H
#define NORBA_TRANSLATE_H

#include <stddef.h>
#include <stdint.h>

#include <norba/export.h>

/* record_t.report_id values. */
#define NB_REPORT_NONE 0     /* cleared record */
#define NB_REPORT_KEYBOARD 1 /* modifier: modifier bits; key: keyboard usage */
#define NB_REPORT_CONSUMER 2 /* usage (key << 8) | modifier */
#define NB_REPORT_SYSTEM 3   /* modifier: system-control code (0x01 suspend) */
#define NB_REPORT_BROWSER 4  /* modifier: one bit selecting the browser key */

/* Key tables for the listing functions below. */
#define NB_KEYS_V1 1
#define NB_KEYS_V2 2

NB_BEGIN_DECLS

/* The generation-4 key record: the argument of the record commands and the
 * last three bytes of every stored button pattern. */
typedef struct record_t {
    uint8_t report_id;
    uint8_t modifier;
    uint8_t key;
} __attribute__((packed)) record_t;

#ifdef __cplusplus
static_assert(sizeof(record_t) == 3, "record_t is three bytes on the wire");
static_assert(offsetof(record_t, report_id) == 0 && offsetof(record_t, modifier) == 1 &&
                  offsetof(record_t, key) == 2,
              "record_t field order");
#else
_Static_assert(sizeof(record_t) == 3, "record_t is three bytes on the wire");
#endif

/* Character key to a version-1 key report. Found: keyReport[0] = usage,
 * keyReport[1] = modifier, returns 1. Unknown: both 0, "Not a valid
 * keyboard key" on standard error, usage text, returns 0. */
NB_EXPORT int translate_v1(int key, int *keyReport);

/* Key name to a version-1 key report. Found: as translate_v1, returns 1.
 * Unknown (or null): both 0, "Not a valid word: <word>" on standard error,
 * usage text, returns -22. */
NB_EXPORT int translate_word_v1(char *word, int *keyReport);

/* Character key to a record. Found: returns 1. Unknown: record cleared,
 * level E "not a valid keyboard key: <c>", usage text, returns -22. */
NB_EXPORT int translate_v2(int key, record_t *r);

/* Key name to a record. Found: returns 1. Unknown (or null): record
 * cleared, level E "not a valid keyboard key: <word>", usage text,
 * returns -22. */
NB_EXPORT int translate_word_v2(char *word, record_t *r);

/* Prints a version-1 key memory image of size bytes (5-byte header, then
 * 6-byte entries: hash u32 LE, modifier, usage) as a table on standard
 * output. A trailing partial entry is ignored. Returns 0. */
NB_EXPORT int translate_mem_v1(uint8_t *buffer, size_t size);

/* Prints the button patterns of a generation-4 configuration image of size
 * bytes as a table on standard output; never reads past size bytes,
 * whatever count the image header claims. Returns 0. */
NB_EXPORT int translate_mem_v2(uint8_t *buffer, size_t size);

/* Listing the accepted input, e.g. for a help screen. version is
 * NB_KEYS_V1 or NB_KEYS_V2.
 *
 * nb_key_name_count: number of distinct key names of that table
 * (a duplicated name counts once), or -22 for another version.
 * nb_key_name_at: the i-th of those names in table order, i from 0 to
 * count - 1; null when version or i is out of range.
 * nb_key_chars: every character the character translators accept, in code
 * order, as one string (the same for both versions). */
NB_EXPORT int nb_key_name_count(int version);
NB_EXPORT const char *nb_key_name_at(int version, int i);
NB_EXPORT const char *nb_key_chars(void);

NB_END_DECLS

#endif
