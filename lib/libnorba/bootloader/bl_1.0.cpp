// Bootloader 1: pages go out unconfirmed, and the receiver can neither
// leave on request nor tell whether an upgrade was left unfinished.
#include <norba/bootloader_ctrl.h>

#include <cstdlib>
#include <cstring>

#include "liblog/logging.h"
#include "libnorba/bootloader/bl_ctrl.h"

namespace norba {

namespace {

using namespace blctrl;

constexpr uint16_t kPageValue = 2;
// The leave request shares bRequest 9 with the page write.
constexpr uint8_t kReqLeave = 9;
constexpr uint16_t kLeaveValue = 0x0B;

int nb_ver1_send_packet(const uint8_t *page, uint32_t index)
{
    (void)index;
    uint8_t rec[sizeof(packet_bl_v1)] = {};
    std::memcpy(rec + offsetof(packet_bl_v1, buf), page, kPageSize);
    if (nb_send_msg(kOut, kReqWritePage, kPageValue, 0, rec, sizeof rec, kNoTimeout) < 0) {
        LOGI("error, stopping\n");
        return -1;
    }
    return 0;
}

// The receiver restarts as soon as it takes the leave request, so the
// transfer breaks off: a failed transfer is the success here, and one that
// completes means the receiver stayed.
int nb_ver1_leave_bootloader_safe()
{
    uint8_t byte = 0;
    return nb_send_msg(kIn, kReqLeave, kLeaveValue, 0, &byte, 1, kTimeoutMs) < 0 ? 0 : -LIBUSBERR;
}

int nb_ver1_post_boot()
{
    if (nb_ver1_leave_bootloader_safe() < 0) {
        LOGE("could not leave bootloader\n");
        return -EUPGRADE_FAILED;
    }
    return 0;
}

constexpr Generation kGen1{
    .info_count = sizeof(dev_info_bl_v1),
    .info_offset = offsetof(dev_info_bl_v1, page_size),
    .send_page = nb_ver1_send_packet,
    .post_boot = nb_ver1_post_boot,
    .max_pages = 0,
    .leave_after_failed_prep = true,
    .retry_cnt = nullptr,
};

int nb_ver1_eeprom_peek(uint32_t address)
{
    return eeprom_peek(address);
}

int nb_ver1_eeprom_poke(uint32_t address, uint32_t data)
{
    return eeprom_poke(address, data);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

NB_INTERNAL int nb_ver1_image_rules(nb_image_rules_t *rules)
{
    if (!rules)
        return -EUPGRADE_FAILED;
    return image_rules(kGen1, rules) < 0 ? -EUPGRADE_FAILED : 0;
}

int nb_ver1_upload_fw(unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar)
{
    return upload(kGen1, buf, len, priv, p_bar);
}

int nb_ver1_leave_bootloader(void)
{
    LOGE("invalid command, please upload a new image\n");
    return -EWRONGDEV;
}

int nb_bl_ver1_reboot(void)
{
    return reboot();
}

int nb_ver1_last_upgrade_attempt(void)
{
    return 1;
}

nb_iface_t *nb_bl_ver1_init(void)
{
    auto *t = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_leave_bootloader = nb_ver1_leave_bootloader;
    t->nb_reboot = nb_bl_ver1_reboot;
    t->nb_upload_fw = nb_ver1_upload_fw;
    t->nb_last_upgrade_attempt = nb_ver1_last_upgrade_attempt;
    t->nb_eeprom_peek = nb_ver1_eeprom_peek;
    t->nb_eeprom_poke = nb_ver1_eeprom_poke;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
