// Opening, binding, closing and waiting through the virtual receiver,
// against the real libnorba.so.
//
// This executable defines the driver initialisers itself: each returns an
// empty table and notes its name. Symbol lookup finds the executable's
// definitions before libnorba.so's, so the tests see which initialiser
// every identity and every row of the binding tables reaches, whatever
// state the drivers themselves are in.
#include <gtest/gtest.h>

#include <norba/norba.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "case_printer.h"
#include "log_capture.h"
#include "sim.h"

namespace {

// Initialiser names in call order. Tests compare the whole vector with a single name, so a second
// or wrong initialiser call fails them as well as a missing one.
std::vector<std::string> g_inits;
// Copied into a table at the moment fake_table builds it, so a test has to set it before opening
// the device. Null leaves that slot empty.
int (*g_set_dfu)(void) = nullptr;

// calloc leaves the other slots null, which is what lets a bound table be told from no table by
// its error code. The table passes to the caller and must stay a plain heap block, because
// BindingTest releases it with std::free.
nb_iface_t *fake_table(const char *name)
{
    g_inits.push_back(name);
    auto *t = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
    t->nb_device_set_dfu = g_set_dfu;
    return t;
}

}  // namespace

// extern "C" keeps the symbol unmangled and default visibility exports it, both needed for the
// definition to take the place of the library's. The stringised name is what lands in g_inits, so
// the expected values in the case tables are these symbol names.
#define FAKE_INIT(fn) \
    extern "C" __attribute__((visibility("default"))) nb_iface_t *fn(void) { return fake_table(#fn); }
// These expansions stay outside the unnamed namespaces: a function declared inside one has
// internal linkage and could not stand in for the library's symbol.
FAKE_INIT(nb_bl_ver1_init)
FAKE_INIT(nb_bl_ver2_init)
FAKE_INIT(nb_bl_ver3_init)
FAKE_INIT(nb_bl_ver3p1_init)
FAKE_INIT(nb_bl_ver3p2_init)
FAKE_INIT(nb_bl_ver3p3_init)
FAKE_INIT(nb_fw_ver1_init)
FAKE_INIT(nb_fw_ver2_init)
FAKE_INIT(nb_fw_ver2p1_init)
FAKE_INIT(nb_fw_ver3p0_init)
FAKE_INIT(nb_fw_ver3p9_init)
FAKE_INIT(nb_fw_ver4p0_init)
FAKE_INIT(nb_fw_ver4p1_init)
FAKE_INIT(nb_fw_ver4p2_init)
FAKE_INIT(nb_fw_ver4p3_init)
FAKE_INIT(nb_fw_ver4p4_init)
FAKE_INIT(nb_fw_ver4p5_init)
FAKE_INIT(nb_fw_ver4p6_init)
FAKE_INIT(nb_fw_ver4p7_init)
FAKE_INIT(nb_fw_ver4p8_init)
FAKE_INIT(nb_fw_ver4p9_init)
FAKE_INIT(nb_fw_ver4p10_init)

namespace {

using nbsim::Fault;

// Shared base of the plain and the parameterised tests. It gives each test an empty bus and
// cleared recordings, and afterwards checks that no HID or USB object is still held, so every test
// here doubles as a leak test.
class OpenTest : public ::testing::Test {
protected:
    // The recordings are globals that outlive a test, so names or a DFU hook left by one test
    // would otherwise show up in the next.
    void SetUp() override
    {
        nbsim::reset();
        g_inits.clear();
        g_set_dfu = nullptr;
    }
    // The close comes first, so a test may end, or stop at a failed ASSERT, with its device still
    // open. Tests that have closed already simply get a second close, which must be harmless for
    // the counts below.
    void TearDown() override
    {
        {
            // nb_close_device logs even when nothing is open, so its lines are captured to keep
            // them out of the test output. The inner block ends the capture before the checks run.
            nbtest::LogCapture quiet;
            nb_close_device();
        }
        nbsim::reset();
        const nbsim::Counters c = nbsim::counters();
        EXPECT_EQ(c.hid_handles, 0);
        EXPECT_EQ(c.hid_enumerations, 0);
        EXPECT_EQ(c.usb_contexts, 0);
        EXPECT_EQ(c.usb_device_lists, 0);
        EXPECT_EQ(c.usb_devices, 0);
        EXPECT_EQ(c.usb_handles, 0);
    }

    // The data field of the last command with this name sent to a HID
    // receiver (report 2: ID, 11 name bytes, status, data).
    static nbsim::Bytes last_command_data(const std::string &name)
    {
        nbsim::Bytes found;
        for (const auto &r : nbsim::output_reports()) {
            // 33 bytes are 1 for the ID, 11 for the name, 1 for status and 20 for data. The name
            // is read as a C string from byte 1 up to its zero byte, and the data starts at 1 + 11
            // + 1 = 13.
            if (r.size() == 33 && r[0] == 2 && std::string(reinterpret_cast<const char *>(&r[1])) == name)
                found.assign(r.begin() + 13, r.end());
        }
        return found;
    }

    // Emptiness is a valid test for absence because a matching report yields 33 - 13 = 20 bytes,
    // even if they are all zero.
    static bool any_command(const std::string &name) { return !last_command_data(name).empty(); }
};

// ---- every identity

struct IdentityCase {
    const char *model;
    // 1 for a bootloader, 2 for firmware; the same number is expected from the open call and from
    // nb_fw_state.
    int state;
    const char *init;
    const char *version_text;
    // The float cannot tell minor 10 from minor 1: both 4.10 and 4.1 give 4.1f. The version text
    // and the chosen initialiser are what separate the two.
    float version;
};
NB_PRINT_CASE(IdentityCase, c.model)

class IdentityTest : public OpenTest, public ::testing::WithParamInterface<IdentityCase> {};

// Follows one identity from the simulated bus through the open call to the bound table, the
// version text, the version number and the log line. The null check on the text is an ASSERT
// because EXPECT_STREQ alone would say less about a missing string.
TEST_P(IdentityTest, OpensWithStateTableAndVersion)
{
    const IdentityCase &c = GetParam();
    ASSERT_NE(nbsim::plug(c.model), nullptr);
    nbtest::LogCapture log(4);

    EXPECT_EQ(nb_open_device(0x20A0, nullptr), c.state);
    EXPECT_EQ(nb_fw_state(), c.state);
    ASSERT_EQ(g_inits, std::vector<std::string>{c.init});
    // A table is bound: a slot the table leaves empty answers -12, not -19.
    EXPECT_EQ(nb_get_rom_table(0), -12);
    const char *text = nb_version_str();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.version_text);
    EXPECT_FLOAT_EQ(nb_version(), c.version);
    EXPECT_TRUE(log.contains("device found, state: " + std::to_string(c.state) + "\n"));
}

// The rows pair identities that are easy to confuse, such as 4.10 and 4.1, and include ones
// without an initialiser of their own: 3.12 binds to the 3.9 table and 255.3 to the 2.0 table.
INSTANTIATE_TEST_SUITE_P(
    Identities, IdentityTest,
    ::testing::Values(IdentityCase{"fw4.10", 2, "nb_fw_ver4p10_init", "4.10.0", 4.1f},
                      IdentityCase{"fw4.1", 2, "nb_fw_ver4p1_init", "4.1.0", 4.1f},
                      IdentityCase{"fw4.9", 2, "nb_fw_ver4p9_init", "4.9.0", 4.9f},
                      IdentityCase{"bl3.3", 1, "nb_bl_ver3p3_init", "3.3.0", 3.3f},
                      IdentityCase{"bl3.0", 1, "nb_bl_ver3_init", "3.0.0", 3.0f},
                      IdentityCase{"bl2.1", 1, "nb_bl_ver2_init", "2.1.0", 2.1f},
                      IdentityCase{"bl1.0", 1, "nb_bl_ver1_init", "1.0.0", 1.0f},
                      IdentityCase{"fw2.1", 2, "nb_fw_ver2p1_init", "2.1.0", 2.1f},
                      IdentityCase{"fw3.12-marvox", 2, "nb_fw_ver3p9_init", "3.12.0", 3.12f},
                      IdentityCase{"fw1.0", 2, "nb_fw_ver1_init", "1.0.0", 1.0f},
                      IdentityCase{"fw255.3", 2, "nb_fw_ver2_init", "255.3.0", 255.3f}),
    [](const auto &param_info) {
        // gtest accepts only letters, digits and underscores in parameter names, so
        // "fw3.12-marvox" becomes "fw3_12_marvox". Two models differing only in dots and dashes
        // would collide.
        std::string n = param_info.param.model;
        for (char &ch : n)
            if (ch == '.' || ch == '-')
                ch = '_';
        return n;
    });

TEST_F(OpenTest, UsbVersionRequestsFollowTheState)
{
    nbsim::plug("bl2.0");
    nbtest::LogCapture log(4);
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 1);
    // Minor then major, twice, all with the bootloader's request 4.
    auto ctl = nbsim::control_transfers();
    ASSERT_EQ(ctl.size(), 4u);
    for (const auto &t : ctl) {
        // 0xC2 is a device-to-host vendor request addressed to an endpoint (0x80 + 0x40 + 2). The
        // loop checks what the four requests share, not which of them asks for the minor.
        EXPECT_EQ(t.setup.bmRequestType, 0xC2);
        EXPECT_EQ(t.setup.bRequest, 4);
        EXPECT_EQ(t.setup.wLength, 8);
    }
    EXPECT_TRUE(log.contains("getting bootloader minor version\n"));
    EXPECT_TRUE(log.contains("bootloader version: 2.0\n"));
}

TEST_F(OpenTest, BootloaderIsPreferredOverFirmware)
{
    // The firmware receiver is plugged first, so picking the bootloader cannot come from simply
    // taking the first one attached.
    nbsim::plug("fw4.10");
    nbsim::plug("bl3.3");
    nbtest::LogCapture log(4);
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), 1);
    EXPECT_EQ(g_inits, std::vector<std::string>{"nb_bl_ver3p3_init"});
}

