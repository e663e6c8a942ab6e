// Bootloader 2: each page carries its index and a CRC-8 and is confirmed by
// a status read, with up to RETRYS retries; the upgrade mark is cleared
// after the last page, and the receiver tells its product variant.
#include <norba/bootloader_ctrl.h>
#include <norba/crc.h>

#include <cstdlib>
#include <cstring>

#include "liblog/logging.h"
#include "libnorba/bootloader/bl_ctrl.h"
#include "libutil/endian.h"

namespace norba {

namespace {

using namespace blctrl;

constexpr uint8_t kReqPageStatus = 10;
constexpr uint8_t kReqLeave = 11;
constexpr uint8_t kReqScmHash = 12;
constexpr uint16_t kScmHashLength = 8;

// The most retries of one page.
constexpr int RETRYS = 100;
// Shared by all uploads of the process; reset by each successful
// preparation and each page that succeeds.
int retry_cnt = 0;

// The page status: 0 accepted, -1 CRC error, -16 the request failed.
int nb_ver2_check_boot_status()
{
    uint8_t res[sizeof(packet_res)] = {};
    int ret = nb_send_msg(kIn, kReqPageStatus, 0, 0, res, sizeof res, kTimeoutMs);
    // A short status has not said that the page was accepted.
    if (ret < static_cast<int>(sizeof res))
        return -LIBUSBERR;
    if (res[offsetof(packet_res, crc_err)] == 0)
        return 0;
    LOGD("Output Dump:\n");
    for (uint8_t b : res)
        LOGD("%02X ", b);
    LOGD("\n");
    return -1;
}

// One page with its retries. A failed attempt is retried while retry_cnt
// is below RETRYS; the retries nest, so every attempt that was not cut off
// by the exhausted count finishes, innermost first, by reporting retry_cnt
// and judging the page by it: success on the RETRYS-th retry still counts
// as failed.
int nb_ver2_send_packet(uint8_t *rec, uint16_t len)
{
    const uint32_t page_index = get_le16(rec + offsetof(packet, page_index));
    int retries = 0;  // nested attempts started by this call
    bool exhausted = false;
    for (;;) {
        int rq = nb_send_msg(kOut, kReqWritePage, 0, 0, rec, len, kNoTimeout);
        int status = nb_ver2_check_boot_status();
        if (status >= 0 && rq == len)
            break;
        if (rq != len)
            LOGI("%d != %d\n", len, rq);
        else
            LOGI("CRC mismatch\n");
        if (retry_cnt < RETRYS) {
            ++retry_cnt;
            ++retries;
            continue;
        }
        LOGE("Page %d Error: \n", static_cast<int>(page_index));
        if (rq != len)
            LOGE("%d != %d\n", len, rq);
        else
            LOGE("CRC mismatch\n");
        exhausted = true;
        break;
    }
    int result = -1;
    for (int finishing = exhausted ? retries : retries + 1; finishing > 0; --finishing) {
        LOGI("retried this many times: %d\n", retry_cnt);
        if (retry_cnt == RETRYS) {
            LOGE("Page failed\n");
            result = -1;
        } else {
            retry_cnt = 0;
            result = 0;
        }
    }
    return result;
}

int send_page(const uint8_t *page, uint32_t index)
{
    uint8_t rec[sizeof(packet)] = {};
    std::memcpy(rec, page, kPageSize);
    put_le16(rec + offsetof(packet, page_index), static_cast<uint16_t>(index));
    rec[offsetof(packet, crc)] = crc8_slower(rec, offsetof(packet, crc));
    return nb_ver2_send_packet(rec, sizeof rec);
}

int nb_ver2_post_boot()
{
    int settings = nb_eeprom_peek(kSettingsUpgrade);
    if (settings < 0)
        return -EUPGRADE_FAILED;
    if (nb_eeprom_poke(kSettingsUpgrade, static_cast<uint32_t>(settings) & ~uint32_t{kUpgradeMark}) < 0) {
        LOGE("crc error, wont leave bootloader\n");
        return -EUPGRADE_FAILED;
    }
    if (nb_ver2_leave_bootloader() < 0) {
        LOGE("could not leave bootloader\n");
        return -EUPGRADE_FAILED;
    }
    return 0;
}

constexpr Generation kGen2{
    .info_count = sizeof(dev_info),
    .info_offset = offsetof(dev_info, page_size),
    .send_page = send_page,
    .post_boot = nb_ver2_post_boot,
    .max_pages = 0x10000,
    .leave_after_failed_prep = false,
    .retry_cnt = &retry_cnt,
};

int nb_ver2_eeprom_peek(uint32_t address)
{
    return eeprom_peek(address);
}

int nb_ver2_eeprom_poke(uint32_t address, uint32_t data)
{
    return eeprom_poke(address, data);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

NB_INTERNAL int nb_ver2_image_rules(nb_image_rules_t *rules)
{
    if (!rules)
        return -EUPGRADE_FAILED;
    return image_rules(kGen2, rules) < 0 ? -EUPGRADE_FAILED : 0;
}

int nb_ver2_upload_fw(unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar)
{
    return upload(kGen2, buf, len, priv, p_bar);
}

int nb_ver2_leave_bootloader(void)
{
    if (nb_eeprom_poke(kSettingsLeave, kLeaveValue) < 0) {
        LOGD("could not write memory\n");
        return -EUPGRADE_FAILED;
    }
    uint8_t byte = 0;
    nb_send_msg(kIn, kReqLeave, 0, 0, &byte, 1, kTimeoutMs);
    return 0;
}

int nb_bl_ver2_reboot(void)
{
    return reboot();
}

int nb_ver2_last_upgrade_attempt(void)
{
    return upgrade_mark();
}

int nb_ver2_product_type(void)
{
    int byte = nb_eeprom_peek(kSettingsVariant);
    if (byte < 0) {
        LOGE("Error reading byte\n");
        return -LIBUSBERR;
    }
    switch ((byte >> 1) & 0x3) {
    case 0x2:
        LOGD("variant: marvox\n");
        return NB_PRODUCT_MARVOX;
    case 0x3:
        LOGD("variant: norba\n");
        return NB_PRODUCT_STANDARD;
    default:
        LOGE("unknown or unsupported variant: %d\n", byte);
        return -1;
    }
}

uint32_t nb_ver2_bl_scm_hash(void)
{
    uint8_t answer[kScmHashLength] = {};
    int ret = nb_send_msg(kIn, kReqScmHash, 0, 0, answer, kScmHashLength, kTimeoutMs);
    // Fewer than four bytes carry no hash.
    if (ret < 4)
        return static_cast<uint32_t>(-LIBUSBERR);
    return get_le32(answer);
}

nb_iface_t *nb_bl_ver2_init(void)
{
    auto *t = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_leave_bootloader = nb_ver2_leave_bootloader;
    t->nb_reboot = nb_bl_ver2_reboot;
    t->nb_upload_fw = nb_ver2_upload_fw;
    t->nb_last_upgrade_attempt = nb_ver2_last_upgrade_attempt;
    t->nb_eeprom_peek = nb_ver2_eeprom_peek;
    t->nb_eeprom_poke = nb_ver2_eeprom_poke;
    t->nb_product_type = nb_ver2_product_type;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
