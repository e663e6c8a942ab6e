// The release history of the open receiver: the table its transport picks,
// the comparison version's parsing, and the printed difference.
#include <gtest/gtest.h>

#include <norba/norba.h>
#include <norba/version_history.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "sim.h"

namespace {

// Opens simulated receivers and checks which releases the library lists between the device's own
// version and a comparison version. The fixture plugs a model by name, opens it and, through
// select, turns the returned linked list into plain strings that the tests compare in order. A
// receiver has to be open before a selection, since without one the list is null. The printed
// report is checked the same way, from captured standard output.
std::vector<std::string> versions(const ll_t *list)
{
    std::vector<std::string> out;
    // The list is circular and its head carries no entry, so the walk starts behind the head and
    // ends on reaching it again. An empty list points to itself and gives an empty vector.
    for (const ll_t *n = list->next; n != list; n = n->next)
        out.emplace_back(NB_VER_HIST_ENTRY(n)->v);
    return out;
}

class ReceiverHistory : public ::testing::Test {
protected:
    void SetUp() override { nbsim::reset(); }
    void TearDown() override
    {
        // Close while the model is still plugged; the reset then leaves an empty simulation for
        // the next test.
        nb_close_device();
        nbsim::reset();
    }
    // Opens a model; the opener's log and the selection's lines swallowed.
    void open(const char *model)
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(nbsim::plug(model), nullptr);
        nbtest::LogCapture quiet(0);
        ASSERT_GT(nb_open_device(0, nullptr), 0);
    }
    // Gives {"null"} for a null list, so that a refused version can be told from an empty
    // selection, which gives {}.
    std::vector<std::string> select(const char *comp)
    {
        testing::internal::CaptureStdout();
        ll_t *list = nb_get_ver_hist(comp);
        testing::internal::GetCapturedStdout();
        return list ? versions(list) : std::vector<std::string>{"null"};
    }
};

TEST_F(ReceiverHistory, NothingOpen)
{
    nbtest::LogCapture log;
    EXPECT_EQ(nb_get_ver_hist("4.10.3"), nullptr);
    EXPECT_EQ(nb_print_ver_diff("4.10.3"), -19);
    EXPECT_TRUE(log.contains("pointer to handle is invalid"));
}

TEST_F(ReceiverHistory, HidReceiverTakesTheGeneration4Table)
{
    open("fw4.9.6");
    EXPECT_EQ(select("4.9.8"), (std::vector<std::string>{"4.9.7", "4.9.8"}));
    // The parts compare as numbers: patch 61 lies above 6, so 4.9.61 counts as newer than the
    // device, but it is also above 4.9.8 and therefore missing from the selection before. The
    // device's own version is left out and the comparison version is included.
    EXPECT_EQ(select("4.10.3"), (std::vector<std::string>{"4.9.61", "4.9.7", "4.9.8", "4.10.1", "4.10.2", "4.10.3"}));
    EXPECT_EQ(select("4.9.6"), std::vector<std::string>{});
    {
        nbtest::LogCapture log;
        EXPECT_EQ(select("v4.9.8"), std::vector<std::string>{"null"});
        EXPECT_TRUE(log.contains("semver parse failed"));
        EXPECT_EQ(nb_print_ver_diff("v4.9.8"), -1);
    }
    // Closing the receiver leaves the last result in place.
    select("4.9.8");
    nb_close_device();
    EXPECT_EQ(versions(&head), (std::vector<std::string>{"4.9.7", "4.9.8"}));
}

TEST_F(ReceiverHistory, UsbReceiverTakesTheGeneration3Table)
{
    open("bl2.0");  // version 2.0.0 over the USB control transport
    EXPECT_EQ(select("3.1.0"), (std::vector<std::string>{"3.0.0", "3.1.0"}));
}

TEST_F(ReceiverHistory, PrintedDifference)
{
    // The device stays at 4.9.6 for both reports, so only the comparison version changes what is
    // printed.
    open("fw4.9.6");
    // What follows the hex dumps of the version reads.
    auto printed = [] {
        const std::string out = testing::internal::GetCapturedStdout();
        const size_t at = out.find("device: ");
        // Without the marker the whole output is returned, so a failed comparison shows what was
        // printed instead.
        return at == std::string::npos ? out : out.substr(at);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(nb_print_ver_diff("4.9.8"), 0);
    EXPECT_EQ(printed(),
              "device: v4.9.6\ncomp: v4.9.8\nlist: v4.9.7\nlist: v4.9.8\n"
              "v4.9.7\n - - better reception near fluorescent lights\n \n"
              "v4.9.8\n - - fix learning of very short signals\n \n");
    testing::internal::CaptureStdout();
    // A comparison version older than the device is no error: the result is 0 and only the two
    // header lines appear.
    EXPECT_EQ(nb_print_ver_diff("4.2.1"), 0);
    EXPECT_EQ(printed(), "device: v4.9.6\ncomp: v4.2.1\n");
}

}  // namespace
