// Bootloaders 1 and 2 through the virtual receiver, against the real
// libnorba.so: the upload and its marks, generation 2's page retries, the
// refusals that must leave the receiver untouched, a fault at each stage,
// and the settings-byte operations.
#include <gtest/gtest.h>

#include <norba/bootloader_ctrl.h>
#include <norba/norba.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_printer.h"
#include "log_capture.h"
#include "image_gen.h"
#include "models/bl_ctrl_model.h"
#include "sim.h"

namespace {

using nbsim::Bytes;
using nbsim::ControlSetup;
using nbsim::CtrlBootloader;

// In USB terms both request types are vendor requests addressed to an endpoint. The top bit makes
// 0xC2 a read from the receiver and 0x42 a write to it, so the same request number can mean two
// different things depending on the type.
constexpr uint8_t kIn = 0xC2;
constexpr uint8_t kOut = 0x42;
// These two are handed back from a fail_when hook as the result of the control transfer, so they
// have to be libusb's own error values for the library to react as it would on a real bus.
constexpr int kLibusbPipe = -9;
constexpr int kLibusbNoDevice = -4;

// The leave request breaks off as if the receiver had restarted, but the
// model stays on the bus so that a test can look at its flash and settings.
void hold_on_leave(CtrlBootloader *bl)
{
    // The assignment replaces whatever hook the model had, so a test that needs another fault as
    // well must put both into one hook of its own.
    bl->fail_when = [](const ControlSetup &s) -> std::optional<int> {
        // Two forms count as leaving: request 11, and request 9 with value 0x0B. The check on kIn
        // matters because request 9 in the other direction carries a page.
        const bool leave = s.bmRequestType == kIn && (s.bRequest == 11 || (s.bRequest == 9 && s.wValue == 0x0B));
        // An empty optional injects nothing and lets the model answer the request itself.
        return leave ? std::optional<int>(kLibusbNoDevice) : std::nullopt;
    };
}

// An image of n pages for firmware major.minor, without a header as these
// bootloaders take them.
Bytes image(size_t pages, uint16_t major = 3, uint16_t minor = 12)
{
    // The version is still recorded in the recipe although the image has no header, and a test
    // that lets the receiver leave reads it back from the name of the firmware that comes up.
    nbsim::image::Recipe s;
    s.header_version = 0;
    s.major = major;
    s.minor = minor;
    // The length is always a whole number of 128-byte pages, so image(4) is 512 bytes. Tests that
    // want an odd length cut or extend the result themselves.
    s.length = static_cast<uint32_t>(pages * 128);
    return nbsim::image::make(s);
}

// Control requests of one kind the receiver was sent.
size_t count(const CtrlBootloader *bl, uint8_t type, uint8_t request)
{
    // The count runs over everything the model has recorded so far, including the requests made
    // while opening, unless the test cleared the list first.
    return static_cast<size_t>(std::count_if(bl->requests.begin(), bl->requests.end(), [&](const ControlSetup &s) {
        return s.bmRequestType == type && s.bRequest == request;
    }));
}

// The library passes priv back untouched, so it must point to a std::vector<int>. The values are
// kept in call order, duplicates included.
void record_progress(int percent, void *priv)
{
    static_cast<std::vector<int> *>(priv)->push_back(percent);
}

// The parameter is the bootloader generation, 1 or 2. Each test body runs for both and branches on
// gen where their behaviour differs.
class BlCtrl : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        nbsim::reset();
        plug(GetParam());
    }
    void TearDown() override
    {
        // Runs after a failed assertion too, so an open receiver never reaches the next test. Some
        // bodies have closed the receiver already, which makes this a second close.
        nb_close_device();
        nbsim::reset();
    }

    void plug(int generation)
    {
        // The simulated bus takes ownership of the model and bl only observes it. Once the
        // receiver has left or dropped off the bus, fetch it again from nbsim::plugged() instead
        // of using the old pointer.
        bl = nbsim::plug_as(std::make_unique<CtrlBootloader>(generation, 0));
        gen = generation;
    }
    int open() { return nb_open_device(0, nullptr); }

    // The upload through the bound table, its console output swallowed.
    int upload(Bytes img, std::vector<int> *progress = nullptr)
    {
        // The image arrives by value, which lets callers pass a temporary or a const image
        // although the upload functions are given a pointer to mutable bytes.
        testing::internal::CaptureStdout();
        int rc = nb_iface_upload(img, progress);
        testing::internal::GetCapturedStdout();
        return rc;
    }

    int nb_iface_upload(Bytes &img, std::vector<int> *progress)
    {
        auto fn = gen == 1 ? nb_ver1_upload_fw : nb_ver2_upload_fw;
        // Callback and private pointer go together: without a vector both are null, so
        // record_progress is never called with nothing to write to.
        return fn(img.data(), img.size(), progress, progress ? record_progress : nullptr);
    }

    CtrlBootloader *bl = nullptr;
    int gen = 0;
};

