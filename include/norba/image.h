/* Firmware images and their application header.
 *
 * An image for a bootloader of generation 3 is one block: the application
 * header first, the application after it, programmed from the first page of
 * the receiver's application area. The same header sits at the start of the
 * installed application, where the bootloaders read it back. Images for the
 * older receivers' bootloaders 1 and 2 carry no header at all: the
 * application from its first byte, judged by the receiver's flash alone.
 *
 * Every upload judges an image COMPLETELY with nb_image_judge before it
 * erases, programs or marks anything on the receiver; a refused image never
 * touches the flash. What differs between bootloaders (page size, what a
 * data packet carries, how much flash there is, which SKU rule applies,
 * whether the image has a header) is passed in nb_image_rules_t, so one
 * judgement serves every bootloader:
 *
 *   rules                bootloader 3.0  3.1        3.2, 3.3     1 and 2
 *   page_size            64              flash_info flash_info   128
 *   max_page_size        64 (HID data packet)       ...          128
 *   capacity             erase range in bytes       ...          flash - 2048
 *   header_required      1               1          1            0
 *   sku_rule             NB_SKU_NONE     STAGE2     MATCH        NONE
 *
 * Refusals, in the order they are judged (the first that applies wins):
 *   header_required: EMPTY, NO_SIGNATURE, UNSUPPORTED, SHORT;
 *   otherwise:       EMPTY;
 *   then PAGE_SIZE, TOO_LARGE, UNALIGNED (the order bootloaders 1 and 2
 *   check in); then with header_required the SKU rule's WRONG_SKU or
 *   NOT_STAGE2 and STAGE2_SIZE, and PAST_END; without it FOR_NEWER.
 *
 * All multi-byte fields are little-endian and read byte by byte; text
 * fields are read bounded to their width whether or not they end in a NUL. */
#ifndef NORBA_IMAGE_H
#define NORBA_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include <norba/export.h>

#ifdef __cplusplus
#define NB_IMAGE_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NB_IMAGE_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define NB_APP_SIGNATURE 0xBABECAFEu
/* Bytes of the installed header that the drivers read back. */
#define NB_APP_HEADER_READ 256
#define NB_APP_NAME_SIZE 30

/* Header version 1, 110 bytes. Text fields are NUL-terminated when shorter
 * than their field. */
typedef struct app_info_v1_t {
    uint32_t signature; /* NB_APP_SIGNATURE, else there is no header */
    uint32_t header_version; /* 1 */
    uint32_t header_size;
    uint32_t app_crc;
    uint32_t app_size;
    uint16_t app_major_version;
    uint16_t app_minor_version;
    uint16_t app_patch_version;
    uint32_t app_scm_hash;
    uint16_t app_type_int;
    char app_name[NB_APP_NAME_SIZE]; /* the SKU */
    char app_type[10];
    char build_machine[10];
    char build_arch[10];
    char build_branch[10];
    uint32_t build_timestamp;
    uint32_t update_timestamp;
} __attribute__((packed)) app_info_v1_t;

/* Header version 2, 121 bytes; offsets 0 to 101 as in version 1. */
typedef struct app_info_v2_t {
    uint32_t signature;
    uint32_t header_version; /* 2 */
    uint32_t header_size;
    uint32_t app_crc;
    uint32_t app_size;
    uint16_t app_major_version;
    uint16_t app_minor_version;
    uint16_t app_patch_version;
    uint32_t app_scm_hash;
    uint16_t app_type_int;
    char app_name[NB_APP_NAME_SIZE];
    char app_type[10];
    char build_machine[10];
    char build_arch[10];
    char build_branch[10];
    uint8_t encrypted;  /* non-zero: encrypted image */
    uint8_t boot_flag;  /* 0x55 "Okay", anything else "Hold" */
    uint16_t you;       /* carried unchanged */
    uint32_t stupid;    /* carried unchanged */
    uint8_t idiot;      /* carried unchanged */
    uint8_t boot_flag2; /* carried unchanged */
    uint32_t build_timestamp;
    uint32_t update_timestamp;
    uint8_t tested; /* 0: tested in manufacturing */
} __attribute__((packed)) app_info_v2_t;

/* Flash geometry a generation-3 bootloader reports ("flash_info"). */
typedef struct flash_desc_t {
    uint32_t bootloader_size_kb;
    uint32_t flash_size_kb;
    uint32_t page_size_b;
} __attribute__((packed)) flash_desc_t;

