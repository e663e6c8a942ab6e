// Bootloaders 3.0 to 3.3 through the real library over the virtual
// bootloader: opening, the tables, the upload with its judgement before the
// first erase, progress, erase geometry, stamping and faults.
#include <norba/image.h>
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
using nbsim::image::Recipe;

// Runs f and returns what it wrote to standard output. The flush before the capture keeps earlier
// buffered text out of the result; the one after f pushes its own text into the capture before it
// is read. gtest allows one stdout capture at a time, so f must not capture again.
template <typename F>
std::string stdout_of(F &&f)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// How often name occurs in v. The cast makes the signed result of std::count unsigned, so that it
// compares with 0u without mixing signs.
size_t count(const std::vector<std::string> &v, const std::string &name)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), name));
}

// The commands the host sent, from the bus log (the model that took them
// may be gone after a restart): name and argument bytes.
struct Sent {
    std::string name;
    Bytes args;
};
std::vector<Sent> sent()
{
    std::vector<Sent> out;
    for (const Bytes &r : nbsim::output_reports()) {
        // Only reports that begin with 2 or 6 count as commands; page data travels in reports that
        // begin with 4. The length check comes first, so that the read from byte 13 below stays
        // inside the report.
        if (r.size() < 33 || (r[0] != 2 && r[0] != 6))
            continue;
        // The name starts at byte 1 and is read up to its zero byte; the arguments start at byte
        // 13. A 33-byte report therefore gives 20 argument bytes.
        out.push_back(Sent{std::string(reinterpret_cast<const char *>(&r[1])), Bytes(r.begin() + 13, r.end())});
    }
    return out;
}
std::vector<std::string> names_sent()
{
    std::vector<std::string> out;
    for (const Sent &c : sent())
        out.push_back(c.name);
    return out;
}

// Each test calls open() first: upload() reads the revision from m, and TearDown closes the device
// before it resets the simulated bus. Tests that go through several revisions in one body close
// and reset between them themselves.
class Bl3 : public testing::Test {
protected:
    Bl3Model *open(int minor)
    {
        m = nbsim::plug_as(std::make_unique<Bl3Model>(minor));
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_BOOTLOADER);
        // Both records are emptied once the device is open, so that later checks on m->commands
        // and on the bus log see only what the test itself caused.
        m->commands.clear();
        nbsim::clear_transfers();
        return m;
    }
    void TearDown() override
    {
        nb_close_device();
        nbsim::reset();
    }
    // The upload slot of the open revision, called directly (the table
    // speaks through the open device); no waits around it.
    int upload(Bytes &img, nb_progress_cb cb = nullptr, void *priv = nullptr)
    {
        // determine_iface hands out an allocated table that the caller frees. The slot takes priv
        // before the callback, the reverse of this helper's own order. img is not const because a
        // successful upload stamps the header in place.
        nb_iface_t *t = determine_iface(NB_FW_STATE_BOOTLOADER, 3, m->version.minor);
        int rc = 0;
        out = stdout_of([&] { rc = t->nb_upload_fw(img.data(), img.size(), priv, cb); });
        std::free(t);
        return rc;
    }
    // The whole upgrade sequence from the open bootloader; a time-out of 0
    // keeps the wait for the firmware to one attempt.
    int upgrade(Bytes &img, nb_progress_cb cb = nullptr, void *priv = nullptr)
    {
        int rc = 0;
        out = stdout_of(
            [&] { rc = nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, priv, cb, 0); });
        return rc;
    }

    // The simulator owns the model; this is only a pointer to it. Once the receiver has restarted
    // into firmware or another bootloader, or after nbsim::reset(), it must not be dereferenced.
    // Tests then look at nbsim::plugged().front() instead.
    Bl3Model *m = nullptr;
    // What the last upload() or upgrade() printed, progress bar included; each call replaces it.
    std::string out;
    // Collects log lines for the whole test, so in a loop over revisions a line from an earlier
    // round would still be found here.
    nbtest::LogCapture log{5};
};

