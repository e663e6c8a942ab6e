// The virtual receiver's bootloaders 1 and 2 ("bl1.0", "bl2.0"): USB
// control requests for device information, settings bytes, 128-byte pages
// (generation 2: with index and CRC-8, confirmed by a page status), leaving
// and the source revision.
//
// The flash is the application area only (flash_size less the 2048 bytes
// the bootloader keeps); pages land at their index. Generation 1 pages
// carry no index: they land in order from the last upgrade mark. Images
// for these bootloaders have no header: leaving re-enumerates as the
// firmware that the version tag of sim/image_gen.h in the flash names, or
// as app_model when the flash carries no tag; the marvox variant of
// settings byte 3 gives the "-marvox" firmware.
//
// The settings bytes are the first bytes of the receiver's EEPROM, which
// also holds the firmware's configuration (its buttons and settings). The
// firmware hands the whole EEPROM over on its way into the bootloader, an
// upload never touches it, and leaving hands it back: what the receiver
// learned survives the bootloader and an upgrade.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <map>
#include <memory>
#include <string>

#include "model.h"

namespace nbsim {

class CtrlBootloader : public UsbBootloader {
public:
    static constexpr uint32_t kPageSize = 128;
    static constexpr uint32_t kReserve = 2048;
    static constexpr uint32_t kDefaultFlashSize = 34816;  // 32 KiB for the image
    static constexpr size_t kEepromSize = 1024;
    // The bootloaders of older versions kept only these bytes ("settings"
    // in the state file).
    static constexpr size_t kSettingsSize = 256;

    CtrlBootloader(int major, int minor);
    std::map<std::string, Bytes> save() const override;
    void load(const std::map<std::string, Bytes> &mem) override;
    int control(const ControlSetup &setup, std::span<uint8_t> data) override;

    int generation() const { return version.major >= 2 ? 2 : 1; }
    // Changes the reported geometry; the flash is resized (blank) to fit.
    void set_geometry(uint32_t page_size, uint32_t flash_size);

    uint32_t page_size = kPageSize;
    uint32_t flash_size = kDefaultFlashSize;
    Bytes flash;   // application area, erased state 0xFF
    Bytes eeprom;  // settings bytes from 0 on, and the firmware's configuration
    // Firmware to become when the flash carries no header.
    std::string app_model;

    // ---- faults
    // Byte count of the device-information answer (0: the generation's own).
    int info_count = 0;
    // Page index -> how many more times its status reports a CRC error
    // (generation 2).
    std::map<uint32_t, int> crc_errors;
    // Page index -> how many more times its write is refused (stalled).
    std::map<uint32_t, int> refuse_page;
    // The receiver vanishes while this page is written (-1: never). It
    // comes back as the same bootloader, keeping flash and settings, unless
    // comes_back is false.
    int64_t vanish_at_page = -1;
    bool comes_back = true;
    // Generation 1: the leave request completes instead of breaking off
    // as the receiver restarts.
    bool leave_completes = false;
    // Any request: when this gives a result, the request ends with it
    // (a libusb error) before the receiver sees it.
    std::function<std::optional<int>(const ControlSetup &)> fail_when;

    // ---- what the host did
    std::vector<uint32_t> pages_written;  // page indices accepted, in order
    int page_requests = 0;                // page writes received

private:
    int write_page(std::span<uint8_t> data);
    void leave();
    uint32_t next_page_ = 0;  // generation 1's write position
    uint32_t last_index_ = 0;
    uint8_t last_crc_err_ = 0;
};

}  // namespace nbsim