// ---- the upload

TEST_P(BlCtrl, UploadWritesEveryPageMarksAndLeaves)
{
    ASSERT_EQ(open(), NB_FW_STATE_BOOTLOADER);
    // 0x15 has the top bit clear and some others set. The mark must turn it into 0x95, decimal 149
    // in the strings below, and clearing the mark must give 0x15 back, decimal 21.
    bl->eeprom[2] = 0x15;
    hold_on_leave(bl);
    const Bytes img = image(4);
    std::vector<int> progress;
    ASSERT_EQ(upload(img, &progress), 0);
    // One report comes before the first page and one after each page, so four pages give five
    // values in steps of 25.
    EXPECT_EQ(progress, (std::vector<int>{0, 25, 50, 75, 100}));
    // Only the length of the image is compared, because the flash may be larger than the four
    // pages.
    EXPECT_TRUE(std::equal(img.begin(), img.end(), bl->flash.begin()));
    EXPECT_EQ(bl->pages_written, (std::vector<uint32_t>{0, 1, 2, 3}));

    // The mark is set (other bits kept) before the first page; generation 2
    // clears it after the last and writes 0x50 into byte 4 before leaving.
    std::vector<std::string> order;
    // The requests are reduced to the steps whose order matters. A run of pages collapses into one
    // "page" entry, and reads and status requests are dropped, so a settings write between two
    // pages would show up as an extra entry.
    for (const ControlSetup &s : bl->requests) {
        // For a settings write, wValue is the byte's address and wIndex the new value.
        if (s.bmRequestType == kIn && s.bRequest == 3)
            order.push_back("poke" + std::to_string(s.wValue) + "=" + std::to_string(s.wIndex));
        else if (s.bmRequestType == kOut && s.bRequest == 9 && (order.empty() || order.back() != "page"))
            order.push_back("page");
        else if (s.bmRequestType == kIn && (s.bRequest == 11 || (s.bRequest == 9 && s.wValue == 0x0B)))
            order.push_back("leave");
    }
    // Generation 1 leaves with the mark still set, so its byte 2 ends as 0x95. Generation 2 undoes
    // the mark once all pages are in.
    if (gen == 1) {
        EXPECT_EQ(order, (std::vector<std::string>{"poke2=149", "page", "leave"}));
        EXPECT_EQ(bl->eeprom[2], 0x95);
    } else {
        EXPECT_EQ(order, (std::vector<std::string>{"poke2=149", "page", "poke2=21", "poke4=80", "leave"}));
        EXPECT_EQ(bl->eeprom[2], 0x15);
        EXPECT_EQ(bl->eeprom[4], 0x50);
    }
}

TEST_P(BlCtrl, LeavingBringsUpTheFirmware)
{
    ASSERT_EQ(open(), NB_FW_STATE_BOOTLOADER);
    // The firmware of the image's header comes up.
    ASSERT_EQ(upload(gen == 1 ? image(2, 1, 5) : image(2, 3, 9)), 0);
    // hold_on_leave is not used here, so the model really leaves and its place on the bus is taken
    // by the firmware. That is why bl is not touched after the upload.
    nb_close_device();
    ASSERT_EQ(nbsim::plugged().size(), 1u);
    EXPECT_EQ(nbsim::plugged().front()->name(), gen == 1 ? "fw1.5" : "fw3.9");
}

TEST_P(BlCtrl, LargestImageThatFitsIsAccepted)
{
    ASSERT_EQ(open(), NB_FW_STATE_BOOTLOADER);
    // 34816 less the reserved 2048 is 32768 bytes, exactly 256 pages, so this is the upper edge of
    // what the room check lets through.
    bl->set_geometry(128, 34816);
    hold_on_leave(bl);
    // 32768 bytes without a header: the flash less the bootloader's 2048.
    const Bytes img = image(256);
    ASSERT_EQ(img.size(), 32768u);
    EXPECT_EQ(upload(img), 0);
    // Whole vectors are compared, so the model's flash must be exactly as long as the image: the
    // application area without the bootloader's part.
    EXPECT_EQ(bl->flash, img);
    EXPECT_EQ(bl->pages_written.size(), 256u);
}

