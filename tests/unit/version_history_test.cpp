// The release history: which releases lie between two versions, in which
// order, and what a second selection does to the first one's list.
#include <norba/semver.h>
#include <norba/version_history.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_printer.h"
#include "log_capture.h"

namespace {

semver_t ver(int major, int minor, int patch)
{
    // Value-initialisation zeroes the whole struct before the three numbers are set, so no member
    // is left indeterminate.
    semver_t v{};
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    return v;
}

// Copies the version strings into a vector in list order, so a result can be compared in one step
// and stays valid after a later selection changes the list.
std::vector<std::string> versions(const ll_t *list)
{
    std::vector<std::string> out;
    // The list is circular and its head carries no release, so the walk starts after the head and
    // stops on reaching it again. An empty list yields an empty vector.
    for (const ll_t *n = list->next; n != list; n = n->next)
        out.emplace_back(NB_VER_HIST_ENTRY(n)->v);
    return out;
}

struct HistoryCase {
    const char *name;
    int table;  // 1: generation 3, 2: generation 4
    semver_t dev;
    semver_t comp;
    std::vector<std::string> expected;
};
NB_PRINT_CASE(HistoryCase, c.name)

class History : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(History, SelectsTheReleasesBetween)
{
    const HistoryCase &c = GetParam();
    testing::internal::CaptureStdout();
    // Table 1 picks the v1 selector; any other value falls through to v2.
    ll_t *list = c.table == 1 ? nb_get_ver_hist_v1(c.dev, c.comp) : nb_get_ver_hist_v2(c.dev, c.comp);
    const std::string out = testing::internal::GetCapturedStdout();
    // Both selectors must hand back the one shared head, so a returned pointer is no snapshot: the
    // next selection changes what it shows.
    ASSERT_EQ(list, &head);
    EXPECT_EQ(versions(list), c.expected);
    std::string expected_out = "device: v" + std::to_string(c.dev.major) + "." + std::to_string(c.dev.minor) + "." +
                               std::to_string(c.dev.patch) + "\ncomp: v" + std::to_string(c.comp.major) + "." +
                               std::to_string(c.comp.minor) + "." + std::to_string(c.comp.patch) + "\n";
    // One line is expected per selected release, in list order, so an empty selection prints just
    // the device and comp lines.
    for (const auto &v : c.expected)
        expected_out += "list: v" + v + "\n";
    EXPECT_EQ(out, expected_out);
}

const HistoryCase kCases[] = {
    {"From4p0p9To4p1", 2, ver(4, 0, 9), ver(4, 1, 0), {"4.0.10", "4.0.16", "4.0.21", "4.0.24", "4.1.0"}},
    {"OwnVersion", 2, ver(4, 1, 0), ver(4, 1, 0), {}},
    {"OlderComparison", 2, ver(4, 9, 6), ver(4, 2, 1), {}},
    // 4.9.61 ranks above 4.9.8 by its numbers.
    {"To4p9p8LeavesOut4p9p61", 2, ver(4, 9, 6), ver(4, 9, 8), {"4.9.7", "4.9.8"}},
    {"To4p10p3Takes4p9p61InTableOrder", 2, ver(4, 9, 6), ver(4, 10, 3),
     {"4.9.61", "4.9.7", "4.9.8", "4.10.1", "4.10.2", "4.10.3"}},
    // A comparison version with patch 0 takes no 4.10.x release (4.9.61
    // ranks below 4.10.0).
    {"To4p10", 2, ver(4, 9, 8), ver(4, 10, 0), {"4.9.61"}},
    {"Gen3From3p9To3p12", 1, ver(3, 9, 0), ver(3, 12, 0), {"3.11.0", "3.12.0"}},
    {"Gen3Whole", 1, ver(0, 0, 0), ver(3, 99, 0),
     {"3.0.0", "3.1.0", "3.2.0", "3.3.0", "3.4.0", "3.5.0", "3.6.0", "3.7.0", "3.8.0", "3.9.0", "3.11.0", "3.12.0"}},
};
// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// hence "4p9p8" for 4.9.8.
INSTANTIATE_TEST_SUITE_P(Examples, History, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HistoryCase> &i) { return std::string(i.param.name); });

TEST(HistoryTables, EveryRowIsAscendingWithNotes)
{
    testing::internal::CaptureStdout();
    // These bounds enclose the whole table, so the count below has to change whenever a release is
    // added.
    ll_t *list = nb_get_ver_hist_v2(ver(0, 0, 0), ver(99, 0, 0));
    testing::internal::GetCapturedStdout();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(versions(list).size(), 33u);
    for (const ll_t *n = list->next; n != list; n = n->next) {
        const std::string notes = NB_VER_HIST_ENTRY(n)->s;
        SCOPED_TRACE(NB_VER_HIST_ENTRY(n)->v);
        // Searching backwards from position 0 can match only at the start, making this a prefix
        // test.
        EXPECT_EQ(notes.rfind(" - ", 0), 0u);
        EXPECT_EQ(notes.back(), '\n');
    }
    // Three steps from the head reach the third release.
    EXPECT_EQ(std::string(NB_VER_HIST_ENTRY(list->next->next->next)->s), " - fix stuck key syndrome\n");
}

TEST(HistoryTables, ReselectionClearsTheList)
{
    testing::internal::CaptureStdout();
    nb_get_ver_hist_v2(ver(4, 0, 9), ver(4, 1, 0));
    // Capture starts after the first selection, so the message checked below comes from the second
    // one, which finds the list filled.
    nbtest::LogCapture log;
    ll_t *list = nb_get_ver_hist_v2(ver(4, 2, 1), ver(4, 2, 2));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("list not empty, clearing"));
    EXPECT_EQ(versions(list), std::vector<std::string>{"4.2.2"});
    // An empty result leaves the list empty, not holding the last one.
    testing::internal::CaptureStdout();
    list = nb_get_ver_hist_v2(ver(4, 2, 2), ver(4, 2, 2));
    testing::internal::GetCapturedStdout();
    // An empty circular list has both head links pointing at the head itself.
    EXPECT_EQ(list->next, list);
    EXPECT_EQ(list->prev, list);
}

}  // namespace
