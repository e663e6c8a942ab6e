// The norba commands: each runs its operation (cli/operations.h) and prints
// the result (cli/render.h). A command runs with the receiver open (except
// keynames) and returns an exit status.
#pragma once

#include "session.h"

namespace norbacli {

// Slot tests for the operations a command needs.
namespace slot {
// Only looks at whether the pointer is null and calls nothing, so a command can ask before it
// changes the receiver.
constexpr Supports record = [](const nb_iface_t &t) { return t.nb_set_record != nullptr; };
constexpr Supports record_long = [](const nb_iface_t &t) { return t.nb_set_record_lp != nullptr; };
constexpr Supports record_macro = [](const nb_iface_t &t) { return t.nb_set_record_macro != nullptr; };
constexpr Supports record_toggle = [](const nb_iface_t &t) { return t.nb_set_record_toggle != nullptr; };
// Not named delete, which is a C++ keyword.
constexpr Supports del = [](const nb_iface_t &t) { return t.nb_set_delete != nullptr; };
constexpr Supports delete_key = [](const nb_iface_t &t) { return t.nb_delete_buttons != nullptr; };
constexpr Supports delete_index = [](const nb_iface_t &t) { return t.nb_delete_index != nullptr; };
constexpr Supports format = [](const nb_iface_t &t) { return t.nb_format_config != nullptr; };
// Tested before format, load and normalize too: their backup needs it, and without it they stop
// with kUnsupported.
constexpr Supports save = [](const nb_iface_t &t) { return t.nb_save_config != nullptr; };
constexpr Supports load = [](const nb_iface_t &t) { return t.nb_load_config != nullptr; };
constexpr Supports display = [](const nb_iface_t &t) { return t.nb_display_config != nullptr; };
constexpr Supports normalize = [](const nb_iface_t &t) { return t.nb_normalize_config != nullptr; };
constexpr Supports transmit = [](const nb_iface_t &t) { return t.nb_transmit_raw != nullptr; };
constexpr Supports transmit_kill = [](const nb_iface_t &t) { return t.nb_transmit_kill != nullptr; };
constexpr Supports capture = [](const nb_iface_t &t) { return t.nb_ir_packet_poll != nullptr; };
constexpr Supports log = [](const nb_iface_t &t) { return t.nb_log != nullptr; };
constexpr Supports selftest = [](const nb_iface_t &t) { return t.nb_unit_test != nullptr; };
constexpr Supports dfu = [](const nb_iface_t &t) { return t.nb_device_set_dfu != nullptr; };
constexpr Supports leave_bootloader = [](const nb_iface_t &t) { return t.nb_leave_bootloader != nullptr; };
// Needs both pointers; a table with just one of them counts as unsupported.
constexpr Supports rom_table = [](const nb_iface_t &t) { return t.nb_get_rom_table && t.nb_enable_rom_table; };
constexpr Supports debug_pipe = [](const nb_iface_t &t) { return t.nb_get_debug_pipe && t.nb_set_debug_pipe; };
constexpr Supports firmware_upload = [](const nb_iface_t &t) { return t.nb_upload_fw != nullptr; };
}  // namespace slot

int cmd_info(Session &s);
int cmd_record(Session &s);
int cmd_record_toggle(Session &s);
int cmd_delete(Session &s);
// Generation-4 firmware: decodes the image read from the receiver, for JSON capping the stored
// button count at what its length can hold. Otherwise the library prints the table, and --json is
// refused.
int cmd_keys(Session &s);
int cmd_keynames(Session &s);
// Without --yes it must ask, and fails with kUsage when it cannot. A failed backup stops the
// erase.
int cmd_format(Session &s);
int cmd_save(Session &s);
// The order matters: check the file, back up, write, read back. A bad file is thus refused before
// any backup or write. The read-back is skipped when the check left no image, as for receivers
// before generation 4.
int cmd_load(Session &s);
// On generation 4 the backup also gives the expected result: its timing values replaced by the
// most common one. Hits of 3, 5 and 5 pick the second value, as a tie keeps the earlier.
int cmd_normalize(Session &s);
int cmd_get(Session &s);
int cmd_set(Session &s);
int cmd_send_raw(Session &s);
int cmd_send_pronto(Session &s);
int cmd_stop_send(Session &s);
int cmd_capture(Session &s);
int cmd_log(Session &s);
int cmd_selftest(Session &s);
int cmd_dfu(Session &s);
int cmd_leave_bootloader(Session &s);
int cmd_upgrade(Session &s);
int cmd_image(Session &s);

}  // namespace norbacli