TEST_F(Bl3, EveryRevisionOpensWithItsSlots)
{
    struct Case {
        int minor;
        bool sku_and_log;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, true}}) {
        SCOPED_TRACE(c.minor);
        open(c.minor);
        // The revision is added to a fixed base: 3.2 reports 0xB1030002.
        EXPECT_EQ(nb_fw_scm_hash(), 0xB1030000u + static_cast<uint32_t>(c.minor));
        char text[21];
        // 7 is the length of "boot ok". Revision 3.0 has neither the log nor the SKU slot: there
        // nb_log gives -12 and nb_get_sku a null pointer, while the last upgrade attempt is -12
        // for all four revisions.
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
    // The buffer starts with other text, so an empty string afterwards proves that nb_log cleared
    // it although the exchange failed.
    char text[21] = "stale";
    EXPECT_LT(nb_log(text), 0);
    EXPECT_STREQ(text, "");
}

TEST_F(Bl3, LeaveBootloaderChecksTheApplication)
{
    open(3);
    m->checkapp_fails = true;
    // A failed check must leave the same bootloader plugged in. That is also why m can still be
    // used below to let the second attempt through.
    EXPECT_EQ(nb_leave_bootloader(), -1);
    EXPECT_TRUE(log.contains("Image CRC mismatched"));
    EXPECT_EQ(nbsim::plugged().front()->name(), "bl3.3");
    m->checkapp_fails = false;
    EXPECT_EQ(nb_leave_bootloader(), 0);
    EXPECT_EQ(nbsim::plugged().front()->name(), "fw4.10");
}

TEST_F(Bl3, LeaveWithoutCheckSendsEnterappAlone)
{
    open(0);
    // The receiver restarts while it answers: the exchange's result is lost.
    nb_ver3_leave_bootloader();
    // The whole list is compared, so a check command sent before enterapp would fail the test as
    // well.
    EXPECT_EQ(names_sent(), std::vector<std::string>{"enterapp"});
    EXPECT_EQ(nbsim::plugged().front()->name(), "fw4.10");
}

// ---- the upload through the upgrade sequence (receiver in its bootloader)

std::vector<int> g_percent;
// priv points to the caller's int, which shows that the upload hands priv through unchanged.
// g_percent is shared by the tests of this file: clear it before each use.
void record_percent(int p, void *priv)
{
    g_percent.push_back(p);
    ++*static_cast<int *>(priv);
}

// An image of n 64-byte pages, so pages(7) is 448 bytes long; version selects the header layout.
Recipe pages(uint32_t n, int version = 2)
{
    Recipe s;
    s.length = n * 64;
    s.header_version = version;
    return s;
}

TEST_F(Bl3, NPagesSendNDataPacketsWithProgressZeroToHundred)
{
    open(3);
    Bytes img = nbsim::image::make(pages(7));
    g_percent.clear();
    int calls = 0;
    ASSERT_EQ(upgrade(img, record_percent, &calls), 0);
    // One call before the first page and one after each page, rounded down: 3 of 7 pages is 42.86
    // and is reported as 42. Seven pages therefore make eight calls.
    EXPECT_EQ(g_percent, (std::vector<int>{0, 14, 28, 42, 57, 71, 85, 100}));
    EXPECT_EQ(calls, 8);
    EXPECT_NE(out.find("] 100%"), std::string::npos);
    // Back as the image's firmware, with the stamped image installed.
    auto *fw = dynamic_cast<nbsim::Gen4Model *>(nbsim::plugged().front());
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(fw->name(), "fw4.10");
    ASSERT_EQ(fw->app_header.size(), img.size());
    EXPECT_EQ(img[103], 0);  // sent held ...
    EXPECT_EQ(fw->app_header[103], 0x55);  // ... and flagged by the firmware once back
    // Byte 103 is the one place where the installed copy differs from the sent image. With it set
    // back, the two can be compared whole; img already carries the stamps, as the upload wrote
    // them into the caller's buffer.
    fw->app_header[103] = 0;
    EXPECT_EQ(fw->app_header, img);
}

