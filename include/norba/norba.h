/* libnorba: the device control API.
 *
 * One receiver is open at a time. nb_open_device finds it, reads its state
 * (1 bootloader, 2 firmware) and version, and binds the operations table of
 * the matching driver; every nb_* front then dispatches through that table:
 *   no receiver open  -> -19 ("pointer to handle is invalid")
 *   slot empty        -> -12 ("invalid operation for this device or version")
 *   otherwise         -> the slot's result unchanged.
 * Failures are negative; -NB_ETIMEOUT is -17 and so on. */
#ifndef NORBA_NORBA_H
#define NORBA_NORBA_H

#include <stddef.h>
#include <stdint.h>

#include <norba/export.h>
#include <norba/log.h>
#include <norba/transport.h>

/* Status codes; operations return their negation on failure (-ETIMEOUT is
 * -17). Eight names are also <errno.h> macros with other values, so those
 * carry an NB_ prefix here; the others keep their plain names. */
typedef enum {
    EOK = 0,
    STATE_PLAYBACK = 0,
    STATE_RECORD = 1,
    STATE_DELETE = 2,
    NO_INTERRUPT = 4,
    NB_ENOMEM = 5,
    NB_EBADF = 6,
    NB_EFAULT = 7,
    NB_EINVAL = 8,
    NB_ENODEV = 9,
    NB_ENOSYS = 10,
    NB_ECANCELED = 11,
    EWRONGDEV = 12,
    EUPGRADE_FAILED = 13,
    EIDXRANGE = 14,
    NB_ENXIO = 15,
    LIBUSBERR = 16,
    ETIMEOUT = 17,
    UNKNOWN_DEV = 18,
    _ERROR_T_COUNT = 19
} nb_types_t;

/* Fixed results besides the negated codes. */
#define NB_ERR_NO_DEVICE (-19)  /* no receiver open */
#define NB_ERR_NO_RECORD (-6)   /* transport front given no record */
#define NB_ERR_FAILED (-1)      /* a step failed */
#define NB_ERR_BUSY (-2)        /* firmware 4.10: transmission in progress */
#define NB_ERR_NOT_A_KEY (-22)  /* key translation: not a keyboard key */

/* Device states (nb_fw_state). */
#define NB_FW_STATE_BOOTLOADER 1
#define NB_FW_STATE_FIRMWARE 2

/* Product identifiers of nb_initialize_product / nb_product_type. */
#define NB_PRODUCT_STANDARD 2
#define NB_PRODUCT_MARVOX 3

/* The partner's extra USB interface. */
typedef enum { VELORIN = 0 } usb_iface_type;

/* One captured IR packet; the caller keeps it across polls. */
#define NB_IR_PACKET_MAX 256
typedef struct ir_packet {
    uint16_t buf[NB_IR_PACKET_MAX]; /* durations in microseconds */
    uint16_t len;                   /* valid entries in buf */
    uint16_t elapsed;               /* time value sent at a capture's start */
} ir_packet;

/* Progress callback of uploads: percent 0..100 and the caller's context. */
typedef void (*nb_progress_cb)(int percent, void *priv);

/* Reply of "getversion": the first 19 bytes of the reply's data field. */
#define NB_VERSION_TYPE_SIZE 9
typedef struct version_t {
    uint16_t major_version;
    uint16_t minor_version;
    uint16_t patch_version;
    uint32_t scm_hash;
    char type[NB_VERSION_TYPE_SIZE];
} version_t;

typedef struct nb_iface_t nb_iface_t;

/* The operations table a driver initialiser allocates (zero-filled) and
 * fills with the slots its version supports. Slot order is ABI. */
