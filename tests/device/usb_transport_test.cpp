// The USB control transport through the virtual receiver, against the real
// libnorba.so: the walk over candidates, the two transfer records, closing,
// and the release of everything a failed open set up.
#include <gtest/gtest.h>

#include <norba/transport.h>
#include <norba/transport_libusb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "case_printer.h"
#include "log_capture.h"
#include "sim.h"

namespace {

using nbsim::Bytes;
using nbsim::Fault;

// The manufacturer strings of the build, as the virtual receiver reports them.
const char *const kMfr = nbsim::kMfrFirmware;

libusb_priv params(uint16_t pid, uint8_t interface, const char *mfr)
{
    libusb_priv p{};
    p.VID = 0x20A0;
    p.PID = pid;
    p.interface = interface;
    p.debug = 1;
    // Copies at most one byte less than the array holds. As p starts zeroed, the string stays
    // terminated even when mfr is too long and gets cut.
    std::strncpy(p.mfr, mfr, sizeof p.mfr - 1);
    return p;
}

// p ends with this function while the returned record lives on. That works because the transport
// keeps its own copy in priv, which OpenFillsTheRecord reads back.
NB_DEV_T *open_usb(uint16_t pid, uint8_t interface, const char *mfr)
{
    libusb_priv p = params(pid, interface, mfr);
    return dev_open(DEVTYPE_LIBUSB, &p);
}

libusb_msg version_request()
{
    libusb_msg msg{};
    // In USB terms a request from device to host, of vendor type, addressed to an endpoint.
    msg.bmRequestType = 0xC2;
    msg.bRequest = 1;
    msg.wLength = 8;
    msg.timeout = 5000;
    return msg;
}

// The minor version of the receiver a record talks to, or the failure.
int minor_of(NB_DEV_T *dev)
{
    libusb_msg msg = version_request();
    // The record itself is passed as the data, and the answer comes back in its buf. "NULL" is a
    // command name here, not a null pointer.
    int ret = dev_send_cmd(dev, "NULL", reinterpret_cast<uint8_t *>(&msg), sizeof msg);
    // A minor version is a byte, 0 to 255, so a negative result cannot be mistaken for one.
    return ret < 0 ? ret : msg.buf[1];
}

// Uses EXPECT rather than ASSERT, so one run reports every counter that is off.
void expect_all_released()
{
    const nbsim::Counters c = nbsim::counters();
    EXPECT_EQ(c.usb_contexts, 0);
    EXPECT_EQ(c.usb_device_lists, 0);
    EXPECT_EQ(c.usb_devices, 0);
    EXPECT_EQ(c.usb_handles, 0);
}

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override { nbsim::reset(); }
    // A derived fixture has to close its device before it calls this, since the counters must be
    // zero here.
    void TearDown() override
    {
        nbsim::reset();
        expect_all_released();
    }
};

// ---- the walk

TEST_F(UsbTest, WrongManufacturerIsSkippedForTheNextCandidate)
{
    nbsim::Model *first = nbsim::plug("fw2.1");
    // Changing the id of a plugged model is enough; the next open reads the new value.
    first->id.manufacturer = "someone else";
    nbsim::plug("fw2.2");
    nbtest::LogCapture log(4);
    NB_DEV_T *dev = open_usb(0x0001, 1, kMfr);
    ASSERT_NE(dev, nullptr);
    const std::string text = log.text();
    // Equal first and last positions mean that the message does not appear twice.
    EXPECT_EQ(text.find("manufacturer string mismatch\n"), text.rfind("manufacturer string mismatch\n"));
    EXPECT_NE(text.find("[E] lib/libtransport/libusb libusb_dev_open("), std::string::npos);
    EXPECT_NE(text.find(std::string("Match: VID: 0x20A0, PID: 0x0001, MFR: ") + kMfr + "\n"), std::string::npos);
    // Minor version 2 belongs to fw2.2, which proves that the second candidate was opened and not
    // the first, fw2.1.
    EXPECT_EQ(minor_of(dev), 2);
    // Only the chosen device stays open; the list is gone.
    EXPECT_EQ(nbsim::counters().usb_handles, 1);
    EXPECT_EQ(nbsim::counters().usb_device_lists, 0);
    // An open libusb handle holds a reference to its device, so one device outlives the freed
    // list.
    EXPECT_EQ(nbsim::counters().usb_devices, 1);
    EXPECT_EQ(dev_close(dev), 1);
    expect_all_released();
}