TEST_F(Bl3, DataPacketsCarryThePagesInOrder)
{
    open(3);
    Bytes img = nbsim::image::make(pages(3));
    nbsim::clear_transfers();
    ASSERT_EQ(upload(img), 0);
    // A data report is the byte 4 followed by a page. Just the first 64 bytes after it are
    // compared, so the report may be longer than the page.
    std::vector<Bytes> data;
    for (const Bytes &r : nbsim::output_reports())
        if (r[0] == 4)
            data.emplace_back(r.begin() + 1, r.end());
    ASSERT_EQ(data.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::equal(data[i].begin(), data[i].begin() + 64, img.begin() + static_cast<long>(64 * i)));
}

TEST_F(Bl3, NullCallbackStillDrawsTheBar)
{
    open(3);
    Bytes img = nbsim::image::make(pages(2));
    ASSERT_EQ(upload(img), 0);
    EXPECT_NE(out.find("\r\r["), std::string::npos);
    EXPECT_NE(out.find("] 100%"), std::string::npos);
}

// commands is the number of erasesec commands and last the page named by the final one. Each
// command steps four pages, so last is (commands - 1) * 4: 928 commands end at page 3708 and cover
// pages 0 to 3711.
struct EraseCase {
    int minor;
    size_t commands;
    uint32_t last;
};
NB_PRINT_CASE(EraseCase, "bl3." << c.minor)

class Bl3Erase : public Bl3, public testing::WithParamInterface<EraseCase> {};

// The erased range follows from the revision's flash and not from the image: four pages sent to
// 3.3 still cause 928 erase commands.
TEST_P(Bl3Erase, SendsEveryFourthPageOfTheRange)
{
    const EraseCase &c = GetParam();
    open(c.minor);
    Recipe s = pages(4);
    // Revision 3.1 accepts nothing but the second-stage image. An ordinary one would be refused
    // before the first erase and leave nothing to count.
    if (c.minor == 1) {
        s.name = NB_STAGE2_NAME;
        s.length = NB_STAGE2_APP_SIZE;
    }
    Bytes img = nbsim::image::make(s);
    upload(img);  // 3.1 comes back as the second stage, not firmware
    std::vector<uint32_t> erased;
    for (const Sent &cmd : sent())
        if (cmd.name == "erasesec")
            erased.push_back(nbsim::le32(cmd.args, 0));
    // Fatal on a wrong count, because the lines below read the first, second and last element.
    ASSERT_EQ(erased.size(), c.commands);
    EXPECT_EQ(erased.front(), 0u);
    EXPECT_EQ(erased[1], 4u);
    EXPECT_EQ(erased.back(), c.last);
}

INSTANTIATE_TEST_SUITE_P(Revisions, Bl3Erase,
                         testing::Values(EraseCase{3, 928, 3708}, EraseCase{2, 884, 3532}, EraseCase{0, 960, 3836},
                                         EraseCase{1, 928, 3708}),
                         [](const auto &i) { return "bl3_" + std::to_string(i.param.minor); });

// ---- refusals: nothing erased, nothing programmed, flash as it was

struct RefusalCase {
    const char *name;
    int minor;
    Bytes image;
    void (*setup)(Bl3Model &);
    int result;
    const char *message;
};
NB_PRINT_CASE(RefusalCase, c.name)

void nothing(Bl3Model &) {}

Recipe named(const char *sku, uint32_t len = 4096)
{
    Recipe s;
    s.name = sku;
    s.length = len;
    return s;
}

