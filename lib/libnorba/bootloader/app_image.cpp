// Firmware image header: reading, the complete judgement before an upload,
// stamping and the description in the log.
#include "libnorba/bootloader/app_image.h"

#include <norba/timelib.h>

#include <cstring>

#include "liblog/logging.h"
#include "libutil/endian.h"

namespace norba::image {

namespace {

constexpr size_t kV1Size = sizeof(app_info_v1_t);
constexpr size_t kV2Size = sizeof(app_info_v2_t);
constexpr size_t kDateSize = 255;

// N comes from the destination array and also sets how much is read: char[11] reads at most 10
// bytes. An array larger than the field plus its terminator would run on into the next field.
template <size_t N>
void field_text(const uint8_t *buf, size_t off, char (&out)[N])
{
    bounded_text(buf + off, N - 1, out);
}

// The image's app_name equals text (both bounded to the field).
bool name_is(const uint8_t *buf, const char *text)
{
    char name[NB_APP_NAME_SIZE + 1];
    bounded_text(buf + NB_APP_OFF_NAME, NB_APP_NAME_SIZE, name);
    // The comparison stops at the field width, so a longer text that merely begins with the name
    // would match; the length test refuses it.
    return std::strncmp(name, text, NB_APP_NAME_SIZE) == 0 && std::strlen(text) <= NB_APP_NAME_SIZE;
}

// Each length test comes before the read it covers, so a truncated buffer is never read past its
// end. Three bytes give NB_IMAGE_NO_SIGNATURE, while six bytes that begin with the signature give
// NB_IMAGE_SHORT. The other readers of an image header here rely on this having passed.
int judge_header(const uint8_t *buf, size_t len)
{
    if (!buf || len == 0)
        return NB_IMAGE_EMPTY;
    if (len < 4 || get_le32(buf) != NB_APP_SIGNATURE)
        return NB_IMAGE_NO_SIGNATURE;
    if (len < 8)
        return NB_IMAGE_SHORT;
    // The required length comes from the version, not from the image's own header_size field,
    // which judge_extent checks separately.
    const size_t size = nb_image_header_size(get_le32(buf + NB_APP_OFF_VERSION));
    if (size == 0)
        return NB_IMAGE_UNSUPPORTED;
    if (len < size)
        return NB_IMAGE_SHORT;
    return NB_IMAGE_OK;
}

// A header that describes more bytes than the image has contradicts
// itself: whatever the bootloader later checks over app_size would read
// past what was written. The header alone shows it, so it is refused
// before anything is erased.
int judge_extent(const uint8_t *buf, size_t len)
{
    // Both fields are read at their version 1 offsets for either header version, so the two
    // layouts must keep them in the same place. A value equal to len passes, since the image then
    // ends exactly there.
    if (get_le32(buf + offsetof(app_info_v1_t, header_size)) > len ||
        get_le32(buf + offsetof(app_info_v1_t, app_size)) > len)
        return NB_IMAGE_PAST_END;
    return NB_IMAGE_OK;
}

// Needs a buffer that judge_header has accepted, because the name and size fields are read without
// a length check.
int judge_sku(const uint8_t *buf, const nb_image_rules_t &r)
{
    switch (r.sku_rule) {
    case NB_SKU_NONE:
        return NB_IMAGE_OK;
    case NB_SKU_MATCH:
        // A blank receiver takes any SKU. One whose header we cannot read
        // has no SKU to compare with: refused, as a product that cannot be
        // confirmed.
        if (!r.installed_valid)
            return NB_IMAGE_OK;
        // A null installed_sku is tested first and refused, so name_is never gets a null text.
        return r.installed_sku && name_is(buf, r.installed_sku) ? NB_IMAGE_OK : NB_IMAGE_WRONG_SKU;
    case NB_SKU_STAGE2:
        // A blank receiver skips only the name test; the size below must match for it too.
        if (r.installed_valid && !name_is(buf, NB_STAGE2_NAME))
            return NB_IMAGE_NOT_STAGE2;
        return get_le32(buf + NB_APP_OFF_APP_SIZE) == NB_STAGE2_APP_SIZE ? NB_IMAGE_OK : NB_IMAGE_STAGE2_SIZE;
    }
    // Reached only by a sku_rule outside the cases above, which is refused rather than let
    // through.
    return NB_IMAGE_WRONG_SKU;
}

// The build timestamp is a parameter because each header version reads it through its own layout;
// the remaining fields are read through the version 1 layout for both.
void print_common(const uint8_t *buf, uint32_t build_timestamp)
{
    char name[NB_APP_NAME_SIZE + 1], type[11], machine[11], arch[11], branch[11];
    field_text(buf, offsetof(app_info_v1_t, app_name), name);
    field_text(buf, offsetof(app_info_v1_t, app_type), type);
    field_text(buf, offsetof(app_info_v1_t, build_machine), machine);
    field_text(buf, offsetof(app_info_v1_t, build_arch), arch);
    field_text(buf, offsetof(app_info_v1_t, build_branch), branch);
    char date[kDateSize + 1] = {};
    epoch_to_date(build_timestamp, date, kDateSize);
    LOGI("Project: %s\n", name);
    LOGI("Project Build: %s\n", type);
    LOGI("Compiled: %s on %s %s\n", date, machine, arch);
    LOGI("Header Version: %d\n", static_cast<int>(get_le32(buf + offsetof(app_info_v1_t, header_version))));
    LOGI("Application CRC: 0x%X\n", get_le32(buf + offsetof(app_info_v1_t, app_crc)));
    LOGI("Application Size: 0x%X\n", get_le32(buf + offsetof(app_info_v1_t, app_size)));
    LOGI("Application Version: %d.%d.%d ::0x%x:: (%s)\n", get_le16(buf + offsetof(app_info_v1_t, app_major_version)),
         get_le16(buf + offsetof(app_info_v1_t, app_minor_version)),
         get_le16(buf + offsetof(app_info_v1_t, app_patch_version)),
         get_le32(buf + offsetof(app_info_v1_t, app_scm_hash)), branch);
}

}  // namespace

// The field need not be NUL-terminated: copying stops at the first zero byte or after width bytes.
// The terminator is added after the copy, so out must hold width + 1 bytes. Returns the text
// length without the terminator.
size_t bounded_text(const uint8_t *field, size_t width, char *out)
{
    size_t n = 0;
    while (n < width && field[n] != 0) {
        out[n] = static_cast<char>(field[n]);
        ++n;
    }
    out[n] = '\0';
    return n;
}

// Returns -1 without a signature, 0 when the signature is there but the version is unknown or the
// bytes end before the name does, and otherwise version 1 or 2 with the name in out. out needs
// NB_APP_NAME_SIZE + 1 bytes and is an empty string on the first two results.
int installed_header(const uint8_t *header, size_t size, char *out)
{
    out[0] = '\0';
    if (size < 8 || get_le32(header) != NB_APP_SIGNATURE)
        return -1;
    const uint32_t version = get_le32(header + NB_APP_OFF_VERSION);
    if ((version != 1 && version != 2) || size < NB_APP_OFF_NAME + NB_APP_NAME_SIZE)
        return 0;
    bounded_text(header + NB_APP_OFF_NAME, NB_APP_NAME_SIZE, out);
    return static_cast<int>(version);
}

// Changes the image in place and leaves it untouched when judge_header refuses it, without telling
// the caller. A version 1 header takes only the timestamp; tested and clear_boot_flag apply to
// version 2.
void stamp(uint8_t *buf, size_t len, uint32_t now, uint8_t tested, bool clear_boot_flag)
{
    if (judge_header(buf, len) != NB_IMAGE_OK)
        return;
    if (get_le32(buf + NB_APP_OFF_VERSION) == 1) {
        put_le32(buf + NB_APP_V1_UPDATE_TIMESTAMP, now);
        return;
    }
    put_le32(buf + NB_APP_V2_UPDATE_TIMESTAMP, now);
    buf[NB_APP_V2_TESTED] = tested;
    if (clear_boot_flag)
        buf[NB_APP_V2_BOOT_FLAG] = 0;
}

// No length is passed, so the caller must already know that buf holds a complete version 1 header.
int print_info_v1(const uint8_t *buf)
{
    print_common(buf, get_le32(buf + offsetof(app_info_v1_t, build_timestamp)));
    return 1;
}

int print_info_v2(const uint8_t *buf)
{
    print_common(buf, get_le32(buf + offsetof(app_info_v2_t, build_timestamp)));
    LOGI("Application Flag: %s\n", buf[NB_APP_V2_BOOT_FLAG] == NB_APP_BOOT_OK ? "Okay" : "Hold");
    LOGI("Application Encrypted: %s\n", buf[offsetof(app_info_v2_t, encrypted)] ? "True" : "False");
    // Zero prints True here, the reverse of the encrypted byte above.
    LOGI("Tested in Manufacturing: %s\n", buf[NB_APP_V2_TESTED] == 0 ? "True" : "False");
    return 1;
}

}  // namespace norba::image

