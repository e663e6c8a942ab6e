// The HID transport through the virtual receiver, against the real
// libnorba.so: finding the receiver, report framing, every receive failure,
// the raw read, flushing and closing.
#include <gtest/gtest.h>

#include <norba/transport.h>
#include <norba/transport_hid.h>

#include <algorithm>
#include <string>

#include "case_printer.h"
#include "log_capture.h"
#include "sim.h"

namespace {

using nbsim::Bytes;
using nbsim::Fault;

constexpr uint16_t kVid = 0x20A0;

// iface -1 stands for whichever interface is listed first; another value has to match exactly. The
// result is null when no receiver could be opened, and otherwise goes back through dev_close.
NB_DEV_T *open_hid(uint16_t pid, int iface)
{
    libhid_priv p{};
    p.VID = kVid;
    p.PID = pid;
    p.iface = iface;
    return dev_open(DEVTYPE_HID, &p);
}

// Consecutive values from first, wrapping after 0xFF. The lengths used here stay clear of 0: 100
// bytes from 0x10 end at 0x73, so payload cannot be mistaken for the zero padding behind it.
Bytes pattern(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

class HidTest : public ::testing::Test {
protected:
    // Order matters: the bus is reset, a receiver plugged and then opened, and the transfers of
    // opening are forgotten last so that tests can count their own. The inner log capture keeps
    // the messages of opening out of the way.
    void SetUp() override
    {
        nbsim::reset();
        model_ = nbsim::plug("fw4.10");
        nbtest::LogCapture quiet;
        dev_ = open_hid(0x0006, 0);
        ASSERT_NE(dev_, nullptr);
        nbsim::clear_transfers();
    }
    void TearDown() override
    {
        // A test that closes the receiver itself sets dev_ to null. The counters are read after
        // the close, so a handle or device list the library did not release fails the test.
        if (dev_) {
            nbtest::LogCapture quiet;
            dev_close(dev_);
        }
        nbsim::reset();
        EXPECT_EQ(nbsim::counters().hid_handles, 0);
        EXPECT_EQ(nbsim::counters().hid_enumerations, 0);
    }

    nbsim::Model *model_ = nullptr;
    NB_DEV_T *dev_ = nullptr;
};

// ---- sending: the report map

struct SendCase {
    const char *name;
    uint8_t type;
    uint32_t len;
    uint8_t report_id;
    // Length on the wire, one more than the payload for the report ID. Data reports have the fixed
    // size 65 whatever len is.
    size_t transfer;
};
NB_PRINT_CASE(SendCase, c.name)

class HidSendTest : public HidTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(HidSendTest, FramesThePacketAsItsReport)
{
    const SendCase &c = GetParam();
    Bytes payload = pattern(c.len, 0x10);
    nbtest::LogCapture log(5);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dev_->send_pkv(dev_, c.type, payload.data(), c.len), static_cast<int>(c.transfer));
    // Starts with offset 00 and the report ID in two hex digits. Building that ID with to_string
    // works because the IDs in the table are below 10, where decimal and hex agree.
    const std::string dump = ::testing::internal::GetCapturedStdout();

    auto reports = nbsim::output_reports();
    ASSERT_EQ(reports.size(), 1u);
    const Bytes &r = reports[0];
    ASSERT_EQ(r.size(), c.transfer);
    EXPECT_EQ(r[0], c.report_id);
    // data10 uses 10 bytes and expects 54 zeros after them; data100 uses 64 and the last 36 are
    // not sent, while the return value stays 65.
    const size_t used = std::min<size_t>(c.len, c.transfer - 1);
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + used, r.begin() + 1));
    EXPECT_TRUE(std::all_of(r.begin() + 1 + used, r.end(), [](uint8_t b) { return b == 0; }));
    // The whole report, ID included, is dumped to standard output.
    EXPECT_EQ(dump.rfind("00: " + std::string(c.report_id < 16 ? "0" : "") + std::to_string(c.report_id) + " ", 0),
              0u)
        << dump;
    EXPECT_TRUE(log.contains("Report ID:  " + std::to_string(c.report_id) + "\n"));
    EXPECT_TRUE(log.contains("Report len: " + std::to_string(c.transfer) + "\n"));
    EXPECT_TRUE(log.contains("hid_write = " + std::to_string(c.transfer) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(ReportMap, HidSendTest,
                         ::testing::Values(SendCase{"cmd32", PKTYPE_CMD, 32, 2, 33},
                                           SendCase{"cmd64", PKTYPE_CMD, 64, 6, 65},
                                           SendCase{"data10", PKTYPE_DATA, 10, 4, 65},
                                           SendCase{"data64", PKTYPE_DATA, 64, 4, 65},
                                           SendCase{"data100", PKTYPE_DATA, 100, 4, 65}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(HidTest, SendRefusesOtherLengthsAndTypes)
{
    Bytes payload(64, 0xAB);
    nbtest::LogCapture log(5);
    // 48 is neither of the two command lengths, 32 and 64. Length and type are checked before
    // anything is written, which the empty transfer list confirms.
    EXPECT_EQ(dev_->send_pkv(dev_, PKTYPE_CMD, payload.data(), 48), -1);
    EXPECT_TRUE(log.contains("[E] lib/libtransport/hid hid_send_packet("));
    EXPECT_TRUE(log.contains("invalid cmd length\n"));
    EXPECT_EQ(dev_->send_pkv(dev_, PKTYPE_RESET, payload.data(), 32), -1);
    EXPECT_TRUE(log.contains("[V] lib/libtransport/hid hid_send_packet("));
    EXPECT_TRUE(log.contains("Packet type: 1 not supported\n"));
    EXPECT_TRUE(nbsim::transfers().empty());
}

TEST_F(HidTest, WriteFailureIsPassedOn)
{
    Bytes payload(32, 1);
    // The receiver comes back as a new device while dev_ still holds the old handle, so the write
    // itself fails.
    nbsim::reenumerate(model_, nbsim::make_model("fw4.10"));
    nbtest::LogCapture log(4);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dev_->send_pkv(dev_, PKTYPE_CMD, payload.data(), 32), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("hidapi: device disconnected\n"));
}

// ---- receiving: every outcome of hid_recv_packet

struct RecvCase {
    const char *name;
    Bytes queued;  // input report waiting, empty for none
    Fault fault;
    uint8_t type;
    uint32_t len;
    int result;
    const char *message;  // a line the receive logs, or null
    // 0 also shows that a bad length or type is refused before reading; the waiting report then
    // stays unread.
    size_t reads;         // input reports the front handed over (or failed)
};
NB_PRINT_CASE(RecvCase, c.name)

class HidRecvTest : public HidTest, public ::testing::WithParamInterface<RecvCase> {};

TEST_P(HidRecvTest, ReceivesOrFails)
{
    const RecvCase &c = GetParam();
    if (!c.queued.empty())
        model_->queue_input(c.queued);
    nbsim::inject(model_, c.fault);
    uint8_t buf[128];
    // 0xEE marks untouched bytes: after a success the one at len must still hold it, after a
    // failure the whole buffer must.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    nbtest::LogCapture log(5);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dev_->recv_pkv(dev_, c.type, buf, c.len), c.result);
    ::testing::internal::GetCapturedStdout();
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
    EXPECT_EQ(nbsim::transfers().size(), c.reads);
    if (c.result >= 0) {
        // The payload, then zeros where len exceeds it.
        const size_t payload = c.queued.size() - 1;
        EXPECT_TRUE(std::equal(c.queued.begin() + 1, c.queued.end(), buf));
        EXPECT_TRUE(std::all_of(buf + payload, buf + c.len, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(buf[c.len], 0xEE);
    } else {
        EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](uint8_t b) { return b == 0xEE; }));
    }
}

Bytes report(uint8_t id, size_t payload)
{
    Bytes r = pattern(payload + 1, 0x30);
    r[0] = id;
    return r;
}

// The expected report ID follows from type and length: 1 for a 32-byte command, 5 for a 64-byte
// one and 3 for data. Lengths in the messages count the ID, so 31 payload bytes are reported as
// 32. silence has 0 reads because nothing was handed over, while a failed read counts as one.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HidRecvTest,
    ::testing::Values(
        RecvCase{"cmd32", report(1, 32), Fault::None, PKTYPE_CMD, 32, PKTYPE_CMD, "retval = 33\n", 1},
        RecvCase{"cmd64", report(5, 64), Fault::None, PKTYPE_CMD, 64, PKTYPE_CMD, "Report ID:  5\n", 1},
        RecvCase{"ack", Bytes{3, 0x07}, Fault::None, PKTYPE_DATA, 1, PKTYPE_DATA, "Report len: 2\n", 1},
        RecvCase{"ack_long", Bytes{3, 0x07}, Fault::None, PKTYPE_DATA, 5, PKTYPE_DATA, nullptr, 1},
        RecvCase{"cmd_len_48", report(1, 32), Fault::None, PKTYPE_CMD, 48, -1, "invalid cmd length: 48\n", 0},
        RecvCase{"bad_type", report(1, 32), Fault::None, PKTYPE_RESET, 32, -1,
                 "hid_recv_packet: invalid packet type\n", 0},
        RecvCase{"ack_len_0", Bytes{3, 0}, Fault::None, PKTYPE_DATA, 0, -1,
                 "length mismatch, report_len :1 request: 0\n", 0},
        RecvCase{"silence", Bytes{}, Fault::None, PKTYPE_CMD, 32, -1, "Wrong response length = 0\n", 0},
        RecvCase{"read_error", report(1, 32), Fault::TransferError, PKTYPE_CMD, 32, -1, "---timeout---\n", 1},
        RecvCase{"wrong_id", report(1, 64), Fault::None, PKTYPE_CMD, 64, -1, "Wrong report exp: 5 != 1\n", 1},
        RecvCase{"short", report(1, 31), Fault::None, PKTYPE_CMD, 32, -1, "Wrong response length = 32\n", 1}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---- the command exchange over a faulty receiver

struct ExchangeCase {
    const char *name;
    Fault fault;
    const char *message;
};
NB_PRINT_CASE(ExchangeCase, c.name)

class HidExchangeTest : public HidTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(HidExchangeTest, FailsAndLeavesDataAlone)
{
    const ExchangeCase &c = GetParam();
    nbsim::inject(model_, c.fault);
    uint8_t data[32];
    // A good reply overwrites the caller's buffer, so the marker shows that a failing exchange,
    // whatever its cause, writes nothing into it.
    std::fill(std::begin(data), std::end(data), 0xAA);
    nbtest::LogCapture log(4);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dev_send_cmd(dev_, "getversion", data, 32), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    EXPECT_TRUE(std::all_of(std::begin(data), std::end(data), [](uint8_t b) { return b == 0xAA; }));
    // The record stays usable for the next command.
    ::testing::internal::CaptureStdout();
    // An injected fault covers one exchange, so the same command now succeeds and data holds the 4
    // and 10 of firmware 4.10.
    EXPECT_EQ(dev_send_cmd(dev_, "getversion", data, 32), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(data[0], 4);
    EXPECT_EQ(data[2], 10);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HidExchangeTest,
    ::testing::Values(ExchangeCase{"not_found", Fault::StatusNotFound, "Command getversion not found\n"},
                      ExchangeCase{"error", Fault::StatusError, "Command getversion reported error: 255\n"},
                      ExchangeCase{"other", Fault::StatusOther, "Unknown command getversion error\n"},
                      ExchangeCase{"wrong_name", Fault::WrongName, "Wrong response: 'wrongname' != 'getversion'\n"},
                      ExchangeCase{"no_reply", Fault::NoReply, "recv timeout\n"},
                      ExchangeCase{"wrong_id", Fault::WrongReportId, "Wrong report exp: 1 != 5\n"},
                      ExchangeCase{"short", Fault::ShortReport, "Wrong response length = 32\n"},
                      ExchangeCase{"read_error", Fault::TransferError, "_recv_packet: recv packet error = -1\n"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(HidTest, VersionExchangeOnTheWire)
{
    model_->version = {4, 10, 3, 0xDEADBEEF, "app"};
    uint8_t data[32] = {};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(dev_send_cmd(dev_, "getversion", data, 32), 0);
    ::testing::internal::GetCapturedStdout();
    const auto reports = nbsim::output_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].size(), 33u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reports[0][1])), "getversion");
    // Three 16-bit numbers and one 32-bit number, low byte first, then the text: 10 is 0A 00 and
    // 0xDEADBEEF is EF BE AD DE.
    const Bytes expected{4, 0, 10, 0, 3, 0, 0xEF, 0xBE, 0xAD, 0xDE, 'a', 'p', 'p', 0};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data));
}

// ---- the raw read

TEST_F(HidTest, RawReadOfNothingTimesOut)
{
    // The first byte names the report the caller wants, so it has to be set before the call; the
    // size includes it.
    uint8_t buf[65] = {7};
    nbtest::LogCapture log(5);
    // -138 is the result for a read in which nothing arrived, distinct from the -1 of a wrong or
    // short report.
    EXPECT_EQ(dev_read(dev_, buf, sizeof buf), -138);
    EXPECT_TRUE(log.contains("[V] lib/libtransport/hid _hid_read("));
    EXPECT_TRUE(log.contains("---timeout---\n"));
}

TEST_F(HidTest, RawReadCopiesTheWholeReport)
{
    model_->queue_input(report(7, 64));
    uint8_t buf[65] = {7};
    nbtest::LogCapture log(4);
    // Returns 0 and keeps the ID in buf[0], unlike recv_pkv, which strips the ID and returns the
    // packet type.
    EXPECT_EQ(dev_read(dev_, buf, sizeof buf), 0);
    const Bytes want = report(7, 64);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf));
}