struct nb_iface_t {
    char *(*nb_version_str)(void);                                  /* 1, unused */
    int (*nb_leave_bootloader)(void);                               /* 2 */
    int (*nb_reboot)(void);                                         /* 3 */
    int (*nb_set_delete)(int wait);                                 /* 4 */
    int (*nb_set_record)(const char *key, int wait);                /* 5 */
    int (*nb_set_record_api)(int mode, int modifier, int key, int wait);       /* 6 */
    int (*nb_set_record_api_new)(int report_id, int modifier, int key, int wait); /* 7 */
    int (*nb_set_normal)(void);                                     /* 8 */
    int (*nb_set_interrupt)(int timeout);                           /* 9 */
    int (*nb_delete_buttons)(const char *user_input);               /* 10 */
    int (*nb_set_noise_cancel)(int val);                            /* 11 */
    int (*nb_get_noise_cancel)(void);                               /* 12 */
    int (*nb_set_sensitivity)(int val);                             /* 13 */
    int (*nb_get_sensitivity)(void);                                /* 14 */
    int (*nb_set_interkey_delay)(int val);                          /* 15 */
    int (*nb_get_interkey_delay)(void);                             /* 16 */
    int (*nb_get_sleep_detect)(void);                               /* 17 */
    int (*nb_set_sleep_detect)(int val);                            /* 18 */
    int (*nb_get_builtin_profile_support)(void);                    /* 19 */
    int (*nb_set_builtin_profile_support)(int val);                 /* 20 */
    int (*nb_fw_state)(void);                                       /* 21, unused */
    int (*nb_get_state)(void);                                      /* 22 */
    int (*nb_clear_state)(void);                                    /* 23 */
    int (*nb_display_config)(void);                                 /* 24 */
    int (*nb_format_config)(void);                                  /* 25 */
    int (*nb_save_config)(const char *user_file);                   /* 26 */
    int (*nb_load_config)(const char *user_file);                   /* 27 */
    int (*nb_keys_recorded)(void);                                  /* 28 */
    int (*nb_keys_remaining)(void);                                 /* 29 */
    int (*nb_open_device)(unsigned int VID, const char *mfg);       /* 30, unused */
    int (*nb_device_set_dfu)(void);                                 /* 31 */
    int (*nb_last_upgrade_attempt)(void);                           /* 32 */
    int (*nb_delete_index)(int index);                              /* 33 */
    int (*nb_set_sequence_modifiers)(int val);                      /* 34 */
    int (*nb_get_sequence_modifiers)(void);                         /* 35 */
    int (*nb_product_type)(void);                                   /* 36 */
    int (*nb_set_boot_flag)(void);                                  /* 37 */
    int (*nb_eeprom_peek)(uint32_t address);                        /* 38 */
    int (*nb_eeprom_poke)(uint32_t address, uint32_t data);         /* 39 */
    int (*nb_translate)(int, int *);                                /* 40, unused */
    int (*nb_translate_word)(char *, int *);                        /* 41, unused */
    int (*nb_log)(char *buf);                                       /* 42 */
    char *(*nb_get_sku)(void);                                      /* 43 */
    char *(*nb_fw_branch)(void);                                    /* 44 */
    char *(*nb_fw_config)(void);                                    /* 45 */
    char *(*nb_fw_dirty)(void);                                     /* 46 */
    int (*nb_enable_rom_table)(uint32_t table, uint8_t en);         /* 47 */
    int (*nb_get_rom_table)(uint32_t table);                        /* 48 */
    int (*nb_set_debug_pipe)(uint32_t pipe, uint8_t en);            /* 49 */
    int (*nb_get_debug_pipe)(uint32_t pipe);                        /* 50 */
    int (*nb_normalize_config)(void);                               /* 51 */
    int (*nb_transmit_raw)(uint16_t *buf, uint16_t len, uint16_t ik, uint8_t repeat); /* 52 */
    int (*nb_unit_test)(void);                                      /* 53 */
    int (*nb_set_record_lp)(const char *key, int wait);             /* 54 */
    int (*nb_set_record_macro)(const char *key, int wait);          /* 55 */
    int (*nb_last_hash)(void);                                      /* 56 */
    int (*nb_set_record_toggle)(int wait);                          /* 57 */
    int (*nb_usb_iface_en)(usb_iface_type type, uint8_t en);        /* 58 */
    int (*nb_transmit_kill)(void);                                  /* 59 */
    int (*nb_qv_settings_set)(uint32_t wake_en, uint8_t high_add, uint8_t low_add); /* 60 */
    int (*nb_qv_settings_get)(uint32_t *wake_en, uint8_t *high_add, uint8_t *low_add); /* 61 */
    int (*nb_qv_wake_sig)(uint16_t *buf, uint8_t len);              /* 62 */
    int (*nb_ir_packet_poll)(nb_iface_t *iface, ir_packet *ir);     /* 63 */
    uint32_t (*nb_fw_scm_hash)(void);                               /* 64 */
    int (*nb_upload_fw)(unsigned char *buf, size_t len, void *priv, nb_progress_cb cb); /* 65 */
    /* The transport device this table speaks through; cleared by
     * nb_device_set_dfu. */
    NB_DEV_T *dev;
};

