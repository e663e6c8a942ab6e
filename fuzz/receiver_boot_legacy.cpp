// A fuzzed receiver for the drivers the generation-4 one does not reach:
// the older firmware (generations 1 to 3 and the 255.x series, over USB
// control) and every bootloader (3.0 to 3.3 over HID, 1 and 2 over USB
// control). The first input byte picks the receiver, which is the virtual
// receiver's own model behind a wire the input controls: once the library
// has bound its driver, every answer the model gives (an HID input report,
// a control request's data stage and result, an interrupt transfer) passes
// as it is, with bytes from the input in place of its own, cut short,
// replaced by an error, or (HID) dropped, doubled or followed by a failing
// read. A receiver that restarts under another identity (into its
// bootloader, or back into firmware after an upgrade) comes back behind the
// same wire. The rest of the input picks the operations: every firmware
// front, and the bootloader and upgrade entry points.
#include <norba/bootloader_ctrl.h>
#include <norba/image.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "image_gen.h"
#include "models/bl3_model.h"
#include "operations.h"

namespace {

constexpr std::array kModels{"fw1.0", "fw2.0", "fw2.1",  "fw3.0",  "fw3.9",  "fw3.12", "fw3.12-marvox",
                             "fw255.4", "bl1.0", "bl2.0", "bl3.0", "bl3.1", "bl3.2", "bl3.3"};

// libusb errors a control or interrupt transfer can end with: I/O, no
// device, time-out, stall, overflow.
constexpr std::array kUsbErrors{-1, -4, -7, -9, -8};

class FuzzWire : public nbsim::Model {
public:
    FuzzWire(std::unique_ptr<nbsim::Model> inner, nbfuzz::Input &in, bool armed)
        : inner_(std::move(inner)), in_(in), armed_(armed)
    {
        // A small flash for bootloader 3: an upload erases a few pages, not
        // the thousand of a full-size receiver.
        if (auto *b = dynamic_cast<nbsim::Bl3Model *>(inner_.get()))
            b->flash_kb = std::min<uint32_t>(b->flash_kb, 32);
        version = inner_->version;
    }
    void arm() { armed_ = true; }

    nbsim::Identity identity() const override { return inner_->identity(); }
    std::string name() const override { return inner_->name(); }
    std::map<std::string, nbsim::Bytes> save() const override { return inner_->save(); }
    void load(const std::map<std::string, nbsim::Bytes> &mem) override { inner_->load(mem); }
    void reset() override
    {
        inner_->reset();
        adopt();
    }

    void write_report(std::span<const uint8_t> report) override
    {
        inner_->write_report(report);
        while (!inner_->input.empty()) {
            nbsim::Bytes r = std::move(inner_->input.front());
            inner_->input.pop_front();
            answer(std::move(r));
        }
        adopt();
    }

    int control(const nbsim::ControlSetup &setup, std::span<uint8_t> data) override
    {
        int r = inner_->control(setup, data);
        adopt();
        return transfer(r, setup.bmRequestType & 0x80, data);
    }

    int interrupt(uint8_t endpoint, std::span<uint8_t> data, int *transferred) override
    {
        int r = inner_->interrupt(endpoint, data, transferred);
        adopt();
        if (!live())
            return r;
        int n = transfer(r >= 0 ? *transferred : r, true, data);
        *transferred = std::max(n, 0);
        return n < 0 ? n : 0;
    }

private:
    bool live() const { return armed_ && in_.left(); }

    // An HID input report of the model, as the input has it arrive.
    void answer(nbsim::Bytes r)
    {
        if (!live()) {
            queue_input(std::move(r));
            return;
        }
        const uint8_t c = in_.u8();
        switch (c % 8) {
        case 4: {  // bytes from the input over the model's, from an offset
            const size_t at = 1 + in_.u8() % 64;
            for (size_t i = at; i < r.size() && in_.left(); ++i)
                r[i] = in_.u8();
            queue_input(std::move(r));
            break;
        }
        case 5:  // the report cut short, or grown with input bytes
            r.resize(in_.u8() % 70);
            queue_input(std::move(r));
            break;
        case 6:  // nothing, or the answer twice (a stale copy first)
            if (c & 8)
                queue_input(r);
            if (c & 16)
                queue_input(std::move(r));
            break;
        case 7:
            queue_input(std::move(r));
            fault = nbsim::Fault::TransferError;
            break;
        default: queue_input(std::move(r)); break;
        }
    }

