// Wire framing shared by the models, the models of each identity and the
// factory that builds them by name.
#include "model.h"
#include "wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace nbsim {

#ifndef NBSIM_MFR_FIRMWARE
#error "NBSIM_MFR_FIRMWARE must be defined by the build"
#endif
const char *const kMfrFirmware = NBSIM_MFR_FIRMWARE;
const char *const kMfrBootloader = NBSIM_MFR_BOOTLOADER;

namespace {

// Name and status make up the 12 bytes ahead of the data, which leaves 20 data bytes in a 32-byte
// packet and 52 in a 64-byte one.
constexpr size_t kNameSize = 11;      // command name field
constexpr size_t kHeaderSize = 12;    // name and status before the data field
// Three 16-bit numbers, the 32-bit hash and the 9-byte type: 6 + 4 + 9 = 19.
constexpr size_t kVersionSize = 19;   // version_t on the wire
constexpr size_t kTypeSize = 9;       // version_t::type
constexpr size_t kDataPayload = 64;   // report 4




// The version control request's answer: byte 0 major, byte 1 minor, 8 bytes.
ControlModel::Request version_request(const Model &m)
{
    // Holds a reference, so it answers with the version at the time of the request and must not
    // outlive the model. The constructors below register it on the model it refers to.
    return [&m](const ControlSetup &, std::span<uint8_t> data) {
        uint8_t answer[8] = {static_cast<uint8_t>(m.version.major), static_cast<uint8_t>(m.version.minor)};
        size_t n = std::min(data.size(), sizeof answer);
        std::memcpy(data.data(), answer, n);
        return static_cast<int>(n);
    };
}

std::string version_text(const char *kind, const Version &v)
{
    return std::string(kind) + std::to_string(v.major) + "." + std::to_string(v.minor);
}

}  // namespace

// ---- command packets

CommandModel::CommandModel()
{
    on("getversion", [this](std::span<const uint8_t>, unsigned) {
        Reply r;
        r.data.assign(kVersionSize, 0);
        put16(r.data, 0, version.major);
        put16(r.data, 2, version.minor);
        put16(r.data, 4, version.patch);
        put32(r.data, 6, version.scm_hash);
        // At most 8 characters are copied, so the ninth byte of the type stays zero and ends the
        // string.
        std::memcpy(&r.data[10], version.type.data(), std::min(version.type.size(), kTypeSize - 1));
        return r;
    });
}

void CommandModel::write_report(std::span<const uint8_t> report)
{
    if (report.empty())
        return;
    const uint8_t report_id = report[0];
    // A fault is taken by this exchange, except a transfer error, which the
    // front acts on when the host reads the answer.
    const Fault f = fault;
    // The fault is used up before the report is examined, so even a report that is then ignored
    // consumes it. A transfer error stays set, and the command below still runs and queues its
    // answer.
    if (f != Fault::TransferError)
        fault = Fault::None;

    if (report_id == 4) {
        auto payload = report.subspan(1, std::min(report.size() - 1, kDataPayload));
        // The packet is handed over before the faults apply: with NoReply or a forced status the
        // data has arrived and only the acknowledgement is lost or altered.
        uint8_t status = data_packet(payload);
        if (f == Fault::NoReply)
            return;
        Bytes ack{3, status};
        if (f == Fault::StatusNotFound || f == Fault::StatusError || f == Fault::StatusOther)
            ack[1] = f == Fault::StatusNotFound ? 0xFE : f == Fault::StatusError ? 0xFF : 0x01;
        if (f == Fault::WrongReportId)
            ack[0] = 1;
        if (f == Fault::ShortReport)
            ack.pop_back();
        queue_input(std::move(ack));
        return;
    }

    // Report 2 carries 32 bytes and report 6 carries 64, plus the report id: 33 and 65 bytes are
    // the least accepted, and anything beyond is disregarded.
    const size_t len = report_id == 2 ? 32 : report_id == 6 ? 64 : 0;
    if (len == 0 || report.size() < len + 1)
        return;  // not a command report: the receiver ignores it
    auto packet = report.subspan(1, len);
    // One byte longer than the field and zeroed, so a name that fills all 11 bytes is still
    // terminated.
    char name_buf[kNameSize + 1] = {};
    std::memcpy(name_buf, packet.data(), kNameSize);
    const std::string name(name_buf);
    // Logged before the fault is applied, so commands that go unanswered or unknown are listed
    // too.
    commands.push_back(name);

    Reply reply;
    // The status faults and NoReply bypass the handler, so the command has no effect on the model.
    // The other faults let it run and spoil the answer afterwards.
    switch (f) {
    case Fault::StatusNotFound: reply.status = 0xFE; break;
    case Fault::StatusError: reply.status = 0xFF; break;
    case Fault::StatusOther: reply.status = 0x01; break;
    case Fault::NoReply: return;
    default:
        if (auto it = handlers_.find(name); it != handlers_.end())
            reply = it->second(packet.subspan(kHeaderSize), static_cast<unsigned>(len));
        else
            reply.status = 0xFE;
        break;
    }

    Bytes out(len + 1, 0);
    // The answer matches the size of the request: report 1 for the 32-byte form, report 5 for the
    // 64-byte form.
    out[0] = len == 32 ? 1 : 5;
    std::memcpy(&out[1], name_buf, kNameSize);
    if (f == Fault::WrongName) {
        static constexpr char kOther[] = "wrongname";
        // Cleared first, since "wrongname" and its terminator cover 10 of the 11 bytes and the end
        // of a longer name would show through.
        std::memset(&out[1], 0, kNameSize);
        std::memcpy(&out[1], kOther, sizeof kOther);
    }
    out[1 + kNameSize] = reply.status;
    // Data too long for the packet is cut at 20 or 52 bytes; shorter data leaves the zeros that
    // `out` was created with.
    std::copy_n(reply.data.begin(), std::min(reply.data.size(), len - kHeaderSize), out.begin() + 1 + kHeaderSize);
    if (f == Fault::WrongReportId)
        out[0] = out[0] == 1 ? 5 : 1;
    // Last, once the report is complete: the host gets 32 bytes instead of 33, or 64 instead of
    // 65.
    if (f == Fault::ShortReport)
        out.pop_back();
    queue_input(std::move(out));
}