TEST_F(OpenTest, HidIsPreferredOverUsbControl)
{
    // fw2.1 is reached through USB control transfers and fw4.2 through HID. The USB one is plugged
    // first so that attachment order does not explain the result.
    nbsim::plug("fw2.1");
    nbsim::plug("fw4.2");
    nbtest::LogCapture log(4);
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), 2);
    EXPECT_EQ(g_inits, std::vector<std::string>{"nb_fw_ver4p2_init"});
}

// ---- failures

TEST_F(OpenTest, NothingAttachedFailsQuietly)
{
    nbtest::LogCapture log(5);
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), -1);
    // Nothing to report but the empty HID enumeration.
    const std::string text = log.text();
    EXPECT_EQ(text.find("[E]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[W]"), std::string::npos) << text;
    // With nothing found the state stays at -1, unlike the refused receiver in the next test,
    // which leaves -18.
    EXPECT_EQ(nb_fw_state(), -1);
    EXPECT_TRUE(g_inits.empty());
    EXPECT_EQ(nb_get_rom_table(0), -19);
    EXPECT_EQ(nb_version_str(), nullptr);
}

TEST_F(OpenTest, UnsupportedFirmwareIsRefusedAndClosed)
{
    nbsim::plug("fw4.11");
    nbtest::LogCapture log(4);
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), -1);
    EXPECT_TRUE(log.contains("[E] lib/libnorba/norba_driver determine_iface("));
    EXPECT_TRUE(log.contains("unsupported fw v:4.11\n"));
    EXPECT_TRUE(log.contains("device not supported\n"));
    // The order matters: the binding step names the rejected version first, then the open call
    // reports the overall failure.
    EXPECT_LT(log.text().find("unsupported fw v:4.11"), log.text().find("device not supported"));
    // The caller sees -1 from the open call, while the state keeps the more specific -18 after the
    // receiver has been closed.
    EXPECT_EQ(nb_fw_state(), -18);
    EXPECT_EQ(nb_get_rom_table(0), -19);
    EXPECT_EQ(nbsim::counters().hid_handles, 0);
}

