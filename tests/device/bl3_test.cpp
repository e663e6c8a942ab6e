// Bootloaders 3.0 to 3.3 through the real library over the virtual
// bootloader: opening, the tables, the upload with its judgement before the
// first erase, progress, erase geometry, stamping and faults.
#include <norba/image.h>
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "case_printer.h"
#include "image_gen.h"
#include "log_capture.h"
#include "models/bl3_model.h"
#include "models/gen4_model.h"
#include "sim.h"

namespace {

using nbsim::Bl3Model;
using nbsim::image::Broken;
using nbsim::image::Bytes;
using nbsim::image::Spec;

template <typename F>
std::string stdout_of(F &&f)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

[[maybe_unused]] size_t count(const std::vector<std::string> &v, const std::string &name)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), name));
}

class Bl3 : public testing::Test {
protected:
    Bl3Model *open(int minor)
    {
        m = nbsim::plug_as(std::make_unique<Bl3Model>(minor));
        EXPECT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_BOOTLOADER);
        m->commands.clear();
        return m;
    }
    void TearDown() override
    {
        nb_close_device();
        nbsim::reset();
    }
    // The bound table's upload.
    int upload(Bytes &img, nb_progress_cb cb = nullptr, void *priv = nullptr)
    {
        int rc = 0;
        out = stdout_of([&] { rc = nb_upgrade_slot(img, cb, priv); });
        return rc;
    }
    static int nb_upgrade_slot(Bytes &img, nb_progress_cb cb, void *priv);

    Bl3Model *m = nullptr;
    std::string out;
    nbtest::LogCapture log{5};
};

int Bl3::nb_upgrade_slot(Bytes &img, nb_progress_cb cb, void *priv)
{
    // The upgrade sequence in bootloader state goes straight to the upload;
    // a time-out of 0 keeps the wait for the firmware to one attempt.
    return nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, priv, cb, 0);
}

TEST_F(Bl3, EveryRevisionOpensWithItsSlots)
{
    struct Case {
        int minor;
        bool sku_and_log;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, true}}) {
        SCOPED_TRACE(c.minor);
        open(c.minor);
        EXPECT_EQ(nb_fw_scm_hash(), 0xB1030000u + static_cast<uint32_t>(c.minor));
        char text[21];
        EXPECT_EQ(nb_log(text), c.sku_and_log ? 7 : -12);
        if (c.sku_and_log) {
            EXPECT_STREQ(text, "boot ok");
            const char *sku = nullptr;
            stdout_of([&] { sku = nb_get_sku(); });
            ASSERT_NE(sku, nullptr);
            EXPECT_STREQ(sku, "NB-IR4-STD");
        } else {
            EXPECT_EQ(nb_get_sku(), nullptr);
        }
        EXPECT_EQ(nb_last_upgrade_attempt(), -12);
        nb_close_device();
        nbsim::reset();
    }
}

TEST_F(Bl3, FailedLogExchangeIsNotText)
{
    open(3);
    m->fail_command = "get_log";
    char text[21] = "stale";
    EXPECT_LT(nb_log(text), 0);
    EXPECT_STREQ(text, "");
}

TEST_F(Bl3, LeaveBootloaderChecksTheApplication)
{
    open(3);
    m->checkapp_fails = true;
    EXPECT_EQ(nb_leave_bootloader(), -1);
    EXPECT_TRUE(log.contains("Image CRC mismatched"));
    EXPECT_EQ(nbsim::plugged().front()->name(), "bl3.3");
    m->checkapp_fails = false;
    EXPECT_EQ(nb_leave_bootloader(), 0);
    EXPECT_EQ(nbsim::plugged().front()->name(), "fw4.10");
}

}  // namespace