NB_BEGIN_DECLS

/* ---- fronts of the table's slots ---- */
NB_EXPORT int nb_leave_bootloader(void);
NB_EXPORT int nb_reboot(void);
NB_EXPORT int nb_set_delete(int wait);
NB_EXPORT int nb_set_record(const char *key, int wait);
NB_EXPORT int nb_set_record_api(int mode, int modifier, int key, int wait);
NB_EXPORT int nb_set_record_api_new(int report_id, int modifier, int key, int wait);
NB_EXPORT int nb_set_normal(void);
NB_EXPORT int nb_set_interrupt(int timeout);
NB_EXPORT int nb_delete_buttons(const char *user_input);
NB_EXPORT int nb_set_noise_cancel(int val);
NB_EXPORT int nb_get_noise_cancel(void);
NB_EXPORT int nb_set_sensitivity(int val);
NB_EXPORT int nb_get_sensitivity(void);
NB_EXPORT int nb_set_interkey_delay(int val);
NB_EXPORT int nb_get_interkey_delay(void);
NB_EXPORT int nb_get_sleep_detect(void);
NB_EXPORT int nb_set_sleep_detect(int val);
NB_EXPORT int nb_get_builtin_profile_support(void);
NB_EXPORT int nb_set_builtin_profile_support(int val);
/* In bootloader state answers 0 (playback) without asking. */
NB_EXPORT int nb_get_state(void);
NB_EXPORT int nb_clear_state(void);
NB_EXPORT int nb_display_config(void);
NB_EXPORT int nb_format_config(void);
NB_EXPORT int nb_save_config(const char *user_file);
NB_EXPORT int nb_load_config(const char *user_file);
NB_EXPORT int nb_keys_recorded(void);
NB_EXPORT int nb_keys_remaining(void);
/* Asks the firmware to restart into its bootloader: 0, 1 when already in
 * the bootloader, -1 when refused, -19, -12. */
NB_EXPORT int nb_device_set_dfu(void);
NB_EXPORT int nb_last_upgrade_attempt(void);
/* No receiver open: -1. */
NB_EXPORT int nb_delete_index(int index);
NB_EXPORT int nb_set_sequence_modifiers(int val);
NB_EXPORT int nb_get_sequence_modifiers(void);
/* Empty slot: 2, the standard receiver. */
NB_EXPORT int nb_product_type(void);
NB_EXPORT int nb_set_boot_flag(void);
NB_EXPORT int nb_eeprom_peek(uint32_t address);
/* Address and data are narrowed to 16 bits. */
NB_EXPORT int nb_eeprom_poke(uint32_t address, uint32_t data);
/* No receiver open: -1. */
NB_EXPORT int nb_log(char *buf);
/* Strings are static buffers of the library; null on failure. */
NB_EXPORT char *nb_get_sku(void);
NB_EXPORT char *nb_fw_branch(void);
NB_EXPORT char *nb_fw_config(void);
NB_EXPORT char *nb_fw_dirty(void);
NB_EXPORT int nb_enable_rom_table(uint32_t table, uint8_t en);
NB_EXPORT int nb_get_rom_table(uint32_t table);
NB_EXPORT int nb_set_debug_pipe(uint32_t pipe, uint8_t en);
NB_EXPORT int nb_get_debug_pipe(uint32_t pipe);
NB_EXPORT int nb_normalize_config(void);
NB_EXPORT int nb_unit_test(void);
NB_EXPORT int nb_set_record_lp(const char *key, int wait);
NB_EXPORT int nb_set_record_macro(const char *key, int wait);
NB_EXPORT int nb_last_hash(void);
NB_EXPORT int nb_record_toggle(int wait);
NB_EXPORT int nb_usb_iface_en(usb_iface_type type, uint8_t en);
NB_EXPORT int nb_transmit_kill(void);
NB_EXPORT int nb_ir_transmit_kill(void);
NB_EXPORT int nb_qv_settings_set(uint32_t wake_en, uint8_t high_add, uint8_t low_add);
NB_EXPORT int nb_qv_settings_get(uint32_t *wake_en, uint8_t *high_add, uint8_t *low_add);
NB_EXPORT int nb_qv_wake_sig(uint16_t *buf, uint8_t len);
/* Failures come back as 0xFFFFFFED (-19) and 0xFFFFFFF4 (-12). */
NB_EXPORT uint32_t nb_fw_scm_hash(void);

