/*
 * Finds receivers in two ways that share the same test and conversion: plugged() scans the devices
 * present, and changes() drains the events queued on a udev monitor. The monitor starts listening
 * in the constructor, so a device that arrives between construction and a scan can turn up in both
 * results. Without a monitor, fd() is -1 and changes() is empty, but a scan still works as long as
 * udev_ exists.
 */
#include "discovery.h"

#include <libudev.h>

#include <cstring>

namespace norbacli {

namespace {

// The vendor, and the products of its firmware and bootloaders: 0x0000 and
// 0x0002 USB-control bootloaders, 0x0001 and 0x0004 USB-control firmware,
// 0x0005 HID bootloader, 0x0006 HID firmware.
constexpr const char *kVendor = "20a0";
constexpr const char *kProducts[] = {"0000", "0001", "0002", "0004", "0005", "0006"};

UsbReceiver receiver_of(udev_device *d)
{
    UsbReceiver r;
    // The strings belong to the udev device; copying them lets the result outlive the caller's
    // unref.
    if (const char *name = udev_device_get_sysname(d))
        r.port = name;
    if (const char *serial = udev_device_get_sysattr_value(d, "serial"))
        r.serial = serial;
    return r;
}

bool is_receiver(udev_device *d)
{
    const char *type = udev_device_get_devtype(d);
    // The usb subsystem also lists interfaces, such as "1-2:1.0" below device "1-2"; the type test
    // keeps one entry for each receiver.
    return type && std::strcmp(type, "usb_device") == 0 &&
           is_receiver_id(udev_device_get_sysattr_value(d, "idVendor"),
                          udev_device_get_sysattr_value(d, "idProduct"));
}

}  // namespace

bool is_receiver_id(const char *vendor, const char *product)
{
    // A missing attribute arrives as null and counts as no match. The comparison is exact, so the
    // hex digits must be in lower case.
    if (!vendor || !product || std::strcmp(vendor, kVendor) != 0)
        return false;
    for (const char *p : kProducts) {
        if (std::strcmp(product, p) == 0)
            return true;
    }
    return false;
}

Discovery::Discovery()
{
    udev_ = udev_new();
    if (!udev_)
        return;
    // The "udev" source delivers an event after the udev daemon has handled it, so its rules have
    // already been applied to the device.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
                     udev_monitor_enable_receiving(monitor_) < 0)) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
}

Discovery::~Discovery()
{
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

int Discovery::fd() const
{
    return monitor_ ? udev_monitor_get_fd(monitor_) : -1;
}

std::vector<UsbReceiver> Discovery::plugged() const
{
    std::vector<UsbReceiver> found;
    if (!udev_)
        return found;
    udev_enumerate *e = udev_enumerate_new(udev_);
    if (!e)
        return found;
    udev_enumerate_add_match_subsystem(e, "usb");
    // The scan narrows by vendor only; is_receiver() then checks the product, so 20a0 with product
    // 0003 is dropped.
    udev_enumerate_add_match_sysattr(e, "idVendor", kVendor);
    udev_enumerate_scan_devices(e);
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        udev_device *d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
        // A device unplugged since the scan can no longer be looked up and is skipped.
        if (!d)
            continue;
        if (is_receiver(d))
            found.push_back(receiver_of(d));
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    return found;
}

std::vector<Discovery::Change> Discovery::changes()
{
    std::vector<Change> out;
    if (!monitor_)
        return out;
    while (udev_device *d = udev_monitor_receive_device(monitor_)) {
        const char *action = udev_device_get_action(d);
        if (action && std::strcmp(action, "add") == 0 && is_receiver(d))
            out.push_back({true, receiver_of(d)});
        else if (action && std::strcmp(action, "remove") == 0)
            // A device that left has no attributes to read: the service
            // knows its receivers by port.
            out.push_back({false, receiver_of(d)});
        udev_device_unref(d);
    }
    return out;
}

}  // namespace norbacli
