// Device models of the virtual receiver.
//
// A model is one plugged receiver seen at the wire: it takes a written HID
// output report, a control request or an interrupt request and answers it.
// It knows nothing of hidapi or libusb; the fronts (sim/front_*) translate
// those APIs into calls on the models, so another front can reuse them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nbsim {

using Bytes = std::vector<uint8_t>;

// How the receiver presents itself on the bus.
struct Identity {
    uint16_t vid = 0x20A0;
    uint16_t pid = 0;
    bool hid = true;                  // HID (hidapi) or USB control (libusb)
    std::vector<int> hid_interfaces;  // HID interface numbers it exposes
    std::string manufacturer;         // USB manufacturer string
    std::string product;
    std::string serial;
    uint16_t release = 0x0100;
    bool strings_readable = true;     // false: held by another program
    bool openable = true;             // false: open is refused (access denied)
    bool claimable = true;            // false: interface claims are refused
};

// One USB control request as the host sent it.
struct ControlSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// Version the receiver reports ("getversion" or the version control request).
struct Version {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
    uint32_t scm_hash = 0;
    std::string type;  // image type text, at most 8 characters on the wire
};

// Faults injected for the next exchange of a model.
enum class Fault {
    None,
    StatusNotFound,   // reply status 0xFE
    StatusError,      // reply status 0xFF
    StatusOther,      // reply status 0x01
    WrongName,        // reply echoes another command name
    NoReply,          // nothing is queued (control: the request times out)
    WrongReportId,    // reply on another input report ID
    ShortReport,      // reply report one byte short
    TransferError,    // the transfer itself fails: HID read -1, libusb fault_code
};

// One entry of the transfer log.
struct Transfer {
    enum class Kind { OutputReport, InputReport, Control, Interrupt } kind;
    Bytes bytes;            // report with its ID, or the data stage
    ControlSetup setup{};   // control transfers only
    int result = 0;
    std::string device;     // name of the model that took the transfer
};

class Model {
public:
    virtual ~Model() = default;

    virtual Identity identity() const { return id; }
    // Short text naming the model, e.g. "fw4.10" or "bl3.3"; make_model()
    // builds the same model again from it.
    virtual std::string name() const = 0;

    // HID: the host wrote an output report (byte 0 is the report ID). The
    // model queues its answers with queue_input().
    virtual void write_report(std::span<const uint8_t> report) { (void)report; }
    // USB control: result is bytes of the data stage or a libusb error.
    virtual int control(const ControlSetup &setup, std::span<uint8_t> data)
    {
        (void)setup;
        (void)data;
        return -9;  // LIBUSB_ERROR_PIPE: the request is stalled
    }
    virtual int interrupt(uint8_t endpoint, std::span<uint8_t> data, int *transferred)
    {
        (void)endpoint;
        (void)data;
        *transferred = 0;
        return -7;  // LIBUSB_ERROR_TIMEOUT
    }
    // The host reset the device (libusb close path).
    virtual void reset() {}

    // Persistent memory of the model (configuration, keys, ...), for the
    // state file shared between processes. Keys are single words.
    virtual std::map<std::string, Bytes> save() const { return {}; }
    virtual void load(const std::map<std::string, Bytes> &mem) { (void)mem; }

    Identity id;
    Version version;

    // Input reports waiting for the host.
    std::deque<Bytes> input;
    void queue_input(Bytes report) { input.push_back(std::move(report)); }

    // Fault for the next exchange; consumed by whoever acts on it.
    Fault fault = Fault::None;
    // libusb error code a TransferError produces on the USB control front.
    int fault_code = -1;

    // Set by a model that restarts under another identity (firmware into
    // bootloader and back): the front unplugs this model, kills its open
    // handles and plugs the replacement.
    std::unique_ptr<Model> reenumerate_as;
    // Set by a model that leaves the bus for good after this exchange (a
    // receiver unplugged, or one that never comes back after a restart).
    bool vanish = false;

    // Called when the host reads an input report and none is waiting: a
    // model that sends reports on its own (a remote pressed in the CLI's
    // virtual mode) may queue one here.
    std::function<void()> on_idle_read;
};

