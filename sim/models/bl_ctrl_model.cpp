// Bootloaders 1 and 2 of the virtual receiver.
#include "bl_ctrl_model.h"

#include <algorithm>
#include <cstring>

#include "image_gen.h"
#include "legacy_model.h"
#include "wire.h"

namespace nbsim {

namespace {

// Answers the control requests of two bootloader generations through handlers that the constructor
// registers by request type and number. Page writes meet in write_page, which places them by a
// running position in generation 1 and by the index they carry in generation 2, where the host
// fetches the checksum result with a separate request. leave picks the firmware from the flash
// contents and puts it in reenumerate_as. The EEPROM is edited by the settings requests and goes
// along to that firmware.
constexpr uint8_t kIn = 0xC2;
constexpr uint8_t kOut = 0x42;
constexpr int kPipe = -9;      // LIBUSB_ERROR_PIPE: the request stalls
constexpr int kNoDevice = -4;  // LIBUSB_ERROR_NO_DEVICE
constexpr int kIo = -1;        // LIBUSB_ERROR_IO
constexpr uint8_t kUpgradeMark = 0x80;

// CRC-8, polynomial 0x07, MSB first, from 0: what the receiver checks.
uint8_t crc8(std::span<const uint8_t> data)
{
    uint8_t crc = 0;
    for (uint8_t b : data) {
        crc ^= b;
        // The cast drops the bit shifted out. A lone byte 0x01 reaches 0x80 after seven rounds,
        // and the eighth gives 0x107, kept as 0x07.
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Takes one from a per-page fault count: true while the fault lasts.
bool take(std::map<uint32_t, int> &faults, uint32_t page)
{
    // A spent entry stays in the map at 0 and counts as no fault: a count of 2 gives true twice,
    // then false.
    auto it = faults.find(page);
    if (it == faults.end() || it->second <= 0)
        return false;
    --it->second;
    return true;
}

const bool registered = [] {
    auto make = [](const ModelName &n) -> std::unique_ptr<Model> {
        if (!n.variant.empty())
            return nullptr;
        return std::make_unique<CtrlBootloader>(n.major, n.minor);
    };
    register_model("bl1", make);
    register_model("bl2", make);
    return true;
}();

}  // namespace

CtrlBootloader::CtrlBootloader(int major, int minor) : UsbBootloader(major, minor)
{
    (void)registered;
    version.scm_hash = 0xB1002000u + static_cast<uint32_t>(major) * 0x100 + static_cast<uint32_t>(minor);
    app_model = major >= 2 ? "fw3.12" : "fw1.0";
    // By default 34816 - 2048 = 32768 bytes, which is 256 pages of 128.
    flash.assign(flash_size - kReserve, 0xFF);
    // A receiver that never ran its firmware has the EEPROM of a new one.
    eeprom = LegacyFirmware::new_memory(false);

    on(kIn, 1, [this](const ControlSetup &, std::span<uint8_t> data) {
        Bytes rec(10, 0);
        const size_t off = generation() == 1 ? 1 : 0;  // generation 1 leads with a report ID
        put16(rec, off, static_cast<uint16_t>(page_size));
        put32(rec, off + 2, flash_size);
        // The record is 7 bytes in generation 1 and 6 in generation 2. info_count can cut it or
        // stretch it to the 10 bytes of rec, the extra ones being zero.
        int n = info_count ? info_count : static_cast<int>(off + 6);
        n = std::min({n, static_cast<int>(data.size()), static_cast<int>(rec.size())});
        std::copy_n(rec.begin(), n, data.begin());
        return n;
    });
    on(kIn, 2, [this](const ControlSetup &s, std::span<uint8_t> data) {
        if (s.wValue >= eeprom.size() || data.empty())
            return kPipe;
        data[0] = eeprom[s.wValue];
        return 1;
    });
    on(kIn, 3, [this](const ControlSetup &s, std::span<uint8_t> data) {
        if (s.wValue >= eeprom.size())
            return kPipe;
        // The new value travels in wIndex because the data stage runs towards the host; it just
        // echoes the byte.
        const uint8_t value = static_cast<uint8_t>(s.wIndex);
        // A new upgrade mark starts generation 1's page sequence again.
        if (s.wValue == 2 && (value & kUpgradeMark) && !(eeprom[2] & kUpgradeMark))
            next_page_ = 0;
        // Stored after the mark test, which needs the old byte. Going from 0x00 to 0x80 restarts
        // the sequence; writing 0x80 again does not.
        eeprom[s.wValue] = value;
        if (!data.empty())
            data[0] = value;
        return data.empty() ? 0 : 1;
    });
    on(kIn, 6, [](const ControlSetup &, std::span<uint8_t> data) {
        if (!data.empty())
            data[0] = 0;
        return data.empty() ? 0 : 1;
    });
    on(kOut, 9, [this](const ControlSetup &s, std::span<uint8_t> data) {
        if (s.wValue != (generation() == 1 ? 2 : 0))
            return kPipe;
        return write_page(data);
    });
    if (generation() == 1) {
        on(kIn, 9, [this](const ControlSetup &s, std::span<uint8_t> data) {
            if (s.wValue != 0x0B)
                return kPipe;
            // With this fault set, leave() is not run, so no successor is prepared.
            if (leave_completes) {
                if (!data.empty())
                    data[0] = 0;
                return data.empty() ? 0 : 1;
            }
            leave();
            return kIo;  // the receiver restarts in the middle of the request
        });
        return;
    }
    on(kIn, 10, [this](const ControlSetup &, std::span<uint8_t> data) {
        // Reports on the last page that reached the checksum test: its index, then 1 for an error.
        // A page stalled earlier leaves the previous result standing.
        Bytes res(5, 0);
        put32(res, 0, last_index_);
        res[4] = last_crc_err_;
        const size_t n = std::min(data.size(), res.size());
        std::copy_n(res.begin(), n, data.begin());
        return static_cast<int>(n);
    });
    on(kIn, 11, [this](const ControlSetup &, std::span<uint8_t> data) {
        leave();
        if (!data.empty())
            data[0] = 0;
        return data.empty() ? 0 : 1;
    });
    on(kIn, 12, [this](const ControlSetup &, std::span<uint8_t> data) {
        Bytes rec(8, 0);
        put32(rec, 0, version.scm_hash);
        const size_t n = std::min(data.size(), rec.size());
        std::copy_n(rec.begin(), n, data.begin());
        return static_cast<int>(n);
    });
}

int CtrlBootloader::control(const ControlSetup &setup, std::span<uint8_t> data)
{
    if (fail_when) {
        if (auto r = fail_when(setup)) {
            // The base class is bypassed on this path, so the request is recorded here to keep it
            // in the log.
            requests.push_back(setup);
            return *r;
        }
    }
    return UsbBootloader::control(setup, data);
}

// Discards the flash contents. A size within the reserve gives an empty flash instead of wrapping,
// and then every page write stalls. Pages still land in steps of kPageSize, whatever page is.
void CtrlBootloader::set_geometry(uint32_t page, uint32_t size)
{
    page_size = page;
    flash_size = size;
    flash.assign(size > kReserve ? size - kReserve : 0, 0xFF);
}

int CtrlBootloader::write_page(std::span<uint8_t> data)
{
    ++page_requests;
    const bool gen1 = generation() == 1;
    // Generation 1 sends 4 leading bytes and the 128 of the page; generation 2 sends the page, a
    // 16-bit index and the CRC.
    const size_t expected = gen1 ? 132 : 131;
    if (data.size() != expected)
        return kPipe;
    const uint32_t index = gen1 ? next_page_ : le16(data, 128);
    if (vanish_at_page >= 0 && index == static_cast<uint64_t>(vanish_at_page)) {
        if (!comes_back) {
            vanish = true;
            return kNoDevice;
        }
        auto again = std::make_unique<CtrlBootloader>(version.major, version.minor);
        // Flash, EEPROM and geometry move by save and load; app_model is not among them and is
        // copied by hand. The faults are not copied, so the replacement does not vanish at the
        // same page again.
        again->load(save());
        again->app_model = app_model;
        reenumerate_as = std::move(again);
        return kNoDevice;
    }
    // Refused before the position moves, so a generation 1 retry is taken as the same page.
    if (take(refuse_page, index))
        return kPipe;
    const size_t at = static_cast<size_t>(index) * kPageSize;
    // Page 255 ends exactly at 32768 and fits the default flash; page 256 stalls.
    if (at + kPageSize > flash.size())
        return kPipe;
    if (gen1) {
        std::copy_n(data.begin() + 4, kPageSize, flash.begin() + static_cast<ptrdiff_t>(at));
        ++next_page_;
        pages_written.push_back(index);
        return static_cast<int>(data.size());
    }
    last_index_ = index;
    // The checksum covers the index as well as the page, so a damaged index is caught too.
    const bool crc_ok = crc8(data.first(130)) == data[130];
    // take() runs just when the CRC is good, so a page that is really damaged does not use up an
    // injected error.
    last_crc_err_ = (!crc_ok || take(crc_errors, index)) ? 1 : 0;
    if (!last_crc_err_) {
        std::copy_n(data.begin(), kPageSize, flash.begin() + static_cast<ptrdiff_t>(at));
        pages_written.push_back(index);
    }
    // A checksum error still completes at full length with the flash unchanged; the host learns of
    // it from request 10.
    return static_cast<int>(data.size());
}

void CtrlBootloader::leave()
{
    std::string next = app_model;
    if (auto tag = image::tag_of(flash)) {
        next = "fw" + std::to_string(tag->major);
        next.append(".").append(std::to_string(tag->minor));  // not "." + string&&: GCC 12 -Wrestrict at -O3
        if (tag->patch)
            next.append(".").append(std::to_string(tag->patch));
    }
    // Looks at bits 1 and 2 of settings byte 3: 0x04 gives 2 and selects the variant, 0x06 gives 3
    // and does not.
    if (((eeprom[3] >> 1) & 0x3) == 0x2)
        next += "-marvox";
    // If no model has this name, reenumerate_as stays unset and the bootloader remains.
    if (auto fw = make_model(next)) {
        fw->load({{"eeprom", eeprom}});
        reenumerate_as = std::move(fw);
    }
}

std::map<std::string, Bytes> CtrlBootloader::save() const
{
    Bytes geometry(8, 0);
    put32(geometry, 0, page_size);
    put32(geometry, 4, flash_size);
    return {{"flash", flash}, {"eeprom", eeprom}, {"geometry", geometry}};
}

void CtrlBootloader::load(const std::map<std::string, Bytes> &mem)
{
    // The state file is read like any input: a geometry that would need an
    // absurd flash is not taken.
    constexpr uint32_t kMaxFlash = 1u << 20;
    // Geometry has to come first: set_geometry blanks the flash and fixes the size that the stored
    // flash must match.
    if (auto it = mem.find("geometry"); it != mem.end() && it->second.size() == 8 && le32(it->second, 4) <= kMaxFlash)
        set_geometry(le32(it->second, 0), le32(it->second, 4));
    if (auto it = mem.find("flash"); it != mem.end() && it->second.size() == flash.size())
        flash = it->second;
    // A complete EEPROM wins. Otherwise the 256 settings bytes replace the start and the rest
    // keeps its present contents.
    if (auto it = mem.find("eeprom"); it != mem.end() && it->second.size() == kEepromSize)
        eeprom = it->second;
    else if (auto s = mem.find("settings"); s != mem.end() && s->second.size() == kSettingsSize)
        std::copy(s->second.begin(), s->second.end(), eeprom.begin());
}

}  // namespace nbsim
