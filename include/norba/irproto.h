/* IR protocols: decoding captured mark/space timings into protocol, address
 * and command, encoding them back into timings or a Pronto code, and `.ir`
 * code files (named buttons, `parsed` or `raw`).
 *
 * Durations are in microseconds. Address and command are the `.ir` file
 * convention's values: the 32-bit numbers of the file's four little-endian
 * bytes, each protocol with its own field widths (nb_irproto_address_max,
 * nb_irproto_command_max).
 *
 * Functions returning int give 0 or a count on success and one of the
 * negative NB_IRPROTO_E* values on failure. Nothing here touches the
 * receiver; send the encoded Pronto code with norba_send_pronto. */
#ifndef NORBA_IRPROTO_H
#define NORBA_IRPROTO_H

#include <stddef.h>
#include <stdint.h>

#include <norba/export.h>

NB_BEGIN_DECLS

/* The protocols, named as the `.ir` format spells them; those it lacks as
 * the IRP protocol database names them (see docs/ir-protocols.md). */
enum nb_irproto {
    NB_IRPROTO_NEC = 0,
    NB_IRPROTO_NECEXT,
    NB_IRPROTO_NEC42,
    NB_IRPROTO_NEC42EXT,
    NB_IRPROTO_SAMSUNG32,
    NB_IRPROTO_RC5,
    NB_IRPROTO_RC5X,
    NB_IRPROTO_RC6,
    NB_IRPROTO_SIRC,
    NB_IRPROTO_SIRC15,
    NB_IRPROTO_SIRC20,
    NB_IRPROTO_KASEIKYO,
    NB_IRPROTO_RCA,
    NB_IRPROTO_PIONEER,
    NB_IRPROTO_JVC,
    NB_IRPROTO_MITSUBISHI,
    NB_IRPROTO_SHARP,
    NB_IRPROTO_DENON,
    NB_IRPROTO_SAMSUNG36,
    NB_IRPROTO_SYMPHONY,
    NB_IRPROTO_PANASONIC,
    NB_IRPROTO_DENON_K,
    NB_IRPROTO_JVC_K,
    NB_IRPROTO_MITSUBISHI_K,
    NB_IRPROTO_SHARP_K,
    NB_IRPROTO_TEAC_K,
    NB_IRPROTO_RC6_6_20,
    NB_IRPROTO_RC6_6_24,
    NB_IRPROTO_RC6_6_32,
    NB_IRPROTO_MCE,
    NB_IRPROTO_APPLE,
    NB_IRPROTO_NOKIA12,
    NB_IRPROTO_NOKIA,
    NB_IRPROTO_NOKIA32,
    NB_IRPROTO_COUNT
};

#define NB_IRPROTO_EPROTOCOL (-1) /* not a protocol */
#define NB_IRPROTO_EADDRESS (-2)  /* address wider than the protocol's field */
#define NB_IRPROTO_ECOMMAND (-3)  /* command wider than the protocol's field */
#define NB_IRPROTO_EINVAL (-4)    /* a null pointer, or a value that cannot be expressed */
#define NB_IRPROTO_EFILE (-5)     /* a file cannot be read or written */
#define NB_IRPROTO_EFORMAT (-6)   /* malformed `.ir` text; the message names the line */

/* One frame. The decoder fills every field; the encoder reads protocol,
 * address, command and toggle. toggle is the toggle bit of RC5, RC5X and the
 * RC6 family (MCE's is the one in its body) and of Nokia32 (0 or 1; 0 for the other
 * protocols); repeat is 1 for a repeat frame. */
typedef struct nb_ir_frame {
    int protocol; /* enum nb_irproto */
    uint32_t address;
    uint32_t command;
    uint8_t repeat;
    uint8_t toggle;
} nb_ir_frame;

/* The protocol's name ("NEC", "NECext", ...), or NULL for an unknown one. */
NB_EXPORT const char *nb_irproto_name(int protocol);
/* The protocol of an exact (case-sensitive) name, or NB_IRPROTO_EPROTOCOL. */
NB_EXPORT int nb_irproto_by_name(const char *name);
/* Largest address and command a protocol's `.ir` fields hold (0 for an
 * unknown protocol). RC5X's command allows 0x7F, whose bit 6 the name
 * implies: the encoder ignores it. */
NB_EXPORT uint32_t nb_irproto_address_max(int protocol);
NB_EXPORT uint32_t nb_irproto_command_max(int protocol);
/* The carrier the protocol is sent with, in Hz (0 for an unknown one). */
NB_EXPORT uint32_t nb_irproto_carrier(int protocol);
/* 0 when the frame's protocol is known and its address and command fit,
 * else NB_IRPROTO_EPROTOCOL, _EADDRESS or _ECOMMAND. */
NB_EXPORT int nb_irproto_check(const nb_ir_frame *frame);

/* ---- decoding ---- */

/* A streaming decoder: feed it durations as they arrive; each decoded frame
 * is handed to the callback as soon as its end is certain. The decoder
 * allocates once, when created, and never per frame. */
typedef struct nb_ir_decoder nb_ir_decoder;
typedef void (*nb_ir_frame_cb)(const nb_ir_frame *frame, void *user);

/* NULL when out of memory. */
NB_EXPORT nb_ir_decoder *nb_ir_decoder_new(nb_ir_frame_cb cb, void *user);
NB_EXPORT void nb_ir_decoder_free(nb_ir_decoder *dec);
/* One duration: mark non-zero for IR on, 0 for a space. Neighbouring
 * durations of the same level add up; a space before the first mark is
 * skipped; a duration of 0 is ignored. */