// ---- refusals: the receiver is left exactly as it was

struct Refusal {
    const char *name;
    bool header;  // the image begins with a generation-3 application header
    // The exact number of bytes handed to the upload, which need not be a multiple of the page
    // size and may be 0.
    size_t len;
    // Page and flash size are what the receiver reports about itself. The image is always built
    // from 128-byte pages, whatever is reported here.
    uint32_t page_size;
    uint32_t flash_size;
    // A nonzero value makes the model answer the device information request with that many bytes.
    int info_count;  // 0: the generation's own
    const char *message;
};
NB_PRINT_CASE(Refusal, c.name)

class BlCtrlRefusal : public ::testing::TestWithParam<std::tuple<int, Refusal>> {
protected:
    void SetUp() override { nbsim::reset(); }
    void TearDown() override
    {
        nb_close_device();
        nbsim::reset();
    }
};

TEST_P(BlCtrlRefusal, LeavesFlashAndSettingsUntouched)
{
    const auto &[generation, c] = GetParam();
    auto *bl = nbsim::plug_as(std::make_unique<CtrlBootloader>(generation, 0));
    ASSERT_EQ(nb_open_device(0, nullptr), NB_FW_STATE_BOOTLOADER);
    // The geometry changes after the open, so the refusal has to come from what the upload itself
    // asks the receiver.
    bl->set_geometry(c.page_size, c.flash_size);
    bl->info_count = c.info_count;
    // A fill pattern makes an erase as visible as a write.
    std::fill(bl->flash.begin(), bl->flash.end(), 0x5A);
    const Bytes flash_before = bl->flash;
    const Bytes settings_before = bl->eeprom;
    // Drops the requests made while opening, so the checks below see only what the upload sent.
    bl->requests.clear();

    // Rounds up to whole pages and then cuts back: 1000 bytes need 8 pages, 1024 bytes, and lose
    // the last 24. An empty image is built as one page, since the maximum keeps the count at 1,
    // and is then cut to nothing.
    Bytes img = image(std::max<size_t>(1, (c.len + 127) / 128));
    if (c.header) {
        nbsim::image::Recipe spec;
        spec.length = static_cast<uint32_t>(c.len);
        img = nbsim::image::make(spec);
    }
    img.resize(c.len);
    nbtest::LogCapture log;
    auto fn = generation == 1 ? nb_ver1_upload_fw : nb_ver2_upload_fw;
    EXPECT_EQ(fn(img.data(), img.size(), nullptr, nullptr), -13);
    // Cases that break two rules pin the order of the checks. 32897 bytes are both more than the
    // 32768 available and not a multiple of 128, and the message about room must be the one
    // logged.
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    EXPECT_TRUE(log.contains("could not prep device"));
    EXPECT_EQ(bl->flash, flash_before);
    EXPECT_EQ(bl->eeprom, settings_before);
    // Comparing contents would miss a write that stores the value already there, so the requests
    // themselves are searched as well.
    for (const ControlSetup &s : bl->requests) {
        EXPECT_FALSE(s.bmRequestType == kOut && s.bRequest == 9) << "a page was sent";
        EXPECT_FALSE(s.bmRequestType == kIn && s.bRequest == 3) << "a settings byte was written";
    }
    if (c.info_count) {
        // A short device information is asked for a second time.
        EXPECT_EQ(count(bl, kIn, 1), 2u);
        EXPECT_TRUE(log.contains("received: "));
    }
}

