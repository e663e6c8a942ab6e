// The device-node front: sysfs devices, hidraw and usbfs nodes in a umockdev
// testbed, answered by the plugged models (see device_nodes.h).
#include "fronts/device_nodes.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"

namespace nbsim {

namespace {

// Presents the plugged models as USB and hidraw devices in a umockdev testbed and answers the
// system calls made on their nodes. Each bus slot gets a device record with descriptors and sysfs
// entries, plus a node for each device file. A node's callbacks look the model up by slot id, hand
// it the report or URB and complete the client's call. Callbacks, the syncer thread and sync share
// this state and the bus under one mutex. After an exchange, settle applies departures and
// re-enumeration, and reconcile brings FIFOs and pending URBs into line.
constexpr int kBus = 1;
// Linux's character major for usbfs nodes; add computes the matching minor.
constexpr unsigned kUsbMajor = 189;
constexpr unsigned kHidrawMajor = 241;
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;
constexpr uint16_t kLangEnUs = 0x0409;
// Bit 7 marks the IN direction. A HID interface adds its number to both addresses: interface 0
// uses 0x81 and 0x02, interface 1 uses 0x82 and 0x03.
constexpr uint8_t kInterruptIn = 0x81;
constexpr uint8_t kInterruptOut = 0x02;
// A URB that times out stays pending; libusb then polls the node, which is
// always writable, and reaps until its own timer discards the URB. The
// "nothing to reap" answer is held back this long so that the wait does not
// spin.
constexpr unsigned kIdleReapDelayMs = 1;

// The receiver's HID report descriptor: one vendor-defined application
// collection with the numbered reports of the command-packet protocol.
// Input 1 (32 bytes) and 5 (64) carry command replies, 3 (1) data
// acknowledgements, 7 (64) the remaining input report; output 2 (32) and 6
// (64) carry commands, 4 (64) data packets.
constexpr uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,        // Usage Page (vendor 0xFF00)
    0x09, 0x01,              // Usage (1)
    0xA1, 0x01,              // Collection (Application)
    0x15, 0x00,              //   Logical Minimum (0)
    0x26, 0xFF, 0x00,        //   Logical Maximum (255)
    0x75, 0x08,              //   Report Size (8)
    0x85, 0x01, 0x09, 0x01, 0x95, 0x20, 0x81, 0x02,  // Report 1: Usage, Count 32, Input
    0x85, 0x03, 0x09, 0x01, 0x95, 0x01, 0x81, 0x02,  // Report 3: Count 1, Input
    0x85, 0x05, 0x09, 0x01, 0x95, 0x40, 0x81, 0x02,  // Report 5: Count 64, Input
    0x85, 0x07, 0x09, 0x01, 0x95, 0x40, 0x81, 0x02,  // Report 7: Count 64, Input
    0x85, 0x02, 0x09, 0x01, 0x95, 0x20, 0x91, 0x02,  // Report 2: Count 32, Output
    0x85, 0x04, 0x09, 0x01, 0x95, 0x40, 0x91, 0x02,  // Report 4: Count 64, Output
    0x85, 0x06, 0x09, 0x01, 0x95, 0x40, 0x91, 0x02,  // Report 6: Count 64, Output
    0xC0,                    // End Collection
};

// The class descriptor that follows a HID interface descriptor.
struct [[gnu::packed]] HidClassDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdHID;
    uint8_t bCountryCode;
    uint8_t bNumDescriptors;
    uint8_t bReportType;
    uint16_t wReportLength;
};
// These records are appended to the descriptors as raw bytes, so padding or a wrong size would
// shift everything that follows.
static_assert(sizeof(HidClassDescriptor) == 9);
static_assert(offsetof(HidClassDescriptor, wReportLength) == 7);
static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);
static_assert(sizeof(usb_config_descriptor) == USB_DT_CONFIG_SIZE);
static_assert(sizeof(usb_interface_descriptor) == USB_DT_INTERFACE_SIZE);

// libusb error codes of the models, as the kernel reports them in a URB's
// status or an ioctl's errno.
int errno_of(int libusb_error)
{
    // A timeout (-7) does not get here: run_urb leaves such a URB pending before it translates the
    // result.
    switch (libusb_error) {
    case -4: return ENODEV;      // LIBUSB_ERROR_NO_DEVICE
    case -8: return EOVERFLOW;   // LIBUSB_ERROR_OVERFLOW
    case -9: return EPIPE;       // LIBUSB_ERROR_PIPE: a stall
    default: return EPROTO;      // any other failure of the transfer itself
    }
}

// Copies the record's memory as it lies, so T must have its wire layout. A smaller size leaves out
// trailing members that are not part of the descriptor.
template <typename T>
void append(Bytes &out, const T &record, size_t size = sizeof(T))
{
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    out.insert(out.end(), p, p + size);
}

// The mask keeps the text at four digits, so it fits the buffer: 0x12 gives "0012".
std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

