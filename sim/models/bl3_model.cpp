// The generation-3 bootloader model: flash, erase, program, data pages,
// checkapp and the restart into the installed application.
#include "bl3_model.h"

#include <algorithm>
#include <cstring>

#include "image_gen.h"
#include "wire.h"

namespace nbsim {

namespace {

// Plays the bootloader on a byte vector that stands for flash from kOrigin up. The constructor
// fills it with a generated application and registers the commands as lambdas over the model's own
// fields. "program" opens a write sequence, and data_packet then lands one page per packet at the
// next position. "checkapp" and "enterapp" both rest on app_ok, which rereads header and checksum
// from flash and so judges what was really written. "enterapp" leaves the successor model in
// reenumerate_as, with the memory that save collects.
constexpr uint32_t kStage2Base = 0x6C00;
constexpr uint32_t kPagesPerSector = 4;
constexpr size_t kLogSize = 20;

CommandModel::Reply fail()
{
    return CommandModel::Reply{0xFF, {}};
}

// "bl3.N" names this model; other bootloader-3 minors stay plain.
const bool registered = (register_model("bl3",
                                        [](const ModelName &n) -> std::unique_ptr<Model> {
                                            if (!n.variant.empty())
                                                return nullptr;
                                            if (n.minor > 3)
                                                return std::make_unique<HidBootloader>(n.major, n.minor);
                                            return std::make_unique<Bl3Model>(n.minor);
                                        }),
                         true);

// Stops at the first zero byte, after width bytes or at the end of b, so a field that fills its
// width needs no terminator.
std::string text_of(const Bytes &b, size_t off, size_t width)
{
    std::string s;
    for (size_t i = off; i < off + width && i < b.size() && b[i]; ++i)
        s += static_cast<char>(b[i]);
    return s;
}

}  // namespace

Bl3Model::Bl3Model(int minor) : HidBootloader(3, minor), base(minor == 2 ? kStage2Base : kOrigin)
{
    (void)registered;
    version.scm_hash = 0xB1030000u + static_cast<uint32_t>(minor);

    // An installed firmware 4.10 of the standard product; under 3.2 the
    // second-stage loader sits before it.
    if (minor == 2) {
        image::Recipe s2;
        s2.name = "Stage2 1.0 [null]";
        s2.length = 0x2B00;
        s2.tested = 0;
        const Bytes loader = image::make(s2);
        // The gap below base is 0x6C00 - 0x4000 = 0x2C00 bytes. Filling it first makes whatever
        // the loader does not cover read as erased.
        flash.assign(kStage2Base - kOrigin, 0xFF);
        std::copy(loader.begin(), loader.end(), flash.begin());
    }
    image::Recipe fw;
    fw.tested = 0;
    install(image::make(fw));

    command("peek", [this](std::span<const uint8_t> a, unsigned) {
        if (peek_fails)
            return fail();
        const uint32_t addr = le32(a, 0);
        Reply r;
        r.data.assign(4, 0);
        for (uint32_t i = 0; i < 4; ++i)
            r.data[i] = read(addr + i);
        return r;
    });
    command("flash_info", [this](std::span<const uint8_t>, unsigned) {
        Reply r;
        r.data.assign(12, 0);
        put32(r.data, 0, bootloader_kb);
        put32(r.data, 4, flash_kb);
        put32(r.data, 8, page_size);
        return r;
    });
    command("erasesec", [this](std::span<const uint8_t> a, unsigned) {
        const uint32_t page = le32(a, 0);
        // Logged before the range check, so refused pages appear in the list too.
        erased.push_back(page);
        // Pages count from base, but the limit is an absolute address. With base 0x4000, 64-byte
        // pages and 256 KiB, page 3839 is the last one accepted. The 64-bit sum keeps a huge page
        // number from wrapping back into range.
        const uint64_t from = base + uint64_t{page} * page_size;
        if (from >= uint64_t{flash_kb} * 1024)
            return fail();
        // One request clears four pages from the page named: page 4 at base 0x4000 clears 0x4100
        // to 0x41FF.
        erase(from, from + uint64_t{kPagesPerSector} * page_size);
        return Reply{};
    });
    command("program", [this](std::span<const uint8_t> a, unsigned) {
        if (le32(a, 0) != 0)
            return fail();
        // Restarts the page position but erases nothing; pages written over old contents are
        // combined with them by program().
        announced_pages = le32(a, 4);
        programmed_pages = 0;
        programming = true;
        return Reply{};
    });
    command("checkapp", [this](std::span<const uint8_t>, unsigned) { return app_ok() ? Reply{} : fail(); });
    command("enterapp", [this](std::span<const uint8_t>, unsigned) {
        // Tested before app_ok, so this fault answers success even when no valid application is
        // installed.
        if (never_returns) {
            vanish = true;
            return Reply{};
        }
        if (!app_ok())
            return fail();
        reenumerate_as = application();
        return Reply{};
    });
    if (minor >= 1) {
        command("uncrypt", [this](std::span<const uint8_t>, unsigned) {
            encryption_disabled = true;
            return Reply{};
        });
        command("get_log", [this](std::span<const uint8_t>, unsigned) {
            Reply r;
            r.data.assign(log.begin(), log.begin() + static_cast<long>(std::min(log.size(), kLogSize)));
            return r;
        });
    }
}

// Wraps the handler with the injected failure. fail_command is read on each call, so it can be set
// after construction. The countdown moves just for the matching name: with fail_after 2, two calls
// succeed and the third and later ones fail.
void Bl3Model::command(const std::string &name, Handler h)
{
    on(name, [this, name, h](std::span<const uint8_t> args, unsigned len) {
        if (name == fail_command && fail_after-- <= 0)
            return fail();
        return h(args, len);
    });
}

// Returns the ack status. Nothing here clears programming, so after the last announced page it is
// the count that turns further packets away. A refused page does not advance the position, so a
// resend meets the same index and is refused again while refuse_page stays set.
uint8_t Bl3Model::data_packet(std::span<const uint8_t> payload)
{
    if (!programming || programmed_pages >= announced_pages)
        return 0x01;
    const int index = static_cast<int>(programmed_pages);
    if (index == refuse_page)
        return 0xFF;
    const size_t n = std::min<size_t>(page_size, payload.size());
    // Page 3 at base 0x4000 lands at 0x40C0. A short payload writes fewer bytes, yet the position
    // still moves by a whole page.
    program(base + programmed_pages * page_size, payload.first(n));
    ++programmed_pages;
    if (index == vanish_after_page)
        vanish = true;
    return 0;
}

uint8_t Bl3Model::read(uint32_t addr) const
{
    // The lower bound comes first because the unsigned subtraction would wrap for addresses below
    // kOrigin.
    if (addr < kOrigin || addr - kOrigin >= flash.size())
        return 0xFF;
    return flash[addr - kOrigin];
}

Bytes Bl3Model::app_bytes(size_t n) const
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = read(base + static_cast<uint32_t>(i));
    return out;
}