TEST_F(UsbTest, ManufacturerMustMatchExactly)
{
    nbsim::Model *m = nbsim::plug("fw2.1");
    const std::string right = kMfr;
    // A blank too many, the last character missing, and the first one changed. The first two would
    // slip past a comparison that stops at the end of the shorter string.
    for (const std::string &other : {right + " ", right.substr(0, right.size() - 1), "X" + right.substr(1)}) {
        m->id.manufacturer = other;
        nbtest::LogCapture log(4);
        EXPECT_EQ(open_usb(0x0001, 1, kMfr), nullptr) << other;
        EXPECT_TRUE(log.contains("manufacturer string mismatch\n"));
        expect_all_released();
    }
}

TEST_F(UsbTest, ReceiverHeldByAnotherProgramFailsTheOpen)
{
    nbsim::Model *m = nbsim::plug("fw2.1");
    // Unlike a wrong string, one that cannot be read ends the open with an error instead of moving
    // on to the next candidate.
    m->id.strings_readable = false;
    nbtest::LogCapture log(4);
    libusb_priv p = params(0x0001, 1, kMfr);
    // Calls the transport directly with a zeroed record of its own, because dev_open returns only
    // a pointer and would hide both the code and the state of the record.
    auto *dev = static_cast<NB_DEV_T *>(std::calloc(1, sizeof(NB_DEV_T)));
    EXPECT_EQ(libusb_dev_open(dev, &p), -1);
    EXPECT_TRUE(log.contains("Cannot query device, is the GUI open?\n"));
    // A failed open must leave no pointer to the handle or the parameter copy it has already
    // released.
    EXPECT_EQ(dev->handle, nullptr);
    EXPECT_EQ(dev->priv, nullptr);
    std::free(dev);
    expect_all_released();
}

TEST_F(UsbTest, UnopenableCandidateIsSkipped)
{
    nbsim::Model *held = nbsim::plug("fw2.1");
    // A refused open counts only against this candidate: it is logged as a warning and the walk
    // goes on to fw2.3.
    held->id.openable = false;
    nbsim::plug("fw2.3");
    nbtest::LogCapture log(4);
    NB_DEV_T *dev = open_usb(0x0001, 1, kMfr);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(log.contains("[W] lib/libtransport/libusb libusb_dev_open("));
    EXPECT_TRUE(log.contains("Error, can't open device: Access denied (insufficient permissions)\n"));
    EXPECT_EQ(minor_of(dev), 3);
    dev_close(dev);
}

TEST_F(UsbTest, RefusedClaimDoesNotStopTheOpen)
{
    nbsim::Model *m = nbsim::plug("fw2.1");
    // The version request is a control transfer and gets its answer without the claim, so the
    // refusal is logged and the open still succeeds.
    m->id.claimable = false;
    nbtest::LogCapture log(4);
    NB_DEV_T *dev = open_usb(0x0001, 1, kMfr);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(log.contains("can not claim interface: 1\n"));
    EXPECT_EQ(minor_of(dev), 1);
    dev_close(dev);
}

TEST_F(UsbTest, OtherProductsAreNotCandidates)
{
    nbsim::plug("fw4.10");  // HID receiver, product 0x0006
    nbsim::plug("bl2.0");   // product 0x0002
    nbtest::LogCapture log(4);
    EXPECT_EQ(open_usb(0x0001, 1, kMfr), nullptr);
    // Both receivers have the right vendor id, so the missing message shows that the product id is
    // compared before a match is reported.
    EXPECT_FALSE(log.contains("Matched VID"));
}