    // A transfer's result r (bytes of the data stage, or a libusb error) as
    // the input has it end.
    int transfer(int r, bool in, std::span<uint8_t> data)
    {
        if (!live())
            return r;
        const uint8_t c = in_.u8();
        switch (c % 8) {
        case 4:  // a data stage of the input's length and bytes
            if (in) {
                const size_t n = std::min<size_t>(data.size(), in_.u8());
                for (size_t i = 0; i < n; ++i)
                    data[i] = in_.u8();
                return static_cast<int>(n);
            }
            return r;
        case 5:  // cut short
            return r > 0 ? in_.u8() % r : r;
        case 6: return kUsbErrors[(c >> 3) % kUsbErrors.size()];
        case 7: return r >= 0 ? r : 0;  // a refused request ends as done, with no data
        default: return r;
        }
    }

    // Takes over a restart or a departure the model asked for; the model it
    // restarts as comes behind a wire of its own.
    void adopt()
    {
        if (inner_->reenumerate_as)
            reenumerate_as = std::make_unique<FuzzWire>(std::move(inner_->reenumerate_as), in_, true);
        vanish = vanish || inner_->vanish;
    }

    std::unique_ptr<nbsim::Model> inner_;
    nbfuzz::Input &in_;
    bool armed_;
};

// Images for the upgrade: one for bootloader 3 (64-byte pages), one for
// bootloaders 1 and 2 (128-byte pages), each its receiver's product.
const nbsim::image::Bytes &image(bool ctrl)
{
    static const nbsim::image::Bytes hid = [] {
        nbsim::image::Recipe r;
        r.length = 1024;
        return nbsim::image::make(r);
    }();
    static const nbsim::image::Bytes usb = [] {
        nbsim::image::Recipe r;
        r.major = 3;
        r.minor = 12;
        r.header_version = 0;
        r.length = 1024;
        return nbsim::image::make(r);
    }();
    return ctrl ? usb : hid;
}

void boot_operation(nbfuzz::Input &in)
{
    const uint8_t op = in.u8();
    switch (op % 10) {
    case 0: {
        // The whole upgrade, from whatever state the receiver is in; some
        // image bytes may come from the input.
        nbsim::image::Bytes img = image(op & 16);
        if (op & 32) {
            const size_t at = in.u16() % img.size();
            img[at] = in.u8();
        }
        (void)nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, nullptr, nullptr, 1);
        break;
    }
    case 1: (void)nb_leave_bootloader(); break;
    case 2: {
        char buf[512];
        (void)nb_log(buf);
        break;
    }
    case 3: nbfuzz::check_text(nb_get_sku()); break;
    case 4:
        (void)nb_last_upgrade_attempt();
        (void)nb_ver2_product_type();
        (void)nb_ver2_bl_scm_hash();
        break;
    case 5: {
        nb_image_rules_t rules{};
        (void)nb_image_rules_of_receiver(&rules);
        break;
    }
    case 6: (void)nb_device_set_dfu(); break;
    case 7: (void)nb_reboot(); break;
    case 8:
        (void)nb_get_state();
        (void)nb_fw_state();
        (void)nb_version();
        break;
    case 9:
        // After a restart: the receiver found again, whatever it now is.
        nb_close_device();
        (void)nb_open_device(0x20A0, nullptr);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    nbfuzz::Input in(data, size);
    nb_close_device();
    nbsim::reset();
    auto model = nbsim::make_model(kModels[in.u8() % kModels.size()]);
    auto *wire = nbsim::plug_as(std::make_unique<FuzzWire>(std::move(model), in, false));
    if (nb_open_device(0x20A0, nullptr) < 0)
        return 0;
    wire->arm();
    for (int i = 0; i < 48 && in.left(); ++i) {
        if (in.u8() & 1)
            nbfuzz::operation(in);
        else
            boot_operation(in);
    }
    nb_close_device();
    nbsim::reset();
    return 0;
}