TEST_F(OpenTest, UnreadableVersionIsRefused)
{
    nbsim::Model *m = nbsim::plug("fw4.10");
    // The fault is set before the open so that it hits the version query, the exchange the choice
    // of table depends on.
    nbsim::inject(m, Fault::StatusNotFound);
    nbtest::LogCapture log(4);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), -1);
    // This message is expected on stdout and the next one in the log, which is why the test
    // captures both.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Error getting version\n"), std::string::npos);
    EXPECT_TRUE(log.contains("device not supported\n"));
    EXPECT_TRUE(g_inits.empty());
}

TEST_F(OpenTest, FailedBootloaderAttemptIsClosedBeforeTheFirmware)
{
    nbsim::Model *bl = nbsim::plug("bl3.3");
    nbsim::plug("fw4.10");
    // The bootloader is tried first, so silencing it forces the open call to give it up and go on
    // to the firmware receiver.
    nbsim::inject(bl, Fault::NoReply);
    nbtest::LogCapture log(4);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), 2);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Error getting version\n"), std::string::npos);
    // Exactly one handle is the firmware's own; a count of 2 would mean the failed bootloader
    // attempt was left open.
    EXPECT_EQ(nbsim::counters().hid_handles, 1);
    EXPECT_EQ(g_inits, std::vector<std::string>{"nb_fw_ver4p10_init"});
}