// In the order the preparation judges: page size, room, whole pages, and
// last an image that is for a newer receiver.
const Refusal kRefusals[] = {
    {"OneByteOverTheFlash", false, 32896, 128, 34816, 0, "Not enough size on device"},
    {"TooLargeBeforeNotWholePages", false, 32897, 128, 34816, 0, "Not enough size on device"},
    {"NotWholePages", false, 1000, 128, 34816, 0, "image provided is incorrect size"},
    {"Empty", false, 0, 128, 34816, 0, "the image is empty"},
    {"ImageWithAnApplicationHeader", true, 1024, 128, 34816, 0, "the image is for a newer receiver"},
    {"HeaderAndTooLarge", true, 32896, 128, 34816, 0, "Not enough size on device"},
    {"PageSize64", false, 1024, 64, 34816, 0, "page size not correct"},
    {"PageSize0", false, 1024, 0, 34816, 0, "page size not correct"},
    // Below the bootloader's 2048 bytes the difference must not wrap.
    {"FlashSmallerThanTheReserve", false, 128, 128, 1024, 0, "Not enough size on device"},
    {"FlashOfJustTheReserve", false, 128, 128, 2048, 0, "Not enough size on device"},
    {"DeviceInfoTooLong", false, 1024, 128, 34816, 8, "did not receive expected number of bytes"},
    {"DeviceInfoTooShort", false, 1024, 128, 34816, 3, "did not receive expected number of bytes"},
};
// Every refusal runs against both generations, with test names such as Bl1_Empty and Bl2_Empty.
// The name field must therefore be unique in the table and usable in an identifier.
INSTANTIATE_TEST_SUITE_P(Images, BlCtrlRefusal, ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kRefusals)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Refusal>> &i) {
                             return "Bl" + std::to_string(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
                         });

TEST(BlCtrlRefusalGen2, SevenByteDeviceInformationIsRefused)
{
    nbsim::reset();
    auto *bl = nbsim::plug_as(std::make_unique<CtrlBootloader>(2, 0));
    ASSERT_EQ(nb_open_device(0, nullptr), NB_FW_STATE_BOOTLOADER);
    // One byte more than the six expected is refused just like a short answer; the extra byte is
    // not ignored.
    bl->info_count = 7;
    Bytes img = image(2);
    nbtest::LogCapture log;
    EXPECT_EQ(nb_ver2_upload_fw(img.data(), img.size(), nullptr, nullptr), -13);
    EXPECT_TRUE(log.contains("received: 7 expected: 6"));
    EXPECT_EQ(bl->page_requests, 0);
    nb_close_device();
    nbsim::reset();
}

// ---- a fault at each stage ends in a negative result

struct StageFault {
    const char *name;
    uint8_t type;
    uint8_t request;
    // Compared with wValue. For the settings requests this is the byte address, which separates
    // the mark in byte 2 from the leave byte 4.
    uint16_t value;     // 0xFFFF: any
    int occurrence;     // which one of those requests fails first (1: the first)
    // Pages and page status need this, because generation 2 would recover from a single failure by
    // sending the page again.
    bool every;         // and every one after it (outlasting generation 2's retries)
    bool gen2_only;
};
NB_PRINT_CASE(StageFault, c.name)

class BlCtrlStageFault : public ::testing::TestWithParam<std::tuple<int, StageFault>> {
protected:
    void SetUp() override { nbsim::reset(); }
    void TearDown() override
    {
        nb_close_device();
        nbsim::reset();
    }
};

TEST_P(BlCtrlStageFault, UploadFails)
{
    const auto &[generation, c] = GetParam();
    auto *bl = nbsim::plug_as(std::make_unique<CtrlBootloader>(generation, 0));
    ASSERT_EQ(nb_open_device(0, nullptr), NB_FW_STATE_BOOTLOADER);
    int seen = 0;
    // The init capture copies c, since a structured binding cannot be captured directly in C++17.
    // seen is held by reference and counts only the requests that match the type, number and
    // value.
    bl->fail_when = [&, c = c](const ControlSetup &s) -> std::optional<int> {
        if (s.bmRequestType != c.type || s.bRequest != c.request || (c.value != 0xFFFF && s.wValue != c.value))
            return std::nullopt;
        // With occurrence 3 and every set, the first two pages pass and the third fails along with
        // all its resends. Without every, only the one request fails and later ones go through.
        if (++seen == c.occurrence || (c.every && seen >= c.occurrence))
            return kLibusbPipe;
        return std::nullopt;
    };
    // Three pages make the third page request the last page, which the LastPage case relies on.
    Bytes img = image(3);
    testing::internal::CaptureStdout();
    nbtest::LogCapture log(0);
    auto fn = generation == 1 ? nb_ver1_upload_fw : nb_ver2_upload_fw;
    EXPECT_EQ(fn(img.data(), img.size(), nullptr, nullptr), -13);
    testing::internal::GetCapturedStdout();
}