std::string hex2(unsigned v)
{
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// The device descriptor and the one configuration, as the kernel shows them
// in sysfs ("descriptors") and answers GET_DESCRIPTOR with. A HID receiver
// has one HID interface per exposed interface number; a USB-control receiver
// has vendor interfaces 0 and 1, the second with the interrupt endpoint.
struct Descriptors {
    Bytes device;
    Bytes config;
};

Descriptors descriptors_of(const Identity &id)
{
    Descriptors d;
    usb_device_descriptor dev{};
    dev.bLength = USB_DT_DEVICE_SIZE;
    dev.bDescriptorType = USB_DT_DEVICE;
    dev.bcdUSB = 0x0200;
    dev.bMaxPacketSize0 = 64;
    dev.idVendor = id.vid;
    dev.idProduct = id.pid;
    dev.bcdDevice = id.release;
    dev.iManufacturer = kManufacturerIndex;
    dev.iProduct = kProductIndex;
    dev.iSerialNumber = kSerialIndex;
    dev.bNumConfigurations = 1;
    append(d.device, dev);

    // A USB-control receiver ignores hid_interfaces and gets the fixed pair 0 and 1.
    std::vector<int> ifaces = id.hid ? id.hid_interfaces : std::vector<int>{0, 1};
    // The interfaces are collected first because the configuration header, which precedes them,
    // holds the total length.
    Bytes body;
    for (int n : ifaces) {
        usb_interface_descriptor intf{};
        intf.bLength = USB_DT_INTERFACE_SIZE;
        intf.bDescriptorType = USB_DT_INTERFACE;
        intf.bInterfaceNumber = static_cast<uint8_t>(n);
        intf.bInterfaceClass = id.hid ? USB_CLASS_HID : USB_CLASS_VENDOR_SPEC;
        const bool with_in = id.hid || n == 1;
        // Must equal the number of endpoint descriptors appended below, since a parser relies on
        // it: 2 for HID, 1 for vendor interface 1, 0 for vendor interface 0.
        intf.bNumEndpoints = static_cast<uint8_t>(id.hid ? 2 : with_in ? 1 : 0);
        append(body, intf);
        if (id.hid) {
            // Nine bytes long, type HID (0x21), HID version 1.11, no country code, and one
            // subordinate descriptor: the report descriptor (0x22) with its length of 71 bytes.
            HidClassDescriptor hid{9, 0x21, 0x0111, 0, 1, 0x22, sizeof kReportDescriptor};
            append(body, hid);
        }
        auto endpoint = [&body](uint8_t address) {
            usb_endpoint_descriptor ep{};
            ep.bLength = USB_DT_ENDPOINT_SIZE;
            ep.bDescriptorType = USB_DT_ENDPOINT;
            ep.bEndpointAddress = address;
            ep.bmAttributes = USB_ENDPOINT_XFER_INT;
            ep.wMaxPacketSize = 64;
            ep.bInterval = 1;
            // The kernel's struct continues with fields used by audio endpoints alone, so the size
            // is passed to copy just the first seven bytes.
            append(body, ep, USB_DT_ENDPOINT_SIZE);
        };
        if (with_in)
            endpoint(static_cast<uint8_t>(kInterruptIn + (id.hid ? n : 0)));
        if (id.hid)
            endpoint(static_cast<uint8_t>(kInterruptOut + n));
    }
    usb_config_descriptor cfg{};
    cfg.bLength = USB_DT_CONFIG_SIZE;
    cfg.bDescriptorType = USB_DT_CONFIG;
    // Counts the header itself. A vendor receiver gives 9 + 9 + 9 + 7 = 34; a HID receiver with
    // one interface gives 9 + 9 + 9 + 7 + 7 = 41.
    cfg.wTotalLength = static_cast<uint16_t>(USB_DT_CONFIG_SIZE + body.size());
    cfg.bNumInterfaces = static_cast<uint8_t>(ifaces.size());
    cfg.bConfigurationValue = 1;
    cfg.bmAttributes = USB_CONFIG_ATT_ONE;
    cfg.bMaxPower = 50;
    append(d.config, cfg);
    d.config.insert(d.config.end(), body.begin(), body.end());
    return d;
}

// A string descriptor: UTF-16LE of an ASCII text.
Bytes string_descriptor(const std::string &text)
{
    // The leading zero is a placeholder for the length, which is known once the text has been
    // added.
    Bytes b{0, USB_DT_STRING};
    for (char c : text) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    // The length field is one byte, and 254 is the largest even value, so no two-byte character is
    // split. "ABC" gives 8 bytes; 200 characters would need 402 and are cut to 126 characters.
    b[0] = static_cast<uint8_t>(std::min<size_t>(b.size(), 254));
    b.resize(b[0]);
    return b;
}

}  // namespace

// ---- the front's state

// A URB the caller submitted: its memory as resolved then (synchronised back
// when it is reaped) and whether it is complete.
struct Urb {
    // Both pointers hold a reference taken in submit, which reap or the destructor gives back.
    UMockdevIoctlData *urb = nullptr;
    UMockdevIoctlData *buffer = nullptr;
    // A pending URB becomes done when the caller discards it or when the model leaves the bus.
    bool done = false;
};

// One device node: a hidraw node of an HID interface, or a usbfs node.
struct Node {
    DeviceNodes::Impl *impl = nullptr;
    // Kept in place of a model pointer: a model that re-enumerates gets a new id, so calls on this
    // old node find nothing and fail instead of reaching the successor.
    int slot_id = 0;
    int iface = -1;            // HID interface; -1 for the usbfs node
    std::string devnode;       // as the caller names it, e.g. /dev/hidraw0
    int fifo = -1;             // the front's end of the node's FIFO
    size_t tokens = 0;         // bytes pending in the FIFO
    UMockdevIoctlBase *handler = nullptr;
    std::deque<Urb> urbs;
    std::string hid_name;      // HIDIOCGRAWNAME
    std::string hid_phys;      // HIDIOCGRAWPHYS
};

