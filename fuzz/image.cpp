// Firmware images: the header read and the complete judgement an upload
// makes before it touches the flash, under rules taken from the input
// (page size, packet size, capacity, header required, product rule, the
// receiver's installed product). An image judged acceptable must really be
// acceptable: a whole number of pages that fit, with a readable header that
// describes no more bytes than there are when one is required, and none
// when it is not.
#include <norba/image.h>

#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

template <size_t N>
void check_text(const char (&field)[N])
{
    if (strnlen(field, N) == N)
        std::abort();  // a text field of the info record is always terminated
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    nbfuzz::Input in(data, size);
    const uint8_t flags = in.u8();
    nb_image_rules_t rules{};
    rules.header_required = flags & 1;
    const int rule = (flags >> 1) & 3;
    rules.sku_rule = rule == 3 ? NB_SKU_NONE : static_cast<nb_sku_rule_t>(rule);
    rules.installed_valid = (flags >> 3) & 1;
    rules.page_size = in.u16();
    rules.max_page_size = in.u8() & 1 ? NB_PAGE_MAX_USB : NB_PAGE_MAX_HID;
    rules.capacity = in.u32();
    const std::vector<uint8_t> sku_bytes = in.bytes(in.u8() % 41);
    std::string sku(sku_bytes.begin(), sku_bytes.end());
    rules.installed_sku = flags & 0x10 ? nullptr : sku.c_str();
    const std::vector<uint8_t> image = in.rest();

    nb_image_info_t info;
    const int header = nb_image_read_header(image.data(), image.size(), &info);
    if (header < NB_IMAGE_OK || header > NB_IMAGE_SHORT)
        std::abort();
    if (header == NB_IMAGE_OK) {
        check_text(info.app_name);
        check_text(info.app_type);
        check_text(info.build_machine);
        check_text(info.build_arch);
        check_text(info.build_branch);
        if (image.size() < nb_image_header_size(info.header_version))
            std::abort();
    }

    const int verdict = nb_image_judge(image.data(), image.size(), &rules);
    if (verdict < NB_IMAGE_OK || verdict > NB_IMAGE_FOR_NEWER || !nb_image_verdict_text(verdict))
        std::abort();
    if (verdict == NB_IMAGE_OK) {
        const bool whole_pages = rules.page_size != 0 && rules.page_size <= rules.max_page_size &&
                                 image.size() % rules.page_size == 0;
        const bool fits = rules.capacity == 0 || image.size() <= rules.capacity;
        if (image.empty() || !whole_pages || !fits || (rules.header_required && header != NB_IMAGE_OK))
            std::abort();
        if (rules.header_required && (info.app_size > image.size() || info.header_size > image.size()))
            std::abort();
        if (!rules.header_required && image.size() >= 4 && image[0] == 0xFE && image[1] == 0xCA &&
            image[2] == 0xBE && image[3] == 0xBA)
            std::abort();
        if (rules.header_required && rules.sku_rule == NB_SKU_MATCH && rules.installed_valid &&
            (!rules.installed_sku || std::strncmp(info.app_name, rules.installed_sku, NB_APP_NAME_SIZE) != 0))
            std::abort();
    }
    (void)nb_image_verdict_text(static_cast<int>(size) - 3);
    return 0;
}
