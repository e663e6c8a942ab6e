// Command-packet framing over a hand-built device record whose packet
// slots are test functions: no USB involved.
#include <norba/transport.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "case_printer.h"
#include "libtransport/internal.h"
#include "log_capture.h"

namespace {

// What the fake transport saw and what it answers.
struct FakeLink {
    // Packets in the order they were sent. An empty list proves that a call was refused before it
    // reached the link.
    std::vector<pkt_t> sent;
    int send_result = 0;
    int recv_result = PKTYPE_CMD;  // type answered, or a negative failure
    std::array<uint8_t, NB_PKT_PAYLOAD> reply{};
    int recvs = 0;
};
// Global because the packet slots are plain function pointers and the fakes ignore the device
// record. The fixture resets it before each of its tests.
FakeLink link;

// Stores a copy, clipped to the payload size, since the caller's buffer may be gone when the test
// looks. Success is len + 1, so callers have to accept a positive count and not expect 0.
int fake_send(norba::dev_t *, uint8_t type, uint8_t *buf, uint32_t len)
{
    pkt_t p{};
    p.type = type;
    p.len = static_cast<uint8_t>(len);
    std::memcpy(p.data, buf, len < NB_PKT_PAYLOAD ? len : NB_PKT_PAYLOAD);
    link.sent.push_back(p);
    return link.send_result < 0 ? link.send_result : static_cast<int>(len) + 1;
}

// The return value doubles as the packet type. A negative one leaves the buffer untouched;
// otherwise len must not exceed the payload size, because the copy is not clipped.
int fake_recv(norba::dev_t *, uint8_t, uint8_t *buf, uint32_t len)
{
    ++link.recvs;
    if (link.recv_result < 0)
        return link.recv_result;
    std::memcpy(buf, link.reply.data(), len);
    return link.recv_result;
}

// A reply packet echoing name with status and data bytes.
void set_reply(const char *name, uint8_t status, std::vector<uint8_t> data = {})
{
    // Clearing first removes the previous reply. The layout is the name from byte 0, the status at
    // 11 and the data from 12, which leaves room for 116 data bytes.
    link.reply.fill(0);
    std::strncpy(reinterpret_cast<char *>(link.reply.data()), name, NB_CMD_NAME_SIZE);
    link.reply[11] = status;
    std::copy(data.begin(), data.end(), link.reply.begin() + 12);
}

class Framing : public ::testing::Test {
protected:
    void SetUp() override
    {
        link = FakeLink{};
        dev.send_pkv = fake_send;
        dev.recv_pkv = fake_recv;
        // The real framing function goes into the slot, so dev_send_cmd runs it on top of the two
        // fake packet functions.
        dev.send_cmd = _dev_send_cmd;
    }
    norba::dev_t dev{};
    nbtest::LogCapture log;
};

TEST_F(Framing, Len32SendsNameZeroStatusAndTwentyArgumentBytes)
{
    // The buffer serves both ways: arguments go in and results come back. Of 32 bytes, 12 go to
    // name and status, so the first 20 arguments are sent and the remaining 12 are not.
    std::array<uint8_t, 32> data{};
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> result(20);
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<uint8_t>(i + 1);
    set_reply("getversion", 0, result);

    ASSERT_EQ(dev_send_cmd(&dev, "getversion", data.data(), 32), 0);

    ASSERT_EQ(link.sent.size(), 1u);
    const pkt_t &p = link.sent[0];
    EXPECT_EQ(p.type, PKTYPE_CMD);
    EXPECT_EQ(p.len, 32);
    EXPECT_STREQ(reinterpret_cast<const char *>(p.data), "getversion");
    EXPECT_EQ(p.data[11], 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(p.data[12 + i], 0xA0 + i) << i;
    // The reply's 20 data bytes, then 12 zero bytes.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(data[i], i + 1) << i;
    // The whole buffer is overwritten, so no argument byte is left behind to be mistaken for a
    // result.
    for (int i = 20; i < 32; ++i)
        EXPECT_EQ(data[i], 0) << i;
}

TEST_F(Framing, NameLengthLimit)
{
    // Ten characters plus the terminator fill the eleven bytes before the status, so an eleventh
    // character is refused.
    std::array<uint8_t, 32> data{};
    set_reply("abcdefghij", 0);
    EXPECT_EQ(dev_send_cmd(&dev, "abcdefghij", data.data(), 32), 0);
    // Drops the packet of the accepted call, so that the empty check below speaks for the refused
    // one.
    link.sent.clear();
    EXPECT_EQ(dev_send_cmd(&dev, "abcdefghijk", data.data(), 32), -1);
    EXPECT_TRUE(log.contains("command string to long: 11 > 11"));
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(Framing, LengthsOutsideThePacketAreRefusedBeforeSending)
{
    // Larger than the lengths tried, so a refusal comes from the length check and not from a short
    // buffer. 116 is 128 - 12, and 11 is too short to hold name and status.
    std::array<uint8_t, 160> data{};
    EXPECT_EQ(dev_send_cmd(&dev, "x", data.data(), 131), -1);
    EXPECT_TRUE(log.contains("size 131 is greater than max command length: 130"));
    // 117..130 would copy the reply from past the 128-byte payload.
    EXPECT_EQ(dev_send_cmd(&dev, "x", data.data(), 117), -1);
    EXPECT_TRUE(log.contains("size 117 is greater than max command length: 116"));
    EXPECT_EQ(dev_send_cmd(&dev, "x", data.data(), 11), -1);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(dev_send_cmd(&dev, nullptr, data.data(), 32), -1);
    EXPECT_TRUE(log.contains("invalid command"));
}

TEST_F(Framing, Len64CarriesAllFiftyTwoDataBytes)
{
    std::array<uint8_t, 64> data{};
    // Index 51 is the last of the 64 - 12 = 52 argument bytes and lands in payload byte 63.
    data[51] = 0x5A;
    std::vector<uint8_t> result(52, 0x11);
    set_reply("qvget", 0, result);
    ASSERT_EQ(dev_send_cmd(&dev, "qvget", data.data(), 64), 0);
    EXPECT_EQ(link.sent[0].len, 64);
    EXPECT_EQ(link.sent[0].data[12 + 51], 0x5A);
    EXPECT_EQ(data[51], 0x11);
    EXPECT_EQ(data[52], 0);
}

struct BadReply {
    const char *label;
    const char *name;
    int status;
    int recv_result;
    const char *message;
};
NB_PRINT_CASE(BadReply, c.label)

class FramingBadReply : public Framing, public ::testing::WithParamInterface<BadReply> {};

TEST_P(FramingBadReply, FailsAndLeavesDataUnchanged)
{
    const BadReply &c = GetParam();
    // The reply data is 0xEE and the caller's buffer 0x42, so copying before the checks are done
    // would be visible.
    set_reply(c.name, static_cast<uint8_t>(c.status), std::vector<uint8_t>(20, 0xEE));
    link.recv_result = c.recv_result;
    std::array<uint8_t, 32> data{};
    data.fill(0x42);
    EXPECT_EQ(dev_send_cmd(&dev, "ir_state", data.data(), 32), -1);
    for (uint8_t b : data)
        EXPECT_EQ(b, 0x42);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
}

// A row holds one expected message. RecvError and RecvTimeout therefore use the same input, -7, to
// check two lines logged by the same failure.
INSTANTIATE_TEST_SUITE_P(
    Replies, FramingBadReply,
    ::testing::Values(BadReply{"NotFound", "ir_state", 0xFE, PKTYPE_CMD, "Command ir_state not found"},
                      BadReply{"Error", "ir_state", 0xFF, PKTYPE_CMD, "Command ir_state reported error: 255"},
                      BadReply{"OtherStatus", "ir_state", 0x01, PKTYPE_CMD, "Unknown command ir_state error"},
                      BadReply{"WrongName", "record", 0, PKTYPE_CMD, "Wrong response: 'record' != 'ir_state'"},
                      BadReply{"WrongType", "ir_state", 0, PKTYPE_DATA, "Wrong packet type: 0x03 "},
                      BadReply{"RecvError", "ir_state", 0, -7, "_recv_packet: recv packet error = -7"},
                      BadReply{"RecvTimeout", "ir_state", 0, -7, "recv timeout"}),
    [](const ::testing::TestParamInfo<BadReply> &param) { return std::string(param.param.label); });

TEST_F(Framing, ReplyNameWithoutTerminatorIsBounded)
{
    // The name field has no terminator of its own. Byte 11 is set to 0 to pass as a good status,
    // so the name comparison is what fails, and the message must show eleven letters.
    link.reply.fill('A');
    link.reply[11] = 0;
    std::array<uint8_t, 32> data{};
    EXPECT_EQ(dev_send_cmd(&dev, "ir_state", data.data(), 32), -1);
    EXPECT_TRUE(log.contains("Wrong response: 'AAAAAAAAAAA' != 'ir_state'"));
}

TEST_F(Framing, SendFailurePassesThrough)
{
    link.send_result = -5;
    std::array<uint8_t, 32> data{};
    // A send failure keeps its own code, whereas a bad reply becomes -1. No receive is attempted
    // after it.
    EXPECT_EQ(dev_send_cmd(&dev, "ir_state", data.data(), 32), -5);
    EXPECT_TRUE(log.contains("send cmd [ir_state] error"));
    EXPECT_EQ(link.recvs, 0);
}

TEST_F(Framing, DataPacketAcknowledgement)
{
    std::array<uint8_t, 64> data{};
    link.recv_result = PKTYPE_DATA;
    link.reply.fill(0);
    // These messages are printed on standard output and not logged, so the log capture would miss
    // them.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_send_data(&dev, data.data(), 10), 0);
    // The first reply byte is the verdict: 0 accepts the data, 1 gives "Data error". It stays 1
    // for the third call, where the wrong packet type is reported.
    link.reply[0] = 1;
    EXPECT_EQ(dev_send_data(&dev, data.data(), 10), -1);
    link.recv_result = PKTYPE_CMD;
    EXPECT_EQ(dev_send_data(&dev, data.data(), 10), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Data error\n"), std::string::npos);
    EXPECT_NE(out.find("Wrong packet type: 0x02 \n"), std::string::npos);
    EXPECT_EQ(link.sent[0].type, PKTYPE_DATA);
    EXPECT_EQ(link.sent[0].len, 10);
}

TEST(TransportFronts, NullRecordGivesMinusSix)
{
    nbtest::LogCapture log;
    uint8_t buf[65] = {};
    EXPECT_EQ(dev_send_cmd(nullptr, "x", buf, 32), -6);
    EXPECT_EQ(dev_flush(nullptr), -6);
    EXPECT_EQ(dev_read(nullptr, buf, 65), -6);
    EXPECT_EQ(dev_write(nullptr, buf, 65), -6);
    EXPECT_EQ(dev_close(nullptr), -6);
    EXPECT_TRUE(log.contains("no device found"));
}

TEST(TransportFronts, EmptySlotIsRefusedNotCalled)
{
    nbtest::LogCapture log;
    // The slots of a zeroed record are null. That gives -1, distinct from the -6 for a missing
    // record.
    norba::dev_t dev{};
    uint8_t buf[65] = {};
    EXPECT_EQ(dev_write(&dev, buf, 65), -1);
    EXPECT_EQ(dev_read(&dev, buf, 65), -1);
    EXPECT_EQ(dev_flush(&dev), -1);
}

TEST(TransportFronts, UnknownTransportTypeIsRefused)
{
    nbtest::LogCapture log;
    EXPECT_EQ(dev_open(1, nullptr), nullptr);
    EXPECT_EQ(dev_open(7, nullptr), nullptr);
}

TEST(TransportFronts, CloseFreesRecordAndReturnsOne)
{
    // The record and priv come from the C allocator because dev_close frees both. The pointer must
    // not be used after the call.
    auto *dev = static_cast<norba::dev_t *>(calloc(1, sizeof(norba::dev_t)));
    dev->priv = malloc(16);  // freed with the record (ASan checks)
    // Success is 1 here, not 0, and the empty slots do not make closing fail as they do for read,
    // write and flush.
    EXPECT_EQ(dev_close(dev), 1);
}

// The log's words for libusb's error codes.
TEST(LibusbStrerr, EveryCode)
{
    // The last three rows are values next to known codes, -13 after -12, 1 after 0 and -98 before
    // -99, so a lookup by range would be caught.
    const std::pair<int, const char *> texts[] = {
        {0, "Success"},
        {-1, "Input/output error"},
        {-2, "Invalid parameter"},
        {-3, "Access denied (insufficient permissions)"},
        {-4, "No such device (it may have been disconnected)"},
        {-5, "Entity not found"},
        {-6, "Resource busy"},
        {-7, "Operation timed out"},
        {-8, "Overflow"},
        {-9, "Pipe error"},
        {-10, "System call interrupted (perhaps due to signal)"},
        {-11, "Insufficient memory"},
        {-12, "Operation not supported or unimplemented on this platform"},
        {-99, "Other error"},
        {-13, "Unknown error"},
        {1, "Unknown error"},
        {-98, "Unknown error"},
    };
    for (const auto &[code, text] : texts)
        EXPECT_STREQ(libusb_strerr(code), text) << code;
}

}  // namespace
