// The exported device API: fronts that dispatch through the bound
// operations table, and the functions that need no driver.
#include <norba/norba.h>
#include <norba/timelib.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "build_config.h"
#include "liblog/logging.h"
#include "libnorba/norba_state.h"

namespace norba {

// Keeps one process-wide record of the open receiver (operations table, handle, firmware state,
// version functions) and routes the exported C calls through it. Opening tries HID, then USB
// control transfers, fills that record and binds the version functions of the transport that
// answered. A typical call then picks one slot of the table and passes its result through, or
// gives a fixed refusal if the table or slot is missing. Closing releases handle and table and
// clears the version functions. The slot calls therefore need a successful open first.
ApiState &api()
{
    static ApiState state;
    return state;
}

namespace {

// The helpers compare against kE only, so a level other than kE is logged as debug.
constexpr int kE = 1;
constexpr int kD = 4;

// Logs one of the fronts' two refusals on behalf of the front fn.
void log_refusal(int level, const char *fn, bool no_table, bool fw_wording)
{
    // A missing table outranks the wording flag, so fw_wording matters only for an empty slot.
    const char *msg = no_table     ? "pointer to handle is invalid\n"
                      : fw_wording ? "invalid operation for this device or fw version\n"
                                   : "invalid operation for this device or version\n";
    if (level == kE)
        NB_LOG_FN(1, "E", fn, "%s", msg);
    else
        NB_LOG_FN(4, "D", fn, "%s", msg);
}

// What a front answers when no table is bound or its slot is empty, and at
// which level it says so.
template <typename R>
struct Refusals {
    // Instances are brace-initialised by position, so the member order is part of the contract.
    // {-1, -12, kE, kD} answers -1 at error level without a table and -12 at debug level for an
    // empty slot; omitted trailing members keep the defaults below.
    R no_table;
    R no_slot;
    int no_table_level = kD;
    int no_slot_level = kD;
    bool fw_wording = false;
};

constexpr Refusals<int> kStd{-19, -12};
// Same answers and levels as kStd; only the text for an empty slot changes.
constexpr Refusals<int> kFw{-19, -12, kD, kD, true};
constexpr Refusals<int> kLevelE{-19, -12, kE, kE};
constexpr Refusals<char *> kNullStr{nullptr, nullptr};

// The common pattern of every front: no table -> refusal, empty slot ->
// refusal, otherwise the slot's result unchanged. The slot tested is the
// slot called.
template <typename R, typename... P, typename... A>
R front(const char *fn, R (*nb_iface_t::*slot)(P...), const Refusals<R> &r, A... args)
{
    nb_iface_t *t = api().iface;
    if (!t) {
        log_refusal(r.no_table_level, fn, true, false);
        return r.no_table;
    }
    // slot points to a data member that is itself a function pointer, so this reads the pointer
    // stored in the bound table. Null marks an operation the bound driver does not offer.
    if (!(t->*slot)) {
        log_refusal(r.no_slot_level, fn, false, r.fw_wording);
        return r.no_slot;
    }
    // P is deduced from the slot and A from the arguments, so an argument of a slightly different
    // type converts here at the call instead of making the deduction fail.
    return (t->*slot)(args...);
}

// The three integer version queries differ only in the bound function.
int version_part(const char *fn, int (*get)(dev_t *))
{
    // Closing a bound receiver clears these pointers, so a query made after that ends here with -1
    // instead of calling through null.
    if (!get) {
        NB_LOG_FN(1, "E", fn, "something bad happened\n");
        return -1;
    }
    return get(api().dev);
}

}  // namespace

// Marks the receiver as the marvox edition (nb_initialize_product): not
// part of the exported API.
extern "C" NB_INTERNAL int nb_set_product_marvox(void);

// The member pointer carries the slot's signature. front() deduces its result type from both this
// and the Refusals argument, so a refusal set of another result type does not compile.
#define NB_SLOT(name) &nb_iface_t::name

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
#pragma GCC visibility push(default)
extern "C" {

// Each front hands over its own __func__, because inside front() that name would be the helper's
// and the log would no longer tell which call was refused.
int nb_leave_bootloader(void) { return front(__func__, NB_SLOT(nb_leave_bootloader), kStd); }
int nb_reboot(void) { return front(__func__, NB_SLOT(nb_reboot), kStd); }
int nb_set_delete(int wait) { return front(__func__, NB_SLOT(nb_set_delete), kStd, wait); }
int nb_set_record(const char *key, int wait) { return front(__func__, NB_SLOT(nb_set_record), kStd, key, wait); }
int nb_set_record_api(int mode, int modifier, int key, int wait)
{
    return front(__func__, NB_SLOT(nb_set_record_api), kStd, mode, modifier, key, wait);
}
int nb_set_record_api_new(int report_id, int modifier, int key, int wait)
{
    return front(__func__, NB_SLOT(nb_set_record_api_new), kStd, report_id, modifier, key, wait);
}
int nb_set_normal(void) { return front(__func__, NB_SLOT(nb_set_normal), kStd); }
int nb_set_interrupt(int timeout) { return front(__func__, NB_SLOT(nb_set_interrupt), kStd, timeout); }
int nb_delete_buttons(const char *user_input) { return front(__func__, NB_SLOT(nb_delete_buttons), kStd, user_input); }
int nb_set_noise_cancel(int val) { return front(__func__, NB_SLOT(nb_set_noise_cancel), kStd, val); }
int nb_get_noise_cancel(void) { return front(__func__, NB_SLOT(nb_get_noise_cancel), kStd); }
int nb_set_sensitivity(int val) { return front(__func__, NB_SLOT(nb_set_sensitivity), kStd, val); }
int nb_get_sensitivity(void) { return front(__func__, NB_SLOT(nb_get_sensitivity), kStd); }
int nb_set_interkey_delay(int val) { return front(__func__, NB_SLOT(nb_set_interkey_delay), kStd, val); }
int nb_get_interkey_delay(void) { return front(__func__, NB_SLOT(nb_get_interkey_delay), kStd); }
int nb_get_sleep_detect(void) { return front(__func__, NB_SLOT(nb_get_sleep_detect), kFw); }
int nb_set_sleep_detect(int val) { return front(__func__, NB_SLOT(nb_set_sleep_detect), kFw, val); }
int nb_get_builtin_profile_support(void) { return front(__func__, NB_SLOT(nb_get_builtin_profile_support), kFw); }
int nb_set_builtin_profile_support(int val)
{
    return front(__func__, NB_SLOT(nb_set_builtin_profile_support), kFw, val);
}

int nb_get_state(void)
{
    // A bootloader has no record or delete state: it always plays back.
    if (api().fw_state == NB_FW_STATE_BOOTLOADER)
        return STATE_PLAYBACK;
    return front(__func__, NB_SLOT(nb_get_state), kStd);
}

int nb_clear_state(void) { return front(__func__, NB_SLOT(nb_clear_state), kStd); }
int nb_display_config(void) { return front(__func__, NB_SLOT(nb_display_config), kStd); }
int nb_format_config(void) { return front(__func__, NB_SLOT(nb_format_config), kStd); }
int nb_save_config(const char *user_file) { return front(__func__, NB_SLOT(nb_save_config), kStd, user_file); }
int nb_load_config(const char *user_file) { return front(__func__, NB_SLOT(nb_load_config), kStd, user_file); }
int nb_keys_recorded(void) { return front(__func__, NB_SLOT(nb_keys_recorded), kStd); }
int nb_keys_remaining(void) { return front(__func__, NB_SLOT(nb_keys_remaining), kStd); }

// Returns 0 once the slot accepts the switch, 1 if the receiver is already in its bootloader, and
// -19 or -12 as refusals. A negative result of the slot becomes -1, so its own code appears
// neither in the result nor in the log.
int nb_device_set_dfu(void)
{
    nb_iface_t *t = api().iface;
    if (!t) {
        LOGD("pointer to handle is invalid\n");
        return -19;
    }
    if (api().fw_state == NB_FW_STATE_BOOTLOADER) {
        LOGI("device already in bootloader\n");
        return 1;
    }
    if (!t->nb_device_set_dfu) {
        LOGD("invalid operation for this device or version\n");
        return -12;
    }
    if (t->nb_device_set_dfu() < 0) {
        LOGE("unable to set DFU\n");
        return -1;
    }
    // The receiver is leaving: nothing more may be sent to it, including the
    // partner-interface switch-off at close.
    t->dev = nullptr;
    // Only the table's pointer was cleared. api().dev keeps its value, which nb_close_device still
    // needs for dev_close.
    return 0;
}

int nb_last_upgrade_attempt(void) { return front(__func__, NB_SLOT(nb_last_upgrade_attempt), kStd); }
int nb_delete_index(int index)
{
    // Without a table this answers -1, not the -19 of kStd, and only that case is logged as an
    // error.
    return front(__func__, NB_SLOT(nb_delete_index), Refusals<int>{-1, -12, kE, kD}, index);
}
int nb_set_sequence_modifiers(int val) { return front(__func__, NB_SLOT(nb_set_sequence_modifiers), kFw, val); }
int nb_get_sequence_modifiers(void) { return front(__func__, NB_SLOT(nb_get_sequence_modifiers), kFw); }
int nb_product_type(void)
{
    // An empty slot is a valid answer here: a receiver whose driver has no product query counts as
    // the standard product.
    return front(__func__, NB_SLOT(nb_product_type), Refusals<int>{-19, NB_PRODUCT_STANDARD});
}
int nb_set_boot_flag(void) { return front(__func__, NB_SLOT(nb_set_boot_flag), kStd); }
int nb_eeprom_peek(uint32_t address) { return front(__func__, NB_SLOT(nb_eeprom_peek), kLevelE, address); }
int nb_eeprom_poke(uint32_t address, uint32_t data)
{
    // Address and data are both cut to their low 16 bits before the slot sees them: address
    // 0x10003 arrives as 0x0003. nb_eeprom_peek passes its address uncut.
    return front(__func__, NB_SLOT(nb_eeprom_poke), kLevelE, static_cast<uint32_t>(static_cast<uint16_t>(address)),
                 static_cast<uint32_t>(static_cast<uint16_t>(data)));
}
int nb_log(char *buf)
{
    return front(__func__, NB_SLOT(nb_log), Refusals<int>{-1, -12, kE, kE}, buf);
}
char *nb_get_sku(void)
{
    return front(__func__, NB_SLOT(nb_get_sku), Refusals<char *>{nullptr, nullptr, kD, kE});
}
char *nb_fw_branch(void) { return front(__func__, NB_SLOT(nb_fw_branch), kNullStr); }
char *nb_fw_config(void) { return front(__func__, NB_SLOT(nb_fw_config), kNullStr); }
char *nb_fw_dirty(void) { return front(__func__, NB_SLOT(nb_fw_dirty), kNullStr); }
int nb_enable_rom_table(uint32_t table, uint8_t en)
{
    return front(__func__, NB_SLOT(nb_enable_rom_table), kStd, table, en);
}
int nb_get_rom_table(uint32_t table) { return front(__func__, NB_SLOT(nb_get_rom_table), kStd, table); }
int nb_set_debug_pipe(uint32_t pipe, uint8_t en) { return front(__func__, NB_SLOT(nb_set_debug_pipe), kStd, pipe, en); }
int nb_get_debug_pipe(uint32_t pipe) { return front(__func__, NB_SLOT(nb_get_debug_pipe), kStd, pipe); }
int nb_normalize_config(void) { return front(__func__, NB_SLOT(nb_normalize_config), kStd); }
int nb_unit_test(void) { return front(__func__, NB_SLOT(nb_unit_test), kStd); }
int nb_set_record_lp(const char *key, int wait) { return front(__func__, NB_SLOT(nb_set_record_lp), kStd, key, wait); }
int nb_set_record_macro(const char *key, int wait)
{
    return front(__func__, NB_SLOT(nb_set_record_macro), kStd, key, wait);
}
int nb_last_hash(void) { return front(__func__, NB_SLOT(nb_last_hash), kStd); }
int nb_record_toggle(int wait) { return front(__func__, NB_SLOT(nb_set_record_toggle), kStd, wait); }
int nb_usb_iface_en(usb_iface_type type, uint8_t en) { return front(__func__, NB_SLOT(nb_usb_iface_en), kStd, type, en); }
int nb_transmit_kill(void) { return front(__func__, NB_SLOT(nb_transmit_kill), kStd); }
// Uses the same slot as nb_transmit_kill; only the function name in a refusal's log line differs.
int nb_ir_transmit_kill(void) { return front(__func__, NB_SLOT(nb_transmit_kill), kStd); }
int nb_qv_settings_set(uint32_t wake_en, uint8_t high_add, uint8_t low_add)
{
    return front(__func__, NB_SLOT(nb_qv_settings_set), kStd, wake_en, high_add, low_add);
}
int nb_qv_settings_get(uint32_t *wake_en, uint8_t *high_add, uint8_t *low_add)
{
    return front(__func__, NB_SLOT(nb_qv_settings_get), kStd, wake_en, high_add, low_add);
}
int nb_qv_wake_sig(uint16_t *buf, uint8_t len) { return front(__func__, NB_SLOT(nb_qv_wake_sig), kStd, buf, len); }
uint32_t nb_fw_scm_hash(void)
{
    // The result is unsigned, so the refusals are the 32-bit patterns of -19 and -12. A caller has
    // to compare with these two values, since a test for less than zero can never succeed.
    return front(__func__, NB_SLOT(nb_fw_scm_hash), Refusals<uint32_t>{0xFFFFFFEDu, 0xFFFFFFF4u});
}

// ---- functions that need no slot

const char *nb_lib_version(void)
{
    return NORBA_VERSION;
}

int nb_fw_state(void)
{
    // Holds what the last open attempt stored, which is a negative code if that attempt failed.
    // nb_close_device does not reset it.
    return api().fw_state;
}

float nb_version(void)
{
    if (!api().version) {
        LOGE("something bad happened\n");
        return -1.0f;
    }
    return api().version(api().dev);
}

int nb_major_version(void) { return version_part(__func__, api().major_version); }
int nb_minor_version(void) { return version_part(__func__, api().minor_version); }
int nb_patch_version(void) { return version_part(__func__, api().patch_version); }

char *nb_version_str(void)
{
    // Static, so the returned pointer outlives the call, but the next successful call overwrites
    // the text and the caller must not free it. Three non-negative ints of up to 10 digits, two
    // dots and the terminator need 33 bytes at most.
    static char version[50];
    const auto &s = api();
    if (!s.iface) {
        LOGE("pointer to handle is invalid\n");
        return nullptr;
    }
    if (!s.major_version) {
        LOGE("no major version function\n");
        return nullptr;
    }
    if (!s.minor_version) {
        LOGE("no minor version function\n");
        return nullptr;
    }
    if (!s.patch_version) {
        LOGE("no patch version function\n");
        return nullptr;
    }
    // The parts are read one by one and the first negative one ends the call, so a failed read
    // gives nullptr and not a text containing -1. Parts 4, 10 and 0 give "4.10.0".
    int major = s.major_version(s.dev);
    if (major < 0)
        return nullptr;
    int minor = s.minor_version(s.dev);
    if (minor < 0)
        return nullptr;
    int patch = s.patch_version(s.dev);
    if (patch < 0)
        return nullptr;
    std::snprintf(version, sizeof version, "%d.%d.%d", major, minor, patch);
    LOGD("version: %s\n", version);
    return version;
}

void nb_dev_flush(void)
{
    const auto &s = api();
    // There is no result to report through, so a flush without an open receiver returns silently.
    if (!s.iface || !s.dev)
        return;
    LOGI("flushing\n");
    // The USB control transport has nothing to flush.
    if (s.dev->flush)
        dev_flush(s.dev);
}

void nb_libusb_logging(int enable)
{
    api().libusb_log_enable = enable != 0;
}

// Reads, changes and writes back EEPROM byte 3 through the peek and poke fronts, so their refusals
// show up here as negative values too. A failed read becomes -16, while a failed write keeps its
// own code.
NB_INTERNAL int nb_set_product_marvox(void)
{
    if (!api().iface) {
        LOGD("pointer to handle is invalid\n");
        return -19;
    }
    int byte = nb_eeprom_peek(3);
    if (byte < 0) {
        LOGE("Error reading byte\n");
        return -16;
    }
    // Bits 1-2 of byte 3 hold the product variant; 0b10 marks the marvox edition.
    uint32_t variant = (static_cast<uint32_t>(byte) & ~0x02u) | 0x04u;
    // Bit 1 was cleared and bit 2 set, with the other bits kept: a byte of 0x03 is written back as
    // 0x05.
    int ret = nb_eeprom_poke(3, variant);
    if (ret < 0) {
        LOGE("failed to update settings\n");
        return ret;
    }
    return 0;
}

int nb_initialize_product(int product)
{
    if (!api().iface) {
        LOGD("pointer to handle is invalid\n");
        return -19;
    }
    switch (product) {
    // Nothing is written for the standard product, so this choice does not turn a receiver already
    // marked as marvox back.
    case NB_PRODUCT_STANDARD:
        return 0;
    case NB_PRODUCT_MARVOX:
        nb_set_product_marvox();
        return 0;
    default:
        LOGE("Unknown Product ID\n");
        return 0;
    }
}

// Bypasses the operations table and hands over api().dev untested, so a receiver must be open.
// velorin_iface_en and velorin_iface_dis check for one before they get here.
int _nb_send_msg(const char *cmd, uint8_t *data, uint32_t len)
{
    return dev_send_cmd(api().dev, cmd, data, len);
}

int _nb_send_data(uint8_t *data, uint32_t len)
{
    return dev_send_data(api().dev, data, len);
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba

// ---- opening and binding

namespace norba {
namespace {

// Tells a receiver that was found but has no driver from the other open failures. open_device
// stops on this code instead of trying the next transport.
constexpr int kUnknownDev = -UNKNOWN_DEV;
constexpr int kHidInterface = 0;
constexpr int kHidInterfaceAlt = 2;

// "usb_if": a 32-byte exchange whose data holds the receiver's number of
// the interface (uint32, 1 for VELORIN) and the enable byte at offset 4.
constexpr uint32_t kUsbIfExchange = 32;
constexpr uint32_t kVelorinNumber = 1;
constexpr size_t kUsbIfEnable = 4;

void send_usb_if(uint8_t enable)
{
    uint8_t area[kUsbIfExchange] = {};
    // Writes the number byte by byte, lowest first, so the layout does not depend on the host's
    // byte order: 1 becomes 01 00 00 00. The bytes after the enable byte stay zero from the
    // initialiser.
    for (int i = 0; i < 4; ++i)
        area[i] = static_cast<uint8_t>(kVelorinNumber >> (8 * i));
    area[kUsbIfEnable] = enable;
    // The result is not used, so a receiver that rejects this command still opens and closes
    // normally.
    _nb_send_msg("usb_if", area, kUsbIfExchange);
}

void velorin_iface_en()
{
    const nb_iface_t *t = api().iface;
    if (t && t->dev)
        send_usb_if(1);
}

// Receivers and bootloaders without the partner interface answer "not
// found"; that stays unlogged.
void velorin_iface_dis()
{
    // Must be declared before the send, because it covers only what runs between here and the end
    // of the function.
    QuietSection quiet;
    // The table's dev is tested, not api().dev, because nb_device_set_dfu clears just the former
    // to stop further traffic to a departing receiver.
    const nb_iface_t *t = api().iface;
    if (t && t->dev)
        send_usb_if(0);
}

// A value-initialised set holds four null pointers; nb_close_device binds one to withdraw all the
// version functions in one step.
struct VersionFunctions {
    float (*version)(dev_t *);
    int (*major)(dev_t *);
    int (*minor)(dev_t *);
    int (*patch)(dev_t *);
};

// The set must match the transport that produced the handle, since its functions receive that
// handle. The version history code also tells a HID receiver by comparing api().version with
// transport_get_version, so replacing that function here changes which history is chosen.
constexpr VersionFunctions kHidVersion{transport_get_version, transport_major_version, transport_minor_version,
                                       transport_patch_version};
constexpr VersionFunctions kUsbVersion{libusb_nb_version, libusb_major_version, libusb_minor_version,
                                       libusb_patch_version};

void bind_version(const VersionFunctions &f)
{
    ApiState &s = api();
    s.version = f.version;
    s.major_version = f.major;
    s.minor_version = f.minor;
    s.patch_version = f.patch;
}

// HID first, then the USB control transport; within each the bootloader
// identity before the firmware.
int open_device(const char *fn, int hid_interface, bool partner)
{
    ApiState &s = api();
    // The result goes straight into the shared state: zero or above is a firmware state, below
    // zero an error code. Table and handle are filled in through the two pointers.
    s.fw_state = nb_open_hid(&s.iface, &s.dev, 0, nullptr, hid_interface);
    if (s.fw_state >= 0) {
        NB_LOG_FN(4, "D", fn, "device found, state: %d\n", s.fw_state);
        bind_version(kHidVersion);
        // The switch can go out only now, because the send takes the handle from api(). A
        // bootloader and a receiver reached over USB control transfers are not sent it.
        if (partner && s.fw_state == NB_FW_STATE_FIRMWARE)
            velorin_iface_en();
        return s.fw_state;
    }
    // A receiver is there but no driver fits, so USB is not tried. The close releases the handle
    // such an attempt can leave behind.
    if (s.fw_state == kUnknownDev) {
        NB_LOG_FN(4, "D", fn, "device not supported\n");
        nb_close_device();
        return -1;
    }
    // Reached only when HID failed for a reason other than an unknown device. This overwrites the
    // HID error code, so the caller sees the USB result.
    s.fw_state = nb_open_libusb(&s.iface, &s.dev, 0, nullptr);
    if (s.fw_state >= 0) {
        NB_LOG_FN(4, "D", fn, "device found, state: %d\n", s.fw_state);
        bind_version(kUsbVersion);
        return s.fw_state;
    }
    if (s.fw_state == kUnknownDev) {
        NB_LOG_FN(4, "D", fn, "device not supported\n");
        nb_close_device();
        return -1;
    }
    // Other errors go back unchanged, still negative, which nb_wait_for_device_timeout takes as a
    // sign to try again.
    return s.fw_state;
}

// ---- the binding tables: state, major, minor -> initialiser and message

using Init = nb_iface_t *(*)(void);
// A value apart from -1 is needed, because -1 has a row of its own in both tables for a version
// that could not be read.
constexpr int kAny = INT_MIN;  // any value; for a minor, negative ones too

// How the message takes the version: a plain text, or a format of the
// major, or of major and minor.
enum class Args { None, Major, MajorMinor };

// init and text are independent: a row can bind a driver without a message, or give a message and
// bind nothing.
struct Binding {
    int major;
    int minor;
    Init init;  // null: not supported
    int level;
    const char *text;  // null: no message
    // Must agree with the conversions in text, because log_binding passes the text to snprintf as
    // the format with just these arguments.
    Args args = Args::None;
};

// The first match wins, so exact minors must stand above the kAny row of their major, and the -1
// row above the final catch-all. Version 2.7 passes the 2.0 and 2.1 rows and still binds the ver2
// driver, while 3.4 ends at a row without a driver.
constexpr Binding kBootloaderBindings[] = {
    {1, kAny, nb_bl_ver1_init, kD, "initializing btldr ver1\n"},
    {2, 0, nb_bl_ver2_init, kD, "initializing btldr ver2.0\n"},
    {2, 1, nb_bl_ver2_init, kD, "initializing btldr ver2.1\n"},
    {2, kAny, nb_bl_ver2_init, kD, "unknown minor, initializing v2.0\n"},
    {3, 0, nb_bl_ver3_init, kD, "initializing btldr ver3.0\n"},
    {3, 1, nb_bl_ver3p1_init, kD, "initializing btldr ver3.1\n"},
    {3, 2, nb_bl_ver3p2_init, kD, "found stage 2 bootloader\n"},
    {3, 3, nb_bl_ver3p3_init, kD, "initializing btldr ver3.3\n"},
    {3, kAny, nullptr, kD, "unknown version\n"},
    {-1, kAny, nullptr, kE, "can not read version, unplug/plug device\n"},
    {kAny, kAny, nullptr, kE, "version: %d not supported\n", Args::Major},
};

constexpr Binding kFirmwareBindings[] = {
    {0, kAny, nb_fw_ver1_init, kD, "major version 0, initializing fw ver1"},
    {1, kAny, nb_fw_ver1_init, kD, "initializing fw ver1\n"},
    {2, 0, nb_fw_ver2_init, kD, "initializing fw ver2.0\n"},
    {2, 1, nb_fw_ver2p1_init, kD, "initializing fw ver2.1\n"},
    {2, 2, nb_fw_ver2p1_init, kD, "initializing fw ver2.2\n"},
    {2, 3, nb_fw_ver2p1_init, kD, "initializing fw ver2.3\n"},
    {2, 4, nb_fw_ver2p1_init, kD, "initializing fw ver2.4\n"},
    {2, 5, nb_fw_ver2p1_init, kD, "initializing fw ver2.5\n"},
    {2, 6, nb_fw_ver2p1_init, kD, "initializing fw ver2.6\n"},
    {2, kAny, nb_fw_ver2_init, kD, "unknown minor version, using 2.0\n"},
    {3, 0, nb_fw_ver3p0_init, kD, "initializing fw ver3.0\n"},
    {3, 1, nb_fw_ver3p0_init, kD, "initializing fw ver3.1\n"},
    {3, 2, nb_fw_ver3p0_init, kD, "initializing fw ver3.1\n"},
    {3, 6, nb_fw_ver3p0_init, kD, "initializing fw ver3.6\n"},
    {3, 7, nb_fw_ver3p0_init, kD, "initializing fw ver3.7\n"},
    {3, 9, nb_fw_ver3p9_init, kD, "initializing fw ver3.9\n"},
    {3, 11, nb_fw_ver3p9_init, kD, "initializing fw ver3.11\n"},
    {3, 12, nb_fw_ver3p9_init, kD, "initializing fw ver3.12\n"},
    {3, kAny, nb_fw_ver3p9_init, kD, nullptr},
    {4, 0, nb_fw_ver4p0_init, kD, "initializing fw ver4.0\n"},
    {4, 1, nb_fw_ver4p1_init, kD, "initializing fw ver4.1\n"},
    {4, 2, nb_fw_ver4p2_init, kD, "initializing fw ver4.2\n"},
    {4, 3, nb_fw_ver4p3_init, kD, "initializing fw ver4.3\n"},
    {4, 4, nb_fw_ver4p4_init, kD, "initializing fw ver4.4\n"},
    {4, 5, nb_fw_ver4p5_init, kD, "initializing fw ver4.5\n"},
    {4, 6, nb_fw_ver4p6_init, kD, "initializing fw ver4.6\n"},
    {4, 7, nb_fw_ver4p7_init, kD, "initializing fw ver4.7\n"},
    {4, 8, nb_fw_ver4p8_init, kD, "initializing fw ver4.8\n"},
    {4, 9, nb_fw_ver4p9_init, kD, "initializing fw ver4.9\n"},
    {4, 10, nb_fw_ver4p10_init, kD, "initializing fw ver4.10\n"},
    {4, kAny, nullptr, kE, "unsupported fw v:%d.%d\n", Args::MajorMinor},
    {255, kAny, nb_fw_ver2_init, kD, "beta firmware, initializing fw ver2\n"},
    {-1, kAny, nullptr, kE, "can not read version, unplug/plug device\n"},
    {kAny, kAny, nullptr, kD, "firmware version: v%d.%d not supported\n", Args::MajorMinor},
};

// The first row that matches; every table ends with a row for any version.
template <size_t N>
const Binding &lookup_binding(const Binding (&table)[N], int major, int minor)
{
    for (const Binding &b : table) {
        // Major and minor must both match. A negative minor from a failed read fits no numbered
        // row, so it can be caught only by a kAny row.
        if ((b.major == kAny || b.major == major) && (b.minor == kAny || b.minor == minor))
            return b;
    }
    return table[N - 1];
}

void log_binding(const Binding &b, int major, int minor)
{
    if (!b.text)
        return;
    // The longest result, the firmware catch-all with two 11-character numbers, takes 58 bytes
    // including the terminator.
    char text[96];
    // The formats are the constant texts of the tables above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (b.args) {
    // Plain texts go through "%s", so a percent sign in one would be printed and not read as a
    // conversion.
    case Args::None: std::snprintf(text, sizeof text, "%s", b.text); break;
    case Args::Major: std::snprintf(text, sizeof text, b.text, major); break;
    case Args::MajorMinor: std::snprintf(text, sizeof text, b.text, major, minor); break;
    }
#pragma GCC diagnostic pop
    if (b.level == kE)
        NB_LOG_FN(1, "E", "determine_iface", "%s", text);
    else
        NB_LOG_FN(4, "D", "determine_iface", "%s", text);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *determine_iface(int fw_state, int major, int minor)
{
    LOGD("fw_state: %s\n", fw_state == NB_FW_STATE_FIRMWARE ? "firmware" : "bootloader");
    LOGD("version: %d.%d\n", major, minor);
    // Only the exact bootloader state selects the bootloader table; other values are looked up as
    // firmware.
    const Binding &b = fw_state == NB_FW_STATE_BOOTLOADER ? lookup_binding(kBootloaderBindings, major, minor)
                                                          : lookup_binding(kFirmwareBindings, major, minor);
    log_binding(b, major, minor);
    // The caller sees nullptr both for a row without a driver and for an initialiser that returns
    // null.
    return b.init ? b.init() : nullptr;
}

// VID and mfg do not influence which receiver is opened. The result is the firmware state, zero or
// above, or a negative code.
int nb_open_device(unsigned int VID, const char *mfg)
{
    (void)VID;
    (void)mfg;
    return open_device(__func__, kHidInterface, false);
}

int nb_open_device_alt(unsigned int VID, const char *mfg)
{
    (void)VID;
    (void)mfg;
    return open_device(__func__, kHidInterfaceAlt, true);
}

void nb_close_device(void)
{
    LOGD("closing device\n");
    ApiState &s = api();
    if (s.iface) {
        // Has to run before the handle is closed and the table freed, since it tests the table and
        // sends through the handle.
        velorin_iface_dis();
        if (s.dev)
            dev_close(s.dev);
        LOGD("freeing iface\n");
        // The table is owned here and released with free, so what the open functions store in
        // iface must come from malloc or its relatives.
        std::free(s.iface);
        s.iface = nullptr;
        bind_version(VersionFunctions{});
    } else {
        LOGD("pointer to handle is invalid\n");
        // Left by an attempt that found the receiver but no driver for it.
        if (s.dev)
            dev_close(s.dev);
    }
    // With both pointers null, a second close takes the else branch and finds nothing left to
    // release.
    s.dev = nullptr;
}

// timeout is in milliseconds, and a negative value waits without limit. Returns the firmware state
// of the opened receiver, or -ETIMEOUT.
int nb_wait_for_device_timeout(unsigned int VID, const char *mfg, int timeout)
{
    std::printf("[DEVICE]        Waiting");
    // The line has no newline yet, so buffered output could hold it back during the wait; the same
    // goes for the dots below.
    std::fflush(stdout);
    timeval start;
    gettimeofday(&start, nullptr);
    // In 64 bits, so that time-outs above 2147 s keep their meaning.
    const uint64_t limit_us = timeout >= 0 ? static_cast<uint64_t>(timeout) * 1000000u : 0;
    int ret = nb_open_device(VID, mfg);
    while (ret < 0) {
        // The clock is checked only after a failed attempt, so a receiver found late is still
        // returned. With attempts about a second apart the wait can overrun: if the attempts
        // themselves are quick, 1500 ms passes the checks near 0 and 1 s and ends near 2 s.
        if (timeout >= 0 && time_has_elapsed_us(&start, limit_us)) {
            LOGE("\n[DEVICE] Wait timed out\n");
            return -ETIMEOUT;
        }
        std::printf(".");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ret = nb_open_device(VID, mfg);
    }
    std::printf("\n");
    if (ret == NB_FW_STATE_BOOTLOADER)
        std::printf("[DEVICE]        Bootloader Detected\n");
    else if (ret == NB_FW_STATE_FIRMWARE)
        std::printf("[DEVICE]        FW Detected\n");
    std::fflush(stdout);
    return ret;
}

int nb_wait_for_device(unsigned int VID, const char *mfg)
{
    // The negative time-out switches the clock check off, so this returns only once a receiver has
    // been opened.
    return nb_wait_for_device_timeout(VID, mfg, -1);
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
