// Transport-neutral device record and the command-packet protocol.
#include <norba/transport.h>
#include <norba/transport_hid.h>
#include <norba/transport_libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/logging.h"
#include "libtransport/internal.h"

namespace norba {
// Gives callers one device record and forwards each operation through function pointers, so they
// need not know which transport is behind it. dev_open picks the transport by type and installs
// its command function; dev_close releases the record. For HID a command travels as a command
// packet inside a larger packet, and one reply is read and checked by type, name and status before
// its bytes reach the caller's buffer. dev_send_data follows the same send-then-receive pattern
// but expects a one-byte acknowledgement. There is no locking here, so a request and its reply
// must not be interleaved with others on the same record.
static_assert(sizeof(cmd_pkt_t) == NB_CMD_PKT_SIZE);
// The reply is picked apart by these offsets and the request is copied out as raw bytes, so a
// change of layout would change the protocol.
static_assert(offsetof(cmd_pkt_t, status) == 11);
static_assert(offsetof(cmd_pkt_t, data) == 12);
static_assert(sizeof(pkt_t) == 130);

namespace {
// This is 12 by the assertion above, which makes the largest accepted command length 128 - 12 =
// 116.
constexpr uint32_t kCmdHeader = offsetof(cmd_pkt_t, data);
// The reply copy reads len bytes from offset 12 of the 128-byte payload.
constexpr uint32_t kMaxReplyLen = NB_PKT_PAYLOAD - kCmdHeader;

// Calls one slot of the record: -6 without a record, -1 for a slot the
// transport left empty.
template <typename Slot, typename... Args>
int call_slot(const char *fn, dev_t *dev, Slot dev_t::*slot, Args... args)
{
    if (!dev) {
        NB_LOG_FN(1, "E", fn, "no device found\n");
        return -6;
    }
    if (!(dev->*slot)) {
        NB_LOG_FN(1, "E", fn, "operation not provided by this transport\n");
        return -1;
    }
    return (dev->*slot)(dev, args...);
}

}  // namespace

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
#pragma GCC visibility push(default)
extern "C" {

dev_t *dev_open(uint8_t type, void *priv)
{
    // Zeroed memory makes a slot the transport does not set read as null, which is what call_slot
    // and dev_close test for.
    auto *dev = static_cast<dev_t *>(std::calloc(1, sizeof(dev_t)));
    if (!dev) {
        LOGE("can't allocate memory\n");
        return nullptr;
    }
    int (*open)(dev_t *, void *) = nullptr;
    int (*send_cmd)(dev_t *, const char *, uint8_t *, uint32_t) = nullptr;
    switch (type) {
    case DEVTYPE_LIBUSB:
        open = libusb_dev_open;
        send_cmd = libusb_dev_send_cmd;
        break;
    case DEVTYPE_HID:
        open = hid_dev_open;
        send_cmd = _dev_send_cmd;
        break;
    default:
        // No transport has this type; refuse it rather than guess.
        LOGE("unknown transport type %d\n", type);
        std::free(dev);
        return nullptr;
    }
    // A failed open may already have stored its heap copy in priv, so that is freed too; free
    // accepts null if it had not got that far.
    if (open(dev, priv) < 0) {
        LOGV("no device found\n");
        std::free(dev->priv);
        std::free(dev);
        return nullptr;
    }
    // Installed after open has succeeded, so it replaces whatever open may have put in this slot.
    dev->send_cmd = send_cmd;
    return dev;
}

// Returns 1 on success, not 0, and drops the result of the transport's own close.
int dev_close(dev_t *dev)
{
    if (!dev) {
        LOGE("no device found\n");
        return -6;
    }
    // The transport closes first, while the record and its priv are still valid.
    if (dev->close)
        dev->close(dev);
    // The transports keep a heap copy of their open parameters; it goes
    // with the record.
    std::free(dev->priv);
    std::free(dev);
    return 1;
}

int dev_write(dev_t *dev, uint8_t *buf, uint32_t len)
{
    return call_slot(__func__, dev, &dev_t::write, buf, len);
}

int dev_read(dev_t *dev, uint8_t *buf, uint32_t len)
{
    return call_slot(__func__, dev, &dev_t::read, buf, len);
}

int dev_flush(dev_t *dev)
{
    return call_slot(__func__, dev, &dev_t::flush);
}

int dev_send_cmd(dev_t *dev, const char *cmd, uint8_t *data, uint32_t len)
{
    return call_slot(__func__, dev, &dev_t::send_cmd, cmd, data, len);
}

// Does not test dev for null: callers come through call_slot, which has done so.
NB_INTERNAL int _send_packet(dev_t *dev, pkt_t *pkt)
{
    if (!dev->send_pkv) {
        LOGE("operation not provided by this transport\n");
        return -1;
    }
    return dev->send_pkv(dev, pkt->type, pkt->data, pkt->len);
}

// The type and length go in as what the caller expects. On success the type is overwritten with
// the one that arrived, so the caller must still compare it.
NB_INTERNAL int _recv_packet(dev_t *dev, pkt_t *pkt)
{
    int ret = dev->recv_pkv ? dev->recv_pkv(dev, pkt->type, pkt->data, pkt->len) : -1;
    if (ret < 0) {
        LOGE("%s: recv packet error = %d\n", "_recv_packet", ret);
        return NB_ERR_RECV;
    }
    pkt->type = static_cast<uint8_t>(ret);
    return 0;
}

// Here len covers the 12-byte header plus the arguments, yet a successful reply writes len bytes
// to data. With len 32, at most 20 bytes are read from data and 32 are written back, so the buffer
// must hold len bytes.
NB_INTERNAL int _dev_send_cmd(dev_t *dev, const char *cmd, uint8_t *data, uint32_t len)
{
    if (len > NB_CMD_MAX_LEN) {
        LOGE("size %d is greater than max command length: %d\n", static_cast<int>(len), NB_CMD_MAX_LEN);
        return -1;
    }
    // Lengths from 117 on would make the reply copy run off the 128-byte
    // packet payload; refuse them like any other oversized command.
    if (len > kMaxReplyLen) {
        LOGE("size %d is greater than max command length: %d\n", static_cast<int>(len),
             static_cast<int>(kMaxReplyLen));
        return -1;
    }
    // Shorter than the command header: there is no data field to copy.
    if (len < kCmdHeader) {
        LOGE("size %d is less than the command header: %d\n", static_cast<int>(len),
             static_cast<int>(kCmdHeader));
        return -1;
    }
    if (!cmd) {
        LOGE("invalid command\n");
        return -1;
    }
    cmd_pkt_t request{};
    // The terminator has to fit in the field as well, so the longest name is NB_CMD_NAME_SIZE - 1
    // characters.
    size_t name_len = strnlen(cmd, NB_CMD_NAME_SIZE);
    if (name_len + 1 > NB_CMD_NAME_SIZE) {
        LOGE("command string to long: %d > %d\n", static_cast<int>(std::strlen(cmd)), NB_CMD_NAME_SIZE);
        return -1;
    }
    std::memcpy(request.cmd, cmd, name_len + 1);
    uint32_t args = len - kCmdHeader;
    if (args > NB_CMD_DATA_SIZE)
        args = NB_CMD_DATA_SIZE;
    if (args)
        std::memcpy(request.data, data, args);

    pkt_t pkt{};
    pkt.type = PKTYPE_CMD;
    pkt.len = static_cast<uint8_t>(len);
    std::memcpy(pkt.data, &request, sizeof request);
    int ret = _send_packet(dev, &pkt);
    if (ret < 0) {
        LOGV("send cmd [%s] error\n", cmd);
        return ret;
    }

    // Cleared so that no request byte can pass for a reply byte; whatever the transport does not
    // fill reads as zero.
    pkt = pkt_t{};
    pkt.type = PKTYPE_CMD;
    pkt.len = static_cast<uint8_t>(len);
    if (_recv_packet(dev, &pkt) != 0) {
        LOGE("recv timeout\n");
        return -1;
    }
    if (pkt.type != PKTYPE_CMD) {
        LOGE("Wrong packet type: 0x%02x \n", pkt.type);
        return -1;
    }
    // The reply's name is device data: bound it to its field before printing.
    char reply_name[NB_CMD_NAME_SIZE + 1] = {};
    std::memcpy(reply_name, pkt.data, NB_CMD_NAME_SIZE);
    // A reply must repeat the command's name; one left over from another command is refused here.
    if (std::strncmp(reply_name, request.cmd, NB_CMD_NAME_SIZE) != 0) {
        LOGE("Wrong response: '%s' != '%s'\n", reply_name, request.cmd);
        return -1;
    }
    switch (uint8_t status = pkt.data[offsetof(cmd_pkt_t, status)]) {
    case NB_CMD_STATUS_OK:
        std::memcpy(data, pkt.data + kCmdHeader, len);
        return 0;
    case NB_CMD_STATUS_ERROR:
        LOGE("Command %s reported error: %d\n", request.cmd, status);
        return -1;
    case NB_CMD_STATUS_NOT_FOUND:
        LOGE("Command %s not found\n", request.cmd);
        return -1;
    default:
        LOGE("Unknown command %s error\n", request.cmd);
        return -1;
    }
}

int dev_send_data(dev_t *dev, uint8_t *data, uint32_t len)
{
    if (!dev) {
        LOGE("no device found\n");
        return -6;
    }
    if (!dev->send_pkv) {
        LOGE("operation not provided by this transport\n");
        return -1;
    }
    int ret = dev->send_pkv(dev, PKTYPE_DATA, data, len);
    if (ret < 0) {
        std::printf("%s: send packet error\n", "dev_send_data");
        return ret;
    }
    pkt_t ack{};
    ack.type = PKTYPE_DATA;
    // The acknowledgement is a single byte, and zero in it means the data was accepted.
    ack.len = 1;
    if (_recv_packet(dev, &ack) != 0) {
        std::printf("%s:  recv timeout\n", "dev_send_data");
        return -1;
    }
    if (ack.type != PKTYPE_DATA) {
        std::printf("Wrong packet type: 0x%02x \n", ack.type);
        return -1;
    }
    if (ack.data[0] != 0) {
        std::printf("Data error\n");
        return -1;
    }
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
