// The exported fronts: refusals without a bound table or slot, and the
// deviations some fronts make from the common pattern.
#include <norba/norba.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "liblog/logging.h"
#include "libnorba/norba_state.h"
#include "log_capture.h"

namespace {

// Restores the process-wide state after each test.
class Api : public ::testing::Test {
protected:
    // The state is process-wide, so the table is freed and everything else, including the firmware
    // state and the version functions, goes back to its defaults. A test that frees the table
    // itself must set the pointer to null first.
    void TearDown() override
    {
        std::free(norba::api().iface);
        norba::api() = norba::ApiState{};
    }
    // Binds a zeroed table, in which every slot is null, and returns it so that a test can fill
    // single slots. The global state holds the table and TearDown frees it, so call this once per
    // test.
    nb_iface_t *bind_empty_table(int state = NB_FW_STATE_FIRMWARE)
    {
        auto *t = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
        norba::api().iface = t;
        norba::api().fw_state = state;
        return t;
    }
    // Built before the test body and destroyed after TearDown, so it collects the messages of the
    // whole test at the highest level.
    nbtest::LogCapture log;
};

// One exported front with the results expected in two situations: no table bound, and a table
// bound whose slot is null.
struct FrontCase {
    const char *name;
    // The wide return type holds both signed and unsigned results. An int of -19 stays -19, while
    // the same bits in a uint32_t become 0xFFFFFFED, which is why the hash row expects that value
    // and 0xFFFFFFF4 for -12.
    std::function<long long()> call;
    long long no_device;
    long long empty_slot;
};

// Reduces a returned string to 0 for null and 1 otherwise, so that fronts returning pointers fit
// the numeric table.
long long ptr_result(char *p)
{
    return p ? 1 : 0;
}

// Arguments for the fronts that take pointers. They have static storage, so the lambdas in the
// table can use them without a capture.
char s_buf[64];
uint16_t s_words[8];
uint32_t s_u32;
uint8_t s_u8;
ir_packet s_ir;

// Most rows expect -19 without a device and -12 with an empty slot. The exceptions are
// nb_delete_index and nb_log, which give -1 without a device, nb_product_type, which answers 2 for
// an empty slot, and the string getters, which return null in both cases. A new front needs a row
// here to be covered by the two loops below.
const FrontCase kFronts[] = {
    {"nb_leave_bootloader", [] { return nb_leave_bootloader(); }, -19, -12},
    {"nb_reboot", [] { return nb_reboot(); }, -19, -12},
    {"nb_set_delete", [] { return nb_set_delete(1); }, -19, -12},
    {"nb_set_record", [] { return nb_set_record("a", 0); }, -19, -12},
    {"nb_set_record_api", [] { return nb_set_record_api(0, 0, 4, 0); }, -19, -12},
    {"nb_set_record_api_new", [] { return nb_set_record_api_new(1, 0, 4, 0); }, -19, -12},
    {"nb_set_normal", [] { return nb_set_normal(); }, -19, -12},
    {"nb_set_interrupt", [] { return nb_set_interrupt(1); }, -19, -12},
    {"nb_delete_buttons", [] { return nb_delete_buttons("a"); }, -19, -12},
    {"nb_set_noise_cancel", [] { return nb_set_noise_cancel(1); }, -19, -12},
    {"nb_get_noise_cancel", [] { return nb_get_noise_cancel(); }, -19, -12},
    {"nb_set_sensitivity", [] { return nb_set_sensitivity(1); }, -19, -12},
    {"nb_get_sensitivity", [] { return nb_get_sensitivity(); }, -19, -12},
    {"nb_set_interkey_delay", [] { return nb_set_interkey_delay(1); }, -19, -12},
    {"nb_get_interkey_delay", [] { return nb_get_interkey_delay(); }, -19, -12},
    {"nb_get_sleep_detect", [] { return nb_get_sleep_detect(); }, -19, -12},
    {"nb_set_sleep_detect", [] { return nb_set_sleep_detect(1); }, -19, -12},
    {"nb_get_builtin_profile_support", [] { return nb_get_builtin_profile_support(); }, -19, -12},
    {"nb_set_builtin_profile_support", [] { return nb_set_builtin_profile_support(1); }, -19, -12},
    {"nb_get_state", [] { return nb_get_state(); }, -19, -12},
    {"nb_clear_state", [] { return nb_clear_state(); }, -19, -12},
    {"nb_display_config", [] { return nb_display_config(); }, -19, -12},
    {"nb_format_config", [] { return nb_format_config(); }, -19, -12},
    {"nb_save_config", [] { return nb_save_config("f"); }, -19, -12},
    {"nb_load_config", [] { return nb_load_config("f"); }, -19, -12},
    {"nb_keys_recorded", [] { return nb_keys_recorded(); }, -19, -12},
    {"nb_keys_remaining", [] { return nb_keys_remaining(); }, -19, -12},
    {"nb_device_set_dfu", [] { return nb_device_set_dfu(); }, -19, -12},
    {"nb_last_upgrade_attempt", [] { return nb_last_upgrade_attempt(); }, -19, -12},
    {"nb_delete_index", [] { return nb_delete_index(1); }, -1, -12},
    {"nb_set_sequence_modifiers", [] { return nb_set_sequence_modifiers(1); }, -19, -12},
    {"nb_get_sequence_modifiers", [] { return nb_get_sequence_modifiers(); }, -19, -12},
    {"nb_product_type", [] { return nb_product_type(); }, -19, 2},
    {"nb_set_boot_flag", [] { return nb_set_boot_flag(); }, -19, -12},
    {"nb_eeprom_peek", [] { return nb_eeprom_peek(3); }, -19, -12},
    {"nb_eeprom_poke", [] { return nb_eeprom_poke(3, 1); }, -19, -12},
    {"nb_log", [] { return nb_log(s_buf); }, -1, -12},
    {"nb_get_sku", [] { return ptr_result(nb_get_sku()); }, 0, 0},
    {"nb_fw_branch", [] { return ptr_result(nb_fw_branch()); }, 0, 0},
    {"nb_fw_config", [] { return ptr_result(nb_fw_config()); }, 0, 0},
    {"nb_fw_dirty", [] { return ptr_result(nb_fw_dirty()); }, 0, 0},
    {"nb_enable_rom_table", [] { return nb_enable_rom_table(1, 1); }, -19, -12},
    {"nb_get_rom_table", [] { return nb_get_rom_table(1); }, -19, -12},
    {"nb_set_debug_pipe", [] { return nb_set_debug_pipe(1, 1); }, -19, -12},
    {"nb_get_debug_pipe", [] { return nb_get_debug_pipe(1); }, -19, -12},
    {"nb_normalize_config", [] { return nb_normalize_config(); }, -19, -12},
    {"nb_unit_test", [] { return nb_unit_test(); }, -19, -12},
    {"nb_set_record_lp", [] { return nb_set_record_lp("a", 0); }, -19, -12},
    {"nb_set_record_macro", [] { return nb_set_record_macro("a", 0); }, -19, -12},
    {"nb_last_hash", [] { return nb_last_hash(); }, -19, -12},
    {"nb_record_toggle", [] { return nb_record_toggle(0); }, -19, -12},
    {"nb_usb_iface_en", [] { return nb_usb_iface_en(VELORIN, 1); }, -19, -12},
    {"nb_transmit_kill", [] { return nb_transmit_kill(); }, -19, -12},
    {"nb_ir_transmit_kill", [] { return nb_ir_transmit_kill(); }, -19, -12},
    {"nb_qv_settings_set", [] { return nb_qv_settings_set(1, 2, 3); }, -19, -12},
    {"nb_qv_settings_get", [] { return nb_qv_settings_get(&s_u32, &s_u8, &s_u8); }, -19, -12},
    {"nb_qv_wake_sig", [] { return nb_qv_wake_sig(s_words, 4); }, -19, -12},
    {"nb_fw_scm_hash", [] { return static_cast<long long>(nb_fw_scm_hash()); }, 0xFFFFFFED, 0xFFFFFFF4},
    {"nb_transmit_raw", [] { return nb_transmit_raw(s_words, 3, 0, 1); }, -19, -12},
    {"nb_ir_packet_poll", [] { return nb_ir_packet_poll(&s_ir); }, -19, -12},
    {"nb_irfuck", [] { return nb_irfuck(&s_ir); }, -19, -12},
};

TEST_F(Api, EveryFrontWithoutDeviceRefuses)
{
    // EXPECT keeps the loop going after a mismatch, and the name tells which front failed.
    for (const FrontCase &c : kFronts)
        EXPECT_EQ(c.call(), c.no_device) << c.name;
    EXPECT_TRUE(log.contains("pointer to handle is invalid"));
}

TEST_F(Api, EveryFrontWithEmptySlotRefuses)
{
    // The state is firmware here, because the bootloader state makes some fronts answer before
    // they look at their slot.
    bind_empty_table();
    for (const FrontCase &c : kFronts)
        EXPECT_EQ(c.call(), c.empty_slot) << c.name;
    // The refusal has two wordings, "device or version" and "device or fw version", and both must
    // turn up somewhere in the loop.
    EXPECT_TRUE(log.contains("invalid operation for this device or version"));
    EXPECT_TRUE(log.contains("nb_get_sleep_detect"));
    EXPECT_TRUE(log.contains("invalid operation for this device or fw version"));
}

TEST_F(Api, RefusalLevels)
{
    // Fronts log their refusals at D, except those that log at E.
    {
        // This capture sits on top of the fixture's and lets through level 1 only, so a front that
        // logs its refusal at D leaves no trace in it. The block ends it before the second capture
        // starts.
        nbtest::LogCapture at_e(1);
        EXPECT_EQ(nb_set_normal(), -19);
        EXPECT_EQ(nb_delete_index(0), -1);
        EXPECT_EQ(nb_log(s_buf), -1);
        EXPECT_EQ(nb_eeprom_peek(0), -19);
        std::string t = at_e.text();
        EXPECT_EQ(t.find("nb_set_normal"), std::string::npos);
        EXPECT_NE(t.find("[E] lib/libnorba/norba_driver nb_delete_index("), std::string::npos) << t;
        EXPECT_NE(t.find("nb_log("), std::string::npos);
        EXPECT_NE(t.find("nb_eeprom_peek("), std::string::npos);
    }
    bind_empty_table();
    // The same check with a table bound: both getters return null, but only nb_get_sku reports it
    // at level 1.
    nbtest::LogCapture at_e(1);
    EXPECT_EQ(nb_get_sku(), nullptr);
    EXPECT_EQ(nb_fw_branch(), nullptr);
    std::string t = at_e.text();
    EXPECT_NE(t.find("nb_get_sku("), std::string::npos);
    EXPECT_EQ(t.find("nb_fw_branch("), std::string::npos);
}

int g_calls;
// The comma expression counts the call and then returns 7, a value no refusal uses, so a result of
// 7 shows that the slot was reached.
int count_call() { return ++g_calls, 7; }
int count_call_i(int) { return ++g_calls, 7; }

// Fills three slots, then calls two fronts whose own slots are empty. Those must refuse without
// touching a neighbour, so the counter stays at 0 until the filled fronts are called.
TEST_F(Api, FrontCallsOnlyItsOwnSlot)
{
    nb_iface_t *t = bind_empty_table();
    t->nb_set_normal = count_call;
    t->nb_clear_state = count_call;
    t->nb_set_interrupt = count_call_i;
    g_calls = 0;
    EXPECT_EQ(nb_get_state(), -12);
    EXPECT_EQ(nb_record_toggle(1), -12);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(nb_set_normal(), 7);
    EXPECT_EQ(nb_set_interrupt(3), 7);
    EXPECT_EQ(g_calls, 2);
}

uint32_t g_addr, g_data;
// Stands in for the EEPROM write and keeps the last address and value for the test to inspect.
int record_poke(uint32_t a, uint32_t d)
{
    g_addr = a;
    g_data = d;
    return 0;
}
// Returns the same byte for every address, so the test knows the value the variant bits are
// applied to.
int peek_byte(uint32_t) { return 0xFB; }

TEST_F(Api, EepromPokeNarrowsToSixteenBitsAndMarvoxSetsVariant)
{
    nb_iface_t *t = bind_empty_table();
    t->nb_eeprom_poke = record_poke;
    t->nb_eeprom_peek = peek_byte;
    // Both arguments lose everything above 16 bits before they reach the slot: 0x12345 becomes
    // 0x2345 and 0xABCDE becomes 0xBCDE.
    EXPECT_EQ(nb_eeprom_poke(0x12345, 0xABCDE), 0);
    EXPECT_EQ(g_addr, 0x2345u);
    EXPECT_EQ(g_data, 0xBCDEu);
    EXPECT_EQ(nb_initialize_product(NB_PRODUCT_MARVOX), 0);
    // The product setup reads a byte and writes it back changed: 0xFB with bit 1 cleared is 0xF9,
    // and with bit 2 set it is 0xFD.
    EXPECT_EQ(g_addr, 3u);
    EXPECT_EQ(g_data, 0xFDu);  // 0b1111'1011 -> bit 1 cleared, bit 2 set
    // An unknown product still returns 0; only the log message tells it apart.
    EXPECT_EQ(nb_initialize_product(7), 0);
    EXPECT_TRUE(log.contains("Unknown Product ID"));
}

// Both slots are filled, yet the counter must stay at 0: in the bootloader state these fronts
// answer by themselves. The result 1 means already in the bootloader, as opposed to 0 for a
// successful switch.
TEST_F(Api, BootloaderShortcuts)
{
    nb_iface_t *t = bind_empty_table(NB_FW_STATE_BOOTLOADER);
    t->nb_get_state = count_call;
    t->nb_device_set_dfu = count_call;
    g_calls = 0;
    EXPECT_EQ(nb_get_state(), 0);
    EXPECT_EQ(nb_device_set_dfu(), 1);
    EXPECT_EQ(g_calls, 0);
    EXPECT_TRUE(log.contains("device already in bootloader"));
    // After the table is gone the bootloader state still answers playback.
    std::free(norba::api().iface);
    // Set to null so that TearDown does not free the table a second time.
    norba::api().iface = nullptr;
    // The firmware state is looked at before the table, otherwise this would give -19.
    EXPECT_EQ(nb_get_state(), 0);
}

int dfu_fails() { return -3; }

// The front does not pass on the slot's result: -3 becomes -1 and the positive 7 becomes 0. The
// table's device pointer survives a failure and is cleared after a success.
TEST_F(Api, DfuClearsTheTablesDeviceOnlyOnSuccess)
{
    nb_iface_t *t = bind_empty_table();
    norba::dev_t dev{};
    t->dev = &dev;
    t->nb_device_set_dfu = dfu_fails;
    EXPECT_EQ(nb_device_set_dfu(), -1);
    EXPECT_TRUE(log.contains("unable to set DFU"));
    EXPECT_EQ(t->dev, &dev);
    t->nb_device_set_dfu = count_call;
    EXPECT_EQ(nb_device_set_dfu(), 0);
    EXPECT_EQ(t->dev, nullptr);
}

// Variables rather than constants, so that a test can change the reported version between two
// calls. A test that changes them must set them back.
int g_major = 4, g_minor = 9;
int major_fn(norba::dev_t *) { return g_major; }
int minor_fn(norba::dev_t *) { return g_minor; }
int patch_fn(norba::dev_t *) { return 6; }

TEST_F(Api, VersionFunctions)
{
    EXPECT_EQ(nb_version(), -1.0f);
    EXPECT_EQ(nb_major_version(), -1);
    EXPECT_EQ(nb_version_str(), nullptr);
    EXPECT_TRUE(log.contains("something bad happened"));

    // A bound table is not enough, because the version functions are separate members of the
    // global state.
    bind_empty_table();
    EXPECT_EQ(nb_version_str(), nullptr);
    EXPECT_TRUE(log.contains("no major version function"));
    norba::api().major_version = major_fn;
    norba::api().minor_version = minor_fn;
    norba::api().patch_version = patch_fn;
    char *first = nb_version_str();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "4.9.6");
    g_minor = 10;
    char *second = nb_version_str();
    // Both calls return the same buffer, so the second one overwrites the text the first pointer
    // refers to. A caller that needs the old version has to copy it.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "4.10.6");
    // A negative major version counts as an error and gives null instead of a string.
    g_major = -16;
    EXPECT_EQ(nb_version_str(), nullptr);
    g_major = 4;
    g_minor = 9;
}