// One plugged model's devices in sysfs and its nodes.
struct Device {
    int slot_id = 0;
    // The record outlives its sysfs entry, because callers may still hold its nodes open and the
    // callbacks still point to them.
    bool removed = false;
    std::string syspath;
    Descriptors desc;
    // Held by pointer so that a node's address stays fixed; the signal handlers are connected with
    // it as their user data.
    std::vector<std::unique_ptr<Node>> nodes;
};

struct DeviceNodes::Impl {
    UMockdevTestbed *tb = nullptr;
    std::string root;
    std::mutex lock;
    std::vector<std::unique_ptr<Device>> devices;
    std::map<int, int> vanish;  // slot id -> writes left
    // Starts at 2 because number 1 on a bus is the root hub's. Like the two counters below it only
    // grows, so a model that comes back gets new node names.
    int next_devnum = 2;
    int next_hidraw = 0;
    int next_hid = 1;

    // A model that re-enumerates does so in the middle of a caller's system
    // call, while the caller's thread waits; its new devices are added by
    // this thread, which the handlers wake.
    std::thread syncer;
    std::condition_variable wake;
    // The wish is kept as a flag because a notification alone would be lost if it came while the
    // syncer was not waiting.
    bool sync_wanted = false;
    bool stopping = false;

    // This and the methods below run with lock held. The mutex is not recursive, so none of them
    // may take it again.
    void sync_locked();
    void add(const Slot &slot);
    Node *make_node(Device &d, int iface, const std::string &devnode);
    void settle(int slot_id);
    void reconcile();
    // Counts a write to the slot's model; true when the model left the bus
    // because of it.
    bool count_write(int slot_id);
};

namespace {

Slot *live(const Node &n)
{
    return Bus::get().find(n.slot_id);
}

// The FIFO holds one byte per input report the model has queued, so that a
// poll on the node sees them; a node whose model left the bus holds one, so
// that a waiting caller wakes and its read fails.
void set_tokens(Node &n, size_t want)
{
    const char byte = 0;
    // The FIFO is non-blocking, so a full one ends the loop. The count covers just the bytes
    // really written, and a later call makes up the difference. With 1 byte pending and 3 wanted,
    // two are written.
    while (n.tokens < want && write(n.fifo, &byte, 1) == 1)
        ++n.tokens;
    char sink;
    while (n.tokens > want && read(n.fifo, &sink, 1) == 1)
        --n.tokens;
}

// The pointer is good until the next call that may change the bus, such as count_write or settle.
// Null means the model has left.
Model *model_of(const Node &n)
{
    Slot *s = live(n);
    return s ? s->model.get() : nullptr;
}

gboolean on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer user)
{
    auto *n = static_cast<Node *>(user);
    std::lock_guard<std::mutex> g(n->impl->lock);
    // The model's queue may have changed on the bus since this node was last used, so the FIFO is
    // matched to it for the new client.
    n->impl->reconcile();
    return TRUE;
}

// ---- hidraw

gboolean hid_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *n = static_cast<Node *>(user);
    std::lock_guard<std::mutex> g(n->impl->lock);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Model *m = model_of(*n);
    if (!m) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const auto len = static_cast<size_t>(std::max(arg->data_len, 0));
    Bytes report(arg->data, arg->data + len);
    // Logged before the model acts, so the entry is there even if this write makes the model
    // leave.
    Bus::get().record(Transfer{Transfer::Kind::OutputReport, report, {}, static_cast<int>(len), m->name()});
    m->write_report(report);
    // Either this call or settle can destroy the model, so m must not be used from here on.
    n->impl->count_write(n->slot_id);
    n->impl->settle(n->slot_id);
    // The write counts as complete even when the model left because of it; the caller learns of
    // that at its next call.
    umockdev_ioctl_client_complete(client, static_cast<glong>(len), 0);
    return TRUE;
}

