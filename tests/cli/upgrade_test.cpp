// norba upgrade and norba image end to end: the real binary in separate
// processes against the virtual receiver, with images the project makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_result.h"
#include "image_gen.h"

namespace {

namespace fs = std::filesystem;
using clitest::contains;
using clitest::read_all;
using clitest::Result;
using nbsim::image::Broken;
using nbsim::image::Recipe;

class NorbaUpgrade : public clitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        state_ = dir_ / "virtual.state";
    }

    // Runs norba (standard input /dev/null, HOME in the test directory);
    // with a model, on the virtual receiver of this test's state file.
    Result run(std::vector<std::string> args, const std::string &model = "fw4.9")
    {
        std::vector<std::string> argv{NORBA_CLI_PATH};
        if (!model.empty()) {
            argv.push_back("--virtual=" + model);
            argv.push_back("--state");
            argv.push_back(state_.string());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return clitest::run_child(std::move(argv), dir_);
    }
    std::string image(const nbsim::image::Bytes &bytes, const std::string &name = "fw.bin")
    {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }

    fs::path state_;
};

Recipe version(uint16_t minor, uint16_t patch, const char *sku = "NB-IR4-STD")
{
    Recipe s;
    s.minor = minor;
    s.patch = patch;
    s.name = sku;
    return s;
}

