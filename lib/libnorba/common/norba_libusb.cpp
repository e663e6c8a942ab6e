// Opening a receiver over the USB control transport, its version over
// control requests, and the raw control and interrupt transfers the older
// drivers use.
#include <norba/norba.h>
#include <norba/transport.h>
#include <norba/transport_libusb.h>

#include <cstring>

#include "build_config.h"
#include "liblog/logging.h"
#include "libnorba/common/open_attempts.h"
#include "libnorba/norba_state.h"
#include "libtransport/internal.h"

namespace norba {

namespace {

constexpr uint16_t kVid = 0x20A0;
constexpr int kUnknownDev = -UNKNOWN_DEV;
constexpr int kUsbError = -LIBUSBERR;

// The version request: 0xC2, bRequest 4 to a bootloader, 1 to firmware;
// byte 0 of the 8-byte answer is the major version, byte 1 the minor.
constexpr uint8_t kVersionRequestType = 0xC2;
constexpr uint8_t kVersionRequestBootloader = 4;
constexpr uint8_t kVersionRequestFirmware = 1;
constexpr uint16_t kVersionLength = 8;
constexpr unsigned kVersionTimeoutMs = 5000;

// One identity of the USB control transport and the V line logged when it
// is absent.
struct Identity {
    uint16_t pid;
    uint8_t interface;
    const char *mfr;
    const char *absent;
};

constexpr Identity kBootloaderV2{0x0002, 0, NORBA_MFR_BOOTLOADER, "Bootloader v2 not found: PID: 0x0002\n"};
constexpr Identity kBootloaderV1{0x0000, 0, NORBA_MFR_BOOTLOADER, "Bootloader v1 not found: PID: 0x0000\n"};
constexpr Identity kFirmware{0x0001, 1, NORBA_MFR_FIRMWARE, "PID: 0x0001, V1 not found\n"};
constexpr Identity kFirmwareMarvox{0x0004, 1, NORBA_MFR_FIRMWARE, "Marvox PID: 0x0004, V1 not found\n"};

// The state the version queries ask for: remembered by the last attempt.
int usb_state = 0;

// One control transfer on dev: the record carries data both ways.
int control_request(dev_t *dev, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                    unsigned char *data, uint16_t wLength, unsigned int timeout)
{
    libusb_msg msg{};
    msg.bmRequestType = bmRequestType;
    msg.bRequest = bRequest;
    msg.wValue = wValue;
    msg.wIndex = wIndex;
    msg.wLength = wLength;
    msg.timeout = timeout;
    if (!dev)
        return -19;
    if (wLength > NB_CTRL_BUF_SIZE) {
        LOGE("length specified too large for packed message\n");
        return -1;
    }
    // A data stage needs a buffer to come from and go to.
    if (wLength && !data) {
        LOGE("data pointer invlaid\n");
        return -1;
    }
    if (wLength)
        std::memcpy(msg.buf, data, wLength);
    int ret = dev_send_cmd(dev, "NULL", reinterpret_cast<uint8_t *>(&msg), sizeof msg);
    if (wLength)
        std::memcpy(data, msg.buf, wLength);
    return ret;
}

// The version request of state 1 or 2 into an 8-byte answer.
int version_request(dev_t *dev, int state, uint8_t (&answer)[kVersionLength])
{
    uint8_t request = state == NB_FW_STATE_BOOTLOADER ? kVersionRequestBootloader : kVersionRequestFirmware;
    return control_request(dev, kVersionRequestType, request, 0, 0, answer, kVersionLength, kVersionTimeoutMs);
}

// Major (byte 0) or minor (byte 1) of the remembered state's version.
int version_byte(dev_t *dev, size_t index, const char *bootloader_msg, const char *app_msg)
{
    if (usb_state == NB_FW_STATE_BOOTLOADER)
        LOGD("%s", bootloader_msg);
    else if (usb_state == NB_FW_STATE_FIRMWARE)
        LOGD("%s", app_msg);
    else
        return -1;
    uint8_t answer[kVersionLength] = {};
    int ret = version_request(dev, usb_state, answer);
    if (ret < 0) {
        LOGD("%s\n", libusb_strerr(ret));
        return kUsbError;
    }
    return answer[index];
}

// Opens the first of the identities that is present, remembering the state
// for the version queries; binds the driver of the version it reports.
int usb_attempt(nb_iface_t **iface, dev_t **dev, int state, const Identity &first, const Identity &second)
{
    usb_state = state;
    libusb_priv params{};
    params.VID = kVid;
    params.port = 0;
    params.debug = 1;
    dev_t *d = nullptr;
    uint16_t pid = 0;
    const Identity *ids[] = {&first, &second};
    for (const Identity *id : ids) {
        params.PID = id->pid;
        params.interface = id->interface;
        std::strncpy(params.mfr, id->mfr, NB_MFR_SIZE - 1);
        d = dev_open(DEVTYPE_LIBUSB, &params);
        if (d) {
            pid = id->pid;
            break;
        }
        LOGV("%s", id->absent);
    }
    if (!d)
        return -1;
    *dev = d;
    LOGI("VID: 0x%04X : PID: 0x%04X\n", kVid, pid);
    int minor = libusb_minor_version(d);
    int major = libusb_major_version(d);
    if (state == NB_FW_STATE_BOOTLOADER)
        LOGI("bootloader version: %d.%d\n", major, minor);
    else
        LOGI("version: %d.%d\n", major, minor);
    minor = libusb_minor_version(d);
    major = libusb_major_version(d);
    nb_iface_t *t = determine_iface(state, major, minor);
    if (!t)
        return kUnknownDev;
    *iface = t;
    return state;
}

int _nb_open_libusb_btldr(nb_iface_t **iface, dev_t **dev)
{
    return usb_attempt(iface, dev, NB_FW_STATE_BOOTLOADER, kBootloaderV2, kBootloaderV1);
}

int _nb_open_libusb_app(nb_iface_t **iface, dev_t **dev)
{
    return usb_attempt(iface, dev, NB_FW_STATE_FIRMWARE, kFirmware, kFirmwareMarvox);
}

}  // namespace

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
#pragma GCC visibility push(default)
extern "C" {

int nb_open_libusb(nb_iface_t **iface, dev_t **dev, unsigned int VID, const char *manufacturer)
{
    (void)VID;
    (void)manufacturer;
    return open_attempts(__func__, iface, dev, _nb_open_libusb_btldr, _nb_open_libusb_app);
}

int libusb_major_version(dev_t *dev)
{
    return version_byte(dev, 0, "getting bootloader major version\n", "getting app major version\n");
}

int libusb_minor_version(dev_t *dev)
{
    return version_byte(dev, 1, "getting bootloader minor version\n", "getting app minor version\n");
}

int libusb_patch_version(dev_t *dev)
{
    (void)dev;
    return 0;
}

float libusb_nb_version(dev_t *dev)
{
    const int state = nb_fw_state();
    // Without a bootloader or firmware state there is no request to ask.
    if (state != NB_FW_STATE_BOOTLOADER && state != NB_FW_STATE_FIRMWARE)
        return -1.0f;
    uint8_t answer[kVersionLength] = {};
    int ret = version_request(dev, state, answer);
    if (ret <= 0) {
        LOGD("%s\n", libusb_strerr(ret));
        return static_cast<float>(kUsbError);
    }
    float minor = answer[1];
    return static_cast<float>(answer[0]) + (answer[1] < 10 ? minor / 10.0f : minor / 100.0f);
}

int nb_send_msg(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, unsigned char *data,
                uint16_t wLength, unsigned int timeout)
{
    return control_request(api().dev, bmRequestType, bRequest, wValue, wIndex, data, wLength, timeout);
}

int nb_set_interrupt_ep(unsigned char endpoint, unsigned char *data, int length, int *transferred,
                        unsigned int timeout)
{
    libusb_interrupt rec;
    rec.endpoint = endpoint;
    rec.buf = data;
    rec.length = length;
    rec.transferred = transferred;
    rec.timeout = timeout;
    dev_t *dev = api().dev;
    if (!dev) {
        LOGD("pointer to handle is invalid\n");
        return -19;
    }
    // The length handed on is the record's own size.
    int ret = dev_send_cmd(dev, NB_LIBUSB_INTERRUPT_CMD, reinterpret_cast<uint8_t *>(&rec), sizeof rec);
    if (ret < 0)
        LOGD("%s\n", libusb_strerr(ret));
    return ret;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