gboolean hid_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *n = static_cast<Node *>(user);
    std::lock_guard<std::mutex> g(n->impl->lock);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Model *m = model_of(*n);
    if (!m) {
        // hidraw reports a missing device as EIO on read but as ENODEV on write, and the two
        // callbacks keep that difference.
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (m->input.empty()) {
        // Only reached by a caller that reads without polling first.
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    // One read takes one whole report, cut to the caller's buffer.
    Bytes report = std::move(m->input.front());
    m->input.pop_front();
    // What does not fit is lost, since the report has already left the queue: a 64-byte report
    // read into 32 bytes returns 32, and the next read starts with the next report. A negative
    // length counts as zero.
    const size_t count = std::min(report.size(), static_cast<size_t>(std::max(arg->data_len, 0)));
    std::memcpy(arg->data, report.data(), count);
    report.resize(count);
    Bus::get().record(Transfer{Transfer::Kind::InputReport, report, {}, static_cast<int>(count), m->name()});
    // Takes back the FIFO byte that stood for this report; otherwise poll would go on announcing
    // input that is gone.
    n->impl->reconcile();
    umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
    return TRUE;
}

// Copies text into the caller's buffer of the ioctl's size, as hidraw does
// for HIDIOCGRAWNAME and HIDIOCGRAWPHYS: the result is the bytes copied.
void answer_text(UMockdevIoctlClient *client, UMockdevIoctlData *arg, unsigned size, const std::string &text)
{
    UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
    if (!buf || size == 0) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // The terminator is copied and counted if it fits: ten characters in a large buffer give 11. A
    // buffer too small gets cut text without a terminator.
    const size_t count = std::min<size_t>(text.size() + 1, size);
    std::memcpy(buf->data, text.c_str(), count);
    umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
}

gboolean hid_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *n = static_cast<Node *>(user);
    std::lock_guard<std::mutex> g(n->impl->lock);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Model *m = model_of(*n);
    if (!m) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const Identity id = m->identity();
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
        const int size = sizeof kReportDescriptor;
        std::memcpy(d->data, &size, sizeof size);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (request == HIDIOCGRDESC) {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
        auto *desc = reinterpret_cast<hidraw_report_descriptor *>(d->data);
        // The size is input here: the caller fills it in, usually from the answer to
        // HIDIOCGRDESCSIZE. It limits the copy below, which also stops at the real length.
        if (desc->size > HID_MAX_DESCRIPTOR_SIZE) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        std::memcpy(desc->value, kReportDescriptor, std::min<size_t>(desc->size, sizeof kReportDescriptor));
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (request == HIDIOCGRAWINFO) {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
        // The kernel's struct has signed 16-bit ids, so an id of 0x8000 or more keeps its bits but
        // reads as negative.
        hidraw_devinfo info{0x03 /* BUS_USB */, static_cast<__s16>(id.vid), static_cast<__s16>(id.pid)};
        std::memcpy(d->data, &info, sizeof info);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCGRAWNAME(0))) {
        // The request number of this ioctl includes the caller's buffer size, so it is matched by
        // type and number, and the size is taken out of it.
        answer_text(client, arg, _IOC_SIZE(request), n->hid_name);
    } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCGRAWPHYS(0))) {
        answer_text(client, arg, _IOC_SIZE(request), n->hid_phys);
    } else {
        // Feature reports and the rest: the receiver has none.
        umockdev_ioctl_client_complete(client, -1, _IOC_TYPE(request) == 'H' ? EPIPE : ENOTTY);
    }
    return TRUE;
}

// ---- usbfs

// Standard GET_DESCRIPTOR requests are the device's own; a model answers
// only its vendor requests.
int standard_request(const Device &d, const Identity &id, const ControlSetup &s, std::span<uint8_t> data)
{
    // The descriptor type is in the high byte of wValue and the index in the low one: 0x0302 asks
    // for string 2, the product name.
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue);
    Bytes answer;
    if (type == USB_DT_DEVICE) {
        answer = d.desc.device;
    } else if (type == USB_DT_CONFIG && index == 0) {
        answer = d.desc.config;
    } else if (type == USB_DT_STRING) {
        // The -9 becomes a stall, which is how a device refuses a descriptor it does not have.
        if (!id.strings_readable)
            return -9;
        // String 0 is the list of supported languages, here the single entry 0x0409, low byte
        // first.
        if (index == 0)
            answer = {4, USB_DT_STRING, kLangEnUs & 0xFF, kLangEnUs >> 8};
        else if (index == kManufacturerIndex)
            answer = string_descriptor(id.manufacturer);
        else if (index == kProductIndex)
            answer = string_descriptor(id.product);
        else if (index == kSerialIndex)
            answer = string_descriptor(id.serial);
        else
            return -9;
    } else {
        return -9;
    }
    // A short request is normal and not an error: a host may read the 9-byte configuration header
    // first to learn the total length, then ask again for all of it.
    const size_t count = std::min(answer.size(), data.size());
    std::memcpy(data.data(), answer.data(), count);
    return static_cast<int>(count);
}

// Carries one submitted URB to the model. Returns false while the URB stays
// pending (the model timed it out).
bool run_urb(const Device &d, Model &m, usbdevfs_urb &urb, std::span<uint8_t> buffer)
{
    int result;
    Transfer t{};
    t.device = m.name();
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control URB's buffer begins with the 8-byte setup packet, so anything shorter holds no
        // request.
        if (buffer.size() < sizeof(usb_ctrlrequest)) {
            urb.status = -EINVAL;
            return true;
        }
        usb_ctrlrequest req;
        std::memcpy(&req, buffer.data(), sizeof req);
        ControlSetup s{req.bRequestType, req.bRequest, req.wValue, req.wIndex, req.wLength};
        // The data stage follows the setup packet and is limited by both wLength and the memory
        // present: a 72-byte buffer with wLength 128 leaves 64 bytes.
        auto stage = buffer.subspan(sizeof req, std::min<size_t>(req.wLength, buffer.size() - sizeof req));
        const bool standard = (s.bmRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD;
        if (standard && s.bRequest == USB_REQ_GET_DESCRIPTOR) {
            result = standard_request(d, m.identity(), s, stage);
        } else if (standard) {
            result = 0;  // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE: accepted
        } else {
            result = m.control(s, stage);
            t.kind = Transfer::Kind::Control;
            t.setup = s;
            t.result = result;
            // A negative result logs no bytes, and one larger than the stage is cut to it, so the
            // range stays inside the buffer.
            t.bytes.assign(stage.begin(), stage.begin() + std::clamp<int>(result, 0, static_cast<int>(stage.size())));
            Bus::get().record(t);
        }
        // The eight setup bytes are not counted, as in usbfs.
        if (result >= 0)
            urb.actual_length = std::min<int>(result, static_cast<int>(stage.size()));
    } else if (urb.type == USBDEVFS_URB_TYPE_INTERRUPT || urb.type == USBDEVFS_URB_TYPE_BULK) {
        int transferred = 0;
        result = m.interrupt(urb.endpoint, buffer, &transferred);
        transferred = std::clamp<int>(transferred, 0, static_cast<int>(buffer.size()));
        // Unlike a vendor control request, which is logged whatever its result, an interrupt
        // transfer that fails or times out leaves no entry.
        if (result >= 0) {
            urb.actual_length = transferred;
            t.kind = Transfer::Kind::Interrupt;
            t.bytes.assign(buffer.begin(), buffer.begin() + transferred);
            t.result = result;
            Bus::get().record(t);
        }
    } else {
        urb.status = -EINVAL;
        return true;
    }
    if (result == -7)  // LIBUSB_ERROR_TIMEOUT: nothing answers; the caller's timer ends it
        return false;
    // A URB's status holds a negative errno value, with 0 for success.
    urb.status = result < 0 ? -errno_of(result) : 0;
    return true;
}