class Bl3Refusal : public Bl3, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Bl3Refusal, LeavesTheFlashUntouched)
{
    const RefusalCase &c = GetParam();
    open(c.minor);
    c.setup(*m);
    // Taken after setup, so that whatever the case itself changed does not count as a change made
    // by the upload.
    const Bytes flash_before = m->flash;
    const Bytes app_before = m->app();
    Bytes img = c.image;
    const Bytes img_before = img;
    EXPECT_EQ(upload(img), c.result);
    EXPECT_TRUE(log.contains(c.message)) << log.text().substr(0, 3000);
    EXPECT_EQ(img, img_before);  // not stamped
    // Read from the bus log, which also works in the wrong-SKU cases, where the bootloader model
    // has already been replaced by the firmware.
    const auto names = names_sent();
    EXPECT_EQ(count(names, "erasesec"), 0u);
    EXPECT_EQ(count(names, "program"), 0u);
    // A wrong SKU is the one refusal that leaves the bootloader. m is no longer plugged in then,
    // so this branch returns before the checks that dereference it.
    if (c.result == -EWRONGDEV) {
        // The installed application was restarted, unchanged.
        auto *fw = dynamic_cast<nbsim::Gen4Model *>(nbsim::plugged().front());
        ASSERT_NE(fw, nullptr);
        EXPECT_EQ(fw->app_header, app_before);
        return;
    }
    // Fatal, since the checks below read through m and make sense only while that model is still
    // the plugged one.
    ASSERT_EQ(nbsim::plugged().front(), m);  // still in the bootloader
    EXPECT_TRUE(m->erased.empty());
    EXPECT_EQ(count(m->commands, "program"), 0u);
    EXPECT_EQ(m->programmed_pages, 0u);
    EXPECT_EQ(m->flash, flash_before);
}

// A second-stage image of the right length whose header claims app_size bytes. With 0x2B01, one
// more than the 0x2B00 that is required, the size check alone can refuse it.
Bytes stage2_size(uint32_t app_size)
{
    Recipe s = named(NB_STAGE2_NAME, NB_STAGE2_APP_SIZE);
    s.app_size = app_size;
    return nbsim::image::make(s);
}

