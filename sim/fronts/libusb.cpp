// The libusb-1.0 front of the virtual receiver: the libusb functions the
// library calls, with the real header's signatures, over the plugged
// models. Every plugged model is a USB device (HID receivers too, as on a
// real bus); devices are reference counted as in libusb, and the counters
// of the bus show what a caller left open.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <set>

#include "bus.h"

// Answers libusb calls from the simulated bus. Listing makes fresh device objects that carry a bus
// id and a reference count, and opening one takes a further reference for the handle. Calls on a
// handle mostly go through live(), which finds the model by id and yields null once it is
// unplugged. Control and interrupt transfers share one path: begin the exchange, let the model
// answer, account for the time, log the transfer, then settle. Some entry points first consume an
// injected one-shot fault. The context carries no state, as everything shared lives on the bus.
struct libusb_context {
    int unused = 0;
};

struct libusb_device {
    int dev_id = 0;
    // Starts at 1 for whoever received the device list; the object is deleted when this reaches 0.
    int refs = 1;
};

struct libusb_device_handle {
    libusb_device *dev = nullptr;
    // Interfaces claimed through this handle; the set goes away with the handle on close.
    std::set<int> claimed;
};

namespace nbsim {
namespace {

// These indexes are advertised in the device descriptor and resolved again in
// libusb_get_string_descriptor_ascii(), so both sides must use the same constants.
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;

struct ErrorText {
    int code;
    const char *name;
    const char *text;
};

constexpr ErrorText kErrors[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE", "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED", "System call interrupted (perhaps due to signal)"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED",
     "Operation not supported or unimplemented on this platform"},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
};

// Returns null for a code outside the table; the two callers then supply their own fallback text.
const ErrorText *error_of(int code)
{
    for (const auto &e : kErrors)
        if (e.code == code)
            return &e;
    return nullptr;
}

// Takes a one-shot bus fault: its code, or 0.
int take(int &fault)
{
    int code = fault;
    fault = 0;
    return code;
}

// The plugged model behind a handle, or null when it left the bus.
Slot *live(libusb_device_handle *h)
{
    return h && h->dev ? Bus::get().find(h->dev->dev_id) : nullptr;
}

}  // namespace
}  // namespace nbsim

using nbsim::Bus;
using nbsim::Slot;
using nbsim::Transfer;

extern "C" {

int libusb_init(libusb_context **ctx)
{
    // An injected fault returns before anything is counted or allocated, so a failed init needs no
    // libusb_exit().
    if (int code = nbsim::take(Bus::get().faults.usb_init))
        return code;
    ++Bus::get().counters.usb_contexts;
    // A null ctx asks for the default context: no object is made, but the init is still counted
    // and needs its libusb_exit(nullptr).
    if (ctx)
        *ctx = new libusb_context;
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context *ctx)
{
    --Bus::get().counters.usb_contexts;
    delete ctx;
}

void libusb_set_debug(libusb_context *ctx, int level)
{
    (void)ctx;
    (void)level;
}

int libusb_set_option(libusb_context *ctx, enum libusb_option option, ...)
{
    (void)ctx;
    (void)option;
    return LIBUSB_SUCCESS;
}

const struct libusb_version *libusb_get_version(void)
{
    static const libusb_version v{1, 0, 26, 0, "", "norba virtual receiver"};
    return &v;
}

const char *libusb_error_name(int errcode)
{
    const auto *e = nbsim::error_of(errcode);
    return e ? e->name : "**UNKNOWN**";
}

const char *libusb_strerror(int errcode)
{
    const auto *e = nbsim::error_of(errcode);
    return e ? e->text : "Unknown error";
}

// Returns the number of devices, without the closing null entry. Two calls give different objects
// for the same plugged model, so pointers from separate lists cannot be compared to recognise a
// device.
ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    (void)ctx;
    if (int code = nbsim::take(Bus::get().faults.usb_device_list))
        return code;
    auto &slots = Bus::get().enumerate();
    // One extra place holds the null entry at which libusb_free_device_list() and the vid/pid
    // search stop.
    auto **out = new libusb_device *[slots.size() + 1];
    size_t n = 0;
    for (const Slot &s : slots) {
        out[n++] = new libusb_device{s.id, 1};
        ++Bus::get().counters.usb_devices;
    }
    out[n] = nullptr;
    *list = out;
    ++Bus::get().counters.usb_device_lists;
    return static_cast<ssize_t>(n);
}