const StageFault kStageFaults[] = {
    {"DeviceInformation", kIn, 1, 0xFFFF, 1, false, false},
    {"ReadSettings", kIn, 2, 2, 1, false, false},
    {"MarkUpgrade", kIn, 3, 2, 1, false, false},
    {"FirstPage", kOut, 9, 0xFFFF, 1, true, false},
    {"LastPage", kOut, 9, 0xFFFF, 3, true, false},
    {"PageStatus", kIn, 10, 0xFFFF, 1, true, true},
    {"ReadSettingsAfterPages", kIn, 2, 2, 2, false, true},
    {"ClearMark", kIn, 3, 2, 2, false, true},
    {"WriteLeaveByte", kIn, 3, 4, 1, false, true},
};
// Every stage of generation 2; those that generation 1 has too.
std::vector<std::tuple<int, StageFault>> stage_faults()
{
    // A plain Combine could not leave out single pairs, so the list is built by hand: nine faults
    // for generation 2 and the five shared ones for generation 1, 14 cases in all.
    std::vector<std::tuple<int, StageFault>> out;
    for (int generation : {1, 2})
        for (const StageFault &f : kStageFaults)
            if (generation == 2 || !f.gen2_only)
                out.emplace_back(generation, f);
    return out;
}
INSTANTIATE_TEST_SUITE_P(Stages, BlCtrlStageFault, ::testing::ValuesIn(stage_faults()),
                         [](const ::testing::TestParamInfo<std::tuple<int, StageFault>> &i) {
                             return "Bl" + std::to_string(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
                         });

TEST_P(BlCtrl, VanishingMidUploadFailsAndLeavesTheMarkForTheNextOpen)
{
    ASSERT_EQ(open(), NB_FW_STATE_BOOTLOADER);
    // Generation 1 reports an attempt even on a fresh receiver, so the zero at the start can be
    // checked for generation 2 only.
    if (gen == 2) {
        EXPECT_EQ(nb_last_upgrade_attempt(), 0);
    }
    // Page indices start at 0, so two of the four pages are already behind when the receiver
    // disappears.
    bl->vanish_at_page = 2;
    EXPECT_EQ(upload(image(4)), -13);
    nb_close_device();

    // The receiver comes back in its bootloader with the upgrade unfinished.
    ASSERT_EQ(nbsim::plugged().size(), 1u);
    // The pointer from before the disappearance is not reused. The cast gives null if something
    // other than a bootloader came back, and the assertion stops the test before it is
    // dereferenced.
    bl = dynamic_cast<CtrlBootloader *>(nbsim::plugged().front());
    ASSERT_NE(bl, nullptr);
    ASSERT_EQ(open(), NB_FW_STATE_BOOTLOADER);
    EXPECT_EQ(nb_last_upgrade_attempt(), 1);
    // Bit 0x80 of settings byte 2 is the unfinished-upgrade mark that the upload sets before its
    // first page.
    EXPECT_TRUE(bl->eeprom[2] & 0x80);
    // A complete upload afterwards finishes it.
    hold_on_leave(bl);
    EXPECT_EQ(upload(image(4)), 0);
    // Generation 1 never clears the mark, even after a complete upload, so nothing is claimed for
    // it here.
    if (gen == 2) {
        EXPECT_FALSE(bl->eeprom[2] & 0x80);
    }
}

TEST_P(BlCtrl, PagesRefusedByTheReceiver)
{
    ASSERT_EQ(open(), NB_FW_STATE_BOOTLOADER);
    // Refused once: generation 2 sends the page again, generation 1 stops.
    bl->refuse_page[1] = 1;
    hold_on_leave(bl);
    nbtest::LogCapture log;
    EXPECT_EQ(upload(image(3)), gen == 1 ? -13 : 0);
    if (gen == 1) {
        EXPECT_TRUE(log.contains("error, stopping"));
        EXPECT_TRUE(log.contains("sending packet failed"));
    } else {
        // The log shows the failed transfer's result, -9, against the length that was expected.
        // The retry after it must not leave a gap or a duplicate in the pages written.
        EXPECT_TRUE(log.contains("131 != -9"));
        EXPECT_EQ(bl->pages_written, (std::vector<uint32_t>{0, 1, 2}));
    }
}

INSTANTIATE_TEST_SUITE_P(Generations, BlCtrl, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &i) { return "Bl" + std::to_string(i.param); });

// ---- generation 2: CRC retries

class Bl2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in this set-up keeps the test body from running, so the bodies can rely
        // on an open bootloader.
        nbsim::reset();
        bl = nbsim::plug_as(std::make_unique<CtrlBootloader>(2, 0));
        ASSERT_EQ(nb_open_device(0, nullptr), NB_FW_STATE_BOOTLOADER);
    }
    void TearDown() override
    {
        nb_close_device();
        nbsim::reset();
    }
    int upload(Bytes img)
    {
        testing::internal::CaptureStdout();
        int rc = nb_ver2_upload_fw(img.data(), img.size(), nullptr, nullptr);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    CtrlBootloader *bl = nullptr;
};