// Most cases break the image, the others the geometry or the answers of the receiver. The size
// limit matches the erase range: 3.3 erases 928 * 4 = 3712 pages, so 3713 pages is the smallest
// image that is too large. The same defect can log different text by revision: an unaligned image
// of 4097 bytes gives the alignment message under 3.3 but "Image: 4097" under 3.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bl3Refusal,
    testing::Values(
        RefusalCase{"unaligned_64n_plus_1", 3, nbsim::image::broken(Recipe{}, Broken::Unaligned), nothing, -1,
                    "Pages must be aligned to 64 byte boundaries"},
        RefusalCase{"unaligned_under_3_0", 0, nbsim::image::broken(Recipe{}, Broken::Unaligned), nothing, -1,
                    "Image: 4097"},
        RefusalCase{"no_signature", 3, nbsim::image::broken(Recipe{}, Broken::NoSignature), nothing, -1,
                    "not a valid image"},
        RefusalCase{"version_3", 3, nbsim::image::broken(Recipe{}, Broken::Version3), nothing, -1,
                    "unsupported image"},
        RefusalCase{"shorter_than_header", 3, nbsim::image::broken(Recipe{}, Broken::Truncated), nothing, -1,
                    "image shorter than its header"},
        RefusalCase{"empty", 2, Bytes{}, nothing, -1, "Invalid binary image"},
        RefusalCase{"empty_under_3_0", 0, Bytes{}, nothing, -1, "Image: 0"},
        RefusalCase{"page_size_0", 3, nbsim::image::make(Recipe{}), [](Bl3Model &b) { b.page_size = 0; }, -1,
                    "invalid flash geometry"},
        RefusalCase{"page_larger_than_packet", 3, nbsim::image::make(Recipe{}), [](Bl3Model &b) { b.page_size = 128; },
                    -1, "page size 128 does not fit a data packet"},
        RefusalCase{"bootloader_larger_than_flash", 3, nbsim::image::make(Recipe{}),
                    [](Bl3Model &b) { b.bootloader_kb = 512; }, -1, "invalid flash geometry"},
        RefusalCase{"larger_than_the_flash", 3, nbsim::image::make(pages(3713)), nothing, -1,
                    "image larger than the application flash"},
        RefusalCase{"flash_info_fails", 3, nbsim::image::make(Recipe{}),
                    [](Bl3Model &b) { b.fail_command = "flash_info"; }, -1, "could not get flash information"},
        RefusalCase{"wrong_sku_3_3", 3, nbsim::image::make(named("NB-IR4-PRO")), nothing, -EWRONGDEV,
                    "NB-IR4-PRO           NB-IR4-STD"},
        RefusalCase{"wrong_sku_3_2", 2, nbsim::image::make(named("NB-IR4-PRO")), nothing, -EWRONGDEV,
                    "invalid image, incorrect sku"},
        RefusalCase{"not_stage2_under_3_1", 1, nbsim::image::make(Recipe{}), nothing, -1,
                    "NB-IR4-STD           Stage2 1.0 [null]"},
        RefusalCase{"stage2_size_2B01", 1, stage2_size(0x2B01), nothing, -1, "header size != 0x2B00"},
        // A header that describes more bytes than the image holds.
        RefusalCase{"app_size_past_end", 3, nbsim::image::broken(Recipe{}, Broken::AppSizePastEnd), nothing, -1,
                    "image shorter than its header says"},
        RefusalCase{"header_size_past_end_under_3_0", 0, nbsim::image::broken(Recipe{}, Broken::HeaderSizePastEnd),
                    nothing, -1, "image shorter than its header says"},
        // The receiver stops answering while its installed header is read:
        // not a product mismatch made of unread bytes.
        RefusalCase{"installed_header_unread", 3, nbsim::image::make(Recipe{}),
                    [](Bl3Model &b) { b.fail_command = "peek", b.fail_after = 10; }, -1,
                    "the receiver is not answering"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Bl3, BlankReceiverAcceptsAnySku)
{
    open(3);
    // With no application installed there is no SKU to compare with, so the image that
    // wrong_sku_3_3 sees refused is accepted here.
    m->install({});
    Bytes img = nbsim::image::make(named("NB-IR4-PRO"));
    EXPECT_EQ(upload(img), 0);
    EXPECT_TRUE(log.contains("not a valid image on device"));
}

TEST_F(Bl3, Stage2UnderBootloader3_1StartsTheSecondStage)
{
    open(1);
    Bytes img = nbsim::image::make(named(NB_STAGE2_NAME, NB_STAGE2_APP_SIZE));
    ASSERT_EQ(upgrade(img), -EUPGRADE_FAILED);  // the receiver comes back as a bootloader, not firmware
    EXPECT_NE(out.find("[DEVICE]        Failed"), std::string::npos);
    EXPECT_EQ(nb_fw_state(), NB_FW_STATE_BOOTLOADER);
    // The negative result above does not mean that the image was lost: the model went in as bl3.1
    // and comes back as bl3.2.
    EXPECT_EQ(nbsim::plugged().front()->name(), "bl3.2");
}

TEST_F(Bl3, EncryptedImagesSkipUncrypt)
{
    for (uint8_t encrypted : {0, 1}) {
        SCOPED_TRACE(encrypted);
        open(3);
        Recipe s;
        s.encrypted = encrypted;
        Bytes img = nbsim::image::make(s);
        ASSERT_EQ(upload(img), 0);
        const auto cmds = names_sent();
        const auto uncrypt = std::find(cmds.begin(), cmds.end(), "uncrypt");
        const auto program = std::find(cmds.begin(), cmds.end(), "program");
        // uncrypt is sent exactly when the header says the image is not encrypted, and then it has
        // to come before program. The order is compared only in that case, because otherwise the
        // iterator is the end of the list.
        EXPECT_EQ(uncrypt != cmds.end(), encrypted == 0);
        if (encrypted == 0) {
            EXPECT_LT(uncrypt, program);
        }
        nb_close_device();
        nbsim::reset();
    }
}

TEST_F(Bl3, StampsTestedMarkAndBootFlagByRevision)
{
    struct Case {
        int minor;
        uint8_t boot_flag;
        const char *flag_line;
    };
    for (const Case c : {Case{3, 0, "Application Flag: Hold"}, Case{2, 0x55, "Application Flag: Okay"}}) {
        SCOPED_TRACE(c.minor);
        // A fresh capture for each round; the fixture's log would still hold the lines of the
        // revision before.
        nbtest::LogCapture lines(5);
        open(c.minor);
        Recipe s;
        // Starts as 0xFF, so that the 0 found at byte 120 can only come from the upload.
        s.tested = 0xFF;
        Bytes img = nbsim::image::make(s);
        ASSERT_EQ(upload(img), 0);
        EXPECT_EQ(img[120], 0);  // the receiver's mark
        // 3.3 sends the image held (0) and 3.2 sends it as already good (0x55), so under 3.2 no
        // later step has to flag it.
        EXPECT_EQ(img[103], c.boot_flag);
        EXPECT_NE(nbsim::le32(img, 116), 0u);
        EXPECT_TRUE(lines.contains(c.flag_line));
        EXPECT_TRUE(lines.contains("Tested in Manufacturing: True"));
        nb_close_device();
        nbsim::reset();
    }
}

TEST_F(Bl3, VersionOneImageIsStampedAtItsOffsets)
{
    open(3);
    Bytes img = nbsim::image::make(pages(8, 1));
    ASSERT_EQ(upload(img), 0);
    // In a version 1 header the stamped value lies at byte 106, where version 2 has it at byte
    // 116. As there, the test asks only that it is not zero.
    EXPECT_NE(nbsim::le32(img, 106), 0u);
    EXPECT_TRUE(log.contains("Header Version: 1"));
}

// ---- a fault at each stage ends in a negative result

struct FaultCase {
    const char *name;
    void (*setup)(Bl3Model &);
    const char *message;
};
NB_PRINT_CASE(FaultCase, c.name)

class Bl3Fault : public Bl3, public testing::WithParamInterface<FaultCase> {};

// Runs the whole upgrade and not just the upload slot, because the last two faults, a failed
// application check and a receiver that never returns, strike after the pages have been sent.
TEST_P(Bl3Fault, UploadFails)
{
    const FaultCase &c = GetParam();
    open(3);
    c.setup(*m);
    Bytes img = nbsim::image::make(pages(6));
    EXPECT_LT(upgrade(img), 0);
    EXPECT_TRUE(log.contains(c.message)) << log.text().substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, Bl3Fault,
    testing::Values(FaultCase{"erase", [](Bl3Model &b) { b.fail_command = "erasesec", b.fail_after = 3; },
                              "could not erase device"},
                    FaultCase{"program", [](Bl3Model &b) { b.fail_command = "program"; },
                              "could not enable programming mode"},
                    FaultCase{"data_packet_refused", [](Bl3Model &b) { b.refuse_page = 2; },
                              "Could not upload entire image"},
                    FaultCase{"vanishes_mid_upload", [](Bl3Model &b) { b.vanish_after_page = 2; },
                              "Could not upload entire image"},
                    FaultCase{"checkapp_fails", [](Bl3Model &b) { b.checkapp_fails = true; }, "failed to enter app"},
                    FaultCase{"never_comes_back", [](Bl3Model &b) { b.never_returns = true; }, "Wait timed out"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Bl3, RefusedDataPacketStillEndsTheProgress)
{
    open(3);
    m->refuse_page = 2;
    Bytes img = nbsim::image::make(pages(4));
    g_percent.clear();
    int calls = 0;
    EXPECT_EQ(upgrade(img, record_percent, &calls), -1);
    // Four pages would give 0, 25, 50, 75 and 100. The refusal comes after two accepted pages, so
    // 50 is the last value and 100 is not reported for a failed upload.
    EXPECT_EQ(g_percent, (std::vector<int>{0, 25, 50}));
    EXPECT_EQ(nb_fw_state(), NB_FW_STATE_BOOTLOADER);  // closed, left in the bootloader
    EXPECT_EQ(nbsim::plugged().front(), m);
}

}  // namespace