TEST_F(HidTest, RawReadOfAnotherReportIsNotCopied)
{
    model_->queue_input(report(3, 64));
    // 0x55 marks the byte behind the ID. The unwanted report is dumped to standard output but must
    // not reach the buffer, so 7 and 0x55 survive.
    uint8_t buf[65] = {7, 0x55};
    nbtest::LogCapture log(4);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dev_read(dev_, buf, sizeof buf), -1);
    const std::string dump = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("Wrong report exp: 7 != 3\n"));
    EXPECT_EQ(dump.rfind("00: 03 ", 0), 0u) << dump;
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[1], 0x55);
}

TEST_F(HidTest, RawReadOfAShortReportFails)
{
    model_->queue_input(report(7, 10));
    uint8_t buf[65] = {7};
    nbtest::LogCapture log(4);
    EXPECT_EQ(dev_read(dev_, buf, sizeof buf), -1);
    EXPECT_TRUE(log.contains("Wrong response length = 11\n"));
    EXPECT_EQ(dev_read(dev_, nullptr, 65), -1);
    EXPECT_TRUE(log.contains("provided invalid buf\n"));
}

// ---- flushing and closing

TEST_F(HidTest, FlushDrainsEveryWaitingReport)
{
    // IDs of different kinds of reports, one of them twice: flushing must not pick by ID or stop
    // at the first.
    for (uint8_t id : {1, 3, 5, 7, 1})
        model_->queue_input(report(id, 10));
    EXPECT_EQ(dev_flush(dev_), 0);
    EXPECT_TRUE(model_->input.empty());
}

