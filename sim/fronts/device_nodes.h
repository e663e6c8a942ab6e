// The device-node front of the virtual receiver: the plugged models served
// as the kernel's device nodes inside a umockdev testbed, so that the real
// hidapi (hidraw backend) and the real libusb-1.0 reach them unmodified.
//
// Every plugged model is a USB device in sysfs (descriptors, strings, bus
// and device numbers) with a usbfs node under /dev/bus/usb; a model with HID
// interfaces also gets, per interface, the USB interface, the HID device
// with its report descriptor and a hidraw node. Writes, reads and ioctls on
// the nodes reach the models through umockdev's ioctl handlers, which run in
// the testbed's worker thread while the caller's thread waits in the
// system call.
//
// Each node is a FIFO in the testbed: its pending bytes count the input
// reports the model has queued, so a caller's poll() waits and wakes as on
// a real hidraw node, and a read takes one whole report. usbfs URBs
// complete at submission unless the model times them out; those stay
// pending until the caller discards them, as the kernel's do.
//
// The process must run with umockdev's preload library loaded
// (umockdev-wrapper, or libumockdev-preload.so first in LD_PRELOAD; under
// AddressSanitizer after the sanitizer's runtime). One DeviceNodes exists at
// a time.
#pragma once

#include <memory>
#include <string>

#include "models/model.h"

namespace nbsim {

class DeviceNodes {
public:
    DeviceNodes();
    ~DeviceNodes();
    DeviceNodes(const DeviceNodes &) = delete;
    DeviceNodes &operator=(const DeviceNodes &) = delete;

    // Brings the testbed in line with the bus: nodes for models plugged
    // since the last call, none for models that left it, and the input
    // reports queued meanwhile readable. A test calls it after changing the
    // bus or queueing input between library calls; a model that
    // re-enumerates during a call (into its bootloader and back) gets its
    // new nodes from the front's own thread.
    void sync();

    // The model leaves the bus right after the host's n-th write to it
    // (an HID output report, or a USB transfer submitted), as a receiver
    // pulled out mid-exchange: the answer never comes and the nodes fail
    // from then on.
    void vanish_after(Model *model, int writes);

    // The testbed's root directory (the caller's /dev and /sys live below).
    std::string root() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nbsim