TEST(ApiVersion, LibraryVersionHasItsForm)
{
    std::string v = nb_lib_version();
    // The pattern has to match the whole string: three numbers, a further number, then "g" and
    // lower-case letters or digits, as in 1.2.3-4-gab12.
    EXPECT_THAT(v, testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+-[0-9]+-g[0-9a-z]+"));
}

TEST(ApiLogger, LevelsAndClamp)
{
    nbtest::LogCapture log(4);
    _log(4, "debug\n");
    _log(5, "verbose\n");
    // Level 0 is below the threshold of 4 and still prints nothing.
    _log(0, "never\n");
    EXPECT_EQ(log.text(), "debug\n");
    // Only the upper end is limited: 9 becomes 5, but -3 is kept and silences even level 1. The
    // capture puts the earlier threshold back at the end.
    set_loglevel(9);
    EXPECT_EQ(get_loglevel(), 5);
    set_loglevel(-3);
    EXPECT_EQ(get_loglevel(), -3);
    _log(1, "error\n");
    EXPECT_EQ(log.text(), "debug\n");
}

}  // namespace

namespace {

// Holds only as long as nothing in the process has left the threshold or the streams changed;
// LogCapture restores both when it ends.
TEST(ApiLogger, FreshLoadPrintsDebugToStandardError)
{
    EXPECT_EQ(get_loglevel(), 4);
    for (int i = 0; i < NB_LOG_LEVELS; ++i)
        EXPECT_EQ(logfds[i], stderr) << i;
}

TEST(ApiLogger, ReplacedStreamTakesOnlyItsLevel)
{
    nbtest::LogCapture all(5);
    char *buf = nullptr;
    size_t size = 0;
    FILE *errors = open_memstream(&buf, &size);
    // Replaces one entry on top of the capture, whose destructor later puts the earlier stream
    // back.
    logfds[1] = errors;
    _log(1, "to the file\n");
    _log(2, "to the others\n");
    // Closing makes buf and size final. From here until the capture ends, nothing may log at level
    // 1, as that entry still points to the closed stream.
    std::fclose(errors);
    EXPECT_EQ(std::string(buf, size), "to the file\n");
    EXPECT_EQ(all.text(), "to the others\n");
    std::free(buf);
}

TEST(ApiLogger, QuietSectionRestoresThresholdOnEveryPath)
{
    // A threshold other than the initial 4 shows that the section restores the value it found and
    // not a fixed one.
    set_loglevel(3);
    auto quiet_call = [](bool fail) {
        // Lowers the threshold to 0 and restores it when the scope ends, so neither return path
        // needs code of its own.
        norba::QuietSection quiet;
        EXPECT_EQ(get_loglevel(), 0);
        return fail ? -1 : 0;
    };
    EXPECT_EQ(quiet_call(true), -1);
    EXPECT_EQ(get_loglevel(), 3);
    EXPECT_EQ(quiet_call(false), 0);
    EXPECT_EQ(get_loglevel(), 3);
}

}  // namespace