TEST_F(HidTest, SecondCloseIsHarmless)
{
    nbtest::LogCapture log(4);
    // Called through the record, close releases the handle but keeps the record, so a second call
    // is possible and returns 0. dev_close then ends the record itself, and dev_ is set to null so
    // that TearDown leaves it alone.
    EXPECT_EQ(dev_->close(dev_), 0);
    EXPECT_EQ(nbsim::counters().hid_handles, 0);
    EXPECT_EQ(dev_->close(dev_), 0);
    EXPECT_TRUE(log.contains("device already closed\n"));
    EXPECT_EQ(dev_close(dev_), 1);
    dev_ = nullptr;
}

TEST_F(HidTest, OpenFlushesStaleInput)
{
    nbtest::LogCapture log(4);
    dev_close(dev_);
    // Queued while nothing is open, like a reply left over from an earlier user; without the flush
    // it could be taken as the answer to the first command.
    model_->queue_input(report(1, 32));
    dev_ = open_hid(0x0006, 0);
    ASSERT_NE(dev_, nullptr);
    EXPECT_TRUE(model_->input.empty());
}

// ---- finding the receiver

class HidFindTest : public ::testing::Test {
protected:
    void SetUp() override { nbsim::reset(); }
    void TearDown() override
    {
        nbsim::reset();
        EXPECT_EQ(nbsim::counters().hid_handles, 0);
        EXPECT_EQ(nbsim::counters().hid_enumerations, 0);
    }