/* ---- IR transmission and capture ---- */
/* Normalises len durations (mark first) behind a placeholder 0 and hands
 * them to the bound transmit slot with inter-key gap ik (milliseconds). */
NB_EXPORT int nb_transmit_raw(uint16_t *buf, uint16_t len, uint16_t ik, uint8_t repeat);
/* Sends a Pronto code of length words: intro once, repeat rep times. */
NB_EXPORT int norba_send_pronto(uint16_t *buf, uint32_t length, uint8_t rep);
/* Polls for a captured IR packet: 1 complete, 0 nothing yet, negative. */
NB_EXPORT int nb_ir_packet_poll(ir_packet *ir);
NB_EXPORT int nb_irfuck(ir_packet *ir);

/* ---- functions that need no slot ---- */
/* Build-time version, major.minor.patch-count-ghash. */
NB_EXPORT const char *nb_lib_version(void);
/* 1 bootloader, 2 firmware, or the failure result of the last open. */
NB_EXPORT int nb_fw_state(void);
/* Version of the open receiver; -1.0 / -1 when none is bound. */
NB_EXPORT float nb_version(void);
NB_EXPORT int nb_major_version(void);
NB_EXPORT int nb_minor_version(void);
NB_EXPORT int nb_patch_version(void);
/* "major.minor.patch" in a static buffer, or null. */
NB_EXPORT char *nb_version_str(void);
NB_EXPORT void nb_dev_flush(void);
NB_EXPORT void nb_libusb_logging(int enable);
NB_EXPORT int nb_initialize_product(int product);
/* Command and data exchanges on the open device. */
NB_EXPORT int _nb_send_msg(const char *cmd, uint8_t *data, uint32_t len);
NB_EXPORT int _nb_send_data(uint8_t *data, uint32_t len);

/* ---- opening and binding ---- */
/* 1 bootloader, 2 firmware, or negative (-1: no receiver, or one that is
 * not supported). VID and mfg are not used. */
NB_EXPORT int nb_open_device(unsigned int VID, const char *mfg);
/* As nb_open_device, with the firmware on HID interface 2 and the partner
 * interface switched on. */
NB_EXPORT int nb_open_device_alt(unsigned int VID, const char *mfg);
NB_EXPORT void nb_close_device(void);
/* Restricts nb_open_device and the opens after it to the receiver on one
 * USB port, named as the kernel names the USB device ("1-2", "3-1.4"), in
 * firmware or bootloader alike; NULL or "" lifts the restriction. A host
 * that holds several receivers gives each its own process. */
NB_EXPORT void nb_select_device(const char *port_path);
/* Retries nb_open_device once a second; -17 after timeout seconds
 * (negative: forever). */
NB_EXPORT int nb_wait_for_device_timeout(unsigned int VID, const char *mfg, int timeout);
NB_EXPORT int nb_wait_for_device(unsigned int VID, const char *mfg);
NB_EXPORT int nb_open_hid(nb_iface_t **iface, NB_DEV_T **dev, unsigned int VID,
                          const char *manufacturer, int interface);