TEST_F(UsbTest, OpenFillsTheRecord)
{
    nbsim::plug("bl2.0");
    nbtest::LogCapture log(4);
    NB_DEV_T *dev = open_usb(0x0002, 0, nbsim::kMfrBootloader);
    ASSERT_NE(dev, nullptr);
    // This transport sets only close and send_cmd. The other function pointers stay null, so code
    // that calls through them has to check first.
    EXPECT_EQ(dev->write, nullptr);
    EXPECT_EQ(dev->read, nullptr);
    EXPECT_EQ(dev->send_pkv, nullptr);
    EXPECT_EQ(dev->recv_pkv, nullptr);
    EXPECT_EQ(dev->flush, nullptr);
    EXPECT_EQ(dev->close, libusb_dev_close);
    EXPECT_EQ(dev->send_cmd, libusb_dev_send_cmd);
    ASSERT_NE(dev->priv, nullptr);
    // Compared field by field after the parameters passed to dev_open are gone, so priv must point
    // to a copy owned by the record.
    const auto *copy = static_cast<const libusb_priv *>(dev->priv);
    EXPECT_EQ(copy->PID, 0x0002);
    EXPECT_EQ(copy->interface, 0);
    EXPECT_STREQ(copy->mfr, nbsim::kMfrBootloader);
    EXPECT_EQ(copy->debug, 1);
    EXPECT_TRUE(log.contains("Matched VID:0x20A0 PID: 0x0002\n"));
    EXPECT_TRUE(log.contains("claiming interface: 0\n"));
    dev_close(dev);
}

// ---- failures of libusb itself release what was set up

struct LibusbFailure {
    const char *name;
    // A pointer to member chooses which fault to set, so one test body serves every row.
    int nbsim::BusFaults::*fault;
    int code;
    // Kept apart from code so that a row can expect a result other than the injected one; at
    // present each pair is equal.
    int result;
    const char *message;
};
NB_PRINT_CASE(LibusbFailure, c.name)

class UsbStartTest : public UsbTest, public ::testing::WithParamInterface<LibusbFailure> {};

TEST_P(UsbStartTest, FailsWithTheCodeAndReleases)
{
    const LibusbFailure &c = GetParam();
    nbsim::plug("fw2.1");
    // Has to be set before the open, since all three faults strike while it runs.
    nbsim::bus_faults().*c.fault = c.code;
    nbtest::LogCapture log(4);
    libusb_priv p = params(0x0001, 1, kMfr);
    // As above, the direct call exposes the return code, which dev_open would reduce to a null
    // pointer.
    auto *dev = static_cast<NB_DEV_T *>(std::calloc(1, sizeof(NB_DEV_T)));
    EXPECT_EQ(libusb_dev_open(dev, &p), c.result);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    std::free(dev);
    expect_all_released();
}

