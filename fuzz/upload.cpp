// Fuzzed images uploaded through bootloader 3.3 and bootloader 2 against
// their virtual models. The first input byte picks the bootloader, the rest
// is the image. The receivers never fail on their own, so a negative result
// is a refusal or the receiver's final check of what was written: a refused
// image must not reach an erase or a page write, and an image that was
// written must have been sent whole.
#include <norba/bootloader_ctrl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "image_gen.h"
#include "models/bl3_model.h"
#include "models/bl_ctrl_model.h"

namespace {

// Both bootloaders below hold less than this, so the largest inputs are
// refused as too large; anything that fits is at most 64 pages.
constexpr size_t kMaxImage = 12 * 1024;

bool on_bus(const nbsim::Model *m)
{
    const auto all = nbsim::plugged();
    return std::find(all.begin(), all.end(), m) != all.end();
}

nbsim::image::Bytes installed(uint16_t major, uint16_t minor, const char *sku)
{
    nbsim::image::Recipe r;
    r.major = major;
    r.minor = minor;
    r.name = sku;
    r.length = 1024;
    return nbsim::image::make(r);
}

void upload_bl3(std::vector<uint8_t> image)
{
    auto *m = nbsim::plug_as(std::make_unique<nbsim::Bl3Model>(3));
    m->flash_kb = 32;  // 8 KiB to erase and fill: short runs
    m->install(installed(4, 9, "NB-IR4-STD"));
    if (nb_open_device(0x20A0, nullptr) != NB_FW_STATE_BOOTLOADER)
        std::abort();
    m->erased.clear();
    nb_iface_t *t = determine_iface(NB_FW_STATE_BOOTLOADER, 3, 3);
    if (!t)
        std::abort();
    const int rc = t->nb_upload_fw(image.data(), image.size(), nullptr, nullptr);
    std::free(t);
    if (rc >= 0 || !on_bus(m))
        return;  // written and started, or refused back into the installed application
    const bool untouched = m->erased.empty() && m->programmed_pages == 0 && !m->programming;
    const bool written_whole = m->programming && m->programmed_pages == m->announced_pages && !m->app_ok();
    if (!untouched && !written_whole)
        std::abort();
}

void upload_bl2(std::vector<uint8_t> image)
{
    auto *m = nbsim::plug_as(std::make_unique<nbsim::CtrlBootloader>(2, 0));
    // A 4 KiB application area: 32 pages at most, the same page loop as a
    // full flash at an eighth of the cost.
    m->set_geometry(nbsim::CtrlBootloader::kPageSize, nbsim::CtrlBootloader::kReserve + 4096);
    if (nb_open_device(0x20A0, nullptr) != NB_FW_STATE_BOOTLOADER)
        std::abort();
    const int rc = nb_ver2_upload_fw(image.data(), image.size(), nullptr, nullptr);
    if (rc < 0 && (!on_bus(m) || m->page_requests != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    nbfuzz::Input in(data, size);
    const bool bl2 = in.u8() & 1;
    std::vector<uint8_t> image = in.bytes(kMaxImage);
    nb_close_device();
    nbsim::reset();
    if (bl2)
        upload_bl2(std::move(image));
    else
        upload_bl3(std::move(image));
    nb_close_device();
    nbsim::reset();
    return 0;
}