TEST_F(NorbaUpgrade, FromFirmwareToTheNewFirmware)
{
    ASSERT_EQ(run({"info"}).status, 0);
    const std::string file = image(nbsim::image::make(version(10, 1)));
    Result r = run({"upgrade", file, "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Backup saved to ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Upgraded the receiver from firmware 4.9 to firmware 4.10.1\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "Writing: 100%")) << r.err;
    Result info = run({"info"});
    EXPECT_TRUE(contains(info.out, "4.10.1")) << info.out;
    EXPECT_TRUE(contains(info.out, "firmware")) << info.out;
    // The upgraded receiver supports what a receiver shipped with 4.10.1 does.
    const auto supports = [](const std::string &out) {
        const auto at = out.find("Supports:");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    state_ = dir_ / "fresh.state";
    const std::string fresh = supports(run({"info"}, "fw4.10.1").out);
    EXPECT_TRUE(contains(fresh, "log, selftest, dfu")) << fresh;
    EXPECT_EQ(supports(info.out), fresh);
}

// Older receivers go through bootloader 2 (firmware 2.x, 3.x) or 1 (1.x),
// with images without a header, and keep their buttons.
TEST_F(NorbaUpgrade, OlderReceiversThroughTheirBootloaders)
{
    struct Case {
        const char *model;
        uint16_t major, minor;
        const char *says;
    };
    for (const Case &c : {Case{"fw3.12", 3, 12, "from firmware 3.12 to firmware 3.12.0"},
                          Case{"fw1.0", 2, 6, "from firmware 1.0 to firmware 2.6.0"}}) {
        SCOPED_TRACE(c.model);
        fs::remove(state_);
        Recipe s;
        s.header_version = 0;
        s.major = c.major;
        s.minor = c.minor;
        s.patch = 1;
        const std::string file = image(nbsim::image::make(s));
        ASSERT_EQ(run({"record", "a"}, c.model).status, 0);
        Result dry = run({"upgrade", file, "--dry-run"}, c.model);
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_TRUE(contains(dry.out, "passes the checks")) << dry.out;
        Result r = run({"upgrade", file, "--yes"}, c.model);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        EXPECT_FALSE(contains(r.out + r.err, "buttons")) << r.out << r.err;
        Result info = run({"info"}, c.model);
        EXPECT_TRUE(contains(info.out, "State:       firmware\nVersion:     " + std::to_string(c.major) + "." +
                                           std::to_string(c.minor)))
            << info.out;
        // The recorded button is still there (generation 1 has its own
        // record path, checked on the device).
        if (c.major >= 3) {
            EXPECT_TRUE(contains(run({"keys"}, c.model).out, "    0  "));
        }
    }
}

// An upgrade to a firmware that keeps its buttons elsewhere (and cannot
// count them) names the backup taken before it.
TEST_F(NorbaUpgrade, LostButtonsAreRestoredOrTheBackupNamed)
{
    ASSERT_EQ(run({"record", "a"}, "fw3.12").status, 0);
    ASSERT_EQ(run({"record", "b"}, "fw3.12").status, 0);
    Recipe s;
    s.header_version = 0;
    s.major = 4;  // a generation-4 firmware keeps its buttons elsewhere
    s.minor = 10;
    Result r = run({"upgrade", image(nbsim::image::make(s)), "--yes"}, "fw3.12");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string all = r.out + r.err;
    EXPECT_TRUE(contains(all, "held 2 buttons before the upgrade")) << all;
    const size_t at = all.find("Backup saved to ");
    ASSERT_NE(at, std::string::npos) << all;
    const std::string backup = all.substr(at + 16, all.find('\n', at) - at - 16);
    EXPECT_TRUE(contains(all, "norba load " + backup)) << all;
}

TEST_F(NorbaUpgrade, FromTheBootloaderWithJson)
{
    Result info = run({"info"}, "bl3.3");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "bootloader")) << info.out;
    const std::string file = image(nbsim::image::make(version(8, 0)));
    Result r = run({"--json", "upgrade", file, "--yes"}, "bl3.3");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 1), "{");
    EXPECT_TRUE(contains(r.out, "\"upgraded\":true")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"to\":\"firmware 4.8.0\"")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(NorbaUpgrade, FailedWriteSaysWhereTheReceiverIsAndCanBeRetried)
{
    ASSERT_EQ(run({"info"}).status, 0);
    // The library does not check app_crc; the bootloader refuses to start it.
    const std::string bad = image(nbsim::image::broken(version(10, 0), Broken::BadCrc), "bad-crc.bin");
    Result r = run({"upgrade", bad, "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "the receiver is still in its bootloader: run 'norba upgrade " + bad + "' again"))
        << r.err;
    EXPECT_TRUE(contains(run({"info"}).out, "bootloader"));
    const std::string good = image(nbsim::image::make(version(10, 0)));
    Result again = run({"upgrade", good, "--yes"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "Upgraded the receiver from bootloader 3.3 to firmware 4.10.0")) << again.out;
}

// An upload cut off after its preparation leaves bootloader 2's upgrade
// mark (bit 7 of settings byte 2) set; info reports it.
TEST_F(NorbaUpgrade, InfoReportsAnUnfinishedUpgrade)
{
    Result clean = run({"--json", "info"}, "bl2.0");
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(contains(clean.out, "\"upgrade_unfinished\":false")) << clean.out;

    // The mark as the cut-off upload left it in the receiver's settings.
    std::string state = read_all(state_);
    const std::string settings = "\nmem eeprom ";
    const size_t at = state.find(settings);
    ASSERT_NE(at, std::string::npos) << state;
    state.replace(at + settings.size() + 4, 2, "80");
    std::ofstream(state_, std::ios::binary) << state;

    Result text = run({"info"}, "bl2.0");
    EXPECT_TRUE(contains(text.out, "Upgrade:     unfinished: write the image again with 'norba upgrade FILE'"))
        << text.out;
    EXPECT_TRUE(contains(run({"--json", "info"}, "bl2.0").out, "\"upgrade_unfinished\":true"));
    // Firmware keeps no such mark: the receiver cannot tell.
    std::filesystem::remove(state_);
    Result fw = run({"--json", "info"});
    EXPECT_TRUE(contains(fw.out, "\"upgrade_unfinished\":null")) << fw.out;
    EXPECT_FALSE(contains(run({"info"}).out, "Upgrade:"));
}

struct Refusal {
    const char *name;
    nbsim::image::Bytes bytes;
    const char *why;
};

TEST_F(NorbaUpgrade, BrokenOrForeignImagesLeaveTheReceiverUntouched)
{
    ASSERT_EQ(run({"info"}).status, 0);
    const std::string before = read_all(state_);
    const Refusal cases[] = {
        {"unaligned", nbsim::image::broken(Recipe{}, Broken::Unaligned), "not a whole number of pages"},
        {"no_signature", nbsim::image::broken(Recipe{}, Broken::NoSignature), "not a firmware image"},
        {"version_3", nbsim::image::broken(Recipe{}, Broken::Version3), "unsupported application header version"},
        {"truncated", nbsim::image::broken(Recipe{}, Broken::Truncated), "shorter than its header"},
        {"empty", nbsim::image::broken(Recipe{}, Broken::Empty), "empty"},
        {"app_size_past_end", nbsim::image::broken(Recipe{}, Broken::AppSizePastEnd), "shorter than its header says"},
        {"header_size_past_end", nbsim::image::broken(Recipe{}, Broken::HeaderSizePastEnd),
         "shorter than its header says"},
        {"wrong_sku", nbsim::image::make(version(10, 0, "NB-IR4-PRO")),
         "it is for NB-IR4-PRO, the receiver is NB-IR4-STD"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run({"upgrade", image(c.bytes, std::string(c.name) + ".bin"), "--yes"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.why)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_all(state_), before);
    }
}

TEST_F(NorbaUpgrade, DryRunAndConfirmationChangeNothing)
{
    ASSERT_EQ(run({"info"}).status, 0);
    const std::string before = read_all(state_);
    const std::string file = image(nbsim::image::make(version(10, 0)));
    Result dry = run({"upgrade", file, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(contains(dry.out, "passes the checks: firmware 4.9 would be upgraded to firmware 4.10.0")) << dry.out;
    Result no_yes = run({"upgrade", file});
    EXPECT_EQ(no_yes.status, 2);
    EXPECT_TRUE(contains(no_yes.err, "add --yes")) << no_yes.err;
    EXPECT_EQ(read_all(state_), before);
}

// Bootloaders 1 and 2 write 128-byte pages of images without a header into
// a flash of their own size: the checks before writing use their rules, not
// those of bootloader 3, also while the receiver still runs its firmware.
TEST_F(NorbaUpgrade, DryRunJudgesWithTheBootloadersRules)
{
    struct Case {
        const char *model;
        int header_version;
        uint32_t length;
        int status;
        const char *text;
    };
    const Case cases[] = {
        // Whole 64-byte pages, not whole 128-byte ones.
        {"bl2.0", 0, 192, 1, "not written: the image is not a whole number of pages"},
        {"bl1.0", 0, 192, 1, "not written: the image is not a whole number of pages"},
        // 65 pages of 64 bytes for firmware 3.12, which restarts into bootloader 2.
        {"fw3.12", 2, 65 * 64, 1, "not written: the image is not a whole number of pages"},
        // Whole pages, beyond the flash less its reserve.
        {"bl2.0", 0, 33280, 1, "not written: the image is larger than the receiver's application flash"},
        {"fw3.12", 0, 33280, 1, "not written: the image is larger than the receiver's application flash"},
        {"fw4.9", 2, 256 * 1024, 1, "not written: the image is larger than the receiver's application flash"},
        // An image of a newer receiver.
        {"bl2.0", 2, 4096, 1, "not written: the image is for a newer receiver"},
        {"fw3.12", 2, 4096, 1, "not written: the image is for a newer receiver"},
        {"bl2.0", 0, 4096, 0, "passes the checks: bootloader 2.0 would be upgraded to the firmware of "},
        {"fw3.12", 0, 32768, 0, "passes the checks: firmware 3.12 would be upgraded to the firmware of "},
        {"bl3.3", 2, 192, 0, "passes the checks"},  // 64-byte pages over HID
        {"bl3.3", 0, 4096, 1, "not written: not a firmware image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.length));
        std::filesystem::remove(state_);
        Recipe r = version(10, 0);
        r.header_version = c.header_version;
        r.length = c.length;
        const std::string file = image(nbsim::image::make(r));
        ASSERT_EQ(run({"info"}, c.model).status, 0);
        const std::string before = read_all(state_);
        Result dry = run({"upgrade", file, "--dry-run"}, c.model);
        EXPECT_EQ(dry.status, c.status) << dry.err;
        EXPECT_TRUE(contains(dry.out + dry.err, c.text)) << dry.out << dry.err;
        EXPECT_EQ(read_all(state_), before);
    }
    // The same refusal without --dry-run: nothing reaches the flash.
    Recipe r = version(10, 0);
    r.header_version = 0;
    r.length = 192;
    std::filesystem::remove(state_);
    ASSERT_EQ(run({"info"}, "bl2.0").status, 0);
    const std::string fresh = read_all(state_);
    Result real = run({"upgrade", image(nbsim::image::make(r)), "--yes"}, "bl2.0");
    EXPECT_EQ(real.status, 1);
    EXPECT_TRUE(contains(real.err, "the image is not a whole number of pages")) << real.err;
    EXPECT_EQ(read_all(state_), fresh);
}

// An image the firmware lets through but the bootloader's flash cannot hold
// is refused there before anything is written; the receiver restarts its
// firmware, and the hint does not send the user round in circles.
TEST_F(NorbaUpgrade, ImageTooLargeForTheBootloaderRestartsTheFirmware)
{
    ASSERT_EQ(run({"record", "a"}).status, 0);
    Recipe r = version(10, 0);
    r.length = 3713 * 64;  // one page more than bootloader 3.3 erases
    const std::string file = image(nbsim::image::make(r));
    Result dry = run({"upgrade", file, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    Result real = run({"upgrade", file, "--yes"});
    EXPECT_EQ(real.status, 1);
    EXPECT_TRUE(contains(real.err, "refused the image (see above) and the receiver runs its firmware 4.9.0 as before: "
                                   "nothing was written"))
        << real.err;
    EXPECT_FALSE(contains(real.err, "again")) << real.err;
    Result info = run({"info"});
    EXPECT_TRUE(contains(info.out, "State:       firmware\nVersion:     4.9.0")) << info.out;
    EXPECT_TRUE(contains(run({"--json", "keys"}).out, "\"count\":1"));
}

TEST_F(NorbaUpgrade, ImageShowsTheHeaderAndTheVerdict)
{
    Recipe s = version(9, 61);
    s.header_version = 1;
    Result good = run({"image", image(nbsim::image::make(s))}, "");
    EXPECT_EQ(good.status, 0) << good.err;
    for (const char *line : {"Header version:  1\n", "Version:         4.9.61\n", "SKU:             NB-IR4-STD\n",
                             "Pages:           64 of 64 bytes, 32 of 128 bytes\n", "Checks:          passes\n"})
        EXPECT_TRUE(contains(good.out, line)) << line << good.out;

    Result bad = run({"--json", "image", image(nbsim::image::broken(Recipe{}, Broken::Version3))}, "");
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.out, "\"valid\":false,\"problem\":\"unsupported application header version\""))
        << bad.out;
    EXPECT_FALSE(contains(bad.out, "\"sku\""));

    Result missing = run({"image", (dir_ / "none.bin").string()}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "cannot read")) << missing.err;

    Result past = run({"image", image(nbsim::image::broken(Recipe{}, Broken::AppSizePastEnd))}, "");
    EXPECT_EQ(past.status, 1);
    EXPECT_TRUE(contains(past.out, "Checks:          fails: the image is shorter than its header says")) << past.out;
}

// A file without the header may be an image for bootloaders 1 and 2: it is
// described as one, with the usual flash sizes it fits.
TEST_F(NorbaUpgrade, ImageWithoutHeaderIsForBootloaders1And2)
{
    Recipe s;
    s.header_version = 0;
    s.length = 32768;
    Result r = run({"image", image(nbsim::image::make(s))}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line : {"Length:          32768 bytes\n",
                             "Kind:            no application header: an image for bootloaders 1 and 2 (128-byte "
                             "pages)\n",
                             "Fits:            16384-byte flash no, 32768-byte flash no, 34816-byte flash yes\n",
                             "Checks:          passes\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << r.out;
    EXPECT_FALSE(contains(r.out, "SKU:")) << r.out;

    s.length = 32896;
    Result big = run({"--json", "image", image(nbsim::image::make(s))}, "");
    EXPECT_EQ(big.status, 1);
    EXPECT_TRUE(contains(big.out, "\"bootloaders\":\"1, 2\",\"fits\":{\"16384\":false,\"32768\":false,"
                                  "\"34816\":false}"))
        << big.out;
    EXPECT_TRUE(contains(big.out, "\"problem\":\"the image is larger than the receiver's application flash\""))
        << big.out;
}

}  // namespace
