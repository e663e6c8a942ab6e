/* Bootloaders 1 and 2: the older receivers' bootloaders, driven by USB
 * vendor control requests. Their operations tables come from
 * nb_bl_ver1_init and nb_bl_ver2_init (norba.h); these are the driver
 * functions the library exports besides the tables. */
#ifndef NORBA_BOOTLOADER_CTRL_H
#define NORBA_BOOTLOADER_CTRL_H

#include <stddef.h>
#include <stdint.h>

#include <norba/export.h>
#include <norba/image.h>
#include <norba/norba.h>

NB_BEGIN_DECLS

/* Writes an image in 128-byte pages: checks it against the receiver's flash,
 * marks an upgrade as under way (bit 7 of settings byte 2), sends the pages
 * and leaves the bootloader. p_bar, if not null, gets 0..100 and priv.
 * 0, or -13 on every failure. A refused image leaves the flash and the
 * settings bytes as they were. The buffer is not modified. */
NB_EXPORT int nb_ver1_upload_fw(unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar);
NB_EXPORT int nb_ver2_upload_fw(unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar);

/* Bootloader 1 cannot leave on request: -12. Bootloader 2 writes 0x50 into
 * settings byte 4 and leaves: 0, or -13 when the byte cannot be written. */
NB_EXPORT int nb_ver1_leave_bootloader(void);
NB_EXPORT int nb_ver2_leave_bootloader(void);

/* The reboot request: 0 or -16. */
NB_EXPORT int nb_bl_ver1_reboot(void);
NB_EXPORT int nb_bl_ver2_reboot(void);

/* 1 when the last upload was prepared and not finished, 0 when not, -1
 * when the receiver cannot be asked. Bootloader 1 cannot tell: always 1. */
NB_EXPORT int nb_ver1_last_upgrade_attempt(void);
NB_EXPORT int nb_ver2_last_upgrade_attempt(void);

/* The product variant from bits 1-2 of settings byte 3: NB_PRODUCT_STANDARD
 * (2) for 0b11, NB_PRODUCT_MARVOX (3) for 0b10, -1 for any other variant,
 * -16 when the byte cannot be read. */
NB_EXPORT int nb_ver2_product_type(void);

/* The bootloader's source revision, or (uint32_t)-16 on failure. */
NB_EXPORT uint32_t nb_ver2_bl_scm_hash(void);

NB_END_DECLS

#endif