TEST_F(Bl2, PageWithTwoCrcErrorsIsSentThreeTimes)
{
    // The key is the page index and the value how many sends of that page fail, so page 1 succeeds
    // on its third send. With one send each for pages 0 and 2 that makes five page requests.
    bl->crc_errors[1] = 2;
    hold_on_leave(bl);
    nbtest::LogCapture log;
    EXPECT_EQ(upload(image(3)), 0);
    EXPECT_EQ(bl->page_requests, 5);
    const std::string t = log.text();
    size_t mismatches = 0;
    // Searching on from one character past each hit counts every occurrence, not just the first.
    for (size_t at = t.find("CRC mismatch"); at != std::string::npos; at = t.find("CRC mismatch", at + 1))
        ++mismatches;
    EXPECT_EQ(mismatches, 2u);
    const size_t two = t.find("retried this many times: 2");
    ASSERT_NE(two, std::string::npos);
    // Each search starts after the previous hit, so the log must hold a 2 followed by two separate
    // zeros.
    const size_t zero1 = t.find("retried this many times: 0", two);
    ASSERT_NE(zero1, std::string::npos);
    EXPECT_NE(t.find("retried this many times: 0", zero1 + 1), std::string::npos);
}

TEST_F(Bl2, NinetyNineCrcErrorsStillWriteThePageAHundredFail)
{
    struct Case {
        int errors;
        int result;
        int sends;  // of the faulty page
    };
    // 99 errors are followed by a good 100th send. With 100 errors the 101st send would be good
    // but comes too late, and 150 errors show that sending stops at 101.
    for (const Case c : {Case{99, 0, 100}, Case{100, -13, 101}, Case{150, -13, 101}}) {
        SCOPED_TRACE(c.errors);
        nbsim::reset();
        nb_close_device();
        // Each case needs a fresh receiver, because the previous one has left its mark, its pages
        // and its counters behind.
        bl = nbsim::plug_as(std::make_unique<CtrlBootloader>(2, 0));
        ASSERT_EQ(nb_open_device(0, nullptr), NB_FW_STATE_BOOTLOADER);
        bl->crc_errors[1] = c.errors;
        hold_on_leave(bl);
        nbtest::LogCapture log;
        EXPECT_EQ(upload(image(3)), c.result);
        // Page 0 once, page 1 as often as it takes, page 2 once on success.
        EXPECT_EQ(bl->page_requests, 1 + c.sends + (c.result == 0 ? 1 : 0));
        if (c.result == 0) {
            EXPECT_EQ(bl->pages_written, (std::vector<uint32_t>{0, 1, 2}));
            EXPECT_FALSE(bl->eeprom[2] & 0x80);
            EXPECT_EQ(bl->eeprom[4], 0x50);
        } else {
            // The 101st send succeeding is still a failed page; only a page
            // that never succeeds reports its index.
            EXPECT_EQ(log.contains("Page 1 Error: "), c.errors > 100);
            EXPECT_TRUE(log.contains("Page failed"));
            EXPECT_TRUE(log.contains("sending packet failed"));
            // No finishing step: the mark stays and the receiver stays.
            EXPECT_TRUE(bl->eeprom[2] & 0x80);
            EXPECT_EQ(bl->eeprom[4], 0x00);
        }
    }
}

TEST_F(Bl2, ImageWhosePageIndexWouldWrapIsRefused)
{
    // 65537 pages fit the flash this receiver reports, but page 65536 would
    // go out as index 0.
    constexpr uint32_t kPages = 0x10001;
    // The reported flash is enlarged to 65537 pages plus the reserved 2048 bytes, so the plain
    // size comparison would pass and only the limit on the page index can refuse the image.
    bl->set_geometry(128, kPages * 128 + 2048);
    const Bytes settings = bl->eeprom;
    nbtest::LogCapture log;
    EXPECT_EQ(upload(image(kPages)), -13);
    EXPECT_TRUE(log.contains("Not enough size on device"));
    EXPECT_EQ(bl->page_requests, 0);
    EXPECT_EQ(bl->eeprom, settings);
}