libusb_device *libusb_ref_device(libusb_device *dev)
{
    ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device *dev)
{
    // The device counter drops when the object dies, not on each unref, so it shows devices to
    // which someone still holds a reference.
    if (dev && --dev->refs == 0) {
        --Bus::get().counters.usb_devices;
        delete dev;
    }
}

void libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (!list)
        return;
    // With unref_devices 0 only the array is freed, and the caller still owes one unref for each
    // device.
    if (unref_devices)
        for (libusb_device **d = list; *d; ++d)
            libusb_unref_device(*d);
    delete[] list;
    --Bus::get().counters.usb_device_lists;
}

int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc)
{
    // Taken before the lookup, so the injected error comes back whether or not the device is still
    // plugged.
    if (int code = nbsim::take(Bus::get().faults.usb_descriptor))
        return code;
    Slot *s = Bus::get().find(dev->dev_id);
    if (!s)
        return LIBUSB_ERROR_NO_DEVICE;
    const nbsim::Identity id = s->model->identity();
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = id.vid;
    desc->idProduct = id.pid;
    desc->bcdDevice = id.release;
    desc->iManufacturer = nbsim::kManufacturerIndex;
    desc->iProduct = nbsim::kProductIndex;
    desc->iSerialNumber = nbsim::kSerialIndex;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t libusb_get_bus_number(libusb_device *dev)
{
    (void)dev;
    return 1;
}

// Port number and device address are both the low byte of the bus id: id 3 gives 3, id 300 would
// give 44.
uint8_t libusb_get_port_number(libusb_device *dev)
{
    return static_cast<uint8_t>(dev->dev_id);
}

int libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int len)
{
    // The path to a device is one port deep, so a single byte is enough room and the returned
    // depth is 1.
    if (len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    ports[0] = static_cast<uint8_t>(dev->dev_id);
    return 1;
}

uint8_t libusb_get_device_address(libusb_device *dev)
{
    return static_cast<uint8_t>(dev->dev_id);
}

int libusb_open(libusb_device *dev, libusb_device_handle **dev_handle)
{
    Slot *s = Bus::get().find(dev->dev_id);
    if (!s)
        return LIBUSB_ERROR_NO_DEVICE;
    // A refusing device fails before a handle exists, so neither its reference count nor
    // *dev_handle changes.
    if (!s->model->identity().openable)
        return LIBUSB_ERROR_ACCESS;
    auto *h = new libusb_device_handle;
    // The handle's own reference lets the caller free the list while the handle stays open: the
    // count goes from 1 to 2 here, back to 1 with the list, and to 0 on close.
    h->dev = libusb_ref_device(dev);
    *dev_handle = h;
    ++Bus::get().counters.usb_handles;
    return LIBUSB_SUCCESS;
}

libusb_device_handle *libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t vendor_id, uint16_t product_id)
{
    libusb_device **list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0)
        return nullptr;
    libusb_device_handle *h = nullptr;
    for (libusb_device **d = list; *d && !h; ++d) {
        libusb_device_descriptor desc;
        // The open is the last operand, so it runs only for a matching device. If it fails, h
        // stays null and the loop tries the next match.
        if (libusb_get_device_descriptor(*d, &desc) == 0 && desc.idVendor == vendor_id &&
            desc.idProduct == product_id && libusb_open(*d, &h) != 0)
            h = nullptr;
    }
    // Drops the list's references; an opened device survives through the one its handle took.
    libusb_free_device_list(list, 1);
    return h;
}