NB_EXPORT void nb_ir_decoder_feed(nb_ir_decoder *dec, int mark, uint32_t us);
/* Ends the input: decodes what is left (the end of the input counts as the
 * end of a frame) and starts a new input, with no repeat history. */
NB_EXPORT void nb_ir_decoder_flush(nb_ir_decoder *dec);

/* Decodes a whole capture of n durations alternating mark, space, ...
 * (starting with a mark). Stores at most max frames and returns how many
 * were found (which may exceed max), or NB_IRPROTO_EINVAL. */
NB_EXPORT int nb_ir_decode(const uint32_t *durations, size_t n, nb_ir_frame *frames, size_t max);

/* ---- encoding ---- */

/* The frame followed by `repeats` repeats (NEC-family repeat codes, Samsung32
 * repeat frames, or copies of the frame), each starting one frame period
 * after the previous one, as mark, space, ..., mark. Stores at most max
 * durations and returns how many the signal has (which may exceed max), or
 * a negative NB_IRPROTO_E* value. */
NB_EXPORT int nb_ir_encode(const nb_ir_frame *frame, unsigned repeats, uint32_t *durations, size_t max);

/* A Pronto code (format 0000, the protocol's carrier): the frame with its
 * gap as the once-sequence, what a held button sends next (a repeat code,
 * repeat frame, or the frame again with the same toggle) with its gap as the
 * repeat sequence. Stores at most max words and returns the code's length,
 * or a negative NB_IRPROTO_E* value. */
NB_EXPORT int nb_ir_encode_pronto(const nb_ir_frame *frame, uint16_t *words, size_t max);

/* A Pronto code of raw timings (mark first) at carrier frequency Hz, all of
 * them as its once-sequence; an odd count gets a final gap of 100 ms.
 * NB_IRPROTO_EINVAL when the carrier is outside 10000..500000 Hz, n is 0, or
 * a duration does not fit a Pronto word. */
NB_EXPORT int nb_ir_raw_to_pronto(const uint32_t *durations, size_t n, uint32_t frequency, uint16_t *words,
                                  size_t max);

/* ---- `.ir` files ---- */

#define NB_IRFILE_RAW_MAX 1024 /* durations a raw signal may hold */

enum nb_ir_signal_type { NB_IR_SIGNAL_PARSED = 0, NB_IR_SIGNAL_RAW = 1 };

/* One named button. For a parsed signal frame's protocol, address and
 * command are set; for a raw one frequency, duty_cycle and the len
 * durations of data. Strings and data of a signal read from a file belong
 * to the file. A name is printable UTF-8 text, not empty. */
typedef struct nb_ir_signal {
    const char *name;
    int type; /* enum nb_ir_signal_type */
    nb_ir_frame frame;
    uint32_t frequency;
    double duty_cycle;
    const uint32_t *data;
    size_t len;
} nb_ir_signal;

typedef struct nb_irfile nb_irfile;

/* Parses `.ir` text (either file type). NULL when the text is no `.ir` file
 * (its "Filetype" and "Version" lines), with a message beginning "line N: "
 * (when a line is at fault) in err (err may be NULL). A record at fault (a
 * bad name, key, value or order) is refused alone: the file holds the other
 * records, and nb_irfile_refused says what was refused. */
NB_EXPORT nb_irfile *nb_irfile_parse(const char *text, size_t len, char *err, size_t errlen);
/* Reads and parses a regular file (anything else is refused unread). */
NB_EXPORT nb_irfile *nb_irfile_load(const char *path, char *err, size_t errlen);
/* The index-th record the reader refused, as "line N: why", or NULL past
 * the last. */
NB_EXPORT const char *nb_irfile_refused(const nb_irfile *file, size_t index);
/* An empty file of type "IR signals file"; NULL when out of memory. */
NB_EXPORT nb_irfile *nb_irfile_new(void);
NB_EXPORT void nb_irfile_free(nb_irfile *file);
NB_EXPORT size_t nb_irfile_count(const nb_irfile *file);
/* The index-th signal, or NULL past the end. */
NB_EXPORT const nb_ir_signal *nb_irfile_signal(const nb_irfile *file, size_t index);
/* The first signal named name, or NULL. */
NB_EXPORT const nb_ir_signal *nb_irfile_find(const nb_irfile *file, const char *name);
/* Adds a copy of signal after checking it as a reader would: 0, or
 * NB_IRPROTO_EINVAL (bad name, type, raw data, frequency or duty cycle) and
 * the protocol and range errors of nb_irproto_check. */
NB_EXPORT int nb_irfile_add(nb_irfile *file, const nb_ir_signal *signal);
/* The file as `.ir` text, NUL-terminated in buf when it fits; returns its
 * length without the NUL (snprintf-style). */
NB_EXPORT size_t nb_irfile_format(const nb_irfile *file, char *buf, size_t len);
/* Writes the whole file, as a new file that replaces the old one only once
 * it is complete: 0 or NB_IRPROTO_EFILE (the old file left as it was). */
NB_EXPORT int nb_irfile_save(const nb_irfile *file, const char *path);
/* Appends one signal as a record to the file at path, which is created with
 * its header when missing; an existing file must be a regular `.ir` file
 * (records it holds that the reader refuses are kept as they are). The
 * file is rewritten as a copy that replaces it, so a failure leaves it as it
 * was. 0, the errors of nb_irfile_add, NB_IRPROTO_EFORMAT or
 * NB_IRPROTO_EFILE, with a message in err. */
NB_EXPORT int nb_irfile_append(const char *path, const nb_ir_signal *signal, char *err, size_t errlen);

NB_END_DECLS

#endif