TEST_F(OpenTest, UnreadableUsbVersionIsRefused)
{
    nbsim::Model *m = nbsim::plug("fw2.1");
    // Every version request stalls.
    m->fault_code = -9;
    // Replaces the model's answer to firmware version request 1 with -9, libusb's pipe error,
    // which is how a stalled control request is reported.
    static_cast<nbsim::ControlModel *>(m)->on(0xC2, 1, [](const nbsim::ControlSetup &, std::span<uint8_t>) {
        return -9;
    });
    nbtest::LogCapture log(4);
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), -1);
    EXPECT_TRUE(log.contains("Pipe error\n"));
    // The failed reads reach the table choice as -16 for major and minor. That is not the -1 which
    // gives "can not read version", so the message for an unlisted major appears instead.
    EXPECT_TRUE(log.contains("firmware version: v-16.-16 not supported\n"));
    EXPECT_TRUE(log.contains("device not supported\n"));
    EXPECT_EQ(nbsim::counters().usb_handles, 0);
}

// ---- the binding tables, row by row

struct BindCase {
    // Arguments for determine_iface and what it should do with them. State 2 is logged as firmware
    // and the other values in the tables as bootloader, although 0 and -18 still select from the
    // firmware table.
    int state;
    int major;
    int minor;
    const char *init;  // null: no table
    const char *line;  // expected "[L] ... determine_iface(..): " text, or null: no line
    // Read only when line is set; rows without a message carry a value here that is not checked.
    char level;
};
NB_PRINT_CASE(BindCase, (c.state == 1 ? "bl" : "fw") << c.major << "." << c.minor)

class BindingTest : public OpenTest, public ::testing::WithParamInterface<BindCase> {};

// Calls determine_iface directly with no receiver plugged, so versions that no model offers,
// including negative ones, can be tested.
TEST_P(BindingTest, ChoosesInitialiserAndMessage)
{
    const BindCase &c = GetParam();
    nbtest::LogCapture log(4);
    nb_iface_t *t = determine_iface(c.state, c.major, c.minor);
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("fw_state: ") + (c.state == 2 ? "firmware\n" : "bootloader\n")),
              std::string::npos);
    EXPECT_NE(text.find("version: " + std::to_string(c.major) + "." + std::to_string(c.minor) + "\n"),
              std::string::npos);
    if (c.init) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(g_inits, std::vector<std::string>{c.init});
    } else {
        EXPECT_EQ(t, nullptr);
        EXPECT_TRUE(g_inits.empty());
    }
    // No device was opened, so the library does not own this table and the test has to free it.
    // For rows without a table this is free(nullptr), which does nothing.
    std::free(t);
    // Two lines precede the row's own; a row without message adds nothing.
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '['));
    if (!c.line) {
        EXPECT_EQ(lines, 2u) << text;
        return;
    }
    EXPECT_EQ(lines, 3u) << text;
    const std::string prefix = std::string("[") + c.level + "] lib/libnorba/norba_driver determine_iface(";
    // Searching backwards finds the row's own line, the last of the three. The level letter is
    // part of the prefix, so a message logged at the wrong level is not found or does not match.
    const size_t at = text.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << text;
    // "): " closes the function and line number part of the prefix, so the test does not depend on
    // the number itself. The message begins 3 characters further on.
    const size_t msg = text.find("): ", at);
    ASSERT_NE(msg, std::string::npos);
    // The message runs to the end: a message without line end ends the log.
    EXPECT_EQ(text.substr(msg + 3), c.line);
}

// An unlisted minor is treated differently by major: 2.7 and 2.-1 fall back to the 2.0 table,
// while 3.4 gets no table at all.
INSTANTIATE_TEST_SUITE_P(
    Bootloader, BindingTest,
    ::testing::Values(BindCase{1, 1, 5, "nb_bl_ver1_init", "initializing btldr ver1\n", 'D'},
                      BindCase{1, 2, 0, "nb_bl_ver2_init", "initializing btldr ver2.0\n", 'D'},
                      BindCase{1, 2, 1, "nb_bl_ver2_init", "initializing btldr ver2.1\n", 'D'},
                      BindCase{1, 2, 7, "nb_bl_ver2_init", "unknown minor, initializing v2.0\n", 'D'},
                      BindCase{1, 2, -1, "nb_bl_ver2_init", "unknown minor, initializing v2.0\n", 'D'},
                      BindCase{1, 3, 0, "nb_bl_ver3_init", "initializing btldr ver3.0\n", 'D'},
                      BindCase{1, 3, 1, "nb_bl_ver3p1_init", "initializing btldr ver3.1\n", 'D'},
                      BindCase{1, 3, 2, "nb_bl_ver3p2_init", "found stage 2 bootloader\n", 'D'},
                      BindCase{1, 3, 3, "nb_bl_ver3p3_init", "initializing btldr ver3.3\n", 'D'},
                      BindCase{1, 3, 4, nullptr, "unknown version\n", 'D'},
                      BindCase{1, -1, 0, nullptr, "can not read version, unplug/plug device\n", 'E'},
                      BindCase{1, 0, 0, nullptr, "version: 0 not supported\n", 'E'},
                      BindCase{1, 4, 0, nullptr, "version: 4 not supported\n", 'E'}));

// Unlisted minors differ by major here too: 2.7 falls back to the 2.0 table, 3.4 and 3.13 silently
// take the 3.9 table, and 4.11 is refused with an error. Major 0 is accepted as version 1, with a
// message that has no line end.
INSTANTIATE_TEST_SUITE_P(
    Firmware, BindingTest,
    ::testing::Values(BindCase{2, 0, 3, "nb_fw_ver1_init", "major version 0, initializing fw ver1", 'D'},
                      BindCase{2, 1, 0, "nb_fw_ver1_init", "initializing fw ver1\n", 'D'},
                      BindCase{2, 2, 0, "nb_fw_ver2_init", "initializing fw ver2.0\n", 'D'},
                      BindCase{2, 2, 1, "nb_fw_ver2p1_init", "initializing fw ver2.1\n", 'D'},
                      BindCase{2, 2, 4, "nb_fw_ver2p1_init", "initializing fw ver2.4\n", 'D'},
                      BindCase{2, 2, 6, "nb_fw_ver2p1_init", "initializing fw ver2.6\n", 'D'},
                      BindCase{2, 2, 7, "nb_fw_ver2_init", "unknown minor version, using 2.0\n", 'D'},
                      BindCase{2, 2, -3, "nb_fw_ver2_init", "unknown minor version, using 2.0\n", 'D'},
                      BindCase{2, 3, 0, "nb_fw_ver3p0_init", "initializing fw ver3.0\n", 'D'},
                      BindCase{2, 3, 1, "nb_fw_ver3p0_init", "initializing fw ver3.1\n", 'D'},
                      BindCase{2, 3, 2, "nb_fw_ver3p0_init", "initializing fw ver3.1\n", 'D'},
                      BindCase{2, 3, 6, "nb_fw_ver3p0_init", "initializing fw ver3.6\n", 'D'},
                      BindCase{2, 3, 7, "nb_fw_ver3p0_init", "initializing fw ver3.7\n", 'D'},
                      BindCase{2, 3, 9, "nb_fw_ver3p9_init", "initializing fw ver3.9\n", 'D'},
                      BindCase{2, 3, 11, "nb_fw_ver3p9_init", "initializing fw ver3.11\n", 'D'},
                      BindCase{2, 3, 12, "nb_fw_ver3p9_init", "initializing fw ver3.12\n", 'D'},
                      BindCase{2, 3, 4, "nb_fw_ver3p9_init", nullptr, 'D'},
                      BindCase{2, 3, 10, "nb_fw_ver3p9_init", nullptr, 'D'},
                      BindCase{2, 3, 13, "nb_fw_ver3p9_init", nullptr, 'D'},
                      BindCase{2, 3, -1, "nb_fw_ver3p9_init", nullptr, 'D'},
                      BindCase{2, 4, 0, "nb_fw_ver4p0_init", "initializing fw ver4.0\n", 'D'},
                      BindCase{2, 4, 5, "nb_fw_ver4p5_init", "initializing fw ver4.5\n", 'D'},
                      BindCase{2, 4, 10, "nb_fw_ver4p10_init", "initializing fw ver4.10\n", 'D'},
                      BindCase{2, 4, 11, nullptr, "unsupported fw v:4.11\n", 'E'},
                      BindCase{2, 4, -1, nullptr, "unsupported fw v:4.-1\n", 'E'},
                      BindCase{2, 255, 9, "nb_fw_ver2_init", "beta firmware, initializing fw ver2\n", 'D'},
                      BindCase{2, -1, 0, nullptr, "can not read version, unplug/plug device\n", 'E'},
                      BindCase{2, 5, 1, nullptr, "firmware version: v5.1 not supported\n", 'D'},
                      // Any state but the bootloader's reads the firmware table.
                      BindCase{0, 4, 2, "nb_fw_ver4p2_init", "initializing fw ver4.2\n", 'D'},
                      BindCase{-18, 2, 0, "nb_fw_ver2_init", "initializing fw ver2.0\n", 'D'}));

// ---- the partner interface

TEST_F(OpenTest, AltOpenSwitchesThePartnerInterfaceOn)
{
    auto *m = static_cast<nbsim::HidFirmware *>(nbsim::plug("fw4.10"));
    nbtest::LogCapture log(4);
    ASSERT_EQ(nb_open_device_alt(0x20A0, nullptr), 2);
    // The optional has three states: empty when the receiver was not told anything, true for on
    // and false for off. Comparing with true therefore also proves that the command arrived.
    ASSERT_EQ(m->partner_interface, std::optional<bool>(true));
    const nbsim::Bytes data = last_command_data("usb_if");
    ASSERT_EQ(data.size(), 20u);
    // The fifth byte is the switch: 1 here, 0 in the close test below. The first four are the same
    // in both, and the remaining 15 of the 20 data bytes must be zero.
    EXPECT_EQ(nbsim::Bytes(data.begin(), data.begin() + 5), (nbsim::Bytes{1, 0, 0, 0, 1}));
    EXPECT_TRUE(std::all_of(data.begin() + 5, data.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(OpenTest, PlainOpenLeavesThePartnerInterfaceAlone)
{
    auto *m = static_cast<nbsim::HidFirmware *>(nbsim::plug("fw4.10"));
    nbtest::LogCapture log(4);
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    EXPECT_FALSE(m->partner_interface.has_value());
    EXPECT_FALSE(any_command("usb_if"));
}

TEST_F(OpenTest, AltOpenUsesInterfaceTwo)
{
    nbsim::Model *m = nbsim::plug("fw4.10");
    // With interface 2 as the sole HID interface, the plain open finds nothing and the alternative
    // open succeeds, which shows that the two look for different interfaces.
    m->id.hid_interfaces = {2};
    nbtest::LogCapture log(4);
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), -1);
    EXPECT_EQ(nb_open_device_alt(0x20A0, nullptr), 2);
}

TEST_F(OpenTest, CloseSwitchesThePartnerInterfaceOffQuietly)
{
    auto *m = static_cast<nbsim::HidFirmware *>(nbsim::plug("fw4.10"));
    // Opened before the capture starts, so the log holds nothing but what the close writes and the
    // search for "Report ID" cannot hit the version exchange.
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    nbtest::LogCapture log(5);
    nb_close_device();
    EXPECT_EQ(m->partner_interface, std::optional<bool>(false));
    const nbsim::Bytes data = last_command_data("usb_if");
    ASSERT_EQ(data.size(), 20u);
    EXPECT_EQ(nbsim::Bytes(data.begin(), data.begin() + 5), (nbsim::Bytes{1, 0, 0, 0, 0}));
    // The exchange logs nothing, not even its protocol trace.
    EXPECT_FALSE(log.contains("Report ID"));
    EXPECT_TRUE(log.contains("closing device\n"));
    EXPECT_TRUE(log.contains("freeing iface\n"));
    // Silencing the exchange must not leave the log level changed: it has to be back at the 5 the
    // capture was created with.
    EXPECT_EQ(get_loglevel(), 5);
}

TEST_F(OpenTest, BootloaderRefusalOfThePartnerCommandStaysUnlogged)
{
    auto *m = static_cast<nbsim::CommandModel *>(nbsim::plug("bl3.3"));
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 1);
    nbtest::LogCapture log(5);
    nb_close_device();
    // Proves that the close did send the command to the bootloader. Without this, the missing "not
    // found" line below could just mean that nothing was asked.
    EXPECT_EQ(m->commands.back(), "usb_if");
    EXPECT_FALSE(log.contains("not found"));
}

TEST_F(OpenTest, NoPartnerSwitchOffAfterDfu)
{
    // Set before the open because the table takes its copy then. The stub returns 0, so the
    // library sees a successful switch to DFU without the model changing.
    g_set_dfu = [] { return 0; };
    auto *m = static_cast<nbsim::HidFirmware *>(nbsim::plug("fw4.10"));
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    nbtest::LogCapture log(4);
    ASSERT_EQ(nb_device_set_dfu(), 0);
    nb_close_device();
    // Empty rather than false: after a successful DFU request the close must skip the switch-off
    // command altogether.
    EXPECT_FALSE(m->partner_interface.has_value());
    EXPECT_FALSE(any_command("usb_if"));
}

TEST_F(OpenTest, CloseAfterReenumerationReleasesTheDeadHandle)
{
    nbsim::Model *m = nbsim::plug("fw4.10");
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    // The open handle now belongs to a receiver that has gone. The close must still release it
    // even though its partner command can no longer be answered.
    nbsim::reenumerate(m, nbsim::make_model("bl3.3"));
    nbtest::LogCapture log(4);
    nb_close_device();
    EXPECT_EQ(nbsim::counters().hid_handles, 0);
    // The receiver is found again under its new identity.
    EXPECT_EQ(nb_open_device(0x20A0, nullptr), 1);
}

TEST_F(OpenTest, CloseOfUsbReceiverResetsAndReleases)
{
    nbsim::plug("fw2.1");
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    EXPECT_EQ(nbsim::counters().usb_handles, 1);
    EXPECT_EQ(nbsim::counters().usb_contexts, 1);
    nbtest::LogCapture log(4);
    nb_close_device();
    EXPECT_EQ(nbsim::counters().usb_handles, 0);
    EXPECT_EQ(nbsim::counters().usb_contexts, 0);
    // The partner command is a HID report, so closing a USB control receiver must not produce any.
    EXPECT_TRUE(nbsim::output_reports().empty());
}

TEST_F(OpenTest, CloseWithoutTableSaysSo)
{
    nbtest::LogCapture log(4);
    nb_close_device();
    EXPECT_TRUE(log.contains("closing device\n"));
    EXPECT_TRUE(log.contains("pointer to handle is invalid\n"));
}

// ---- waiting

TEST_F(OpenTest, WaitWithNothingAttachedTimesOut)
{
    nbtest::LogCapture log(4);
    ::testing::internal::CaptureStdout();
    // A timeout of 0 ends the wait without delaying the test; -17 is the code for running out of
    // time, distinct from the -1 of a failed open.
    EXPECT_EQ(nb_wait_for_device_timeout(0x20A0, nullptr, 0), -17);
    // Compared in full, so any progress output after the waiting text would fail here. The
    // time-out message goes to the log and starts with a newline to end this unfinished line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[DEVICE]        Waiting");
    EXPECT_TRUE(log.contains("[E] lib/libnorba/norba_driver nb_wait_for_device_timeout("));
    EXPECT_TRUE(log.contains("\n[DEVICE] Wait timed out\n"));
}

TEST_F(OpenTest, WaitReportsWhatItFound)
{
    struct Case {
        const char *model;
        int state;
        const char *line;
    };
    for (const Case &c : {Case{"fw4.10", 2, "\n[DEVICE]        FW Detected\n"},
                          Case{"bl3.3", 1, "\n[DEVICE]        Bootloader Detected\n"}}) {
        SCOPED_TRACE(c.model);
        // SetUp runs once for the whole test, not once per case, so the previous receiver has to
        // be removed here. Otherwise both would be attached in the second round.
        nbsim::reset();
        nbsim::plug(c.model);
        nbtest::LogCapture log(4);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(nb_wait_for_device_timeout(0x20A0, nullptr, 0), c.state);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("[DEVICE]        Waiting", 0), 0u) << out;
        ASSERT_GE(out.size(), std::strlen(c.line));
        // Only the start and the end of the output are fixed; whatever is printed between them
        // while waiting is left open.
        EXPECT_EQ(out.substr(out.size() - std::strlen(c.line)), c.line);
        nb_close_device();
    }
}

// ---- raw USB transfers

TEST_F(OpenTest, SendMsgRefusesMoreThan256Bytes)
{
    nbsim::plug("fw2.1");
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    // Drops the version requests made by the open call, so that the checks below see nothing but
    // this test's own transfers.
    nbsim::clear_transfers();
    nbtest::LogCapture log(4);
    unsigned char buf[257] = {};
    // 257 is the first length over the limit. The empty transfer list below shows that it is
    // refused before anything reaches the bus.
    EXPECT_EQ(nb_send_msg(0xC0, 5, 1, 0, buf, 257, 5000), -1);
    EXPECT_TRUE(log.contains("length specified too large for packed message\n"));
    EXPECT_TRUE(nbsim::control_transfers().empty());

    // 256 goes out (and the receiver stalls the unknown request).
    EXPECT_EQ(nb_send_msg(0xC0, 0x55, 0, 0, buf, 256, 5000), -9);
    auto ctl = nbsim::control_transfers();
    ASSERT_EQ(ctl.size(), 1u);
    EXPECT_EQ(ctl[0].setup.wLength, 256);
    EXPECT_EQ(ctl[0].setup.bRequest, 0x55);
}

TEST_F(OpenTest, SendMsgCarriesTheDataStageBothWays)
{
    auto *m = static_cast<nbsim::ControlModel *>(nbsim::plug("fw2.1"));
    nbsim::Bytes seen;
    // 0x42 is the host-to-device counterpart of 0xC2. The handler keeps the received bytes and
    // returns the full length, which nb_send_msg passes back as 3.
    m->on(0x42, 3, [&seen](const nbsim::ControlSetup &s, std::span<uint8_t> data) {
        seen.assign(data.begin(), data.end());
        return static_cast<int>(s.wLength);
    });
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    nbtest::LogCapture log(4);
    unsigned char out[3] = {7, 8, 9};
    EXPECT_EQ(nb_send_msg(0x42, 3, 0, 0, out, 3, 5000), 3);
    EXPECT_EQ(seen, (nbsim::Bytes{7, 8, 9}));

    unsigned char in[8] = {};
    // Reads the firmware version through the model's own handler: major 2 in byte 0 and minor 1 in
    // byte 1, matching fw2.1.
    EXPECT_EQ(nb_send_msg(0xC2, 1, 0, 0, in, 8, 5000), 8);
    EXPECT_EQ(in[0], 2);
    EXPECT_EQ(in[1], 1);
}

TEST_F(OpenTest, InterruptTransferOnTheOpenDevice)
{
    auto *m = static_cast<nbsim::ControlModel *>(nbsim::plug("fw1.0"));
    m->on_interrupt([](uint8_t endpoint, std::span<uint8_t> data, int *transferred) {
        // The answer depends on the endpoint, so reading 0x42 back also proves that 0x81, the IN
        // side of endpoint 1, was passed through unchanged.
        data[0] = endpoint == 0x81 ? 0x42 : 0;
        *transferred = 1;
        return 0;
    });
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    nbtest::LogCapture log(4);
    unsigned char buf[1] = {};
    // Starts at -1 so that the 1 checked below must have been written by the call.
    int transferred = -1;
    EXPECT_EQ(nb_set_interrupt_ep(0x81, buf, 1, &transferred, 0), 0);
    EXPECT_EQ(transferred, 1);
    EXPECT_EQ(buf[0], 0x42);

    // -7 is libusb's timeout error. The call must return it unchanged and log libusb's text for
    // it.
    nbsim::inject(m, Fault::TransferError, -7);
    EXPECT_EQ(nb_set_interrupt_ep(0x81, buf, 1, &transferred, 0), -7);
    EXPECT_TRUE(log.contains("Operation timed out\n"));
}

TEST_F(OpenTest, RawTransfersWithoutDevice)
{
    nbtest::LogCapture log(4);
    unsigned char buf[8] = {};
    int transferred = 0;
    // 300 is over the 256 limit, yet the answer is -19 and not -1: the check for an open device
    // comes before the length check.
    EXPECT_EQ(nb_send_msg(0xC2, 1, 0, 0, buf, 300, 5000), -19);
    EXPECT_EQ(nb_set_interrupt_ep(0x81, buf, 1, &transferred, 0), -19);
    EXPECT_TRUE(log.contains("pointer to handle is invalid\n"));
    EXPECT_TRUE(nbsim::transfers().empty());
}

TEST_F(OpenTest, SendMsgOverHidIsRefusedByThePacketLayer)
{
    nbsim::plug("fw4.10");
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), 2);
    nbsim::clear_transfers();
    nbtest::LogCapture log(4);
    unsigned char buf[8] = {};
    // A length of 8 is within the limit, so the -1 here comes from the receiver being open over
    // HID, and again nothing may reach the bus.
    EXPECT_EQ(nb_send_msg(0xC2, 1, 0, 0, buf, 8, 5000), -1);
    EXPECT_TRUE(nbsim::transfers().empty());
}

}  // namespace