// An image that itself ends in 0xFF comes back shorter. Nothing is lost by that, since read()
// gives 0xFF past the end of flash.
Bytes Bl3Model::app() const
{
    if (flash.size() <= base - kOrigin)
        return {};
    Bytes out(flash.begin() + (base - kOrigin), flash.end());
    while (!out.empty() && out.back() == 0xFF)
        out.pop_back();
    return out;
}

// Clamped to the bytes held and never grows the vector; what lies beyond already reads as erased.
void Bl3Model::erase(uint64_t from, uint64_t to)
{
    for (uint64_t a = std::max<uint64_t>(from, kOrigin); a < to && a - kOrigin < flash.size(); ++a)
        flash[a - kOrigin] = 0xFF;
}

void Bl3Model::program(uint32_t addr, std::span<const uint8_t> data)
{
    if (addr < kOrigin)
        return;
    const size_t off = addr - kOrigin;
    // New space must start as 0xFF, or the AND below would lose data bits. Over old contents,
    // writing 0x0F onto 0xF0 leaves 0x00.
    if (flash.size() < off + data.size())
        flash.resize(off + data.size(), 0xFF);
    for (size_t i = 0; i < data.size(); ++i)
        flash[off + i] &= data[i];
}

void Bl3Model::install(const Bytes &image)
{
    // Without this erase the new image would be ANDed into the old one. Flash below base, such as
    // the second-stage loader, is left alone.
    erase(base, base + uint64_t{flash_kb} * 1024);
    program(base, image);
}

bool Bl3Model::app_ok() const
{
    if (checkapp_fails)
        return false;
    const Bytes head = app_bytes(20);
    const uint32_t header_version = le32(head, 4);
    if (le32(head, 0) != image::kSignature || (header_version != 1 && header_version != 2))
        return false;
    const uint32_t app_size = le32(head, 16);
    // Bounds the size before app_bytes allocates that many bytes on the word of the header.
    if (app_size > uint64_t{flash_kb} * 1024)
        return false;
    const Bytes body = app_bytes(app_size);
    return image::app_crc_of(body) == le32(head, 12) && le32(head, 8) <= app_size;
}

std::unique_ptr<Model> Bl3Model::application() const
{
    const Bytes head = app_bytes(64);
    std::unique_ptr<Model> next;
    if (text_of(head, 32, 30) == "Stage2 1.0 [null]") {
        next = make_model("bl3.2");
    } else {
        // The version is three little-endian 16-bit numbers: bytes 4, 0, 10, 0, 0, 0 give
        // "fw4.10", and a patch of 2 would give "fw4.10.2".
        const int major = head[20] | head[21] << 8;
        const int minor = head[22] | head[23] << 8;
        const int patch = head[24] | head[25] << 8;
        next = make_model("fw" + std::to_string(major) + "." + std::to_string(minor) +
                          // appended: GCC 12 wrongly flags "." + string&& under -O3 (-Wrestrict)
                          (patch ? std::string(".").append(std::to_string(patch)) : ""));
    }
    if (next) {
        next->version.scm_hash = le32(head, 26);
        auto mem = save();
        const std::string self = name();
        // Names this bootloader to the successor. load() drops the same key, so it does not end up
        // in carried.
        mem["bootloader"] = Bytes(self.begin(), self.end());
        next->load(mem);
    }
    return next;
}

void Bl3Model::load(const std::map<std::string, Bytes> &mem)
{
    for (const auto &[key, bytes] : mem) {
        if (key == "app") {
            install(bytes);
        } else if (key == "config") {
            config = bytes;
        } else if (key == "geometry" && bytes.size() == 12) {
            bootloader_kb = le32(bytes, 0);
            flash_kb = le32(bytes, 4);
            page_size = le32(bytes, 8);
        } else if (key != "bootloader") {
            carried[key] = bytes;
        }
    }
}

std::map<std::string, Bytes> Bl3Model::save() const
{
    // Starts from the carried entries so that the model's own values, written after them, win over
    // a carried entry of the same key.
    std::map<std::string, Bytes> mem = carried;
    mem["app"] = app();
    if (!config.empty())
        mem["config"] = config;
    Bytes geometry(12);
    put32(geometry, 0, bootloader_kb);
    put32(geometry, 4, flash_kb);
    put32(geometry, 8, page_size);
    mem["geometry"] = std::move(geometry);
    return mem;
}

}  // namespace nbsim
