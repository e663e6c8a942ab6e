// Internal side of the image module (public part: <norba/image.h>): the
// installed header's SKU, stamping an image before it is sent, and the
// header's description in the log. Shared by every bootloader driver; the
// drivers differ only in the arguments they pass.
#pragma once

#include <norba/image.h>

#include <cstddef>
#include <cstdint>

namespace norba::image {

// Copies the text field at `field` (width bytes) into out (width + 1 bytes),
// stopping at the first NUL or at the field's end; returns its length.
size_t bounded_text(const uint8_t *field, size_t width, char *out);

// What an installed header (the bytes read back from the receiver) says:
// -1 no signature; 0 signature but an unknown header version; 1 or 2 the
// header version, with its app_name copied into out (NB_APP_NAME_SIZE + 1
// bytes). size is how many bytes of header there are.
int installed_header(const uint8_t *header, size_t size, char *out);

// Stamps an image that nb_image_judge accepted (so its whole header is
// there): version 1 gets update_timestamp := now; version 2 gets
// update_timestamp := now, tested := tested and, when clear_boot_flag,
// boot_flag := 0. Nothing else changes; app_crc is never recomputed.
void stamp(uint8_t *buf, size_t len, uint32_t now, uint8_t tested, bool clear_boot_flag);

// Log the header at the start of an accepted image at level I, line by
// line; both return 1.
int print_info_v1(const uint8_t *buf);
int print_info_v2(const uint8_t *buf);

}  // namespace norba::image
