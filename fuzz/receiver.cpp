// A fuzzed receiver: every reply comes from the fuzz input. The receiver
// answers "getversion" truthfully with firmware 4.x, x taken from the input,
// so the library binds that revision's driver; from then on each exchange
// takes a control byte that picks the reply (a well-formed echo with status
// and data from the input, arbitrary bytes of any length, no reply, an extra
// stale reply, a failing read), while the rest of the input picks a
// sequence of operations that reaches every reply path of the
// generation-4 drivers.
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "operations.h"

namespace {

constexpr size_t kNameSize = 11;
constexpr size_t kHeader = 12;  // name and status

class FuzzReceiver : public nbsim::HidFirmware {
public:
    FuzzReceiver(int minor, nbfuzz::Input &in) : HidFirmware(4, minor), in_(in) {}
    std::string name() const override { return "fuzz"; }

    void write_report(std::span<const uint8_t> report) override
    {
        if (report.empty())
            return;
        const uint8_t id = report[0];
        if (id == 4) {
            reply({3}, 0);  // a data packet's ack: report 3 and a status byte
            return;
        }
        const size_t len = id == 2 ? 32 : id == 6 ? 64 : 0;
        if (len == 0 || report.size() < len + 1)
            return;
        nbsim::Bytes head(len + 1, 0);
        head[0] = len == 32 ? 1 : 5;
        std::memcpy(&head[1], &report[1], kNameSize);
        if (std::string(reinterpret_cast<const char *>(&report[1]), strnlen(reinterpret_cast<const char *>(&report[1]), kNameSize)) ==
            "getversion") {
            // The version answer is always valid: it selects the driver.
            HidFirmware::write_report(report);
            return;
        }
        reply(std::move(head), len + 1 - kHeader - 1);
    }

private:
    // head: the reply's report ID and echoed name (zero-filled to its full
    // length); data: bytes of the data field after the status byte.
    void reply(nbsim::Bytes head, size_t data)
    {
        // Once the input is used up the receiver falls silent, so that a
        // long flow ends at its next exchange.
        if (!in_.left())
            return;
        const uint8_t c = in_.u8();
        const size_t status_at = head.size() == 1 ? 1 : 1 + kHeader - 1;
        if (head.size() == 1)
            head.push_back(0);
        switch (c % 8) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 6: {
            if (c % 8 == 3)
                head[status_at] = in_.u8();
            const size_t n = c % 8 == 0 ? data : std::min<size_t>(data, in_.u8());
            auto bytes = in_.bytes(n);
            std::copy(bytes.begin(), bytes.end(), head.begin() + static_cast<long>(status_at + 1));
            if (c % 8 == 6)
                queue_input(head);  // a stale copy waits for the next read
            queue_input(std::move(head));
            break;
        }
        case 4:
            queue_input(in_.bytes(in_.u8() % 70));
            break;
        case 5:
            break;  // no reply
        case 7:
            queue_input(std::move(head));
            fault = nbsim::Fault::TransferError;
            break;
        }
    }

    nbfuzz::Input &in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    nbfuzz::Input in(data, size);
    nb_close_device();
    nbsim::reset();
    nbsim::plug(std::make_unique<FuzzReceiver>(in.u8() % 11, in));
    if (nb_open_device(0x20A0, nullptr) != NB_FW_STATE_FIRMWARE)
        return 0;
    for (int i = 0; i < 64 && in.left(); ++i)
        nbfuzz::operation(in);
    nb_close_device();
    nbsim::reset();
    return 0;
}