Device *device_of(DeviceNodes::Impl &impl, const Node &n)
{
    for (auto &d : impl.devices)
        if (d->slot_id == n.slot_id)
            return d.get();
    return nullptr;
}

void submit(Node &n, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urb_data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
    // Checked before the buffer is resolved, because this length decides how much of the caller's
    // memory is fetched.
    if (urb->buffer_length < 0 || urb->buffer_length > 16384) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                         static_cast<gsize>(urb->buffer_length), nullptr);
    Model *m = model_of(n);
    Device *d = device_of(*n.impl, n);
    if (!m || !d) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    if (!buf) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    urb->status = 0;
    urb->actual_length = 0;
    Urb u{urb_data, buf, false};
    // The URB and its buffer must outlive this ioctl, since the caller collects the results in a
    // later one.
    g_object_ref(urb_data);
    g_object_ref(buf);
    // The model runs at once, inside the submit call; its result then waits in the queue until it
    // is reaped.
    u.done = run_urb(*d, *m, *urb, std::span<uint8_t>(buf->data, static_cast<size_t>(buf->data_len)));
    // Counted after the model has acted, so the request has taken effect in it although the caller
    // sees the device disappear.
    if (n.impl->count_write(n.slot_id)) {
        // Pulled out before the answer came back.
        urb->status = -ENODEV;
        urb->actual_length = 0;
        u.done = true;
    }
    // Queued before settle, because reconcile can end a pending URB of a departed model only if it
    // finds it in the list.
    n.urbs.push_back(u);
    n.impl->settle(n.slot_id);
    // The submission itself has succeeded; a failed transfer shows in the URB's status when it is
    // reaped.
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Runs once, from the timer set in reap, and gives back the client reference taken there. It
// touches nothing shared, so it needs no lock.
gboolean complete_later(gpointer data)
{
    auto *client = static_cast<UMockdevIoctlClient *>(data);
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    g_object_unref(client);
    return G_SOURCE_REMOVE;
}

void reap(Node &n, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    // Takes the oldest completed URB, so one that is still pending does not hold up those
    // submitted after it.
    auto it = std::find_if(n.urbs.begin(), n.urbs.end(), [](const Urb &u) { return u.done; });
    if (it == n.urbs.end()) {
        // With nothing submitted there is nothing to wait for, so the answer comes at once and not
        // after the delay.
        if (n.urbs.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return;
        }
        GSource *src = g_timeout_source_new(kIdleReapDelayMs);
        g_source_set_callback(src, complete_later, g_object_ref(client), nullptr);
        // Attached to the current thread's default main context, so the delay does not block this
        // callback or keep the lock held.
        g_source_attach(src, g_main_context_get_thread_default());
        g_source_unref(src);
        return;
    }
    // The argument points to the caller's URB pointer, which receives the
    // reaped URB.
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    if (!slot) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    Urb u = *it;
    n.urbs.erase(it);
    // The caller gets back the address of its own URB, by which it recognises the transfer.
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    // Released after the call has been completed, since the answer refers to the URB and its
    // buffer.
    g_object_unref(u.buffer);
    g_object_unref(u.urb);
}

