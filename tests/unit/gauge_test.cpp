/*
 * Captures what print_progress_bar writes to standard output and compares the line byte for byte
 * with one built from a table row. A row gives the two arguments, the counts of equals signs and
 * blanks, and the printed number. The line ends in a carriage return without a newline, so the
 * next one overwrites it on a terminal.
 */
#include <norba/gauge.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

std::string bar(float start, float end)
{
    testing::internal::CaptureStdout();
    print_progress_bar(start, end);
    return testing::internal::GetCapturedStdout();
}

std::string expected(int filled, int blanks, const std::string &number)
{
    // Appends: GCC 12 misreports "[" + string&& under -O3 (-Wrestrict).
    return std::string("[")
        .append(static_cast<size_t>(filled), '=')
        .append(">")
        .append(static_cast<size_t>(blanks), ' ')
        .append("] ")
        .append(number)
        .append("%\r");
}

struct BarCase {
    float start;
    float end;
    int filled;
    int blanks;
    const char *number;
};

// Neither value has a defined conversion to an integer in C++.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// From 0 up, the equals signs are the truncated number divided by 2.5 and rounded up: 3 gives 1.2,
// so 2 signs, and 98 gives 39.2, so 40. Blanks pad to 40 and stop at 0 when the bar overshoots.
constexpr BarCase kBars[] = {
    {0, 100, 0, 40, "0"},
    {0, 7, 0, 40, "0"},
    {1, 100, 1, 39, "1"},
    {2, 100, 1, 39, "2"},
    {3, 100, 2, 38, "3"},
    {50, 100, 20, 20, "50"},
    {98, 100, 40, 0, "98"},
    {99, 100, 40, 0, "99"},
    {100, 100, 40, 0, "100"},
    {110, 100, 44, 0, "110"},
    {-5, 100, 0, 40, "-5"},
    // Single-precision products just below the whole number truncate.
    {53, 100, 21, 19, "52"},
    {59, 100, 24, 16, "58"},
    {106, 200, 21, 19, "52"},
    {1, 3, 14, 26, "33"},
    {2, 3, 27, 13, "66"},
    // No defined percentage: drawn at 0.
    {5, 0, 0, 40, "0"},
    {0, 0, 0, 40, "0"},
    {kNaN, 100, 0, 40, "0"},
    {5, kNaN, 0, 40, "0"},
    {kInf, 100, 0, 40, "0"},
    {3e9f, 1, 0, 40, "0"},
};

TEST(ProgressBar, DrawsExactLine)
{
    for (const auto &c : kBars) {
        SCOPED_TRACE(testing::Message() << c.start << " of " << c.end);
        EXPECT_EQ(bar(c.start, c.end), expected(c.filled, c.blanks, c.number));
    }
}

}  // namespace
