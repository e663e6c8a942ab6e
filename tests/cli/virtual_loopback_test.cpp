// The virtual receiver for services: several models in one state file, and
// loopback, where what a receiver sends comes back as its next capture, so
// that a round trip runs across separate norba processes without hardware.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_result.h"

namespace {

namespace fs = std::filesystem;
using clitest::contains;
using clitest::read_all;
using clitest::Result;

class VirtualLoopback : public clitest::TempDirTest {
protected:
    // Runs norba against the virtual receivers of models, with this test's
    // state file; loopback on when asked.
    Result run(const std::vector<std::string> &args, bool loopback = false, const std::string &models = "fw4.10")
    {
        std::vector<std::string> argv{NORBA_CLI_PATH, "--virtual=" + models, "--state", state().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The child inherits the variable; run_child forks after this.
        if (loopback)
            setenv("NORBA_SIM_LOOPBACK", "1", 1);
        else
            unsetenv("NORBA_SIM_LOOPBACK");
        Result r = clitest::run_child(std::move(argv), dir_);
        unsetenv("NORBA_SIM_LOOPBACK");
        return r;
    }

    std::string ok(const std::vector<std::string> &args, bool loopback = false,
                   const std::string &models = "fw4.10")
    {
        Result r = run(args, loopback, models);
        EXPECT_EQ(r.status, 0) << "norba " << args.front() << "\nstderr:\n" << r.err;
        return r.out;
    }

    fs::path state() const { return dir_ / "virtual.state"; }
};

// Sent in one process with loopback, captured in the next one without it:
// the capture is what was sent (not the demo signal, whose NEC frame comes
// with a repeat code), and it is taken once.
TEST_F(VirtualLoopback, WhatIsSentComesBackAsTheNextCapture)
{
    ok({"send", "NEC", "0x04", "0x08"}, true);
    EXPECT_EQ(ok({"capture", "--decode"}), "NEC address=0x04 command=0x08\n");

    // A Pronto code with an intro and a repeat sequence, each three
    // durations in 26 us periods (carrier word 006D) and a gap, which is not
    // a duration: sent once each (the default --repeat 1), two captures.
    ok({"send-pronto", "0000 006D 0002 0002 0157 00AB 0015 0100 0157 0055 0015 0100"}, true);
    EXPECT_EQ(ok({"capture", "--count", "2"}, true), "+8918 -4446 +546\n+8918 -2210 +546\n");

    // Nothing is left waiting, and in loopback nothing else is heard.
    EXPECT_FALSE(contains(read_all(state()), "mem loopback"));
    Result none = run({"capture", "--timeout", "1"}, true);
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_TRUE(contains(none.err, "timed out waiting for an IR signal")) << none.err;
}

TEST_F(VirtualLoopback, SeveralModelsShareOneStateFile)
{
    const std::string info = ok({"info"}, false, "fw4.10,fw3.12");
    EXPECT_TRUE(contains(info, "4.10")) << info;
    const std::string text = read_all(state());
    EXPECT_TRUE(contains(text, "model fw4.10\n")) << text;
    EXPECT_TRUE(contains(text, "model fw3.12\n")) << text;
    EXPECT_LT(text.find("model fw4.10"), text.find("model fw3.12"));

    Result bad = run({"info"}, false, "fw4.10,");
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(contains(bad.err, "not a receiver model: \"fw4.10,\"")) << bad.err;
}

}  // namespace