void discard(Node &n, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    gulong address = 0;
    // The argument is the URB's address itself, not a pointer to it, so its bytes are compared
    // with the address each URB was submitted from.
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
    for (Urb &u : n.urbs) {
        // A URB that is already complete cannot be cancelled: the call fails with EINVAL and the
        // URB keeps its result for the next reap.
        if (u.urb->client_addr == address && !u.done) {
            reinterpret_cast<usbdevfs_urb *>(u.urb->data)->status = -ENOENT;
            // The URB stays in the queue; the caller still has to reap it and finds ENOENT, the
            // status of a cancelled URB.
            u.done = true;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

gboolean usb_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *n = static_cast<Node *>(user);
    std::lock_guard<std::mutex> g(n->impl->lock);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // URBs of a receiver that left the bus are given back as the kernel
    // kills them; everything else fails.
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        reap(*n, client, arg);
        return TRUE;
    }
    if (request == USBDEVFS_DISCARDURB) {
        discard(*n, client, arg);
        return TRUE;
    }
    Model *m = model_of(*n);
    if (!m) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const Identity id = m->identity();
    // Resolves the caller's 32-bit argument and returns it for writing; with a non-null out it
    // also reads the value.
    auto u32_arg = [&](uint32_t *out) {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (d && out)
            std::memcpy(out, d->data, sizeof *out);
        return d;
    };
    if (request == USBDEVFS_SUBMITURB) {
        submit(*n, client, arg);
    } else if (request == USBDEVFS_GET_CAPABILITIES) {
        UMockdevIoctlData *d = u32_arg(nullptr);
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(d->data, &caps, sizeof caps);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE ||
               request == USBDEVFS_DISCONNECT_CLAIM) {
        // DISCONNECT_CLAIM (what libusb re-claims with after a reset)
        // starts with the interface number; no kernel driver holds one.
        uint32_t iface = 0;
        u32_arg(&iface);
        Device *d = device_of(*n->impl, *n);
        const auto &cfg = d->desc.config;
        // Byte 4 holds the number of interfaces: with two, interfaces 0 and 1 pass and 2 gets
        // ENOENT.
        const bool exists = iface < cfg[4] /* bNumInterfaces */;
        // A model that is not claimable answers a claim with EBUSY, as if another program held the
        // interface, while a release still succeeds.
        if (!exists)
            umockdev_ioctl_client_complete(client, -1, ENOENT);
        else if (request != USBDEVFS_RELEASEINTERFACE && !id.claimable)
            umockdev_ioctl_client_complete(client, -1, EBUSY);
        else
            umockdev_ioctl_client_complete(client, 0, 0);
    } else if (request == USBDEVFS_RESET) {
        m->reset();
        // A reset can make the model ask for re-enumeration, which is carried out here; m may be
        // gone afterwards.
        n->impl->settle(n->slot_id);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (request == USBDEVFS_GETDRIVER) {
        // This is how usbfs says that no kernel driver is bound to the interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    return TRUE;
}

}  // namespace

// ---- building the testbed

Node *DeviceNodes::Impl::make_node(Device &d, int iface, const std::string &devnode)
{
    auto n = std::make_unique<Node>();
    n->impl = this;
    n->slot_id = d.slot_id;
    n->iface = iface;
    n->devnode = devnode;
    // The two are joined as strings because devnode is absolute; joined with the path operator, it
    // would replace root.
    const std::filesystem::path fifo = root + devnode;
    std::filesystem::create_directories(fifo.parent_path());
    if (mkfifo(fifo.c_str(), 0666) != 0)
        throw std::runtime_error("mkfifo " + fifo.string() + ": " + std::strerror(errno));
    // Linux opens a FIFO for reading and writing without waiting for a peer. It also lets
    // set_tokens take back bytes it wrote, and keeps a writer present so that a polling caller
    // sees no hang-up.
    n->fifo = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (n->fifo < 0)
        throw std::runtime_error("open " + fifo.string() + ": " + std::strerror(errno));
    n->handler = umockdev_ioctl_base_new();
    // The raw pointer stays valid when n is moved into the device's list below, as the move does
    // not relocate the node itself.
    g_signal_connect(n->handler, "client-connected", G_CALLBACK(on_connected), n.get());
    // A usbfs node gets no read or write handler, because its transfers all pass through ioctls.
    if (iface >= 0) {
        g_signal_connect(n->handler, "handle-ioctl", G_CALLBACK(hid_ioctl), n.get());
        g_signal_connect(n->handler, "handle-read", G_CALLBACK(hid_read), n.get());
        g_signal_connect(n->handler, "handle-write", G_CALLBACK(hid_write), n.get());
    } else {
        g_signal_connect(n->handler, "handle-ioctl", G_CALLBACK(usb_ioctl), n.get());
    }
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, devnode.c_str(), n->handler, &err)) {
        std::string what = err ? err->message : "?";
        g_clear_error(&err);
        throw std::runtime_error("attach_ioctl " + devnode + ": " + what);
    }
    d.nodes.push_back(std::move(n));
    return d.nodes.back().get();
}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds a sysfs device; returns its path. Attribute files end with a line
// break, as the kernel writes them.
std::string add_device(UMockdevTestbed *tb, const char *subsystem, const std::string &name, const std::string &parent,
                       const Fields &attributes, const Fields &properties)
{
    std::vector<std::string> a, p;
    for (const auto &[k, v] : attributes) {
        a.push_back(k);
        a.push_back(v + "\n");
    }
    for (const auto &[k, v] : properties) {
        p.push_back(k);
        p.push_back(v);
    }
    // Builds the null-terminated array of alternating keys and values that umockdev takes. It
    // points into the strings, so a and p must be complete before this and stay unchanged until
    // the call returns.
    auto strv = [](std::vector<std::string> &v) {
        std::vector<gchar *> out;
        for (auto &s : v)
            out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    };
    auto av = strv(a), pv = strv(p);
    gchar *path = umockdev_testbed_add_devicev(tb, subsystem, name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                               av.data(), pv.data());
    if (!path)
        throw std::runtime_error("cannot add " + name + " to the testbed");
    std::string out = path;
    g_free(path);
    return out;
}

}  // namespace

