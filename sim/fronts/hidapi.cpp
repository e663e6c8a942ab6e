// The hidapi front of the virtual receiver: the hidapi functions with the
// real header's signatures, over the plugged models. Every HID interface a
// model exposes is one enumeration entry with its own path. Reads never
// wait: with nothing queued they return 0 at once.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "bus.h"

// Answers hidapi calls from the simulated bus instead of hardware. Enumeration turns each HID
// interface into a list entry whose path carries the bus id, and opening parses that path back
// into a handle. The handle keeps the id rather than a model pointer, so reads and writes look the
// model up again through live() and report an error once it has left the bus. A write hands the
// report to the model, which queues its answers, and a read pops one of them. Lists and handles
// are counted on the bus, so each needs its matching free or close.
struct hid_device_ {
    int dev_id;
    int iface;
    // Text that hid_error() returns for this handle. Successful calls do not reset it, so it only
    // means something right after a failure.
    std::wstring error;
};

namespace nbsim {
namespace {

// Holds the error for calls that have no handle to carry one: a failed open, or an enumeration
// that found nothing. Later successes leave it unchanged.
std::wstring g_error = L"Success";

// Converts byte by byte without decoding UTF-8, so a two-byte character would come out as two wide
// ones.
std::wstring widen(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// The caller owns the array; hid_free_enumeration() releases it with delete[], so it must come
// from new[].
wchar_t *dup_wide(const std::string &s)
{
    std::wstring w = widen(s);
    auto *out = new wchar_t[w.size() + 1];
    std::wmemcpy(out, w.c_str(), w.size() + 1);
    return out;
}

// Device 3, interface 1 gives "sim:3:1". hid_open_path() scans the same format, so the two must
// change together.
std::string path_of(int dev_id, int iface)
{
    return "sim:" + std::to_string(dev_id) + ":" + std::to_string(iface);
}

// The plugged model behind a handle, or null when it left the bus.
Slot *live(hid_device *dev)
{
    if (!dev)
        return nullptr;
    Slot *s = Bus::get().find(dev->dev_id);
    if (!s) {
        dev->error = L"device disconnected";
        return nullptr;
    }
    return s;
}

// Shared body of the three string getters; the member pointer picks which Identity text to copy.
// maxlen counts wide characters including the terminator.
int copy_string(hid_device *dev, const std::string Identity::*field, wchar_t *string, size_t maxlen)
{
    Slot *s = live(dev);
    if (!s || !string || maxlen == 0)
        return -1;
    const Identity id = s->model->identity();
    if (!id.strings_readable) {
        dev->error = L"string descriptor not readable";
        return -1;
    }
    std::wstring w = widen(id.*field);
    // Keeps one place for the terminator: with maxlen 4, "Serial" becomes "Ser" plus L'\0'.
    // Truncation still returns 0.
    size_t n = std::min(w.size(), maxlen - 1);
    std::wmemcpy(string, w.c_str(), n);
    string[n] = L'\0';
    return 0;
}

}  // namespace
}  // namespace nbsim

using nbsim::Bus;
using nbsim::Slot;
using nbsim::Transfer;

extern "C" {

int hid_init(void)
{
    Bus::get();
    return 0;
}

int hid_exit(void)
{
    // Leaves the bus alone, so handles and lists still open remain visible in its counters.
    return 0;
}

struct hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    hid_device_info *head = nullptr;
    // Points at the link to fill next, first head and then each entry's next. This keeps bus order
    // and needs no special case for the first entry.
    hid_device_info **tail = &head;
    for (const Slot &s : Bus::get().enumerate()) {
        const nbsim::Identity id = s.model->identity();
        // A vendor or product id of 0 matches any device; models that are not HID are left out.
        if (!id.hid || (vendor_id && id.vid != vendor_id) || (product_id && id.pid != product_id))
            continue;
        // A model with interfaces 0 and 1 yields two entries that differ only in path and
        // interface number.
        for (int iface : id.hid_interfaces) {
            auto *info = new hid_device_info{};
            std::string path = nbsim::path_of(s.id, iface);
            info->path = new char[path.size() + 1];
            std::memcpy(info->path, path.c_str(), path.size() + 1);
            info->vendor_id = id.vid;
            info->product_id = id.pid;
            info->serial_number = nbsim::dup_wide(id.serial);
            info->release_number = id.release;
            info->manufacturer_string = nbsim::dup_wide(id.manufacturer);
            info->product_string = nbsim::dup_wide(id.product);
            info->usage_page = 0xFF00;
            info->usage = 1;
            info->interface_number = iface;
            info->bus_type = HID_API_BUS_USB;
            *tail = info;
            tail = &info->next;
        }
    }
    // Counts one per list, however many entries it has. An empty result is not counted, because
    // freeing a null list does not count down either.
    if (head)
        ++Bus::get().counters.hid_enumerations;
    else
        nbsim::g_error = L"No HID devices found in the system.";
    return head;
}

void hid_free_enumeration(struct hid_device_info *devs)
{
    if (devs)
        --Bus::get().counters.hid_enumerations;
    while (devs) {
        // The link must be read before its entry is deleted.
        hid_device_info *next = devs->next;
        delete[] devs->path;
        delete[] devs->serial_number;
        delete[] devs->manufacturer_string;
        delete[] devs->product_string;
        delete devs;
        devs = next;
    }
}

hid_device *hid_open_path(const char *path)
{
    int dev_id = 0;
    int iface = 0;
    if (!path || std::sscanf(path, "sim:%d:%d", &dev_id, &iface) != 2) {
        nbsim::g_error = L"no such device";
        return nullptr;
    }
    Slot *s = Bus::get().find(dev_id);
    if (!s) {
        nbsim::g_error = L"no such device";
        return nullptr;
    }
    const nbsim::Identity id = s->model->identity();
    // The path must name an interface the model exposes, so a hand-written path to another one
    // fails like an unknown device.
    if (!id.hid || std::find(id.hid_interfaces.begin(), id.hid_interfaces.end(), iface) == id.hid_interfaces.end()) {
        nbsim::g_error = L"no such device";
        return nullptr;
    }
    // Checked after the lookup, so a device that exists but refuses opening is told apart from a
    // missing one. Enumeration still lists it.
    if (!id.openable) {
        nbsim::g_error = L"Permission denied";
        return nullptr;
    }
    ++Bus::get().counters.hid_handles;
    return new hid_device{dev_id, iface, L"Success"};
}

hid_device *hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t *serial_number)
{
    hid_device_info *devs = hid_enumerate(vendor_id, product_id);
    hid_device *dev = nullptr;
    // Tries matching entries in list order and stops at the first that opens; one that fails to
    // open does not end the search. A null serial_number matches every entry.
    for (hid_device_info *d = devs; d && !dev; d = d->next) {
        if (serial_number && std::wcscmp(serial_number, d->serial_number) != 0)
            continue;
        dev = hid_open_path(d->path);
    }
    hid_free_enumeration(devs);
    return dev;
}