// Framing of the command-packet protocol shared by every model that speaks
// it (generation-4 firmware, generation-3 bootloaders): report 2/6 in,
// report 1/5 out, data packets on report 4 acknowledged on report 3.
// "getversion" is answered here from `version`; a name without handler is
// answered with status 0xFE.
class CommandModel : public Model {
public:
    // Reply of one command: status byte and up to 52 result bytes.
    struct Reply {
        uint8_t status = 0;
        Bytes data;
    };
    // A command handler gets the argument bytes (20 or 52) and the exchange
    // length (32 or 64).
    using Handler = std::function<Reply(std::span<const uint8_t> args, unsigned len)>;

    CommandModel();

    // Registers (or replaces) the handler of a command name.
    void on(std::string name, Handler h) { handlers_[std::move(name)] = std::move(h); }
    bool handles(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }
    void write_report(std::span<const uint8_t> report) override;

    // A data packet (report 4, 64 bytes); the answer is the ack status byte.
    virtual uint8_t data_packet(std::span<const uint8_t> payload)
    {
        (void)payload;
        return 0;
    }

    // Every command name received, in order.
    std::vector<std::string> commands;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

// Framing of the vendor control requests shared by every model reached over
// the USB control transport (firmware generations 1 to 3, bootloaders 1 and
// 2): requests are dispatched by (bmRequestType, bRequest); an unknown
// request stalls.
class ControlModel : public Model {
public:
    // A request handler fills or reads the data stage and returns the bytes
    // transferred or a libusb error.
    using Request = std::function<int(const ControlSetup &setup, std::span<uint8_t> data)>;
    using Interrupt = std::function<int(uint8_t endpoint, std::span<uint8_t> data, int *transferred)>;

    void on(uint8_t bmRequestType, uint8_t bRequest, Request r)
    {
        requests_[key(bmRequestType, bRequest)] = std::move(r);
    }
    void on_interrupt(Interrupt i) { interrupt_ = std::move(i); }

    int control(const ControlSetup &setup, std::span<uint8_t> data) override;
    int interrupt(uint8_t endpoint, std::span<uint8_t> data, int *transferred) override;

    // Every control request received, in order.
    std::vector<ControlSetup> requests;

private:
    static unsigned key(uint8_t type, uint8_t request) { return static_cast<unsigned>(type) << 8 | request; }
    std::map<unsigned, Request> requests_;
    Interrupt interrupt_;
};

// ---- the models of each identity and the factory

// A parsed model name: kind ("fw" firmware, "bl" bootloader), version with
// an optional patch number ("fw4.9.6") and an optional variant after a dash
// ("fw2.1-marvox").
struct ModelName {
    std::string kind;
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string variant;
    std::string text() const;
};
std::optional<ModelName> parse_model_name(std::string_view name);

// Builds the model a name stands for, or null for a name nobody makes.
// Lookup goes from the most specific registration to the least:
// "fw4.10", then "fw4", then "fw".
using ModelFactory = std::function<std::unique_ptr<Model>(const ModelName &)>;
std::unique_ptr<Model> make_model(std::string_view name);
// Registers a factory under "kind", "kindMAJOR" or "kindMAJOR.MINOR"; a
// later registration of the same key replaces the earlier one. Files of the
// virtual receiver register from a static initialiser.
void register_model(std::string key, ModelFactory factory);

// HID firmware, product 0x0006, interfaces 0 and 2 (the partner's). Knows
// "getversion" and "usb_if"; the generation-4 command set registers on it.
class HidFirmware : public CommandModel {
public:
    HidFirmware(int major, int minor);
    std::string name() const override;
    // What the last "usb_if" asked of the partner interface, if anything.
    std::optional<bool> partner_interface;
};

// HID bootloader (generation 3), product 0x0005, interface 0. Knows
// "getversion"; the bootloader-3 command set registers on it.
class HidBootloader : public CommandModel {
public:
    HidBootloader(int major, int minor);
    std::string name() const override;
};

// USB-control firmware (generations 1 to 3 and the 255.x beta series),
// product 0x0001, or 0x0004 for the marvox edition, with the receiver's
// manufacturer string. Answers the version request 0xC2/1.
class UsbFirmware : public ControlModel {
public:
    UsbFirmware(int major, int minor, bool marvox);
    std::string name() const override;
};

// USB-control bootloader: generation 2 on product 0x0002, generation 1 on
// product 0x0000, with the bootloader's manufacturer string. Answers the
// version request 0xC2/4.
class UsbBootloader : public ControlModel {
public:
    UsbBootloader(int major, int minor);
    std::string name() const override;
};

// The manufacturer strings the receiver reports (the library's build
// settings).
extern const char *const kMfrFirmware;
extern const char *const kMfrBootloader;

}  // namespace nbsim