void DeviceNodes::Impl::add(const Slot &slot)
{
    auto d = std::make_unique<Device>();
    d->slot_id = slot.id;
    const Identity id = slot.model->identity();
    d->desc = descriptors_of(id);
    const int devnum = next_devnum++;
    // The first device gets number 2 and port 1, hence the name "1-1" and the node
    // /dev/bus/usb/001/002.
    const int port = devnum - 1;
    const std::string name = std::to_string(kBus) + "-" + std::to_string(port);
    char busdev[32], bus3[4], dev3[4];
    std::snprintf(busdev, sizeof busdev, "/dev/bus/usb/%03d/%03d", kBus, devnum);
    std::snprintf(bus3, sizeof bus3, "%03d", kBus);
    std::snprintf(dev3, sizeof dev3, "%03d", devnum);
    // Linux gives each bus 128 minors, counted from device number 1, so device 2 on bus 1 has
    // minor 1.
    const int minor = (kBus - 1) * 128 + devnum - 1;
    char product[32];
    // The kernel writes these numbers without leading zeros, unlike the four-digit idVendor and
    // idProduct attributes.
    std::snprintf(product, sizeof product, "%x/%x/%x", id.vid, id.pid, id.release);
    d->syspath = add_device(tb, "usb", name, "",
                            {{"idVendor", hex4(id.vid)},
                             {"idProduct", hex4(id.pid)},
                             {"bcdDevice", hex4(id.release)},
                             {"manufacturer", id.manufacturer},
                             {"product", id.product},
                             {"serial", id.serial},
                             {"busnum", std::to_string(kBus)},
                             {"devnum", std::to_string(devnum)},
                             {"speed", "12"},
                             {"bConfigurationValue", "1"},
                             {"bNumConfigurations", "1"},
                             {"bNumInterfaces", " " + std::to_string(d->desc.config[4])},
                             {"bDeviceClass", "00"},
                             {"bMaxPacketSize0", "64"},
                             {"version", " 2.00"},
                             {"dev", std::to_string(kUsbMajor) + ":" + std::to_string(minor)}},
                            {{"DEVTYPE", "usb_device"},
                             {"DEVNAME", busdev},
                             {"PRODUCT", product},
                             {"TYPE", "0/0/0"},
                             {"BUSNUM", bus3},
                             {"DEVNUM", dev3},
                             {"MAJOR", std::to_string(kUsbMajor)},
                             {"MINOR", std::to_string(minor)},
                             {"DRIVER", "usb"}});
    // The sysfs file holds the device descriptor with the configuration directly after it; libusb
    // reads both from there.
    Bytes all = d->desc.device;
    all.insert(all.end(), d->desc.config.begin(), d->desc.config.end());
    umockdev_testbed_set_attribute_binary(tb, d->syspath.c_str(), "descriptors", all.data(),
                                          static_cast<gint>(all.size()));
    make_node(*d, -1, busdev);

    // A receiver without HID gets no interface entries in sysfs and is reached through its usbfs
    // node alone.
    for (int iface : id.hid ? id.hid_interfaces : std::vector<int>{}) {
        const std::string intf = add_device(tb, "usb", name + ":1." + std::to_string(iface), d->syspath,
                                            {{"bInterfaceNumber", hex2(static_cast<unsigned>(iface))},
                                             {"bInterfaceClass", "03"},
                                             {"bInterfaceSubClass", "00"},
                                             {"bInterfaceProtocol", "00"},
                                             {"bAlternateSetting", " 0"},
                                             {"bNumEndpoints", "02"}},
                                            {{"DEVTYPE", "usb_interface"}, {"INTERFACE", "3/0/0"}, {"DRIVER", "usbhid"}});
        char hid_name[32], hid_id[32], modalias[64];
        // The last part is an instance number that keeps the names distinct when two receivers
        // share the same ids.
        std::snprintf(hid_name, sizeof hid_name, "0003:%04X:%04X.%04X", id.vid, id.pid, next_hid++);
        // Bus type, vendor and product; 0003 stands for USB. hidapi takes the ids from this
        // property, so its form has to match the kernel's.
        std::snprintf(hid_id, sizeof hid_id, "0003:%08X:%08X", id.vid, id.pid);
        std::snprintf(modalias, sizeof modalias, "hid:b0003g0001v%08Xp%08X", id.vid, id.pid);
        const std::string long_name = id.manufacturer + " " + id.product;
        const std::string phys = "usb-0000:00:14.0-" + std::to_string(port) + "/input" + std::to_string(iface);
        const std::string hid = add_device(tb, "hid", hid_name, intf, {},
                                           {{"DRIVER", "hid-generic"},
                                            {"HID_ID", hid_id},
                                            {"HID_NAME", long_name},
                                            {"HID_PHYS", phys},
                                            {"HID_UNIQ", id.serial},
                                            {"MODALIAS", modalias}});
        umockdev_testbed_set_attribute_binary(tb, hid.c_str(), "report_descriptor",
                                              const_cast<uint8_t *>(kReportDescriptor), sizeof kReportDescriptor);
        const int raw_minor = next_hidraw++;
        const std::string raw_name = "hidraw" + std::to_string(raw_minor);
        const std::string raw_dev = "/dev/" + raw_name;
        const std::string raw = add_device(tb, "hidraw", raw_name, hid,
                                           {{"dev", std::to_string(kHidrawMajor) + ":" + std::to_string(raw_minor)}},
                                           {{"DEVNAME", raw_dev},
                                            {"MAJOR", std::to_string(kHidrawMajor)},
                                            {"MINOR", std::to_string(raw_minor)}});
        // hidapi reads the report descriptor through the node's "device" link.
        umockdev_testbed_set_attribute_link(tb, raw.c_str(), "device", "..");
        Node *n = make_node(*d, iface, raw_dev);
        // The node is already attached at this point, but its callbacks wait for the lock held
        // here, so none can see the names empty.
        n->hid_name = long_name;
        n->hid_phys = phys;
    }
    devices.push_back(std::move(d));
}