void hid_close(hid_device *dev)
{
    if (!dev)
        return;
    // No bus lookup is made here, so closing also works after the model was unplugged.
    --Bus::get().counters.hid_handles;
    delete dev;
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    Slot *s = nbsim::live(dev);
    if (!s || !data || length == 0)
        return -1;
    // Copied before the exchange so that settle() is addressed by id and not through s.
    const int id = s->id;
    if (!Bus::get().exchange_begins(id)) {
        dev->error = L"device disconnected";
        return -1;
    }
    Bus::get().account_frames(1);
    // Logged before the model sees the report, so the log has the request ahead of whatever the
    // model does in answer.
    Bus::get().record(Transfer{Transfer::Kind::OutputReport, nbsim::Bytes(data, data + length), {},
                               static_cast<int>(length), s->model->name()});
    s->model->write_report(std::span<const uint8_t>(data, length));
    if (!Bus::get().settle(id)) {
        dev->error = L"the virtual receiver cannot write its state file";
        return -1;
    }
    return static_cast<int>(length);
}

// Delivers at most one queued report and returns its byte count, 0 when there is none, or -1 on
// failure. The time-out is only booked on the bus, never slept.
int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    Slot *s = nbsim::live(dev);
    if (!s || !data)
        return -1;
    nbsim::Model &m = *s->model;
    if (m.fault == nbsim::Fault::TransferError) {
        Bus::get().account_frames(1);
        // The fault strikes once. It also costs the report at the head of the queue, so the next
        // read continues with the one after it.
        m.fault = nbsim::Fault::None;
        if (!m.input.empty())
            m.input.pop_front();
        dev->error = L"Input/output error";
        Bus::get().record(Transfer{Transfer::Kind::InputReport, {}, {}, -1, m.name()});
        return -1;
    }
    if (m.input.empty() && m.on_idle_read) {
        // What the model sent on its own may have changed its state (a
        // looped-back capture leaves its queue): written now, as a read
        // settles nothing else and may be the process's last exchange.
        m.on_idle_read();
        if (!m.input.empty())
            Bus::get().persist();
    }
    // Tested again because on_idle_read() may just have queued a report.
    if (m.input.empty()) {
        // A real read waits its whole time-out for nothing.
        Bus::get().account_wait(milliseconds > 0 ? milliseconds : 0);
        return 0;
    }
    Bus::get().account_frames(1);
    nbsim::Bytes report = std::move(m.input.front());
    m.input.pop_front();
    // A 64-byte report read into a 32-byte buffer returns 32; the other 32 bytes are gone, as the
    // report has already left the queue.
    size_t n = std::min(length, report.size());
    if (n)
        std::memcpy(data, report.data(), n);
    // Cuts the logged copy to what the caller actually received.
    report.resize(n);
    Bus::get().record(Transfer{Transfer::Kind::InputReport, std::move(report), {}, static_cast<int>(n), m.name()});
    return static_cast<int>(n);
}

int hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    // A negative time-out books no waiting time, so an empty queue returns 0 at no cost.
    return hid_read_timeout(dev, data, length, -1);
}

int hid_set_nonblocking(hid_device *dev, int nonblock)
{
    (void)nonblock;
    // There is no mode to store, since reads behave the same either way; the result only tells
    // whether the device is still plugged.
    return nbsim::live(dev) ? 0 : -1;
}

// The two report getters below also end here, so all three fail with the same text and leave data
// untouched.
int hid_send_feature_report(hid_device *dev, const unsigned char *data, size_t length)
{
    (void)data;
    (void)length;
    if (dev)
        dev->error = L"feature reports are not supported";
    return -1;
}

int hid_get_feature_report(hid_device *dev, unsigned char *data, size_t length)
{
    return hid_send_feature_report(dev, data, length);
}

int hid_get_input_report(hid_device *dev, unsigned char *data, size_t length)
{
    return hid_send_feature_report(dev, data, length);
}

int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return nbsim::copy_string(dev, &nbsim::Identity::manufacturer, string, maxlen);
}

int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return nbsim::copy_string(dev, &nbsim::Identity::product, string, maxlen);
}

int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return nbsim::copy_string(dev, &nbsim::Identity::serial, string, maxlen);
}

int hid_get_indexed_string(hid_device *dev, int string_index, wchar_t *string, size_t maxlen)
{
    (void)string_index;
    (void)string;
    (void)maxlen;
    if (dev)
        dev->error = L"indexed strings are not supported";
    return -1;
}

struct hid_device_info *hid_get_device_info(hid_device *dev)
{
    if (dev)
        dev->error = L"device info is not supported";
    return nullptr;
}

const wchar_t *hid_error(hid_device *dev)
{
    // The pointer belongs to the handle or to the global text. Copy it if it must outlive the next
    // failing call or the close.
    return dev ? dev->error.c_str() : nbsim::g_error.c_str();
}

const struct hid_api_version *hid_version(void)
{
    static const hid_api_version v{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &v;
}

const char *hid_version_str(void)
{
    return HID_API_VERSION_STR;
}

}  // extern "C"