TEST_F(Bl2, RetriesStartAfreshForEveryPage)
{
    // 60 errors on each of two pages: 120 in all, but never 100 on one.
    bl->crc_errors[0] = 60;
    bl->crc_errors[2] = 60;
    // If the retry count carried over, page 2 would fail after its first 40 errors, as the 60 from
    // page 0 would already count towards 100.
    EXPECT_EQ(upload(image(3)), 0);
}

TEST_F(Bl2, ShortPageStatusIsNotAnAcceptance)
{
    // The status answers 4 of its 5 bytes once: the page is sent again.
    int shorts = 0;
    // One hook does both jobs, because hold_on_leave would overwrite it. A result of 4 is a short
    // but successful transfer, not an error code, so the library has to check the length.
    bl->fail_when = [&](const ControlSetup &s) -> std::optional<int> {
        if (s.bRequest == 10 && shorts++ == 0)
            return 4;
        return s.bRequest == 11 ? std::optional<int>(kLibusbNoDevice) : std::nullopt;  // stays on the bus
    };
    EXPECT_EQ(upload(image(2)), 0);
    // Two pages and one resend.
    EXPECT_EQ(bl->page_requests, 3);
}

// ---- operations

TEST_F(Bl2, ProductVariantFromSettingsByte3)
{
    struct Case {
        uint8_t byte;
        int result;
    };
    // Only bits 1 and 2 decide. Both set (0xFF, 0x06) means standard, bit 2 alone (0xFD, 0x04)
    // means the other variant, and neither (0xF9, 0x00) gives -1. Each outcome is tried with the
    // remaining bits set and clear, to show they are ignored.
    for (const Case c : {Case{0xFF, NB_PRODUCT_STANDARD}, Case{0xFD, NB_PRODUCT_MARVOX}, Case{0xF9, -1},
                         Case{0x06, NB_PRODUCT_STANDARD}, Case{0x04, NB_PRODUCT_MARVOX}, Case{0x00, -1}}) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        bl->eeprom[3] = c.byte;
        EXPECT_EQ(nb_product_type(), c.result);
        EXPECT_EQ(nb_ver2_product_type(), c.result);
    }
    // Every control request now fails, which must be told apart from an unknown variant: -16 for
    // the failed read, -1 for a byte that names no product.
    bl->fail_when = [](const ControlSetup &) -> std::optional<int> { return kLibusbPipe; };
    nbtest::LogCapture log;
    EXPECT_EQ(nb_product_type(), -16);
    EXPECT_TRUE(log.contains("Error reading byte"));
}

TEST_F(Bl2, SettingsBytesLeaveAndSourceRevision)
{
    EXPECT_EQ(nb_eeprom_poke(7, 0x1A5), 0);  // narrowed to 16 bits, stored as a byte
    EXPECT_EQ(bl->eeprom[7], 0xA5);
    EXPECT_EQ(nb_eeprom_peek(7), 0xA5);
    // Valid addresses run from 0 to 1023, so 1024 is the first one refused.
    EXPECT_EQ(nb_eeprom_peek(1024), -16);  // past the EEPROM
    EXPECT_EQ(nb_ver2_bl_scm_hash(), bl->version.scm_hash);
    EXPECT_EQ(nb_reboot(), 0);

    EXPECT_EQ(nb_leave_bootloader(), 0);
    // The transfers are taken from the bus and not from bl, because the model may be gone once the
    // receiver has left.
    const auto sent = nbsim::control_transfers();
    // Guards the size() - 2 below, which would wrap on a shorter list.
    ASSERT_GE(sent.size(), 2u);
    const ControlSetup &byte4 = sent[sent.size() - 2].setup;
    EXPECT_EQ(byte4.bRequest, 3);
    EXPECT_EQ(byte4.wValue, 4);
    EXPECT_EQ(byte4.wIndex, 0x50);
    EXPECT_EQ(sent.back().setup.bRequest, 11);
    nb_close_device();
    ASSERT_EQ(nbsim::plugged().size(), 1u);
    // No image was uploaded in this test, so the name is that of the firmware the model starts
    // with.
    EXPECT_EQ(nbsim::plugged().front()->name(), "fw3.12");
}

TEST_F(Bl2, LeaveRefusedWhenByte4CannotBeWritten)
{
    bl->fail_when = [](const ControlSetup &s) -> std::optional<int> {
        return s.bRequest == 3 ? std::optional<int>(kLibusbPipe) : std::nullopt;
    };
    // Writing 0x50 to byte 4 comes first and must succeed; if it fails, the operation ends there
    // with an error.
    EXPECT_EQ(nb_leave_bootloader(), -13);
    EXPECT_EQ(count(bl, kIn, 11), 0u) << "no leave request without the 0x50 mark";
}

