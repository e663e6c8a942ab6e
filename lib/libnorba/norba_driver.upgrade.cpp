// The firmware upgrade sequence: from wherever the receiver is to its
// bootloader, the bound bootloader driver's upload, and back to firmware.
// It dispatches to whatever bootloader table the open binds, so every
// bootloader generation runs through it.
#include <norba/bootloader_ctrl.h>
#include <norba/file_opts.h>
#include <norba/image.h>
#include <norba/norba.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "build_config.h"
#include "liblog/logging.h"
#include "libnorba/bootloader/bl3.h"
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

// The bootloader judges the image against the flash it reports before the
// upload writes anything. A receiver that this sequence took out of its
// firmware is sent back to it when the image is refused (the application
// is still intact), so that it is not left waiting in its bootloader for an
// image it will never take; bootloader 1 cannot leave on request and stays.
// 0, or -13 after the refusal was logged.
int judge_in_bootloader(const unsigned char *buf, size_t len, bool entered_here)
{
    nb_image_rules_t rules{};
    if (nb_image_rules_of_receiver(&rules) < 0)
        return 0;  // the upload reads the geometry again and reports it
    const int verdict = nb_image_judge(buf, len, &rules);
    if (verdict == NB_IMAGE_OK)
        return 0;
    LOGE("the bootloader cannot take this image: %s\n", nb_image_verdict_text(verdict));
    if (entered_here && nb_major_version() != 1) {
        if (nb_leave_bootloader() == 0) {
            std::printf("[DEVICE]        Restarting the installed firmware\n");
            std::fflush(stdout);
        }
    }
    return -EUPGRADE_FAILED;
}

// U1 to U6: the bound bootloader's upload, then the wait for the firmware.
int upload_and_return(unsigned char *buf, size_t len, int VID, void *priv, nb_progress_cb p_bar, int timeout,
                      bool entered_here)
{
    nb_iface_t *t = api().iface;
    int rc = 0;
    if (!t || !t->nb_upload_fw) {
        // The receiver went away between the wait and the upload.
        LOGE("no bootloader open\n");
        rc = NB_ERR_NO_DEVICE;
    } else {
        rc = judge_in_bootloader(buf, len, entered_here);
        if (rc == 0)
            rc = t->nb_upload_fw(buf, len, priv, p_bar);
    }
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
    const bool entered_here = s.fw_state != NB_FW_STATE_BOOTLOADER;
    if (!entered_here) {
        // A: already in the bootloader.
        LOGI("bootloader open\n");
        std::printf("[DEVICE]        Uploading\n");
        std::fflush(stdout);
    } else if (int rc = enter_bootloader(VID, timeout); rc != 0) {
        return rc;
    }
    return upload_and_return(buf, len, VID, priv, p_bar, timeout, entered_here);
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
    const int major = nb_major_version();
    if (s.fw_state == NB_FW_STATE_BOOTLOADER) {
        switch (major) {
        case 1: return nb_ver1_image_rules(rules);
        case 2: return nb_ver2_image_rules(rules);
        default: break;
        }
        static constexpr const bl3::Revision *kRevisions[] = {&bl3::kBl30, &bl3::kBl31, &bl3::kBl32, &bl3::kBl33};
        const int minor = nb_minor_version();
        if (major == 3 && minor >= 0 && minor < static_cast<int>(std::size(kRevisions)))
            return bl3::image_rules(*kRevisions[minor], rules, nullptr) < 0 ? -EUPGRADE_FAILED : 0;
    }
    *rules = nb_image_rules_t{};
    // Firmware of generations 1 to 3 (and the 255.x beta series) restarts
    // into bootloader 1 or 2, generation 4 into bootloader 3.
    if (major <= 3 || major == 255) {
        static constexpr uint32_t kFlash[] = NB_USUAL_FLASH_BL12;
        rules->page_size = NB_PAGE_MAX_USB;
        rules->max_page_size = NB_PAGE_MAX_USB;
        rules->capacity = *std::max_element(std::begin(kFlash), std::end(kFlash)) - NB_FLASH_RESERVE_BL12;
        rules->header_required = 0;
        return 0;
    }
    rules->page_size = NB_PAGE_MAX_HID;
    rules->max_page_size = NB_PAGE_MAX_HID;
    rules->capacity = NB_USUAL_CAPACITY_BL3;
    rules->header_required = 1;
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba

