// The upgrade sequence through the real library: from a closed, firmware or
// bootloader receiver, across the restarts, to the new firmware.
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "image_gen.h"
#include "log_capture.h"
#include "models/bl3_model.h"
#include "models/gen4_model.h"
#include "sim.h"

namespace {

using nbsim::Gen4Model;
using nbsim::image::Bytes;
using nbsim::image::Recipe;

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The library keeps its open device in global state, so each test has to leave it closed and the
// bus empty for the next one. gtest calls TearDown even after a failed ASSERT.
class Upgrade : public testing::Test {
protected:
    void TearDown() override
    {
        // Closed while the receiver is still plugged; the bus is emptied only afterwards.
        nb_close_device();
        nbsim::reset();
    }
    // The sequence on img; time-out 0: each wait makes one attempt, which
    // the virtual receiver answers at once.
    int run(Bytes &img, int timeout = 0)
    {
        int rc = 0;
        // Text still buffered from earlier would otherwise end up in the capture and spoil the
        // counts made on out.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        rc = nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, "norba", nullptr, nullptr, timeout);
        std::fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }
    // Null unless exactly one receiver is plugged and it is a Gen4Model, so a bus left in the
    // bootloader shows up as null in the caller.
    Gen4Model *firmware()
    {
        auto all = nbsim::plugged();
        return all.size() == 1 ? dynamic_cast<Gen4Model *>(all.front()) : nullptr;
    }

    std::string out;
    // As a member it is destroyed after TearDown, so it captures from before the test body until
    // after the final close.
    nbtest::LogCapture log{5};
};

// Fields not set here keep the defaults of Recipe. The default SKU is one that Gen4Model accepts;
// WrongSkuFailsClosedWithTheApplicationRestarted passes another to be refused.
Bytes image_of(uint16_t minor, const char *sku = "NB-IR4-STD")
{
    Recipe s;
    s.minor = minor;
    s.name = sku;
    return nbsim::image::make(s);
}

TEST_F(Upgrade, FromFirmwareToBootloaderAndBack)
{
    // Starts at revision 9 so that minor version 10 at the end can only come from the image.
    nbsim::plug_as(std::make_unique<Gen4Model>(9));
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_FIRMWARE);
    Bytes img = image_of(10);
    ASSERT_EQ(run(img), 0) << out;
    EXPECT_EQ(occurrences(out, "[DEVICE]        EOK\n"), 1u);
    const auto dfu = out.find("[DEVICE]        Setting DFU\n");
    const auto boot = out.find("Bootloader Detected");
    const auto fw = out.find("FW Detected");
    EXPECT_TRUE(dfu < boot && boot < fw) << out;
    // Open in firmware state with the new version, boot flag set.
    EXPECT_EQ(nb_fw_state(), NB_FW_STATE_FIRMWARE);
    EXPECT_EQ(nb_minor_version(), 10);
    // Asks the bus again instead of keeping the pointer from plug_as, as the sequence passes
    // through a bootloader and may leave a different object plugged.
    Gen4Model *m = firmware();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->boot_flags, 1);
    EXPECT_EQ(m->app_header[103], 0x55);
}

TEST_F(Upgrade, FromNothingOpenWaitsFirst)
{
    nbsim::plug_as(std::make_unique<Gen4Model>(9));
    Bytes img = image_of(10);
    ASSERT_EQ(run(img), 0) << out;
    EXPECT_EQ(occurrences(out, "EOK"), 1u);
    // One wait finds the receiver, as nothing is open yet; the other two follow the restarts into
    // the bootloader and back to the firmware.
    EXPECT_EQ(occurrences(out, "[DEVICE]        Waiting"), 3u);
}

TEST_F(Upgrade, NothingOpenAndTimeoutZeroGivesMinus13)
{
    Bytes img = image_of(10);
    // Nothing is plugged, so the single attempt that time-out 0 allows finds no receiver.
    EXPECT_EQ(run(img, 0), -EUPGRADE_FAILED);
    EXPECT_TRUE(log.contains("Wait timed out"));
}

TEST_F(Upgrade, InBootloaderGoesStraightToTheUpload)
{
    nbsim::plug("bl3.3");
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_BOOTLOADER);
    Bytes img = image_of(7);
    ASSERT_EQ(run(img), 0) << out;
    EXPECT_NE(out.find("[DEVICE]        Uploading\n"), std::string::npos);
    EXPECT_EQ(out.find("Setting DFU"), std::string::npos);
    // The bootloader has given way to firmware whose minor version is that of the image, 7.
    EXPECT_EQ(nbsim::plugged().front()->name(), "fw4.7");
}

TEST_F(Upgrade, WrongSkuFailsClosedWithTheApplicationRestarted)
{
    auto *fw = nbsim::plug_as(std::make_unique<Gen4Model>(9));
    // A copy taken before the run, because fw may no longer be the plugged model afterwards.
    const Bytes app = fw->app_header;
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_FIRMWARE);
    Bytes img = image_of(10, "NB-IR4-PRO");
    EXPECT_EQ(run(img), -EWRONGDEV);
    EXPECT_TRUE(log.contains("upload firmware failed"));
    EXPECT_EQ(nb_get_sku(), nullptr);  // closed
    Gen4Model *m = firmware();
    ASSERT_NE(m, nullptr);
    // The refusal came before the application was touched: revision and header are as before, and
    // the receiver is back in its firmware instead of stuck in the bootloader.
    EXPECT_EQ(m->revision(), 9);
    EXPECT_EQ(m->app_header, app);
}

TEST_F(Upgrade, ReceiverThatNeverComesBackFails)
{
    auto *bl = nbsim::plug_as(std::make_unique<nbsim::Bl3Model>(3));
    // The upload itself can go through; it is the wait for the new firmware that then fails.
    bl->never_returns = true;
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_BOOTLOADER);
    Bytes img = image_of(10);
    EXPECT_EQ(run(img), -EUPGRADE_FAILED);
    EXPECT_NE(out.find("[DEVICE]        Failed\n"), std::string::npos);
}

TEST_F(Upgrade, FirmwareThatIgnoresDfuIsAskedFiveTimes)
{
    auto *fw = nbsim::plug_as(std::make_unique<Gen4Model>(9));
    // Replaces the model's own handler with one that reports success and does nothing, so each
    // restart comes up in the firmware again and the library has to ask once more.
    fw->handle("bflag_stay", [](std::span<const uint8_t>, unsigned) { return nbsim::CommandModel::Reply{}; });
    ASSERT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_FIRMWARE);
    Bytes img = image_of(10);
    EXPECT_EQ(run(img), -1);
    EXPECT_EQ(occurrences(out, "Setting DFU"), 5u);
    EXPECT_NE(out.find("ERROR: Can't put Device in DFU mode\n"), std::string::npos);
    // Giving up leaves the receiver open in firmware state, unlike the SKU failure, which closes
    // it.
    EXPECT_EQ(nb_fw_state(), NB_FW_STATE_FIRMWARE);
    // Each of the five requests restarted the receiver once.
    EXPECT_EQ(firmware()->resets, 5);
}

TEST_F(Upgrade, FileFormsReadTheImage)
{
    EXPECT_EQ(nb_upgrade_fw_timeout("/nonexistent/image.bin", 0x20A0, "norba", nullptr, nullptr, 0), -NB_ENODEV);
    EXPECT_TRUE(log.contains("could not open file"));

    // Plugged but not opened: the upgrade call has to find the receiver itself.
    nbsim::plug("bl3.3");
    // The process id keeps test programs running at the same time from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / ("nb-upgrade-" + std::to_string(getpid()) + ".bin");
    const Bytes img = image_of(8);
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before the library reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(img.data()),
                                                 static_cast<std::streamsize>(img.size()));
    testing::internal::CaptureStdout();
    const int rc = nb_upgrade_fw_timeout(path.c_str(), 0x20A0, "norba", nullptr, nullptr, 0);
    testing::internal::GetCapturedStdout();
    std::filesystem::remove(path);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(nbsim::plugged().front()->name(), "fw4.8");
}

}  // namespace