bool DeviceNodes::Impl::count_write(int slot_id)
{
    auto it = vanish.find(slot_id);
    // Slots without a countdown are not affected. With 2 writes left, the first returns false and
    // the second reaches 0, unplugs the model and returns true.
    if (it == vanish.end() || --it->second > 0)
        return false;
    vanish.erase(it);
    Bus::get().unplug(slot_id);
    return true;
}

void DeviceNodes::Impl::settle(int slot_id)
{
    Bus::get().settle(slot_id);
    reconcile();
    for (const Slot &s : Bus::get().enumerate()) {
        const bool known = std::any_of(devices.begin(), devices.end(),
                                       [&s](const auto &d) { return d->slot_id == s.id; });
        if (!known) {
            sync_wanted = true;
            wake.notify_one();
        }
    }
}

void DeviceNodes::Impl::reconcile()
{
    // Devices already removed are visited too, since a caller may still hold their nodes and wait
    // on them.
    for (auto &d : devices) {
        Slot *s = Bus::get().find(d->slot_id);
        for (auto &n : d->nodes) {
            if (!s) {
                // Kernel URBs of a vanished device end with ENODEV.
                for (Urb &u : n->urbs) {
                    if (!u.done) {
                        reinterpret_cast<usbdevfs_urb *>(u.urb->data)->status = -ENODEV;
                        u.done = true;
                    }
                }
                // A usbfs node needs no byte: its callers find the ended URBs by reaping.
                set_tokens(*n, n->iface >= 0 ? 1 : 0);
            } else if (n->iface >= 0) {
                set_tokens(*n, s->model->input.size());
            }
        }
    }
}

DeviceNodes::DeviceNodes() : impl_(std::make_unique<Impl>())
{
    // Without the preload library, system calls on the device paths would go past the testbed, so
    // this stops before anything is built.
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "umockdev-preload"))
        throw std::runtime_error("umockdev's preload library is not loaded (run under umockdev-wrapper)");
    impl_->tb = umockdev_testbed_new();
    gchar *r = umockdev_testbed_get_root_dir(impl_->tb);
    impl_->root = r;
    g_free(r);
    // Done before the thread starts, so the models already plugged have their nodes when the
    // constructor returns.
    sync();
    impl_->syncer = std::thread([impl = impl_.get()] {
        std::unique_lock<std::mutex> g(impl->lock);
        for (;;) {
            // Waiting releases the lock, and the condition is tested first, so a request made
            // before the wait began is still seen.
            impl->wake.wait(g, [impl] { return impl->sync_wanted || impl->stopping; });
            // Stopping comes first: a sync still wanted at that moment is dropped.
            if (impl->stopping)
                return;
            impl->sync_wanted = false;
            impl->sync_locked();
        }
    });
}

DeviceNodes::~DeviceNodes()
{
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        impl_->stopping = true;
        impl_->wake.notify_one();
    }
    // Must happen without the lock, because the syncer needs it to wake and see the flag; joining
    // while holding it would wait forever.
    impl_->syncer.join();
    std::lock_guard<std::mutex> g(impl_->lock);
    for (auto &d : impl_->devices) {
        for (auto &n : d->nodes) {
            // Detached before the node is freed, since the handler's callbacks carry a raw pointer
            // to it.
            umockdev_testbed_detach_ioctl(impl_->tb, n->devnode.c_str(), nullptr);
            g_object_unref(n->handler);
            // URBs the caller did not reap still hold the references taken in submit.
            for (Urb &u : n->urbs) {
                g_object_unref(u.buffer);
                g_object_unref(u.urb);
            }
            close(n->fifo);
        }
    }
    g_object_unref(impl_->tb);
}

// A model plugged or unplugged directly on the bus does not change the testbed by itself; this
// call brings the two into line.
void DeviceNodes::sync()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->sync_locked();
}

void DeviceNodes::Impl::sync_locked()
{
    for (auto &d : devices) {
        if (d->removed || Bus::get().find(d->slot_id))
            continue;
        // The device leaves sysfs and /dev; callers that still hold a node
        // keep failing on it.
        umockdev_testbed_remove_device(tb, d->syspath.c_str());
        // Removes the name only; a FIFO that is still open goes on working for its holders, so
        // reconcile can wake them.
        for (auto &n : d->nodes)
            unlink((root + n->devnode).c_str());
        d->removed = true;
    }
    // Additions follow removals, so a re-enumerated model's old device has left sysfs before the
    // new one appears.
    for (const Slot &s : Bus::get().slots()) {
        const bool known =
            std::any_of(devices.begin(), devices.end(), [&s](const auto &d) { return d->slot_id == s.id; });
        if (!known)
            add(s);
    }
    // Ends the pending URBs of departed models and sets the FIFOs of both old and new nodes.
    reconcile();
}

void DeviceNodes::vanish_after(Model *model, int writes)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    // Zero or a negative count means the very next write. An unknown model is ignored, and since
    // the countdown belongs to the slot id, it does not follow a model that re-enumerates.
    if (Slot *s = Bus::get().find(model))
        impl_->vanish[s->id] = std::max(writes, 1);
}

std::string DeviceNodes::root() const
{
    return impl_->root;
}

}  // namespace nbsim
