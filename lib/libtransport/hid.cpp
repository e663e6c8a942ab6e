// HID transport: finds a receiver by vendor ID, product ID and interface
// through hidapi and moves packets as numbered HID reports.
#include <norba/hexdump.h>
#include <norba/transport.h>
#include <norba/transport_hid.h>

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/logging.h"
#include "libtransport/internal.h"

namespace norba {

namespace {

// Working buffer of one report, zero-filled before use.
constexpr size_t kReportBuf = 128;
// The raw read's report: ID and 64 payload bytes.
constexpr size_t kRawReport = 65;
constexpr size_t kStringChars = 255;
constexpr uint16_t kReceiverVid = 0x20A0;
constexpr size_t kFlushReadSize = 64;
constexpr const char *kDashes = "---------------------------------------------------------";

// One report of the map: its ID and payload size. The transfer handed to
// hidapi is payload + 1 bytes (the ID first).
struct Report {
    uint8_t id;
    uint32_t payload;
};

constexpr Report kCmdOut32{2, 32};
constexpr Report kCmdOut64{6, 64};
constexpr Report kDataOut{4, 64};
constexpr Report kCmdIn32{1, 32};
constexpr Report kCmdIn64{5, 64};
constexpr Report kDataIn{3, 1};

hid_device *handle_of(dev_t *dev)
{
    return dev ? static_cast<hid_device *>(dev->handle) : nullptr;
}

// hidapi's text of the last error; never null, so that it can go to %ls.
const wchar_t *hid_err(hid_device *h)
{
    const wchar_t *e = h ? hid_error(h) : nullptr;
    return e ? e : L"";
}

// Enumeration texts may be missing.
const wchar_t *ws(const wchar_t *s)
{
    return s ? s : L"";
}

const char *cs(const char *s)
{
    return s ? s : "";
}

void log_entry_details(const hid_device_info *d)
{
    LOGD("  Manufacturer: %ls\n", ws(d->manufacturer_string));
    LOGD("  Product:      %ls\n", ws(d->product_string));
    LOGD("  Release:      %hx\n", d->release_number);
    LOGD("  Interface:    %d\n", d->interface_number);
}

void log_entry_usage(const hid_device_info *d)
{
    LOGD("  Usage Page:   %d\n", d->usage_page);
    LOGD("  Usage:        %d\n", d->usage);
}

// The first matching entry that opens, or null.
hid_device *hid_find(uint16_t vid, uint16_t pid, int iface)
{
    hid_init();
    hid_device_info *devs = hid_enumerate(0, 0);
    if (!devs) {
        LOGI("error, device list couldn't enumerate\n");
        return nullptr;
    }
    hid_device *h = nullptr;
    const char *only = nb_selected_port();
    for (const hid_device_info *d = devs; d; d = d->next) {
        if (d->vendor_id != vid || d->product_id != pid || (iface != -1 && d->interface_number != iface))
            continue;
        char port[64] = "";
        if (*only && (!d->path || nb_hidraw_port(d->path, port, sizeof port) != 0 || std::strcmp(port, only) != 0))
            continue;
        h = d->path ? hid_open_path(d->path) : nullptr;
        if (h) {
            LOGD("Device Used\n  type: %04hx %04hx\n  path: %s\n  serial_number: %ls", d->vendor_id, d->product_id,
                 cs(d->path), ws(d->serial_number));
            log_entry_details(d);
            log_entry_usage(d);
            break;
        }
        LOGD("could not open device:\n");
        log_entry_details(d);
    }
    hid_free_enumeration(devs);
    return h;
}

// Input report expected for a received packet, or an error already logged.
bool in_report(uint8_t type, uint32_t len, Report &r, hid_device *h)
{
    if (type == PKTYPE_CMD) {
        if (len == kCmdIn32.payload) {
            r = kCmdIn32;
        } else if (len == kCmdIn64.payload) {
            r = kCmdIn64;
        } else {
            LOGE("invalid cmd length: %d\n", static_cast<int>(len));
            return false;
        }
        return true;
    }
    if (type == PKTYPE_DATA) {
        r = kDataIn;
        return true;
    }
    LOGE("%s: invalid packet type\n", "hid_recv_packet");
    LOGE("hidapi: %ls\n", hid_err(h));
    return false;
}

// Throws away the input reports that are queued. A hidraw node keeps one
// queue whatever the report ID and a read never waits for what is already
// there, so the loop reads without waiting; only when the queue is empty
// does it wait, once, up to wait_ms, for a report still on its way (a late
// answer to an earlier command). The close passes 0: the queue dies with
// the handle anyway.
void drain(hid_device *h, int wait_ms)
{
    if (!h)
        return;
    bool waited = wait_ms <= 0;
    for (;;) {
        uint8_t report[kFlushReadSize] = {};
        int ret = hid_read_timeout(h, report, sizeof report, 0);
        if (ret > 0)
            continue;
        if (ret < 0 || waited)
            return;
        waited = true;
        if (hid_read_timeout(h, report, sizeof report, wait_ms) <= 0)
            return;
    }
}

}  // namespace

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
namespace {
std::string g_selected_port;
}  // namespace

extern "C" {

const char *nb_selected_port(void)
{
    return g_selected_port.c_str();
}

int nb_hidraw_port(const char *node, char *port, unsigned size)
{
    // /sys/class/hidraw/hidrawN/device leads to the HID device, below the
    // USB interface "<port>:<config>.<interface>".
    const char *base = std::strrchr(node, '/');
    const std::string link = std::string("/sys/class/hidraw/") + (base ? base + 1 : node) + "/device";
    char *real = realpath(link.c_str(), nullptr);
    if (!real)
        return -1;
    const std::string path = real;
    std::free(real);
    size_t end = path.size();
    while (end > 0) {
        const size_t start = path.rfind('/', end - 1);
        const std::string part = path.substr(start == std::string::npos ? 0 : start + 1,
                                             end - (start == std::string::npos ? 0 : start + 1));
        const size_t colon = part.find(':');
        const bool usb_interface = colon != std::string::npos && colon > 0 && part.find('-') < colon &&
                                   part.find_first_not_of("0123456789-.") == colon &&
                                   part.find_first_not_of("0123456789.", colon + 1) == std::string::npos;
        if (usb_interface) {
            if (colon + 1 > size)
                return -1;
            std::memcpy(port, part.data(), colon);
            port[colon] = '\0';
            return 0;
        }
        if (start == std::string::npos || start == 0)
            break;
        end = start;
    }
    return -1;
}

}  // extern "C"

#pragma GCC visibility push(default)
extern "C" {

void nb_select_device(const char *port_path)
{
    g_selected_port = port_path ? port_path : "";
}


NB_INTERNAL void list_devs(void)
{
    LOGD("%s\n", kDashes);
    LOGD("-----------------------Device List-----------------------\n");
    LOGD("%s\n", kDashes);
    hid_init();
    hid_device_info *devs = hid_enumerate(0, 0);
    if (!devs)
        LOGI("error, device list couldn't enumerate\n");
    for (const hid_device_info *d = devs; d; d = d->next) {
        if (d->vendor_id != kReceiverVid)
            continue;
        LOGD("Device Found\n  type: %04hx %04hx\n  path: %s\n  serial_number: %ls\n", d->vendor_id, d->product_id,
             cs(d->path), ws(d->serial_number));
        LOGD("\n");
        log_entry_details(d);
        log_entry_usage(d);
    }
    LOGD("%s\n", kDashes);
    hid_free_enumeration(devs);
}

int hid_dev_open(dev_t *dev, void *p)
{
    if (!dev) {
        LOGE("invalid device handle\n");
        return -1;
    }
    // No open parameters: nothing to look for.
    if (!p) {
        LOGE("invalid open parameters\n");
        return -1;
    }
    libhid_priv params;
    std::memcpy(&params, p, sizeof params);

    list_devs();
    hid_device *h = hid_find(params.VID, params.PID, params.iface);
    if (!h) {
        LOGV("Device %X:%X not found\n", params.VID, params.PID);
        return -1;
    }

    wchar_t text[kStringChars + 1] = {};
    if (hid_get_manufacturer_string(h, text, kStringChars) == 0)
        LOGV("Manufacturer String: %ls\n", text);
    if (hid_get_product_string(h, text, kStringChars) == 0)
        LOGV("Product String: %ls\n", text);
    if (hid_get_serial_number_string(h, text, kStringChars) == 0) {
        LOGV("Serial Number String: %ls\n", text);
        LOGV("\n");
    }

    dev->write = nullptr;
    dev->read = _hid_read;
    dev->send_pkv = hid_send_packet;
    dev->recv_pkv = hid_recv_packet;
    dev->flush = hid_flush;
    dev->close = hid_dev_close;
    dev->handle = h;

    auto *copy = static_cast<libhid_priv *>(std::malloc(sizeof(libhid_priv)));
    if (!copy) {
        LOGE("can't allocate memory\n");
        // The record is abandoned by the caller: close what was opened here.
        hid_close(h);
        hid_exit();
        dev->handle = nullptr;
        return -1;
    }
    *copy = params;
    dev->priv = copy;

    hid_flush(dev);
    return 0;
}

int hid_dev_close(dev_t *dev)
{
    hid_device *h = handle_of(dev);
    if (!h) {
        LOGD("device already closed\n");
        return 0;
    }
    drain(h, 0);
    hid_close(h);
    hid_exit();
    dev->handle = nullptr;
    return 0;
}

int hid_send_packet(dev_t *dev, uint8_t type, uint8_t *buf, uint32_t len)
{
    uint8_t report[kReportBuf] = {};
    Report r;
    if (type == PKTYPE_CMD) {
        if (len == kCmdOut32.payload) {
            r = kCmdOut32;
        } else if (len == kCmdOut64.payload) {
            r = kCmdOut64;
        } else {
            LOGE("invalid cmd length\n");
            return -1;
        }
    } else if (type == PKTYPE_DATA) {
        r = kDataOut;
    } else {
        LOGV("Packet type: %d not supported\n", type);
        return -1;
    }
    hid_device *h = handle_of(dev);
    if (!h || (!buf && len)) {
        LOGE("invalid device handle\n");
        return -1;
    }
    const uint32_t xfer = r.payload + 1;
    LOGV("Report ID:  %d\n", r.id);
    LOGV("Report len: %d\n", static_cast<int>(xfer));
    report[0] = r.id;
    // A data packet always goes out as the full 64-byte report, zero-padded.
    if (len)
        std::memcpy(report + 1, buf, std::min(len, r.payload));
    hexdump(stdout, report, xfer);
    int ret = hid_write(h, report, xfer);
    LOGV("hid_write = %d\n", ret);
    if (ret < 0)
        LOGE("hidapi: %ls\n", hid_err(h));
    return ret;
}

int hid_recv_packet(dev_t *dev, uint8_t type, uint8_t *buf, uint32_t len)
{
    uint8_t report[kReportBuf] = {};
    hid_device *h = handle_of(dev);
    Report r;
    if (!in_report(type, len, r, h))
        return -1;
    if (r.payload > len) {
        LOGE("length mismatch, report_len :%d request: %d\n", static_cast<int>(r.payload), static_cast<int>(len));
        return -1;
    }
    if (!h || !buf) {
        LOGE("invalid device handle\n");
        return -1;
    }
    const uint32_t xfer = r.payload + 1;
    report[0] = r.id;
    LOGV("Report ID:  %d\n", r.id);
    LOGV("Report len: %d\n", static_cast<int>(xfer));
    int ret = hid_read_timeout(h, report, xfer, NB_HID_RECV_TIMEOUT_MS);
    if (ret < 0) {
        LOGE("---timeout---\n");
        LOGE("hidapi: %ls\n", hid_err(h));
        return ret;
    }
    LOGV("retval = %d\n", ret);
    hexdump(stdout, report, static_cast<size_t>(ret));
    if (ret != static_cast<int>(xfer)) {
        LOGE("Wrong response length = %d\n", ret);
        LOGE("hidapi: %ls\n", hid_err(h));
        return -1;
    }
    if (report[0] != r.id) {
        LOGE("Wrong report exp: %d != %d\n", r.id, report[0]);
        LOGE("hidapi: %ls\n", hid_err(h));
        return -1;
    }
    // The payload, then zeros of the cleared buffer where len exceeds it.
    std::memcpy(buf, report + 1, std::min<size_t>(len, kReportBuf - 1));
    return type;
}

NB_INTERNAL int _hid_read(dev_t *dev, uint8_t *buf, uint32_t len)
{
    (void)len;  // the caller's buffer holds a whole 65-byte report
    if (!buf) {
        LOGE("provided invalid buf\n");
        return -1;
    }
    hid_device *h = handle_of(dev);
    if (!h) {
        LOGE("invalid device handle\n");
        return -1;
    }
    uint8_t report[kReportBuf] = {};
    const uint8_t want = buf[0];
    report[0] = want;
    int ret = hid_read_timeout(h, report, kRawReport, NB_HID_READ_TIMEOUT_MS);
    if (ret == 0) {
        LOGV("---timeout---\n");
        LOGV("hidapi: %ls\n", hid_err(h));
        return NB_ERR_RECV;
    }
    if (ret != static_cast<int>(kRawReport)) {
        LOGE("Wrong response length = %d\n", ret);
        LOGD("hidapi: %ls\n", hid_err(h));
        return -1;
    }
    // A report with another ID is shown but not handed over; the caller's
    // buffer keeps what it held and the read counts as failed.
    if (report[0] != want) {
        LOGE("Wrong report exp: %d != %d\n", want, report[0]);
        LOGD("hidapi: %ls\n", hid_err(h));
        hexdump(stdout, report, kRawReport);
        return -1;
    }
    std::memcpy(buf, report, kRawReport);
    return 0;
}

int hid_flush(dev_t *dev)
{
    drain(handle_of(dev), NB_HID_FLUSH_WAIT_MS);
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