// The last argument names each test after its row, as in
// Libusb/UsbStartTest.FailsWithTheCodeAndReleases/init. gtest requires these names to be unique,
// with no blanks.
INSTANTIATE_TEST_SUITE_P(
    Libusb, UsbStartTest,
    ::testing::Values(LibusbFailure{"init", &nbsim::BusFaults::usb_init, -3, -3, "can not initialize libusb\n"},
                      LibusbFailure{"list", &nbsim::BusFaults::usb_device_list, -11, -11, "libusb cnt < 0\n"},
                      LibusbFailure{"descriptor", &nbsim::BusFaults::usb_descriptor, -1, -1,
                                    "failed to get device descriptor\n"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---- sending

class UsbSendTest : public UsbTest {
protected:
    void SetUp() override
    {
        // Must come first: its reset clears the bus and would take away a receiver plugged before
        // it.
        UsbTest::SetUp();
        model_ = static_cast<nbsim::ControlModel *>(nbsim::plug("fw2.1"));
        nbtest::LogCapture quiet;
        dev_ = open_usb(0x0001, 1, kMfr);
        // When this fails gtest skips the test body but still calls TearDown, hence the null check
        // there.
        ASSERT_NE(dev_, nullptr);
        // Drops what the open itself sent, so that the tests count only their own transfers.
        nbsim::clear_transfers();
    }
    void TearDown() override
    {
        // Null when the open failed or when the test closed the device itself.
        if (dev_) {
            nbtest::LogCapture quiet;
            dev_close(dev_);
        }
        UsbTest::TearDown();
    }

    nbsim::ControlModel *model_ = nullptr;
    NB_DEV_T *dev_ = nullptr;
};

TEST_F(UsbSendTest, ControlReadLeavesTheBytesInTheRecord)
{
    model_->on(0xC0, 9, [](const nbsim::ControlSetup &s, std::span<uint8_t> data) {
        const uint8_t answer[] = {0xDE, 0xAD, 0xBE, 0xEF};
        std::memcpy(data.data(), answer, 4);
        // Gives 4 only when both values arrive unchanged, so the result 4 below also proves that
        // wValue and wIndex were passed on.
        return s.wValue == 0x1234 && s.wIndex == 0x5678 ? 4 : -9;
    });
    // Neither name is special to the transport: a name other than "libusb_interrupt" makes the
    // data a control record.
    for (const char *name : {"NULL", "anything"}) {
        libusb_msg msg{};
        msg.bmRequestType = 0xC0;
        msg.bRequest = 9;
        msg.wValue = 0x1234;
        msg.wIndex = 0x5678;
        msg.wLength = 4;
        EXPECT_EQ(dev_send_cmd(dev_, name, reinterpret_cast<uint8_t *>(&msg), sizeof msg), 4) << name;
        EXPECT_EQ(Bytes(msg.buf, msg.buf + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    }
    EXPECT_EQ(nbsim::control_transfers().size(), 2u);
}

TEST_F(UsbSendTest, InterruptNameUsesTheInterruptRecord)
{
    model_->on_interrupt([](uint8_t endpoint, std::span<uint8_t> data, int *transferred) {
        // An endpoint or length lost on the way gives -2 instead of 0, so the check on the result
        // covers both.
        if (endpoint != 0x81 || data.size() != 2)
            return -2;
        data[0] = 5;
        data[1] = 6;
        *transferred = 2;
        return 0;
    });
    unsigned char buf[2] = {};
    int transferred = 0;
    libusb_interrupt rec;
    rec.endpoint = 0x81;
    rec.buf = buf;
    rec.length = 2;
    rec.transferred = &transferred;
    rec.timeout = 0;
    // An interrupt transfer returns 0 on success and reports the byte count through transferred,
    // whereas a control transfer returns the count itself.
    EXPECT_EQ(dev_send_cmd(dev_, "libusb_interrupt", reinterpret_cast<uint8_t *>(&rec), sizeof rec), 0);
    EXPECT_EQ(transferred, 2);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[1], 6);
    // The command name alone selects the kind of transfer; nothing was sent as a control request.
    EXPECT_TRUE(nbsim::control_transfers().empty());
}

TEST_F(UsbSendTest, FailureIsLoggedWithItsText)
{
    // The injected code is libusb's "no device" error. It must come back unchanged, with libusb's
    // own text in the log.
    nbsim::inject(model_, Fault::TransferError, -4);
    libusb_msg msg = version_request();
    nbtest::LogCapture log(4);
    EXPECT_EQ(dev_send_cmd(dev_, "NULL", reinterpret_cast<uint8_t *>(&msg), sizeof msg), -4);
    EXPECT_TRUE(log.contains("[D] lib/libtransport/libusb libusb_dev_send_cmd("));
    EXPECT_TRUE(log.contains("No such device (it may have been disconnected)\n"));
}

// Closing a receiver hands the 32-byte "usb_if" command area to this
// transport; read as a control record it would reach far past its end.
TEST_F(UsbSendTest, BufferShorterThanItsRecordIsRefused)
{
    uint8_t area[32] = {1, 0, 0, 0, 0};
    nbtest::LogCapture log(4);
    EXPECT_EQ(dev_send_cmd(dev_, "usb_if", area, sizeof area), -1);
    // The interrupt record is longer than 24 bytes too, and the same rule applies to it.
    EXPECT_EQ(dev_send_cmd(dev_, "libusb_interrupt", area, 24), -1);
    EXPECT_TRUE(nbsim::transfers().empty());
    libusb_msg msg = version_request();
    // One byte short is already refused, which pins the limit to the full size of the record.
    EXPECT_EQ(dev_send_cmd(dev_, "NULL", reinterpret_cast<uint8_t *>(&msg), sizeof msg - 1), -1);
    EXPECT_TRUE(nbsim::transfers().empty());
}

TEST_F(UsbSendTest, RecordLongerThanItsBufferIsRefused)
{
    libusb_msg msg = version_request();
    // The size passed below is right, so this checks the other limit: the length inside the record
    // may not exceed what its buffer holds.
    msg.wLength = 257;
    nbtest::LogCapture log(4);
    EXPECT_EQ(dev_send_cmd(dev_, "NULL", reinterpret_cast<uint8_t *>(&msg), sizeof msg), -1);
    EXPECT_TRUE(nbsim::transfers().empty());
}

TEST_F(UsbSendTest, NullDataIsRefused)
{
    nbtest::LogCapture log(4);
    // The size given is not zero, so it is the null pointer that causes the refusal.
    EXPECT_EQ(dev_send_cmd(dev_, "NULL", nullptr, 268), -1);
    // Has to match the logged text letter for letter, spelling included.
    EXPECT_TRUE(log.contains("data pointer invlaid\n"));
}

TEST_F(UsbSendTest, AfterCloseNothingIsSent)
{
    nbtest::LogCapture log(4);
    // Calls the transport's close and not dev_close, so that the record itself remains and can be
    // used again below.
    EXPECT_EQ(dev_->close(dev_), 0);
    expect_all_released();
    libusb_msg msg = version_request();
    // The record no longer has a handle, so the send returns -19 and nothing reaches the bus.
    EXPECT_EQ(dev_send_cmd(dev_, "NULL", reinterpret_cast<uint8_t *>(&msg), sizeof msg), -19);
    EXPECT_TRUE(log.contains("pointer to handle is invalid\n"));
    EXPECT_TRUE(nbsim::transfers().empty());
    EXPECT_EQ(dev_->close(dev_), -1);
    EXPECT_TRUE(log.contains("[E] lib/libtransport/libusb libusb_dev_close("));
    EXPECT_TRUE(log.contains("device is null\n"));
    // Gives 1 even though the transport has nothing left to close. This ends the use of the
    // record, so dev_ is cleared to keep TearDown from closing it again.
    EXPECT_EQ(dev_close(dev_), 1);
    dev_ = nullptr;
}

TEST_F(UsbSendTest, CloseResetsTheReceiver)
{
    int resets = 0;
    struct Counting : nbsim::UsbFirmware {
        // Version 2.1 makes this model a candidate for the product id 0x0001 opened below.
        explicit Counting(int *n) : UsbFirmware(2, 1, false), count(n) {}
        // Only counts, through a pointer to the test's own variable, which outlives the open
        // device.
        void reset() override { ++*count; }
        int *count;
    };
    nbtest::LogCapture quiet;
    // The fixture's receiver has to go first; otherwise the open below could choose it instead of
    // the counting model.
    dev_close(dev_);
    dev_ = nullptr;
    nbsim::reset();
    nbsim::plug(std::make_unique<Counting>(&resets));
    NB_DEV_T *dev = open_usb(0x0001, 1, kMfr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev_close(dev), 1);
    // The count covers the open and the close together, so exactly one reset happens over the
    // whole life of the handle.
    EXPECT_EQ(resets, 1);
}

TEST_F(UsbSendTest, InertPacketFunctions)
{
    uint8_t buf[4] = {};
    // These three report success without touching the bus, so a result of 0 from them does not
    // mean that data has moved.
    EXPECT_EQ(libusb_send_packet(dev_, PKTYPE_CMD, buf, 4), 0);
    EXPECT_EQ(libusb_recv_packet(dev_, PKTYPE_CMD, buf, 4), 0);
    EXPECT_EQ(libusb_flush(dev_), 0);
    EXPECT_TRUE(nbsim::transfers().empty());
}

}  // namespace