    // Version of the receiver the record talks to.
    static int major_minor(NB_DEV_T *dev)
    {
        uint8_t data[32] = {};
        ::testing::internal::CaptureStdout();
        int ret = dev_send_cmd(dev, "getversion", data, 32);
        ::testing::internal::GetCapturedStdout();
        // Bytes 0 and 2 are the low bytes of major and minor, so 4.10 gives 410 and 4.9 gives 409;
        // a failed exchange gives its negative result.
        return ret < 0 ? ret : data[0] * 100 + data[2];
    }
};

TEST_F(HidFindTest, AnyInterfaceTakesTheFirstListed)
{
    nbsim::Model *m = nbsim::plug("fw4.10");
    m->id.hid_interfaces = {1, 2};
    nbtest::LogCapture log(4);
    NB_DEV_T *dev = open_hid(0x0006, -1);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(log.contains("  Interface:    1\n"));
    dev_close(dev);
}

TEST_F(HidFindTest, GivenInterfaceSkipsTheOthers)
{
    nbsim::Model *m = nbsim::plug("fw4.10");
    m->id.hid_interfaces = {1, 2};
    nbtest::LogCapture log(5);
    // No interface 0 exists here, so the open fails even though vendor and product ID match both
    // entries.
    EXPECT_EQ(open_hid(0x0006, 0), nullptr);
    EXPECT_TRUE(log.contains("Device 20A0:6 not found\n"));
    NB_DEV_T *dev = open_hid(0x0006, 2);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(log.contains("  Interface:    2\n"));
    dev_close(dev);
}

