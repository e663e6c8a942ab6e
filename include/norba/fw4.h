/* Generation-4 firmware (4.0 to 4.10): the configuration image, the
 * application header of an installed firmware, and the argument records of
 * the named commands.
 *
 * Every record here is a little-endian wire or file layout, packed, fields
 * in this order. The library reads and writes them byte by byte; the types
 * document the layouts and fix their sizes and offsets.
 *
 * Configuration image (the receiver's whole learned state, also the file
 * format "version 2"):
 *   0   header_t      magic, format version, pattern count, check value
 *   16  settings_t    ROM-table bits, timing word, general word
 *   28  ir_pattern_t  one per learned button, 16 bytes each
 * header_t.crc is crc32_slow of every byte from offset 16 to the end of the
 * image, starting from 0xFFFFFFFF. */
#ifndef NORBA_FW4_H
#define NORBA_FW4_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <norba/export.h>
#include <norba/image.h>

#ifdef __cplusplus
#define NB_FW4_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NB_FW4_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- configuration image ---- */

#define NB_CFG_MAGIC 0xDEADBEEFu
/* First byte covered by header_t.crc. */
#define NB_CFG_CRC_OFFSET 16
#define NB_CFG_CRC_START 0xFFFFFFFFu
/* Offset of the first pattern. */
#define NB_CFG_PATTERNS 28
/* Largest image length get_config accepts from a receiver. A larger report
 * cannot be a configuration image; it also keeps every image offset inside
 * the 16-bit address of the nb_eeprom_poke front. */
#define NB_CFG_MAX_SIZE 65536
/* Timing value of a pattern converted from a version-1 file; normalizing
 * does not count it. */
#define NB_CFG_DEFAULT_TE 130
/* Built-in ROM tables: bit n of settings_t.rom_table, n < NB_ROM_TABLES. */
#define NB_ROM_TABLES 6
/* Slots of the normalizing tables nums and hits. */
#define NB_NORMALIZE_SLOTS 100

typedef struct header_t {
    uint32_t magic; /* NB_CFG_MAGIC */
    uint16_t major; /* format version; 1 in converted images */
    uint16_t minor;
    uint32_t size;  /* number of ir_pattern_t after the settings */
    uint32_t crc;
} __attribute__((packed)) header_t;

typedef struct settings_t {
    uint32_t rom_table; /* bit n enables built-in table n */
    uint32_t timing;    /* stored as given; the receiver interprets it */
    uint32_t general;
} __attribute__((packed)) settings_t;

typedef struct ir_pattern_t {
    uint32_t hash;     /* hash of the learned IR signal */
    uint32_t te;       /* timing value, shown as IK */
    uint32_t next;     /* link word, stored unchanged */
    uint8_t lp;        /* long-press marker */
    uint8_t report_id; /* key record (record_t) ... */
    uint8_t modifier;
    uint8_t key;
} __attribute__((packed)) ir_pattern_t;

NB_FW4_ASSERT(sizeof(header_t) == 16, "header_t is 16 bytes");
NB_FW4_ASSERT(offsetof(header_t, major) == 4 && offsetof(header_t, minor) == 6 &&
                  offsetof(header_t, size) == 8 && offsetof(header_t, crc) == 12,
              "header_t layout");
NB_FW4_ASSERT(sizeof(settings_t) == 12, "settings_t is 12 bytes");
NB_FW4_ASSERT(offsetof(settings_t, timing) == 4 && offsetof(settings_t, general) == 8,
              "settings_t layout");
NB_FW4_ASSERT(sizeof(ir_pattern_t) == 16, "ir_pattern_t is 16 bytes");
NB_FW4_ASSERT(offsetof(ir_pattern_t, te) == 4 && offsetof(ir_pattern_t, next) == 8 &&
                  offsetof(ir_pattern_t, lp) == 12 && offsetof(ir_pattern_t, report_id) == 13 &&
                  offsetof(ir_pattern_t, modifier) == 14 && offsetof(ir_pattern_t, key) == 15,
              "ir_pattern_t layout");
NB_FW4_ASSERT(NB_CFG_PATTERNS == sizeof(header_t) + sizeof(settings_t), "patterns follow the settings");

/* ---- argument and result records of the generation-4 commands ---- */

/* Receiver states, the "ir_state" result. 0 to 2 are also the
 * STATE_PLAYBACK, STATE_RECORD and STATE_DELETE codes of norba.h. */
