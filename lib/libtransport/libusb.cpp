// USB control transport: finds a receiver by vendor ID, product ID and
// manufacturer string through libusb and carries control or interrupt
// transfers described by a record.
#include <norba/transport.h>
#include <norba/transport_libusb.h>

#include <libusb-1.0/libusb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/logging.h"
#include "libtransport/internal.h"

namespace norba {

// libusb_dev_send_cmd copies these records bytewise from the caller's buffer and writes back at
// the offset of buf, so size and layout are fixed. A changed field breaks the build here instead
// of shifting data silently.
static_assert(sizeof(libusb_msg) == 268, "the control record is 268 bytes");
static_assert(offsetof(libusb_msg, buf) == 6 && offsetof(libusb_msg, wLength) == 262 &&
              offsetof(libusb_msg, timeout) == 264);
static_assert(sizeof(libusb_interrupt) == 25, "the interrupt record is packed");

namespace {

constexpr size_t kStringBuf = 256;

// The device handle of the one receiver open through this transport.
libusb_device_handle *handle = nullptr;

struct ErrorText {
    int code;
    const char *text;
};

constexpr ErrorText kErrorTexts[] = {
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
};

// Drops a device that opened but did not qualify and clears the shared handle with it, so that the
// search can go on to the next entry.
void close_candidate(libusb_device_handle *h)
{
    libusb_close(h);
    handle = nullptr;
}

// Everything the open set up before it failed goes again.
int fail_open(libusb_device **list, int ret)
{
    // The 1 also drops the list's reference on each device. This has to come before libusb_exit,
    // and a candidate must already be closed by then.
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    return ret;
}

}  // namespace

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
#pragma GCC visibility push(default)
extern "C" {

// Returns a constant string that must not be freed: -4 gives the text for a missing device, and a
// code outside the table gives "Unknown error".
NB_INTERNAL const char *libusb_strerr(int err)
{
    for (const auto &e : kErrorTexts)
        if (e.code == err)
            return e.text;
    return "Unknown error";
}

// Takes the first device that matches the IDs, the selected port and the manufacturer string; p
// points to a libusb_priv. On success libusb stays initialized until libusb_dev_close, while each
// failure after the initialization undoes it. Failing to initialize or to list the devices returns
// the libusb code, other failures -1.
int libusb_dev_open(dev_t *dev, void *p)
{
    if (!dev || !p) {
        LOGE("invalid device handle\n");
        return -1;
    }
    libusb_priv want;
    std::memcpy(&want, p, sizeof want);
    // The string comes from the caller, so it is terminated here to keep strcmp inside the field.
    want.mfr[NB_MFR_SIZE - 1] = '\0';

    int ret = libusb_init(nullptr);
    if (ret < 0) {
        LOGE("can not initialize libusb\n");
        return ret;
    }
    libusb_device **list = nullptr;
    ssize_t cnt = libusb_get_device_list(nullptr, &list);
    if (cnt < 0) {
        LOGE("libusb cnt < 0\n");
        libusb_exit(nullptr);
        return static_cast<int>(cnt);
    }
    if (const libusb_version *v = libusb_get_version())
        LOGD("Libusb Version: %d.%d.%d.%d %s\n", v->major, v->minor, v->micro, v->nano, v->rc ? v->rc : "");
    else
        LOGW("could not get version information?\n");

    for (ssize_t i = 0; i < cnt; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) < 0) {
            LOGE("failed to get device descriptor\n");
            // A descriptor that cannot be read ends the whole search, whereas a device that cannot
            // be opened is only skipped.
            return fail_open(list, -1);
        }
        if (desc.idVendor != want.VID || desc.idProduct != want.PID)
            continue;
        // An empty selection accepts any port. Otherwise the name is built from bus and port
        // numbers: bus 3 with ports 1 and 4 gives "3-1.4".
        if (const char *only = nb_selected_port(); *only) {
            // "<bus>-<port>.<port>...", as the kernel names the device.
            uint8_t ports[8];
            const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
            std::string at = std::to_string(libusb_get_bus_number(list[i]));
            for (int k = 0; k < depth; ++k) {
                at += k ? '.' : '-';
                at += std::to_string(ports[k]);
            }
            // A negative depth is an error and 0 means that there is no port path, so neither can
            // match a selected port.
            if (depth <= 0 || at != only)
                continue;
        }
        LOGI("Matched VID:0x%04X PID: 0x%04X\n", desc.idVendor, desc.idProduct);
        LOGI("opening device\n");
        libusb_device_handle *h = nullptr;
        ret = libusb_open(list[i], &h);
        if (ret < 0) {
            LOGW("Error, can't open device: %s\n", libusb_strerr(ret));
            continue;
        }
        handle = h;
        LOGI("device opened\n");
        LOGD("claiming interface: %d\n", want.interface);
        // A refused claim does not stop the open.
        if (libusb_claim_interface(h, want.interface) < 0)
            LOGD("can not claim interface: %d\n", want.interface);

        unsigned char mfr[kStringBuf] = {};
        // Reading the string needs an open device, which is why the manufacturer is compared only
        // after opening and claiming. The result is the length, or a negative error.
        ret = libusb_get_string_descriptor_ascii(h, desc.iManufacturer, mfr, sizeof mfr);
        if (ret < 0) {
            LOGE("Cannot query device, is the GUI open?\n");
            close_candidate(h);
            continue;
        }
        // The descriptor is device data: bound it before comparing.
        mfr[ret < static_cast<int>(kStringBuf) ? ret : kStringBuf - 1] = '\0';
        if (std::strcmp(reinterpret_cast<const char *>(mfr), want.mfr) != 0) {
            LOGE("manufacturer string mismatch\n");
            close_candidate(h);
            continue;
        }
        LOGD("Match: VID: 0x%4X, PID: 0x%04X, MFR: %s\n", want.VID, want.PID, want.mfr);

        // The parameters are kept with the record because libusb_dev_close needs the interface
        // number to release it.
        auto *copy = static_cast<libusb_priv *>(std::calloc(1, sizeof(libusb_priv)));
        if (!copy) {
            LOGE("can't allocate memory\n");
            // The interface is released while the handle is still open; closing comes after it,
            // then the list and libusb itself.
            libusb_release_interface(h, want.interface);
            close_candidate(h);
            return fail_open(list, -1);
        }
        *copy = want;
        copy->port = 0;  // not kept
        // The packet, read, write and flush slots stay null, so a caller has to check them before
        // use. Transfers go through libusb_dev_send_cmd instead.
        dev->write = nullptr;
        dev->read = nullptr;
        dev->send_pkv = nullptr;
        dev->recv_pkv = nullptr;
        dev->flush = nullptr;
        dev->close = libusb_dev_close;
        dev->handle = h;
        dev->priv = copy;
        // The open handle holds its own reference to the device.
        libusb_free_device_list(list, 1);
        return 0;
    }
    return fail_open(list, -1);
}