TEST_F(HidFindTest, EntryHeldByAnotherProgramIsSkipped)
{
    nbsim::Model *held = nbsim::plug("fw4.9");
    held->id.openable = false;
    nbsim::plug("fw4.10");
    nbtest::LogCapture log(4);
    NB_DEV_T *dev = open_hid(0x0006, 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(log.contains("could not open device:\n"));
    // Both receivers have the same IDs, so the version is what proves that the search went on to
    // the second: 410, not 409.
    EXPECT_EQ(major_minor(dev), 410);
    dev_close(dev);
}

TEST_F(HidFindTest, OnlyEntryHeldByAnotherProgramFails)
{
    nbsim::Model *held = nbsim::plug("fw4.10");
    held->id.openable = false;
    nbtest::LogCapture log(5);
    EXPECT_EQ(open_hid(0x0006, 0), nullptr);
    EXPECT_TRUE(log.contains("could not open device:\n"));
    EXPECT_TRUE(log.contains("[V] lib/libtransport/hid hid_dev_open("));
    EXPECT_TRUE(log.contains("Device 20A0:6 not found\n"));
}

TEST_F(HidFindTest, NothingToEnumerate)
{
    nbtest::LogCapture log(4);
    // Nothing is plugged, so the search already ends at the enumeration; a listed receiver that
    // does not fit ends in the "not found" message instead.
    EXPECT_EQ(open_hid(0x0005, -1), nullptr);
    EXPECT_TRUE(log.contains("[I] lib/libtransport/hid hid_find("));
    EXPECT_TRUE(log.contains("error, device list couldn't enumerate\n"));
}

TEST_F(HidFindTest, StringsAreReadButNotCompared)
{
    nbsim::Model *m = nbsim::plug("fw4.10");
    // The strings serve the log alone: another manufacturer does not stop the open, and neither do
    // strings that cannot be read.
    m->id.manufacturer = "someone else";
    nbtest::LogCapture log(5);
    NB_DEV_T *dev = open_hid(0x0006, 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(log.contains("Manufacturer String: someone else\n"));
    EXPECT_TRUE(log.contains("Serial Number String: NB0001\n"));
    dev_close(dev);

    m->id.strings_readable = false;
    log.text();
    dev = open_hid(0x0006, 0);
    ASSERT_NE(dev, nullptr);
    dev_close(dev);
}

// Every open logs the receivers it can see before it looks for its own.
TEST_F(HidFindTest, ListShowsOnlyReceivers)
{
    nbsim::Model *other = nbsim::plug("fw4.10");
    // With another vendor ID the entry is kept out of the logged list, though it is on the bus.
    other->id.vid = 0x1234;
    nbsim::plug("bl3.3");
    nbtest::LogCapture log(4);
    NB_DEV_T *dev = open_hid(0x0005, -1);
    ASSERT_NE(dev, nullptr);
    dev_close(dev);
    const std::string text = log.text();
    EXPECT_NE(text.find("-----------------------Device List-----------------------\n"), std::string::npos);
    EXPECT_NE(text.find("  type: 20a0 0005\n"), std::string::npos);
    EXPECT_EQ(text.find("  type: 1234"), std::string::npos);
}

}  // namespace