#define NB_IR_STATE_DONE 3          /* last record or delete succeeded */
#define NB_IR_STATE_NO_SPACE 4      /* record failed: no space left */
#define NB_IR_STATE_EXISTS 5        /* record failed: button already stored */
#define NB_IR_STATE_NOT_FOUND 6     /* delete failed: button not stored */

typedef struct ir_state_t {
    uint8_t state;
} __attribute__((packed)) ir_state_t;

/* "h_peek": addr in, the header word at result offset 4. */
typedef struct peek_t {
    uint32_t addr;
    uint32_t data;
} __attribute__((packed)) peek_t;

/* "cfg1_poke" (data holds one byte value); "cfg1_peek" sends addr only. */
typedef struct poke_t {
    uint32_t addr;
    uint32_t data;
} __attribute__((packed)) poke_t;

typedef struct cfg1_size_t {
    uint32_t size; /* image length in bytes */
} __attribute__((packed)) cfg1_size_t;

/* "cfg1_read": the result is len image bytes from offset 0. */
typedef struct cfg1_read_t {
    uint32_t addr;
    uint32_t len;
} __attribute__((packed)) cfg1_read_t;

/* "cfg1_write": at most 15 data bytes in a 32-byte exchange, 47 in a
 * 64-byte one. */
#define NB_CFG1_WRITE_MAX 47
typedef struct cfg1_write_t {
    uint32_t addr;
    uint8_t len;
    uint8_t data[NB_CFG1_WRITE_MAX];
} __attribute__((packed)) cfg1_write_t;

/* "debug_pipe": cmd 1 enable, 2 disable, 0 query. */
typedef struct log_pipe {
    uint8_t cmd;
    uint32_t pipe;
    uint32_t _pipe; /* never set */
} __attribute__((packed)) log_pipe;

NB_FW4_ASSERT(sizeof(peek_t) == 8 && offsetof(peek_t, data) == 4, "peek_t layout");
NB_FW4_ASSERT(sizeof(poke_t) == 8 && offsetof(poke_t, data) == 4, "poke_t layout");
NB_FW4_ASSERT(sizeof(cfg1_read_t) == 8 && offsetof(cfg1_read_t, len) == 4, "cfg1_read_t layout");
NB_FW4_ASSERT(sizeof(cfg1_write_t) == 52 && offsetof(cfg1_write_t, len) == 4 &&
                  offsetof(cfg1_write_t, data) == 5,
              "cfg1_write_t fills a 64-byte exchange");
NB_FW4_ASSERT(sizeof(log_pipe) == 9 && offsetof(log_pipe, pipe) == 1 && offsetof(log_pipe, _pipe) == 5,
              "log_pipe layout");

NB_BEGIN_DECLS

/* Sends "updatecrc": the receiver recomputes the image check value.
 * 0, or -1 after "couldn't execute updatecrc command". */
NB_EXPORT int nb_update_crc(void);

/* Reads the receiver's whole configuration image into a new buffer *config
 * (length + 1 bytes; the caller frees it) and hex-dumps it to standard
 * output. buf_size is the exchange length, 32 or 64; show_gauge draws the
 * progress bar. Returns the length, or -1 (bad buf_size, a failed exchange,
 * a reported length above NB_CFG_MAX_SIZE), or -5 (no memory). *config is
 * left untouched on failure. */
NB_EXPORT int get_config(uint8_t **config, uint8_t buf_size, uint8_t show_gauge);

/* 1 when buf is a version-1 file: its first two bytes, big-endian, equal
 * len. -1 otherwise. */
NB_EXPORT int valid_v1_config(unsigned char *buf, size_t len);

/* 1 when buf is an image whose check value matches, -1 otherwise. */
NB_EXPORT int valid_v2_config(unsigned char *buf, size_t len);

/* A new image (the caller frees it) from a version-1 file of len bytes,
 * its length in *l; null for an empty or malformed file. */
NB_EXPORT unsigned char *convert_config(unsigned char *old, size_t len, ssize_t *l);

/* Normalizing tables, valid during one nb_normalize_config call: distinct
 * timing values seen (-1: empty slot) and how often each was seen. */
NB_EXPORT extern int nums[NB_NORMALIZE_SLOTS];
NB_EXPORT extern int hits[NB_NORMALIZE_SLOTS];

NB_END_DECLS

#endif