// ---- control requests

int ControlModel::control(const ControlSetup &setup, std::span<uint8_t> data)
{
    // Recorded before faults and lookup, so failed and stalled requests appear in the log as well.
    requests.push_back(setup);
    const Fault f = fault;
    // Either fault is cleared when it strikes, so it fails one request, whose handler does not
    // run. The other kinds have no effect here and remain set.
    if (f == Fault::TransferError) {
        fault = Fault::None;
        return fault_code;
    }
    if (f == Fault::NoReply) {
        fault = Fault::None;
        return -7;  // LIBUSB_ERROR_TIMEOUT
    }
    // Request type and number are looked up together, so 0xC0/2 and 0xC2/2 are separate commands.
    auto it = requests_.find(key(setup.bmRequestType, setup.bRequest));
    if (it == requests_.end())
        return -9;  // LIBUSB_ERROR_PIPE: the request is stalled
    return it->second(setup, data);
}

int ControlModel::interrupt(uint8_t endpoint, std::span<uint8_t> data, int *transferred)
{
    *transferred = 0;
    // Faults come before the handler, so a failed read does not consume a pending outcome.
    const Fault f = fault;
    if (f == Fault::TransferError) {
        fault = Fault::None;
        return fault_code;
    }
    if (f == Fault::NoReply) {
        fault = Fault::None;
        return -7;
    }
    if (!interrupt_)
        return Model::interrupt(endpoint, data, transferred);
    return interrupt_(endpoint, data, transferred);
}

// ---- the models of each identity

HidFirmware::HidFirmware(int major, int minor)
{
    id.pid = 0x0006;
    id.hid = true;
    id.hid_interfaces = {0, 2};
    id.manufacturer = kMfrFirmware;
    id.product = "IR receiver";
    id.serial = "NB0001";
    version = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor), 0, 0, "app"};
    // "usb_if": a uint32 interface number (1, the partner's) and an enable
    // byte.
    on("usb_if", [this](std::span<const uint8_t> args, unsigned) {
        // The shortest packet brings 20 argument bytes, so reading up to args[4] stays inside.
        // Another interface number is refused with status 0xFF and changes nothing.
        if (le32(args, 0) != 1)
            return Reply{0xFF, {}};
        partner_interface = args[4] != 0;
        return Reply{};
    });
}

std::string HidFirmware::name() const
{
    return version_text("fw", version);
}

HidBootloader::HidBootloader(int major, int minor)
{
    id.pid = 0x0005;
    id.hid = true;
    id.hid_interfaces = {0};
    id.manufacturer = kMfrFirmware;
    id.product = "IR receiver bootloader";
    id.serial = "NB0001";
    version = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor), 0, 0, "boot"};
}

std::string HidBootloader::name() const
{
    return version_text("bl", version);
}

UsbFirmware::UsbFirmware(int major, int minor, bool marvox)
{
    id.pid = marvox ? 0x0004 : 0x0001;
    id.hid = false;
    id.manufacturer = kMfrFirmware;
    id.product = "IR receiver";
    id.serial = "NB0001";
    version = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor), 0, 0, "app"};
    // Firmware answers its version on request 1 and the USB bootloader on request 4; asking one
    // with the other's number stalls unless a derived model adds it.
    on(0xC2, 1, version_request(*this));
}