NB_IMAGE_ASSERT(sizeof(app_info_v1_t) == 110, "app_info_v1_t is 110 bytes");
NB_IMAGE_ASSERT(offsetof(app_info_v1_t, app_size) == 16 && offsetof(app_info_v1_t, app_scm_hash) == 26 &&
                  offsetof(app_info_v1_t, app_name) == 32 && offsetof(app_info_v1_t, app_type) == 62 &&
                  offsetof(app_info_v1_t, build_branch) == 92 &&
                  offsetof(app_info_v1_t, build_timestamp) == 102 &&
                  offsetof(app_info_v1_t, update_timestamp) == 106,
              "app_info_v1_t layout");
NB_IMAGE_ASSERT(sizeof(app_info_v2_t) == 121, "app_info_v2_t is 121 bytes");
NB_IMAGE_ASSERT(offsetof(app_info_v2_t, encrypted) == 102 && offsetof(app_info_v2_t, boot_flag) == 103 &&
                  offsetof(app_info_v2_t, you) == 104 && offsetof(app_info_v2_t, stupid) == 106 &&
                  offsetof(app_info_v2_t, idiot) == 110 && offsetof(app_info_v2_t, boot_flag2) == 111 &&
                  offsetof(app_info_v2_t, build_timestamp) == 112 &&
                  offsetof(app_info_v2_t, update_timestamp) == 116 && offsetof(app_info_v2_t, tested) == 120,
              "app_info_v2_t layout");
NB_IMAGE_ASSERT(sizeof(flash_desc_t) == 12 && offsetof(flash_desc_t, page_size_b) == 8, "flash_desc_t layout");


/* Field offsets the library reads and writes. */
#define NB_APP_OFF_VERSION 4
#define NB_APP_OFF_APP_SIZE 16
#define NB_APP_OFF_NAME 32
#define NB_APP_V1_UPDATE_TIMESTAMP 106
#define NB_APP_V2_BOOT_FLAG 103
#define NB_APP_V2_UPDATE_TIMESTAMP 116
#define NB_APP_V2_TESTED 120
/* boot_flag of an application that may start ("Okay"). */
#define NB_APP_BOOT_OK 0x55

/* The second-stage loader, the only image bootloader 3.1 takes. */
#define NB_STAGE2_NAME "Stage2 1.0 [null]"
#define NB_STAGE2_APP_SIZE 0x2B00u

/* The flash sizes (bytes, as the device information reports them) of the
 * receivers with bootloaders 1 and 2; the image may fill all but the 2048
 * bytes the bootloader keeps. */
#define NB_USUAL_FLASH_BL12 {16384u, 32768u, 34816u}
#define NB_FLASH_RESERVE_BL12 2048u
/* The application area of the receivers with a generation-3 bootloader
 * (256 KiB of flash, 16 KiB of bootloader, 64-byte pages, no reserve). */
#define NB_USUAL_CAPACITY_BL3 ((256u - 16u) * 1024u)

/* What one data packet carries: a page over HID, a page of bootloaders 1
 * and 2. */
#define NB_PAGE_MAX_HID 64u
#define NB_PAGE_MAX_USB 128u

/* Verdicts of nb_image_judge and nb_image_read_header. */
typedef enum {
    NB_IMAGE_OK = 0,
    NB_IMAGE_EMPTY,        /* length 0 */
    NB_IMAGE_NO_SIGNATURE, /* first word is not NB_APP_SIGNATURE */
    NB_IMAGE_UNSUPPORTED,  /* header version other than 1 and 2 */
    NB_IMAGE_SHORT,        /* shorter than its header */
    NB_IMAGE_PAGE_SIZE,    /* page size 0 or more than a data packet carries */
    NB_IMAGE_UNALIGNED,    /* not a whole number of pages */
    NB_IMAGE_TOO_LARGE,    /* more than the flash the bootloader programs */
    NB_IMAGE_WRONG_SKU,    /* app_name is not the receiver's SKU */
    NB_IMAGE_NOT_STAGE2,   /* bootloader 3.1: app_name is not NB_STAGE2_NAME */
    NB_IMAGE_STAGE2_SIZE,  /* bootloader 3.1: app_size is not NB_STAGE2_APP_SIZE */
    NB_IMAGE_PAST_END,     /* header_size or app_size lies past the end of the image */
    NB_IMAGE_FOR_NEWER     /* bootloaders 1 and 2: the image begins with an application
                            * header, so it is for a receiver with bootloader 3 */
} nb_image_verdict_t;

