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

class NorbaUpgrade : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "norba-upgrade-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        state_ = dir_ / "virtual.state";
    }
    void TearDown() override { fs::remove_all(dir_); }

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

    fs::path dir_, state_;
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
}

// Older receivers go through bootloader 2 (firmware 2.x, 3.x) or 1 (1.x).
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
        s.major = c.major;
        s.minor = c.minor;
        s.patch = 1;
        s.name = "norba";
        const std::string file = image(nbsim::image::make(s));
        Result r = run({"upgrade", file, "--yes"}, c.model);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        Result info = run({"info"}, c.model);
        EXPECT_TRUE(contains(info.out, "State:       firmware\nVersion:     " + std::to_string(c.major) + "." +
                                           std::to_string(c.minor)))
            << info.out;
    }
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
    const std::string settings = "\nmem settings ";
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

// Bootloaders 1 and 2 write 128-byte pages into a flash of their own size:
// the checks before writing use their rules, not those of bootloader 3.
TEST_F(NorbaUpgrade, DryRunJudgesWithTheBootloadersRules)
{
    struct Case {
        const char *model;
        uint32_t length;
        int status;
        const char *text;
    };
    const Case cases[] = {
        // Whole 64-byte pages, not whole 128-byte ones.
        {"bl2.0", 192, 1, "not written: the image is not a whole number of pages"},
        {"bl1.0", 192, 1, "not written: the image is not a whole number of pages"},
        // Whole pages, beyond the flash less its reserve.
        {"bl2.0", 33280, 1, "not written: the image is larger than the receiver's application flash"},
        {"bl2.0", 4096, 0, "passes the checks"},
        {"bl3.3", 192, 0, "passes the checks"}, // 64-byte pages over HID
    };
    for (const Case &c : cases) {
        std::filesystem::remove(state_);
        Recipe r = version(10, 0);
        r.length = c.length;
        const std::string file = image(nbsim::image::make(r));
        ASSERT_EQ(run({"info"}, c.model).status, 0);
        const std::string before = read_all(state_);
        Result dry = run({"upgrade", file, "--dry-run"}, c.model);
        EXPECT_EQ(dry.status, c.status) << c.model << " " << c.length << dry.err;
        EXPECT_TRUE(contains(dry.out + dry.err, c.text)) << c.model << " " << c.length << dry.out << dry.err;
        EXPECT_EQ(read_all(state_), before) << c.model << " " << c.length;
    }
    // The same refusal without --dry-run: nothing reaches the flash.
    Recipe r = version(10, 0);
    r.length = 192;
    std::filesystem::remove(state_);
    ASSERT_EQ(run({"info"}, "bl2.0").status, 0);
    const std::string fresh = read_all(state_);
    Result real = run({"upgrade", image(nbsim::image::make(r)), "--yes"}, "bl2.0");
    EXPECT_EQ(real.status, 1);
    EXPECT_TRUE(contains(real.err, "the image is not a whole number of pages")) << real.err;
    EXPECT_EQ(read_all(state_), fresh);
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
}

}  // namespace
