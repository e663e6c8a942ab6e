// Where the service learns which receivers are plugged in: the kernel's
// device events through udev, so that nothing polls the bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace norbacli {

// A receiver on the bus, in firmware or bootloader: its USB port path as
// the kernel names the device ("1-2", "3-1.4") and its serial number
// (empty when it has none).
struct UsbReceiver {
    std::string port;
    std::string serial;
};

class Discovery {
public:
    Discovery();
    ~Discovery();
    Discovery(const Discovery &) = delete;
    Discovery &operator=(const Discovery &) = delete;

    // False when udev cannot be reached at all.
    bool ok() const { return monitor_ != nullptr; }
    // Readable when a device came or went.
    int fd() const;
    // The receivers plugged in now.
    std::vector<UsbReceiver> plugged() const;
    // What came (added) or went since, after fd() was readable.
    struct Change {
        bool added;
        UsbReceiver receiver;
    };
    std::vector<Change> changes();

private:
    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
};

// Whether a USB vendor and product id (as sysfs spells them, four hex
// digits) is one of the receiver's identities, in firmware or bootloader.
bool is_receiver_id(const char *vendor, const char *product);

}  // namespace norbacli