NB_EXPORT int nb_open_libusb(nb_iface_t **iface, NB_DEV_T **dev, unsigned int VID,
                             const char *manufacturer);
/* The driver table for a state and version, or null. */
NB_EXPORT nb_iface_t *determine_iface(int fw_state, int major, int minor);
/* One control transfer on the open device; data is in and out. */
NB_EXPORT int nb_send_msg(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                          uint16_t wIndex, unsigned char *data, uint16_t wLength,
                          unsigned int timeout);
/* One interrupt transfer on the open device. */
NB_EXPORT int nb_set_interrupt_ep(unsigned char endpoint, unsigned char *data, int length,
                                  int *transferred, unsigned int timeout);

/* Version over command packets / over control requests. */
NB_EXPORT float transport_get_version(NB_DEV_T *dev);
NB_EXPORT int transport_major_version(NB_DEV_T *dev);
NB_EXPORT int transport_minor_version(NB_DEV_T *dev);
NB_EXPORT int transport_patch_version(NB_DEV_T *dev);
NB_EXPORT float libusb_nb_version(NB_DEV_T *dev);
NB_EXPORT int libusb_major_version(NB_DEV_T *dev);
NB_EXPORT int libusb_minor_version(NB_DEV_T *dev);
NB_EXPORT int libusb_patch_version(NB_DEV_T *dev);

/* ---- firmware upgrade ---- */
/* Takes the receiver from wherever it is (closed, firmware, bootloader) to
 * its bootloader, has the bound bootloader driver judge and write the image
 * (buf is stamped in place), and waits for the receiver to come back in its
 * firmware, whose boot flag is then set. timeout: seconds of each wait for
 * the receiver, -1 forever. Progress goes to p_bar (0..100, with priv) and
 * as a bar on standard output. Results: 0 back in firmware; -13 the
 * receiver did not appear or come back in time; -1 it could not be brought
 * into its bootloader; the upload's own negative result (-12 product
 * mismatch); -9 (file forms) the file cannot be read. VID and mfg are
 * handed to the waits, which do not use them. */
NB_EXPORT int nb_upgrade_fw_ext_timeout(unsigned char *buf, size_t len, int VID, const char *mfg, void *priv,
                                        nb_progress_cb p_bar, int timeout);
NB_EXPORT int nb_upgrade_fw_ext(unsigned char *buf, size_t len, int VID, const char *mfg, void *priv,
                                nb_progress_cb p_bar);
NB_EXPORT int nb_upgrade_fw_timeout(const char *user_file, unsigned int VID, const char *mfg, void *priv,
                                    nb_progress_cb p_bar, int timeout);
NB_EXPORT int nb_upgrade_fw(const char *user_file, unsigned int VID, const char *mfg, void *priv,
                            nb_progress_cb p_bar);

/* ---- bootloader 3.x entry points outside the table ---- */
/* The bootloader 3.0 upload (its table's nb_upload_fw slot). */
NB_EXPORT int nb_upload_fw(unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar);
/* Sends "enterapp" at once, without the application check. */
NB_EXPORT int nb_ver3_leave_bootloader(void);

/* ---- driver initialisers: a fresh table, or null ---- */
NB_EXPORT nb_iface_t *nb_bl_ver1_init(void);
NB_EXPORT nb_iface_t *nb_bl_ver2_init(void);
NB_EXPORT nb_iface_t *nb_bl_ver3_init(void);
NB_EXPORT nb_iface_t *nb_bl_ver3p1_init(void);
NB_EXPORT nb_iface_t *nb_bl_ver3p2_init(void);
NB_EXPORT nb_iface_t *nb_bl_ver3p3_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver1_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver2_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver2p1_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver3p0_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver3p9_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p0_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p1_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p2_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p3_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p4_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p5_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p6_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p7_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p8_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p9_init(void);
NB_EXPORT nb_iface_t *nb_fw_ver4p10_init(void);

NB_END_DECLS

#endif