// Resets the device, then undoes the open in reverse order. The cleared handle makes a second call
// return -1 instead of closing twice.
int libusb_dev_close(dev_t *dev)
{
    if (!dev || !dev->handle) {
        LOGE("device is null\n");
        return -1;
    }
    auto *h = static_cast<libusb_device_handle *>(dev->handle);
    const auto *params = static_cast<const libusb_priv *>(dev->priv);
    libusb_reset_device(h);
    // Without stored parameters, interface 0 is assumed.
    libusb_release_interface(h, params ? params->interface : 0);
    libusb_close(h);
    libusb_exit(nullptr);
    dev->handle = nullptr;
    handle = nullptr;
    return 0;
}

// cmd chooses how data is read: NB_LIBUSB_INTERRUPT_CMD means an interrupt record, anything else,
// null included, a control record. A control transfer returns the number of bytes moved, an
// interrupt transfer 0; negative values are errors, with -19 for a record that is not open.
int libusb_dev_send_cmd(dev_t *dev, const char *cmd, uint8_t *data, uint32_t len)
{
    if (!dev || !dev->handle) {
        LOGD("pointer to handle is invalid\n");
        return -19;
    }
    if (!data) {
        LOGE("data pointer invlaid\n");
        return -1;
    }
    auto *h = static_cast<libusb_device_handle *>(dev->handle);
    int ret;
    if (cmd && std::strcmp(cmd, NB_LIBUSB_INTERRUPT_CMD) == 0) {
        // A buffer shorter than the record it stands for is not read.
        if (len < sizeof(libusb_interrupt)) {
            LOGE("buffer of %u bytes is shorter than the interrupt record\n", len);
            return -1;
        }
        libusb_interrupt rec;
        // Copied out because data is a plain byte buffer that need not be aligned for the record's
        // fields.
        std::memcpy(&rec, data, sizeof rec);
        if (rec.length < 0 || (rec.length > 0 && !rec.buf)) {
            LOGE("data pointer invlaid\n");
            return -1;
        }
        int transferred = 0;
        ret = libusb_interrupt_transfer(h, rec.endpoint, rec.buf, rec.length, &transferred, rec.timeout);
        // The count is handed over on failure too, since a transfer that times out may already
        // have moved some bytes.
        if (rec.transferred)
            *rec.transferred = transferred;
    } else {
        if (len < sizeof(libusb_msg)) {
            LOGE("buffer of %u bytes is shorter than the control record\n", len);
            return -1;
        }
        libusb_msg msg;
        std::memcpy(&msg, data, sizeof msg);
        // wLength bounds both the transfer and the copy back, so it must not exceed the buffer
        // inside the record.
        if (msg.wLength > NB_CTRL_BUF_SIZE) {
            LOGE("length specified too large for packed message\n");
            return -1;
        }
        ret = libusb_control_transfer(h, msg.bmRequestType, msg.bRequest, msg.wValue, msg.wIndex, msg.buf,
                                      msg.wLength, msg.timeout);
        // Runs for both directions and after errors. With wLength 8 it rewrites bytes 6 to 13 of
        // data; for an outgoing transfer these are the bytes that were sent.
        std::memcpy(data + offsetof(libusb_msg, buf), msg.buf, msg.wLength);
    }
    if (ret < 0)
        LOGD("%s\n", libusb_strerr(ret));
    return ret;
}

// Reports 0 without sending anything; libusb_dev_open does not put it in a slot.
int libusb_send_packet(dev_t *dev, uint8_t type, uint8_t *buf, uint32_t len)
{
    (void)dev;
    (void)type;
    (void)buf;
    (void)len;
    return 0;
}

// Returns 0 with buf untouched, so the result does not mean that data arrived.
int libusb_recv_packet(dev_t *dev, uint8_t type, uint8_t *buf, uint32_t len)
{
    (void)dev;
    (void)type;
    (void)buf;
    (void)len;
    return 0;
}

// Nothing is queued on this side, so there is nothing to discard.
int libusb_flush(dev_t *dev)
{
    (void)dev;
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
