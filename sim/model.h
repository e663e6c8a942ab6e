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
};

// One USB control request as the host sent it.
struct ControlSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// Faults injected for the next exchange of a model.
enum class Fault {
    None,
    StatusNotFound,   // reply status 0xFE
    StatusError,      // reply status 0xFF
    StatusOther,      // reply status 0x01
    WrongName,        // reply echoes another command name
    NoReply,          // nothing is queued
    WrongReportId,    // reply on another input report ID
    ShortReport,      // reply report one byte short
    TransferError,    // the transfer itself fails (libusb/hidapi error)
};

// One entry of the transfer log.
struct Transfer {
    enum class Kind { OutputReport, InputReport, Control, Interrupt } kind;
    Bytes bytes;            // report with its ID, or the data stage
    ControlSetup setup{};   // control transfers only
    int result = 0;
};

class Model {
public:
    virtual ~Model() = default;

    virtual Identity identity() const = 0;
    // Short text naming the model, e.g. "fw4.10" or "bl3.3".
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
    // state file shared between processes.
    virtual std::map<std::string, Bytes> save() const { return {}; }
    virtual void load(const std::map<std::string, Bytes> &mem) { (void)mem; }

    // Input reports waiting for the host.
    std::deque<Bytes> input;
    void queue_input(Bytes report) { input.push_back(std::move(report)); }

    // Fault for the next exchange; consumed by whoever acts on it.
    Fault fault = Fault::None;

    // Set by a model that restarts under another identity (firmware into
    // bootloader and back): the front unplugs this model, kills its open
    // handles and plugs the replacement.
    std::unique_ptr<Model> reenumerate_as;
};

// Framing of the command-packet protocol shared by every model that speaks
// it (generation-4 firmware, generation-3 bootloaders): report 2/6 in,
// report 1/5 out, data packets on report 4 acknowledged on report 3.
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

    void on(std::string name, Handler h) { handlers_[std::move(name)] = std::move(h); }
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

}  // namespace nbsim