class Bl1 : public ::testing::Test {
protected:
    void SetUp() override
    {
        nbsim::reset();
        bl = nbsim::plug_as(std::make_unique<CtrlBootloader>(1, 0));
        ASSERT_EQ(nb_open_device(0, nullptr), NB_FW_STATE_BOOTLOADER);
    }
    void TearDown() override
    {
        nb_close_device();
        nbsim::reset();
    }
    CtrlBootloader *bl = nullptr;
};

TEST_F(Bl1, OperationsOfTheOldestBootloader)
{
    nbtest::LogCapture log;
    EXPECT_EQ(nb_leave_bootloader(), -12);
    EXPECT_TRUE(log.contains("invalid command, please upload a new image"));
    EXPECT_EQ(nb_last_upgrade_attempt(), 1);
    EXPECT_EQ(nb_product_type(), NB_PRODUCT_STANDARD);  // no slot: the standard receiver
    // The hash is returned unsigned, so the error -12 appears as 2^32 - 12, which is 0xFFFFFFF4.
    EXPECT_EQ(nb_fw_scm_hash(), 0xFFFFFFF4u);
}

TEST_F(Bl1, LeaveThatCompletesMeansTheReceiverStayed)
{
    // A receiver that really leaves breaks the request off, so for the upload an error is the good
    // outcome here and a clean completion means failure, even though all pages were written.
    bl->leave_completes = true;
    Bytes img = image(2);
    nbtest::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(nb_ver1_upload_fw(img.data(), img.size(), nullptr, nullptr), -13);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("could not leave bootloader"));
    EXPECT_TRUE(log.contains("could not finish post boot ops"));
}

TEST_F(Bl1, FailedPreparationAsksToLeave)
{
    Bytes img = image(2);
    // 255 bytes are not a whole number of pages, so the preparation fails before any page is sent.
    img.pop_back();
    nbtest::LogCapture log;
    EXPECT_EQ(nb_ver1_upload_fw(img.data(), img.size(), nullptr, nullptr), -13);
    // The same message that nb_leave_bootloader logs on this generation shows that leaving was
    // tried after the failed preparation.
    EXPECT_TRUE(log.contains("invalid command, please upload a new image"));
}

}  // namespace

// ---- the upgrade sequence through bootloader 2

class Bl2Sequence : public Bl2 {};

TEST_F(Bl2Sequence, ReceiverInItsBootloaderIsUpgradedAndComesBackInFirmware)
{
    // The image names a firmware the library opens, so the wait after the
    // upload finds it.
    Bytes img = image(8, 4, 10);
    std::vector<int> progress;
    testing::internal::CaptureStdout();
    nbtest::LogCapture quiet(0);
    const int rc = nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, &progress, record_progress, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(nb_fw_state(), NB_FW_STATE_FIRMWARE);
    EXPECT_EQ(nb_major_version(), 4);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    // One report at the start and one for each of the eight pages.
    EXPECT_EQ(progress.size(), 9u);
    EXPECT_NE(out.find("[DEVICE]        Uploading\n"), std::string::npos);
    // The receiver is already in its bootloader, so the step that would switch it there must be
    // skipped.
    EXPECT_EQ(out.find("Setting DFU"), std::string::npos);
    const std::string eok = "[DEVICE]        EOK\n";
    const size_t at = out.find(eok);
    EXPECT_NE(at, std::string::npos);
    // Looks for a second EOK behind the first, so the sequence must announce its success exactly
    // once.
    EXPECT_EQ(out.find("EOK", at + eok.size()), std::string::npos);
}

TEST_F(Bl2Sequence, RefusedImageEndsTheSequenceWithTheReceiverUntouched)
{
    // Copies are taken before the call, because the sequence works on the same model that bl
    // points to.
    const Bytes flash = bl->flash, settings = bl->eeprom;
    Bytes img = image(8);
    img.push_back(0);  // not a whole number of pages
    testing::internal::CaptureStdout();
    nbtest::LogCapture quiet(0);
    EXPECT_EQ(nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, nullptr, nullptr, 0), -13);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bl->flash, flash);
    EXPECT_EQ(bl->eeprom, settings);
    // With no receiver open there is no version to report, so -1 shows that the sequence let go of
    // it.
    EXPECT_EQ(nb_major_version(), -1) << "the sequence closes the receiver after a failed upload";
}