void libusb_close(libusb_device_handle *dev_handle)
{
    if (!dev_handle)
        return;
    // Must come before the delete, as the device pointer is read from the handle. The bus is not
    // searched, so an unplugged device can still be closed.
    libusb_unref_device(dev_handle->dev);
    delete dev_handle;
    --Bus::get().counters.usb_handles;
}

libusb_device *libusb_get_device(libusb_device_handle *dev_handle)
{
    // Takes no reference: a caller that keeps the device beyond libusb_close() must call
    // libusb_ref_device() itself.
    return dev_handle->dev;
}

int libusb_get_configuration(libusb_device_handle *dev_handle, int *config)
{
    if (!nbsim::live(dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return LIBUSB_SUCCESS;
}

int libusb_set_configuration(libusb_device_handle *dev_handle, int configuration)
{
    (void)configuration;
    // Any value is accepted and none is stored; libusb_get_configuration() keeps reporting 1.
    return nbsim::live(dev_handle) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number)
{
    Slot *s = nbsim::live(dev_handle);
    if (!s)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!s->model->identity().claimable)
        return LIBUSB_ERROR_BUSY;
    // Being a set, claiming the same interface twice leaves one entry, which a single release
    // removes.
    dev_handle->claimed.insert(interface_number);
    return LIBUSB_SUCCESS;
}

int libusb_release_interface(libusb_device_handle *dev_handle, int interface_number)
{
    if (!nbsim::live(dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    // erase() returns how many entries it removed, so releasing an interface that was not claimed
    // gives LIBUSB_ERROR_NOT_FOUND.
    return dev_handle->claimed.erase(interface_number) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_kernel_driver_active(libusb_device_handle *dev_handle, int interface_number)
{
    (void)interface_number;
    return nbsim::live(dev_handle) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_detach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    (void)interface_number;
    // Agrees with libusb_kernel_driver_active(), which reports no driver: there is nothing to
    // detach. Attaching answers the same way.
    return nbsim::live(dev_handle) ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_attach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    return libusb_detach_kernel_driver(dev_handle, interface_number);
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle *dev_handle, int enable)
{
    (void)dev_handle;
    (void)enable;
    return LIBUSB_SUCCESS;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle, uint8_t desc_index, unsigned char *data,
                                       int length)
{
    Slot *s = nbsim::live(dev_handle);
    if (!s)
        return LIBUSB_ERROR_NO_DEVICE;
    // Must be a local copy, because text below points into it until the bytes are copied out.
    const nbsim::Identity id = s->model->identity();
    if (!id.strings_readable)
        return LIBUSB_ERROR_IO;
    const std::string *text = desc_index == nbsim::kManufacturerIndex ? &id.manufacturer
                              : desc_index == nbsim::kProductIndex    ? &id.product
                              : desc_index == nbsim::kSerialIndex     ? &id.serial
                                                                      : nullptr;
    // An index other than the three constants, including 0, ends here with text still null.
    if (!text || !data || length < 1)
        return LIBUSB_ERROR_INVALID_PARAM;
    // length includes the NUL: with length 5, "NBTest" is stored as "NBTe" plus NUL and 4 is
    // returned. The check above keeps length - 1 from going negative.
    size_t n = std::min(text->size(), static_cast<size_t>(length - 1));
    std::memcpy(data, text->data(), n);
    data[n] = '\0';
    return static_cast<int>(n);
}

// Returns the bytes moved in the data stage or a negative libusb error. A zero-length request may
// pass null data.
int libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type, uint8_t bRequest,
                            uint16_t wValue, uint16_t wIndex, unsigned char *data, uint16_t wLength,
                            unsigned int timeout)
{
    Slot *s = nbsim::live(dev_handle);
    if (!s)
        return LIBUSB_ERROR_NO_DEVICE;
    if (wLength && !data)
        return LIBUSB_ERROR_INVALID_PARAM;
    const int id = s->id;
    if (!Bus::get().exchange_begins(id))
        return LIBUSB_ERROR_NO_DEVICE;
    const nbsim::ControlSetup setup{request_type, bRequest, wValue, wIndex, wLength};
    // The top bit of the request type gives the direction: 0xC0 reads from the device, 0x40 writes
    // to it.
    const bool in = request_type & LIBUSB_ENDPOINT_IN;
    // Saved before the model runs, since the model gets a writable view of the same buffer and the
    // log must hold what the host sent.
    nbsim::Bytes out_stage = in ? nbsim::Bytes{} : nbsim::Bytes(data, data + wLength);
    int result = s->model->control(setup, std::span<uint8_t>(data, wLength));
    // Caps only the upper side: 80 with wLength 64 becomes 64, while a negative error code passes
    // through.
    result = std::min(result, static_cast<int>(wLength));
    // A request that times out costs its time-out; anything else one frame.
    if (result == LIBUSB_ERROR_TIMEOUT)
        Bus::get().account_wait(timeout);
    else
        Bus::get().account_frames(1);
    // A successful read logs the bytes received, a failed read logs none, and a write logs the
    // saved copy even when it failed.
    nbsim::Bytes stage = in && result > 0 ? nbsim::Bytes(data, data + result) : std::move(out_stage);
    Bus::get().record(Transfer{Transfer::Kind::Control, std::move(stage), setup, result, s->model->name()});
    // A receiver whose state file cannot be written fails the exchange.
    return Bus::get().settle(id) ? result : LIBUSB_ERROR_IO;
}

int libusb_interrupt_transfer(libusb_device_handle *dev_handle, unsigned char endpoint, unsigned char *data,
                              int length, int *actual_length, unsigned int timeout)
{
    Slot *s = nbsim::live(dev_handle);
    if (!s)
        return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0 || (length && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    const int id = s->id;
    if (!Bus::get().exchange_begins(id))
        return LIBUSB_ERROR_NO_DEVICE;
    int transferred = 0;
    int result = s->model->interrupt(endpoint, std::span<uint8_t>(data, static_cast<size_t>(length)), &transferred);
    // Keeps the model's count within the caller's buffer, as it is used below to copy that many
    // bytes into the log.
    transferred = std::clamp(transferred, 0, length);
    if (result == LIBUSB_ERROR_TIMEOUT)
        Bus::get().account_wait(timeout);
    else
        Bus::get().account_frames(1);
    // Set even when the result is an error, so a caller can see a partial transfer.
    if (actual_length)
        *actual_length = transferred;
    // An interrupt transfer has no setup packet; the log entry reuses that structure, with the
    // endpoint in the request type field and the requested length in wLength.
    Bus::get().record(Transfer{Transfer::Kind::Interrupt, nbsim::Bytes(data, data + transferred),
                               nbsim::ControlSetup{endpoint, 0, 0, 0, static_cast<uint16_t>(length)}, result,
                               s->model->name()});
    return Bus::get().settle(id) ? result : LIBUSB_ERROR_IO;
}

int libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint, unsigned char *data, int length,
                         int *actual_length, unsigned int timeout)
{
    (void)endpoint;
    (void)data;
    (void)length;
    (void)timeout;
    // Zeroed although the call always fails, so the caller does not read an old count.
    if (actual_length)
        *actual_length = 0;
    return nbsim::live(dev_handle) ? LIBUSB_ERROR_NOT_SUPPORTED : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_clear_halt(libusb_device_handle *dev_handle, unsigned char endpoint)
{
    (void)endpoint;
    return nbsim::live(dev_handle) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_reset_device(libusb_device_handle *dev_handle)
{
    Slot *s = nbsim::live(dev_handle);
    if (!s)
        return LIBUSB_ERROR_NO_DEVICE;
    const int id = s->id;
    s->model->reset();
    // The reset goes through settle() like a transfer does, so a failure there is reported as an
    // I/O error. It is not logged as a transfer.
    return Bus::get().settle(id) ? LIBUSB_SUCCESS : LIBUSB_ERROR_IO;
}

}  // extern "C"
