// The control-request protocol of bootloaders 1 and 2: settings bytes,
// device information, the page upload loop and its preparation.
#include "libnorba/bootloader/bl_ctrl.h"

#include <norba/image.h>

#include <cstdio>

#include "liblog/logging.h"
#include "libnorba/bootloader/progress.h"
#include "libutil/endian.h"

namespace norba::blctrl {

namespace {

constexpr int kUsbError = -LIBUSBERR;
constexpr int kUpgradeFailed = -EUPGRADE_FAILED;

// The image rules of the receiver's flash: 128-byte pages, the flash less
// the reserve (and no more pages than the generation can number). -1 when
// the geometry is not one this protocol can write.
int rules_for(const Generation &g, const Geometry &geo, nb_image_rules_t *rules)
{
    // The protocol moves 128-byte pages whatever the receiver reports.
    if (geo.page_size != kPageSize) {
        LOGE("page size not correct\n");
        return -1;
    }
    // A flash no larger than the reserve has no room at all; the unsigned
    // difference would otherwise wrap and admit any image.
    if (geo.flash_size <= kFlashReserve) {
        LOGE("Not enough size on device\n");
        return -1;
    }
    *rules = nb_image_rules_t{};
    rules->page_size = kPageSize;
    rules->max_page_size = NB_PAGE_MAX_USB;
    rules->capacity = geo.flash_size - kFlashReserve;
    if (g.max_pages && rules->capacity / kPageSize > g.max_pages)
        rules->capacity = g.max_pages * kPageSize;
    // Images for these bootloaders carry no application header: they are
    // judged by the flash alone.
    rules->header_required = 0;
    rules->sku_rule = NB_SKU_NONE;
    return 0;
}

// Judges the whole image against the receiver's flash before anything is
// written, so that a refused image leaves the flash and the settings bytes
// as they were.
int judge_image(const Generation &g, const Geometry &geo, const unsigned char *buf, size_t len)
{
    nb_image_rules_t rules{};
    if (rules_for(g, geo, &rules) < 0)
        return -1;
    switch (int verdict = nb_image_judge(buf, len, &rules)) {
    case NB_IMAGE_OK:
        return 0;
    case NB_IMAGE_TOO_LARGE:
        LOGE("Not enough size on device\n");
        return -1;
    case NB_IMAGE_UNALIGNED:
        LOGE("image provided is incorrect size\n");
        return -1;
    default:
        LOGE("%s\n", nb_image_verdict_text(verdict));
        return -1;
    }
}

int pre_boot(const Generation &g, const unsigned char *buf, size_t len)
{
    Geometry geo;
    int count = get_dev_info(g, &geo);
    if (count != g.info_count) {
        LOGE("did not receive expected number of bytes\n");
        count = get_dev_info(g, &geo);
        LOGD("received: %d expected: %d\n", count, g.info_count);
        return kUpgradeFailed;
    }
    if (judge_image(g, geo, buf, len) < 0)
        return kUpgradeFailed;
    int settings = nb_eeprom_peek(kSettingsUpgrade);
    if (settings < 0) {
        LOGE("could not read norba memory\n");
        return kUpgradeFailed;
    }
    LOGI("settings: %02X\n", settings);
    if (nb_eeprom_poke(kSettingsUpgrade, static_cast<uint32_t>(settings) | kUpgradeMark) < 0)
        return kUpgradeFailed;
    if (g.retry_cnt)
        *g.retry_cnt = 0;
    return 0;
}

int write_buf(const Generation &g, const unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar)
{
    // The image fits the flash (judged above), so the count fits an int.
    const auto pages = static_cast<uint32_t>(len / kPageSize);
    for (uint32_t i = 0; i < pages; ++i) {
        if (g.send_page(buf + static_cast<size_t>(i) * kPageSize, i) < 0) {
            LOGE("sending packet failed\n");
            return -1;
        }
        print_progress(static_cast<int>(i), static_cast<int>(pages), priv, p_bar);
    }
    print_progress(static_cast<int>(pages), static_cast<int>(pages), priv, p_bar);
    std::fputs("\n", stdout);
    return 0;
}

}  // namespace

int eeprom_peek(uint32_t address)
{
    uint8_t byte = 0;
    int ret = nb_send_msg(kIn, kReqReadByte, static_cast<uint16_t>(address), 0, &byte, 1, kTimeoutMs);
    // A read that delivers no byte has not read anything.
    if (ret < 1)
        return kUsbError;
    return byte;
}

int eeprom_poke(uint32_t address, uint32_t data)
{
    uint8_t byte = 0;
    int ret = nb_send_msg(kIn, kReqWriteByte, static_cast<uint16_t>(address), static_cast<uint16_t>(data), &byte, 1,
                          kTimeoutMs);
    return ret < 0 ? kUsbError : 0;
}

int reboot()
{
    uint8_t byte = 0;
    return nb_send_msg(kIn, kReqReboot, 0, 0, &byte, 1, kTimeoutMs) < 0 ? kUsbError : 0;
}

int get_dev_info(const Generation &g, Geometry *geo)
{
    uint8_t answer[kInfoRequestLength] = {};
    int ret = nb_send_msg(kIn, kReqDeviceInfo, 0, 0, answer, kInfoRequestLength, kInfoTimeoutMs);
    const uint8_t *rec = answer + g.info_offset;
    *geo = Geometry{get_le16(rec), get_le32(rec + 2)};
    LOGD("size of data returned: %d\n", ret);
    LOGD("page size: %d\n", static_cast<int>(geo->page_size));
    LOGD("device size: %d\n", static_cast<int>(geo->flash_size));
    return ret;
}

int upload(const Generation &g, unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar)
{
    if (pre_boot(g, buf, len) < 0) {
        LOGE("could not prep device\n");
        if (g.leave_after_failed_prep)
            nb_leave_bootloader();
        return kUpgradeFailed;
    }
    if (write_buf(g, buf, len, priv, p_bar) < 0)
        return kUpgradeFailed;
    if (g.post_boot() < 0) {
        LOGE("could not finish post boot ops\n");
        return kUpgradeFailed;
    }
    return 0;
}

int image_rules(const Generation &g, nb_image_rules_t *rules)
{
    Geometry geo;
    if (get_dev_info(g, &geo) != g.info_count) {
        LOGE("did not receive expected number of bytes\n");
        return -1;
    }
    return rules_for(g, geo, rules);
}

int upgrade_mark()
{
    if (nb_eeprom_peek(kSettingsUpgrade) < 0)
        return -1;
    // Read again, as the receiver is asked twice; a failure of the second
    // read is a failure too, not a bit.
    int settings = nb_eeprom_peek(kSettingsUpgrade);
    if (settings < 0)
        return -1;
    return (settings & kUpgradeMark) ? 1 : 0;
}

}  // namespace norba::blctrl