using namespace norba;
using namespace norba::image;

#pragma GCC visibility push(default)
extern "C" {

// Zero stands for an unsupported version, and judge_header turns it into NB_IMAGE_UNSUPPORTED.
size_t nb_image_header_size(uint32_t header_version)
{
    return header_version == 1 ? kV1Size : header_version == 2 ? kV2Size : 0;
}

int nb_image_read_header(const uint8_t *buf, size_t len, nb_image_info_t *info)
{
    // Cleared before judging, so a refused image leaves zeros instead of an earlier result. This
    // also gives a version 1 header zeros in encrypted, boot_flag and tested, which are filled
    // only for version 2.
    if (info)
        *info = nb_image_info_t{};
    const int verdict = judge_header(buf, len);
    // A null info is allowed and makes the call a plain header check.
    if (verdict != NB_IMAGE_OK || !info)
        return verdict;
    info->header_version = get_le32(buf + offsetof(app_info_v1_t, header_version));
    info->header_size = get_le32(buf + offsetof(app_info_v1_t, header_size));
    info->app_crc = get_le32(buf + offsetof(app_info_v1_t, app_crc));
    info->app_size = get_le32(buf + offsetof(app_info_v1_t, app_size));
    info->app_major_version = get_le16(buf + offsetof(app_info_v1_t, app_major_version));
    info->app_minor_version = get_le16(buf + offsetof(app_info_v1_t, app_minor_version));
    info->app_patch_version = get_le16(buf + offsetof(app_info_v1_t, app_patch_version));
    info->app_scm_hash = get_le32(buf + offsetof(app_info_v1_t, app_scm_hash));
    info->app_type_int = get_le16(buf + offsetof(app_info_v1_t, app_type_int));
    field_text(buf, offsetof(app_info_v1_t, app_name), info->app_name);
    field_text(buf, offsetof(app_info_v1_t, app_type), info->app_type);
    field_text(buf, offsetof(app_info_v1_t, build_machine), info->build_machine);
    field_text(buf, offsetof(app_info_v1_t, build_arch), info->build_arch);
    field_text(buf, offsetof(app_info_v1_t, build_branch), info->build_branch);
    // judge_header accepts only versions 1 and 2, so the else branch is version 2.
    if (info->header_version == 1) {
        info->build_timestamp = get_le32(buf + offsetof(app_info_v1_t, build_timestamp));
        info->update_timestamp = get_le32(buf + offsetof(app_info_v1_t, update_timestamp));
    } else {
        info->build_timestamp = get_le32(buf + offsetof(app_info_v2_t, build_timestamp));
        info->update_timestamp = get_le32(buf + offsetof(app_info_v2_t, update_timestamp));
        info->encrypted = buf[offsetof(app_info_v2_t, encrypted)];
        info->boot_flag = buf[offsetof(app_info_v2_t, boot_flag)];
        info->tested = buf[offsetof(app_info_v2_t, tested)];
    }
    return NB_IMAGE_OK;
}

// The first failing test decides the verdict, so an image with several faults reports only one.
// The header goes first because the SKU and extent tests at the end read its fields. A null rules
// pointer also gives NB_IMAGE_EMPTY.
int nb_image_judge(const uint8_t *buf, size_t len, const nb_image_rules_t *rules)
{
    if (!buf || !rules)
        return NB_IMAGE_EMPTY;
    const nb_image_rules_t &r = *rules;
    if (r.header_required) {
        if (int v = judge_header(buf, len); v != NB_IMAGE_OK)
            return v;
    } else if (len == 0) {
        return NB_IMAGE_EMPTY;
    }
    // Zero must be refused here, before the remainder below divides by page_size.
    if (r.page_size == 0 || r.page_size > r.max_page_size)
        return NB_IMAGE_PAGE_SIZE;
    // A capacity of 0 switches the size limit off.
    if (r.capacity != 0 && len > r.capacity)
        return NB_IMAGE_TOO_LARGE;
    // With 64-byte pages, 130 bytes leave a remainder of 2 and are refused, while 128 pass.
    if (len % r.page_size != 0)
        return NB_IMAGE_UNALIGNED;
    if (!r.header_required) {
        // Bootloaders 1 and 2 would write it and start an application that
        // begins with another receiver's header.
        return len >= 4 && get_le32(buf) == NB_APP_SIGNATURE ? NB_IMAGE_FOR_NEWER : NB_IMAGE_OK;
    }
    if (int v = judge_sku(buf, r); v != NB_IMAGE_OK)
        return v;
    return judge_extent(buf, len);
}

// Returns string literals, which the caller must not free; a number outside the list still gets a
// text, never null.
const char *nb_image_verdict_text(int verdict)
{
    switch (verdict) {
    case NB_IMAGE_OK: return "a valid image";
    case NB_IMAGE_EMPTY: return "the image is empty";
    case NB_IMAGE_NO_SIGNATURE: return "not a firmware image (no application header signature)";
    case NB_IMAGE_UNSUPPORTED: return "unsupported application header version";
    case NB_IMAGE_SHORT: return "the image is shorter than its header";
    case NB_IMAGE_PAGE_SIZE: return "the receiver's page size does not fit a data packet";
    case NB_IMAGE_UNALIGNED: return "the image is not a whole number of pages";
    case NB_IMAGE_TOO_LARGE: return "the image is larger than the receiver's application flash";
    case NB_IMAGE_WRONG_SKU: return "the image is for another product (SKU mismatch)";
    case NB_IMAGE_NOT_STAGE2: return "this bootloader takes only the second-stage loader";
    case NB_IMAGE_STAGE2_SIZE: return "the second-stage loader image has the wrong size";
    case NB_IMAGE_PAST_END: return "the image is shorter than its header says (app_size or header_size past the end)";
    case NB_IMAGE_FOR_NEWER:
        return "the image is for a newer receiver (it has the application header of bootloader 3); this receiver's "
               "bootloader takes images without one";
    default: return "unknown verdict";
    }
}

}  // extern "C"
#pragma GCC visibility pop