/* Which product check an upload makes against the receiver. */
typedef enum {
    NB_SKU_NONE = 0, /* none (bootloader 3.0, bootloaders 1 and 2) */
    NB_SKU_MATCH,    /* app_name must equal the installed SKU (3.2, 3.3) */
    NB_SKU_STAGE2    /* app_name must be NB_STAGE2_NAME, app_size NB_STAGE2_APP_SIZE (3.1) */
} nb_sku_rule_t;

/* One bootloader's rules for an image, and what it knows of the receiver. */
typedef struct nb_image_rules_t {
    uint32_t page_size;     /* bytes per page the image travels in */
    uint32_t max_page_size; /* what one data packet carries */
    uint32_t capacity;      /* most bytes the bootloader programs; 0: unchecked */
    /* Non-zero: the image starts with an application header (bootloader 3).
     * Zero: the image has none (bootloaders 1 and 2), and one that starts
     * with the header's signature is refused as NB_IMAGE_FOR_NEWER. */
    int header_required;
    nb_sku_rule_t sku_rule;
    /* The receiver's installed header carries the signature. Without it a
     * receiver is blank and takes an image of any SKU (and any name under
     * NB_SKU_STAGE2; the app_size rule still applies). */
    int installed_valid;
    /* The installed app_name; null when the installed header has the
     * signature but a header version this library does not know: there is
     * then no SKU to compare with, and NB_SKU_MATCH refuses. */
    const char *installed_sku;
} nb_image_rules_t;

/* The header fields of an image, texts terminated. */
typedef struct nb_image_info_t {
    uint32_t header_version;
    uint32_t header_size;
    uint32_t app_crc;
    uint32_t app_size;
    uint16_t app_major_version;
    uint16_t app_minor_version;
    uint16_t app_patch_version;
    uint32_t app_scm_hash;
    uint16_t app_type_int;
    char app_name[NB_APP_NAME_SIZE + 1];
    char app_type[11];
    char build_machine[11];
    char build_arch[11];
    char build_branch[11];
    uint32_t build_timestamp;
    uint32_t update_timestamp;
    /* Version 2 only; 0 in a version-1 header. */
    uint8_t encrypted;
    uint8_t boot_flag;
    uint8_t tested;
} nb_image_info_t;

NB_BEGIN_DECLS

/* Size of the header of a header version: 110, 121, or 0 for others. */
NB_EXPORT size_t nb_image_header_size(uint32_t header_version);

/* Reads the header at the start of buf (len bytes) into *info (zeroed
 * first; info may be null). Returns NB_IMAGE_OK, NB_IMAGE_EMPTY,
 * NB_IMAGE_NO_SIGNATURE, NB_IMAGE_UNSUPPORTED or NB_IMAGE_SHORT; a header
 * whose sizes lie past the end is read (NB_IMAGE_OK) and refused by
 * nb_image_judge. */
NB_EXPORT int nb_image_read_header(const uint8_t *buf, size_t len, nb_image_info_t *info);

/* The complete judgement of an image before an upload, as the header
 * comment describes: NB_IMAGE_OK or the first refusal. A null buf or rules
 * is NB_IMAGE_EMPTY. Reads buf only. */
NB_EXPORT int nb_image_judge(const uint8_t *buf, size_t len, const nb_image_rules_t *rules);

/* The rules the receiver open now has an upgrade judged with, as far as
 * they are known without writing anything; the SKU is left to the upload.
 * A bootloader: its own rules, with the capacity from the flash geometry it
 * reports. Firmware, which cannot report its flash: the rules of the
 * bootloader its generation restarts into (generations 1 to 3: bootloaders
 * 1 and 2, no header, 128-byte pages; generation 4: bootloader 3, a header,
 * 64-byte pages), with the largest flash the receivers of that generation
 * have (NB_USUAL_FLASH_BL12, NB_USUAL_CAPACITY_BL3). 0, or a negative
 * result (-1 no receiver open; -13 the bootloader's geometry cannot be read
 * or is not writable). */
NB_EXPORT int nb_image_rules_of_receiver(nb_image_rules_t *rules);

/* A short English text for a verdict ("not a whole number of pages"). */
NB_EXPORT const char *nb_image_verdict_text(int verdict);

NB_END_DECLS

#endif
