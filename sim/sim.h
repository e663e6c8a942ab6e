// The virtual receiver's interface for tests.
//
// libnorba_sim provides the hidapi and libusb-1.0 functions with the real
// headers' signatures; loaded ahead of the real libraries (linked first, or
// LD_PRELOAD) it puts the plugged models under the unmodified libnorba.so.
// Everything here runs in the calling thread and never waits.
//
// Separate processes share the bus through a state file: when the
// environment variable NORBA_SIM_STATE names a file, the bus is loaded from
// it at first use and written back (atomically) after every exchange or
// plug that changed it, the state it replaces kept as FILE.bak. The process
// holds a lock (FILE.lock) from that first use until it ends, so that a
// second process on the same file waits for it and then sees what it left.
// When that file does not exist yet, NORBA_SIM_PLUG may list model names
// separated by commas ("fw4.10,bl3.3") to plug at start. A state file that
// cannot be read whole (not a regular file, too large, any line that does
// not parse, or anything this version would not write back the same: a
// model it does not keep, a version line not of its model, a memory area
// the model does not keep as it is) is refused whole: the bus stays empty,
// the file is never written, and state_error() (or the C function
// nbsim_state_error(), for programs that find it with dlsym) says why,
// naming the file and the line. A write that fails is said once on standard
// error and in nbsim_state_write_error(); the exchange that made the change
// and every later one fail, since what they do would not be kept.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/model.h"

namespace nbsim {

// Plugs a model; returns it (still owned by the bus).
Model *plug(std::unique_ptr<Model> model);
// Plugs make_model(name); null for a name nobody makes.
Model *plug(std::string_view name);
template <typename M>
M *plug_as(std::unique_ptr<M> model)
{
    M *raw = model.get();
    plug(std::unique_ptr<Model>(std::move(model)));
    return raw;
}
// Unplugs a model: its open handles die, the model is destroyed.
void unplug(Model *model);
void unplug_all();
// The plugged models, in bus order (the enumeration order of both fronts).
std::vector<Model *> plugged();

// The model leaves the bus and `next` arrives in its place, as a receiver
// restarting into its bootloader or firmware does; open handles die.
// Returns the new model.
Model *reenumerate(Model *model, std::unique_ptr<Model> next);

// Fault for the next exchange of a model; code is the libusb error of a
// TransferError on the USB control front.
void inject(Model *model, Fault fault, int code = -1);

// ---- exchange schedule, for sweeping a fault over every step of a flow.
// An exchange is one HID output report written, one control transfer or one
// interrupt transfer. Counting starts at 1 with the next exchange after
// schedule_clear() (or after the model was plugged).
unsigned exchanges(const Model *model);
// The model's exchange number k takes `fault` (as inject() would have set
// it just before that exchange).
void fail_exchange(Model *model, unsigned k, Fault fault, int code = -1);
// The model leaves the bus just before its exchange number k, as a receiver
// pulled out mid-flow: that exchange and every later one fail. The model
// itself is kept (unplugged) until reset(), so a test can still look at
// what it holds.
void vanish_at(Model *model, unsigned k);
void schedule_clear();

// ---- latency model. Off by default: the virtual receiver then never
// accounts anything. When on, each transfer adds its bus time to an
// accounted clock (nothing really waits): an HID output report and an HID
// input report take one frame each, a control or interrupt transfer one
// frame, and a read that finds nothing queued takes its whole time-out.
struct Latency {
    bool enabled = false;
    double frame_ms = 1.0;
};
Latency &latency();
// Accounted bus time since the last clear_modelled(), in milliseconds.
double modelled_ms();
void clear_modelled();
// Adds time to the accounted clock (a front's transfer, or a wait the
// caller models).
void account_ms(double ms);

// Faults of the bus itself, each taken by the next call it applies to.
struct BusFaults {
    int usb_init = 0;         // libusb_init fails with this code
    int usb_device_list = 0;  // libusb_get_device_list fails with this code
    int usb_descriptor = 0;   // libusb_get_device_descriptor fails with this code
};
BusFaults &bus_faults();

// Every transfer either front carried, oldest first.
const std::vector<Transfer> &transfers();
void clear_transfers();
// The output reports written to HID devices, oldest first.
std::vector<Bytes> output_reports();
// The control requests sent to USB devices, oldest first.
std::vector<Transfer> control_transfers();

// What the fronts hold open; all zero when a caller released everything.
struct Counters {
    int hid_handles = 0;       // hid_open_path without hid_close
    int hid_enumerations = 0;  // hid_enumerate without hid_free_enumeration
    int usb_contexts = 0;      // libusb_init without libusb_exit
    int usb_device_lists = 0;  // libusb_get_device_list without free
    int usb_devices = 0;       // libusb_device objects still referenced
    int usb_handles = 0;       // libusb_open without libusb_close
};
Counters counters();

// Why the state file was refused; empty when it was not.
std::string state_error();

// Unplugs everything and clears the log and the bus faults. Handles still
// open stay counted.
void reset();

}  // namespace nbsim

extern "C" const char *nbsim_state_error(void);
extern "C" const char *nbsim_state_write_error(void);
