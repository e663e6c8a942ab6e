// The firmware upgrade sequence: from wherever the receiver is to its
// bootloader, the bound bootloader driver's upload, and back to firmware.
// It dispatches to whatever bootloader table the open binds, so every
// bootloader generation runs through it.
#include <norba/bootloader_ctrl.h>
#include <norba/file_opts.h>
#include <norba/image.h>
#include <norba/norba.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "build_config.h"
#include "liblog/logging.h"
#include "libnorba/bootloader/bl_ctrl.h"
#include "libnorba/norba_state.h"

namespace norba {
namespace {

constexpr auto kSettle = std::chrono::milliseconds(500);
// Attempts to bring a firmware receiver into its bootloader. A receiver
// that comes back in its firmware after a DFU request (the request did not
// take) is asked again, up to this bound; a wait that times out ends the
// sequence at once, as it has used the caller's whole time-out.
constexpr int kDfuAttempts = 5;

void settle()
{
    std::this_thread::sleep_for(kSettle);
}

bool in_bootloader()
{
    const ApiState &s = api();
    return s.iface && s.fw_state == NB_FW_STATE_BOOTLOADER && s.iface->nb_upload_fw;
}

// U1 to U6: the bound bootloader's upload, then the wait for the firmware.
int upload_and_return(unsigned char *buf, size_t len, int VID, void *priv, nb_progress_cb p_bar, int timeout)
{
    nb_iface_t *t = api().iface;
    int rc = t && t->nb_upload_fw ? t->nb_upload_fw(buf, len, priv, p_bar) : -EWRONGDEV;
    if (rc < 0) {
        LOGE("upload firmware failed\n");
        settle();
        nb_close_device();
        return rc;
    }
    settle();
    nb_close_device();
    if (nb_wait_for_device_timeout(static_cast<unsigned>(VID), NORBA_MFR_FIRMWARE, timeout) == NB_FW_STATE_FIRMWARE) {
        nb_set_boot_flag();
        std::printf("[DEVICE]        EOK\n");
        std::fflush(stdout);
        return 0;
    }
    std::printf("[DEVICE]        Failed\n");
    std::fflush(stdout);
    return -EUPGRADE_FAILED;
}

// Situation B: the firmware runs; ask it to restart into its bootloader.
int enter_bootloader(int VID, int timeout)
{
    for (int attempt = 0; attempt < kDfuAttempts; ++attempt) {
        std::printf("[DEVICE]        Setting DFU\n");
        std::fflush(stdout);
        nb_device_set_dfu();
        nb_close_device();
        settle();
        LOGI("waiting for bootloader\n");
        if (nb_wait_for_device_timeout(static_cast<unsigned>(VID), NORBA_MFR_FIRMWARE, timeout) == -ETIMEOUT)
            return -EUPGRADE_FAILED;
        if (in_bootloader())
            return 0;
    }
    std::printf("ERROR: Can't put Device in DFU mode\n");
    std::fflush(stdout);
    return -1;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int nb_upgrade_fw_ext_timeout(unsigned char *buf, size_t len, int VID, const char *mfg, void *priv,
                              nb_progress_cb p_bar, int timeout)
{
    const ApiState &s = api();
    if (!s.iface) {
        // C: nothing open; wait for a receiver, then run again from it.
        if (nb_wait_for_device_timeout(static_cast<unsigned>(VID), mfg, timeout) == -ETIMEOUT)
            return -EUPGRADE_FAILED;
        int rc = nb_upgrade_fw_ext_timeout(buf, len, VID, mfg, priv, p_bar, timeout);
        if (rc < 0) {
            settle();
            nb_close_device();
            return -EUPGRADE_FAILED;
        }
        return rc;
    }
    if (s.fw_state == NB_FW_STATE_BOOTLOADER) {
        // A: already in the bootloader.
        LOGI("bootloader open\n");
        std::printf("[DEVICE]        Uploading\n");
        std::fflush(stdout);
    } else if (int rc = enter_bootloader(VID, timeout); rc != 0) {
        return rc;
    }
    return upload_and_return(buf, len, VID, priv, p_bar, timeout);
}

int nb_upgrade_fw_ext(unsigned char *buf, size_t len, int VID, const char *mfg, void *priv, nb_progress_cb p_bar)
{
    return nb_upgrade_fw_ext_timeout(buf, len, VID, mfg, priv, p_bar, -1);
}

int nb_upgrade_fw_timeout(const char *user_file, unsigned int VID, const char *mfg, void *priv, nb_progress_cb p_bar,
                          int timeout)
{
    unsigned char *buf = nullptr;
    const ssize_t len = file_to_buf(user_file, &buf, "rb");
    if (len < 0) {
        LOGE("could not open file\n");
        return -NB_ENODEV;
    }
    int rc = nb_upgrade_fw_ext_timeout(buf, static_cast<size_t>(len), static_cast<int>(VID), mfg, priv, p_bar,
                                       timeout);
    std::free(buf);
    return rc;
}

int nb_upgrade_fw(const char *user_file, unsigned int VID, const char *mfg, void *priv, nb_progress_cb p_bar)
{
    return nb_upgrade_fw_timeout(user_file, VID, mfg, priv, p_bar, -1);
}

int nb_image_rules_of_receiver(nb_image_rules_t *rules)
{
    const ApiState &s = api();
    if (!rules || !s.iface)
        return -1;
    if (s.fw_state == NB_FW_STATE_BOOTLOADER) {
        switch (nb_major_version()) {
        case 1: return nb_ver1_image_rules(rules);
        case 2: return nb_ver2_image_rules(rules);
        default: break;
        }
    }
    *rules = nb_image_rules_t{};
    rules->page_size = NB_PAGE_MAX_HID;
    rules->max_page_size = NB_PAGE_MAX_HID;
    rules->header_required = 1;
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba

