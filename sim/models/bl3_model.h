// The virtual receiver's generation-3 bootloader (3.0 to 3.3), over HID.
//
// Flash is modelled from 0x4000 up (below it sits the bootloader itself,
// which nobody reads): the application area starts at `base` (0x4000, or
// 0x6C00 under 3.2, where the second-stage loader fills 0x4000 to 0x6C00).
// Erased flash reads 0xFF, and programming a byte can only clear bits, as
// on the real part, so writing over flash that was not erased shows.
//
// "enterapp" starts the installed application: a receiver whose
// application passes the check comes back as the firmware of the version in
// its header (fw4.x), or as bootloader 3.2 after 3.1 installed the
// second-stage loader; it hands over the application and the configuration
// store it carries ("app", "config"), and the firmware comes back to this
// bootloader when it restarts into it.
//
// checkapp: the installed header has the signature and version 1 or 2, and
// the CRC-32 of the bytes from header_size to app_size matches app_crc
// (sim/image_gen.h makes images that pass).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model.h"

namespace nbsim {

class Bl3Model : public HidBootloader {
public:
    static constexpr uint32_t kOrigin = 0x4000;

    explicit Bl3Model(int minor);

    // Geometry "flash_info" reports.
    uint32_t bootloader_kb = 16;
    uint32_t flash_kb = 256;
    uint32_t page_size = 64;
    uint32_t base;  // application area

    // Flash from kOrigin; bytes past its end read 0xFF.
    Bytes flash;
    uint8_t read(uint32_t addr) const;
    // The application area's bytes, trimmed of trailing erased bytes.
    Bytes app() const;
    // Installs an application image at base, as if programmed (erasing first).
    void install(const Bytes &image);
    // Flash from base on, as the host would compare it (n bytes).
    Bytes app_bytes(size_t n) const;

    // What the host did.
    std::vector<uint32_t> erased;  // "erasesec" page numbers, in order
    uint32_t programmed_pages = 0; // data packets written since "program"
    uint32_t announced_pages = 0;  // num_pages of the last "program"
    bool programming = false;
    bool encryption_disabled = false;
    std::string log = "boot ok";

    // Faults.
    int refuse_page = -1;         // this data packet (index since "program") is refused
    int vanish_after_page = -1;   // leaves the bus after taking this data packet
    bool checkapp_fails = false;  // "checkapp" fails whatever is installed
    bool never_returns = false;   // "enterapp" leaves the bus for good
    bool peek_fails = false;      // every "peek" fails
    // The command of this name fails once it has succeeded fail_after times.
    std::string fail_command;
    int fail_after = 0;

    // Configuration store of the firmware, carried through the bootloader.
    Bytes config;
    // Other memory the firmware handed over, handed back unchanged.
    std::map<std::string, Bytes> carried;

    bool app_ok() const;

    uint8_t data_packet(std::span<const uint8_t> payload) override;

    std::map<std::string, Bytes> save() const override;
    void load(const std::map<std::string, Bytes> &mem) override;

private:
    void erase(uint64_t from, uint64_t to);
    void program(uint32_t addr, std::span<const uint8_t> data);
    std::unique_ptr<Model> application() const;
    // Registers a command that honours fail_command.
    void command(const std::string &name, Handler h);
};

}  // namespace nbsim