std::string UsbFirmware::name() const
{
    // The suffix is derived from the product id, so the result, such as "fw2.15-marvox", can be
    // parsed again into the same variant.
    return version_text("fw", version) + (id.pid == 0x0004 ? "-marvox" : "");
}

UsbBootloader::UsbBootloader(int major, int minor)
{
    id.pid = major >= 2 ? 0x0002 : 0x0000;
    id.hid = false;
    id.manufacturer = kMfrBootloader;
    id.product = "IR receiver bootloader";
    id.serial = "NB0001";
    version = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor), 0, 0, "boot"};
    on(0xC2, 4, version_request(*this));
}

std::string UsbBootloader::name() const
{
    return version_text("bl", version);
}

// ---- names and the factory

std::string ModelName::text() const
{
    std::string t = kind + std::to_string(major) + "." + std::to_string(minor);
    // A patch of 0 is left out, so "fw4.2.0" comes back as "fw4.2".
    if (patch)
        t += "." + std::to_string(patch);
    if (!variant.empty())
        t += "-" + variant;
    return t;
}

std::optional<ModelName> parse_model_name(std::string_view name)
{
    ModelName n;
    size_t i = 0;
    while (i < name.size() && name[i] >= 'a' && name[i] <= 'z')
        ++i;
    n.kind = std::string(name.substr(0, i));
    if (n.kind.empty())
        return std::nullopt;
    const char *p = name.data() + i;
    const char *end = name.data() + name.size();
    // from_chars stops at `end` and needs no terminator, which a string_view may lack. It accepts
    // a minus sign, hence the tests for negative numbers. The dot is required: "fw2" is no model
    // name.
    auto r = std::from_chars(p, end, n.major);
    if (r.ec != std::errc{} || r.ptr == end || *r.ptr != '.' || n.major < 0)
        return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, n.minor);
    if (r.ec != std::errc{} || n.minor < 0)
        return std::nullopt;
    if (r.ptr != end && *r.ptr == '.') {
        // Limited to 0xFFFF because make_model stores the patch in 16 bits.
        r = std::from_chars(r.ptr + 1, end, n.patch);
        if (r.ec != std::errc{} || n.patch < 0 || n.patch > 0xFFFF)
            return std::nullopt;
    }
    // Whatever follows the numbers must be a dash and a non-empty variant: "fw2.15-marvox" passes,
    // "fw2.15-" and "fw2.15x" fail.
    if (r.ptr != end) {
        if (*r.ptr != '-' || r.ptr + 1 == end)
            return std::nullopt;
        n.variant.assign(r.ptr + 1, end);
    }
    return n;
}

namespace {

std::unique_ptr<Model> make_firmware(const ModelName &n)
{
    // Generations 1 to 3 and the beta series speak control requests; from
    // generation 4 on the receiver is a HID device.
    const bool usb = n.major <= 3 || n.major == 255;
    if (usb && (n.variant.empty() || n.variant == "marvox"))
        return std::make_unique<UsbFirmware>(n.major, n.minor, n.variant == "marvox");
    if (!usb && n.variant.empty())
        return std::make_unique<HidFirmware>(n.major, n.minor);
    return nullptr;
}

std::unique_ptr<Model> make_bootloader(const ModelName &n)
{
    if (!n.variant.empty())
        return nullptr;
    if (n.major >= 3)
        return std::make_unique<HidBootloader>(n.major, n.minor);
    return std::make_unique<UsbBootloader>(n.major, n.minor);
}

std::map<std::string, ModelFactory> &registry()
{
    // Created on the first call, so static initialisers in other source files can register models
    // whatever order they run in.
    static std::map<std::string, ModelFactory> factories{
        {"fw", make_firmware},
        {"bl", make_bootloader},
    };
    return factories;
}

}  // namespace

void register_model(std::string key, ModelFactory factory)
{
    // A key that is already present gets the new factory in place of the old one.
    registry()[std::move(key)] = std::move(factory);
}

std::unique_ptr<Model> make_model(std::string_view name)
{
    auto n = parse_model_name(name);
    if (!n)
        return nullptr;
    // From the most specific to the least: "fw4.2.1" looks for "fw4.2", then "fw4", then "fw". The
    // patch and variant are not part of a key; the factory receives them in the parsed name.
    const std::string keys[] = {
        n->kind + std::to_string(n->major) + "." + std::to_string(n->minor),
        n->kind + std::to_string(n->major),
        n->kind,
    };
    for (const auto &k : keys) {
        if (auto it = registry().find(k); it != registry().end()) {
            // The first key found decides. If its factory declines with null, the shorter keys are
            // not tried.
            auto m = it->second(*n);
            // Set here because the factories above pass just major and minor to the constructors.
            if (m && n->patch)
                m->version.patch = static_cast<uint16_t>(n->patch);
            return m;
        }
    }
    return nullptr;
}

}  // namespace nbsim
