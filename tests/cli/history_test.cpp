// norba history end to end: the real binary against the virtual receiver.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_result.h"

namespace {

namespace fs = std::filesystem;
using clitest::contains;
using clitest::read_all;
using clitest::Result;

// Runs norba history on virtual receivers of several versions and compares exit status and
// standard output with a table. run() builds the command line and leaves the process handling to
// clitest::run_child, which takes the test's directory as HOME. The second test calls run_child
// itself, because run() always names a virtual receiver.
class History : public clitest::TempDirTest {
protected:
    Result run(const std::string &model, const std::vector<std::string> &args)
    {
        // One state file per model, such as fw4.9.6.state: the cases for one model share it, and a
        // change of model never meets another's state.
        std::vector<std::string> argv{NORBA_CLI_PATH, "--virtual=" + model, "--state",
                                      (dir_ / (model + ".state")).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return clitest::run_child(std::move(argv), dir_);
    }
};

TEST_F(History, ListsTheReleasesWithTheirNotes)
{
    struct Case {
        std::string model;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The device's own version is the exclusive lower bound and the argument the inclusive upper
    // one: 4.9.6 with 4.9.8 lists 4.9.7 and 4.9.8, while 4.9.6 with 4.9.6 leaves nothing and still
    // succeeds.
    const Case cases[] = {
        {"fw4.9.6", {"history", "4.9.8"}, 0,
         "4.9.7\n  - better reception near fluorescent lights\n4.9.8\n  - fix learning of very short signals\n"},
        {"fw4.10.2", {"history"}, 0, "4.10.3\n  - fix capture after a stopped transmission\n"},
        {"fw4.10.3", {"history"}, 0, "No release after 4.10.3 is known.\n"},
        {"fw4.9.6", {"history", "4.9.6"}, 0, "No release after 4.9.6 up to 4.9.6.\n"},
        {"fw4.9.6", {"history", "v4.9.8"}, 2, ""},
        {"fw4.9.6", {"history", ""}, 2, ""},
        {"fw4.9.6", {"history", "-1.0.0"}, 2, ""},
        {"fw4.9.6", {"history", "4.9"}, 2, ""},
        {"fw4.9.6", {"history", "4.9.8 "}, 2, ""},
        {"fw4.9.6", {"--json", "history", "4.9.7"}, 0,
         "{\"device\":\"4.9.6\",\"up_to\":\"4.9.7\",\"releases\":[{\"version\":\"4.9.7\",\"notes\":"
         "[\"better reception near fluorescent lights\"]}]}\n"},
        {"bl2.0", {"history"}, 4, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model + " " + c.args.back());
        Result r = run(c.model, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // A refused version must be quoted in the message; the other failure here, bl2.0 with
        // status 4, only needs the program's prefix.
        if (c.status == 2) {
            EXPECT_NE(r.err.find("norba: VERSION: not a version: \""), std::string::npos) << r.err;
        } else if (c.status != 0) {
            EXPECT_NE(r.err.find("norba: "), std::string::npos) << r.err;
        }
    }
}

}  // namespace

// A version that is not one is a usage error before any receiver is looked
// for, so it reads the same with no receiver plugged in.
TEST_F(History, BadVersionIsAUsageErrorWithoutAReceiver)
{
    for (const char *version : {"", "-1.0.0"}) {
        Result r = clitest::run_child({NORBA_CLI_PATH, "history", version}, dir_);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "not a version")) << r.err;
    }
}
