/*
 * Checks how the semver functions parse, compare, match, render, edit and number versions. Tables
 * of inputs run through loops in which SCOPED_TRACE names the failing row. Version parses in its
 * constructor and frees in its destructor, so tests look at rc() for the parse result and pass the
 * inner semver_t on through its operators. A semver_t built by hand around local arrays borrows
 * their storage and must not reach semver_free. The expected values describe what the functions
 * return, such as pre-release text ranking by length, so changing a ranking rule means changing
 * the tables too.
 */
#include <norba/semver.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// A parsed version that frees its strings.
class Version {
public:
    // The three numbers are set to start before parsing, so a field that still holds start
    // afterwards was not written. The string pointers begin as null through v_{}, which lets the
    // destructor run even when parsing failed early.
    explicit Version(const char *text, int start = 0)
    {
        v_.major = v_.minor = v_.patch = start;
        rc_ = semver_parse(text, &v_);
    }
    ~Version() { semver_free(&v_); }
    // A copy would hold the same string pointers, and both destructors would free them.
    Version(const Version &) = delete;
    Version &operator=(const Version &) = delete;

    semver_t &operator*() { return v_; }
    semver_t *operator->() { return &v_; }
    int rc() const { return rc_; }

private:
    semver_t v_{};
    int rc_;
};

// Keeps a null pointer distinct from an empty string, and lets EXPECT_EQ compare contents instead
// of addresses.
std::optional<std::string> text(const char *s)
{
    return s ? std::optional<std::string>(s) : std::nullopt;
}

struct ParseCase {
    std::string input;
    int rc;
    int major, minor, patch;  // 9 means left as it was
    // Null means the part is absent, while "" means its marker was there with nothing after it, as
    // in "1.2.3-+".
    const char *prerelease;
    const char *metadata;
};

TEST(SemverParse, Cases)
{
    // 49 zeros and a 7 make a 50-digit number that parses as 7. One more leading zero is refused,
    // so the limit is on digits, not on value.
    const std::string digits50 = std::string(49, '0') + "7";
    // Parsing does not roll back: "1.2147483648.0" stores major 1, then fails on a minor one above
    // INT_MAX. "x.1.1-rc" fails on its numbers yet leaves "rc" behind, so the strings need freeing
    // after a failure too. A missing number is no error: "2.1" returns 0 and leaves patch at 9.
    const ParseCase cases[] = {
        {"1.2.3-beta.2+build.7", 0, 1, 2, 3, "beta.2", "build.7"},
        {"1.2.3+a-b", 0, 1, 2, 3, nullptr, "a-b"},
        {"1.2.3-rc-1", 0, 1, 2, 3, "rc-1", nullptr},
        {"1.2.3-+", 0, 1, 2, 3, "", ""},
        {"v1.2.3", -1, 9, 9, 9, nullptr, nullptr},
        {"1.2.3 ", -1, 9, 9, 9, nullptr, nullptr},
        {"2.1", 0, 2, 1, 9, nullptr, nullptr},
        {"1.2.3.4", 0, 1, 2, 3, nullptr, nullptr},
        {"1.2.3.x", -1, 1, 2, 3, nullptr, nullptr},
        {"1.2.3.4.x", 0, 1, 2, 3, nullptr, nullptr},
        {"1..2...3", 0, 1, 2, 3, nullptr, nullptr},
        {"", 0, 9, 9, 9, nullptr, nullptr},
        {"2147483647.0.0", 0, INT_MAX, 0, 0, nullptr, nullptr},
        {"1.2147483648.0", -1, 1, 9, 9, nullptr, nullptr},
        {"99999999999999999999999.1.1", -1, 9, 9, 9, nullptr, nullptr},
        {"x.1.1-rc", -1, 9, 9, 9, "rc", nullptr},
        {digits50 + ".1.2", 0, 7, 1, 2, nullptr, nullptr},
        {"0" + digits50 + ".1.2", -1, 9, 9, 9, nullptr, nullptr},
        {"1.2.3-" + std::string(249, 'a'), 0, 1, 2, 3, nullptr, nullptr},
        {"1.2.3-" + std::string(250, 'a'), -1, 9, 9, 9, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        Version v(c.input.c_str(), 9);
        EXPECT_EQ(v.rc(), c.rc);
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        // The two rows of 255 and 256 characters carry null in the table as a placeholder, so
        // their strings are not compared; their return code and numbers are.
        if (c.input.size() < 250) {
            EXPECT_EQ(text(v->prerelease), text(c.prerelease));
            EXPECT_EQ(text(v->metadata), text(c.metadata));
        }
    }
}

TEST(SemverParse, IsValid)
{
    EXPECT_EQ(semver_is_valid(""), 1);
    EXPECT_EQ(semver_is_valid("0.9.azAZ-+"), 1);
    EXPECT_EQ(semver_is_valid("1.2.3 "), 0);
    EXPECT_EQ(semver_is_valid("1_2"), 0);
    EXPECT_EQ(semver_is_valid("1.2\xE9"), 0);
    // 255 characters is the longest accepted length, the same limit the parse table meets with
    // "1.2.3-" plus 249 letters.
    EXPECT_EQ(semver_is_valid(std::string(255, '1').c_str()), 1);
    EXPECT_EQ(semver_is_valid(std::string(256, '1').c_str()), 0);
    EXPECT_EQ(semver_is_valid(nullptr), 0);
}

// Text identifiers are joined with dots into meta, numeric ones go to version in order, and the
// empty identifier between two dots vanishes.
TEST(SemverParse, PrereleaseSplitsIdentifiers)
{
    // Left uninitialised, so the checks below depend on the call filling in both meta and
    // version_count.
    metadata_s m;
    ASSERT_EQ(semver_parse_prerelease("alpha.1.beta.22..x-y", &m), 0);
    EXPECT_EQ(text(m.meta), text("alpha.beta.x-y"));
    ASSERT_EQ(m.version_count, 2);
    EXPECT_EQ(m.version[0], 1);
    EXPECT_EQ(m.version[1], 22);
    // The caller owns meta and releases it with free. The pointer dangles until the next call
    // overwrites it with null.
    free(m.meta);

    ASSERT_EQ(semver_parse_prerelease("", &m), 0);
    EXPECT_EQ(m.meta, nullptr);
    EXPECT_EQ(m.version_count, 0);

    // 25 ones and 24 dots give 49 characters, which packs in many numbers while staying below the
    // 51 characters refused below.
    std::string many;
    for (int i = 0; i < 25; ++i)
        many += i ? ".1" : "1";
    ASSERT_EQ(many.size(), 49u);
    ASSERT_EQ(semver_parse_prerelease(many.c_str(), &m), 0);
    EXPECT_EQ(m.version_count, 25);

    EXPECT_EQ(semver_parse_prerelease(std::string(51, 'a').c_str(), &m), -1);
    EXPECT_EQ(m.meta, nullptr);
    // The number is one above INT_MAX. The call fails and leaves meta null although valid text
    // came before the number, so there is nothing to free.
    EXPECT_EQ(semver_parse_prerelease("rc.2147483648", &m), -1);
    EXPECT_EQ(m.meta, nullptr);
}

struct CompareCase {
    std::string x;
    std::string y;
    int expected;
};

TEST(SemverCompare, Ordering)
{
    // semver_parse accepts this 51-character pre-release, but splitting it for a comparison fails.
    // The result is then -1 whichever side it is on.
    const std::string long_part = std::string(51, 'a');
    // Numbers are compared first, so "2.0.0-rc" beats "1.0.0". Splitting discards the order
    // between text and numbers: "3.rc" and "rc.3" both become text "rc" with number 3 and compare
    // equal.
    const CompareCase cases[] = {
        {"1.2.3", "1.10.0", -1},
        {"2.0.0", "1.9.9", 1},
        {"1.2.4", "1.2.3", 1},
        {"1.0.0", "1.0.0", 0},
        {"1.0.0", "1.0.0-rc", 1},
        {"1.0.0-rc.1", "1.0.0-rc.2", -1},
        {"1.0.0-alpha", "1.0.0-beta", -1},  // the shorter text ranks above
        {"1.0.0-abc", "1.0.0-xyz", 0},      // only lengths count
        {"1.0.0-1", "1.0.0-1.2", 1},        // fewer numbers rank above
        {"1.0.0-rc", "1.0.0-1", -1},        // text identifiers rank below none
        {"1.0.0-3.rc", "1.0.0-rc.3", 0},
        {"1.0.0+build", "1.0.0", -1},
        {"1.0.0-rc+a", "1.0.0-rc+bb", 1},
        {"1.0.0-alpha+x", "1.0.0-beta+x", 0},  // differing pre-releases, builds decide
        {"1.0.0-alpha+x", "1.0.0-beta", -1},
        {"1.0.0-" + long_part, "1.0.0-rc", -1},  // unparsable part: -1 either way
        {"1.0.0-rc", "1.0.0-" + long_part, -1},
        {"1.0.0-99999999999", "1.0.0-1", -1},
        {"1.0.0-1", "1.0.0-99999999999", -1},
        {"2.0.0-rc", "1.0.0", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x + " vs " + c.y);
        Version x(c.x.c_str());
        Version y(c.y.c_str());
        ASSERT_EQ(x.rc(), 0);
        ASSERT_EQ(y.rc(), 0);
        // Copied before comparing, so that a comparison that cuts up the string in place would
        // show up here and in the second call.
        const std::optional<std::string> x_pre = text(x->prerelease);
        EXPECT_EQ(semver_compare(*x, *y), c.expected);
        EXPECT_EQ(semver_compare(*x, *y), c.expected) << "second comparison";
        EXPECT_EQ(text(x->prerelease), x_pre);
        // The six predicates must agree with the sign of semver_compare. For an unparsable part
        // that makes semver_lt true in both directions.
        EXPECT_EQ(semver_gt(*x, *y), c.expected == 1);
        EXPECT_EQ(semver_lt(*x, *y), c.expected == -1);
        EXPECT_EQ(semver_eq(*x, *y), c.expected == 0);
        EXPECT_EQ(semver_neq(*x, *y), c.expected != 0);
        EXPECT_EQ(semver_gte(*x, *y), c.expected >= 0);
        EXPECT_EQ(semver_lte(*x, *y), c.expected <= 0);
    }
}

TEST(SemverCompare, VersionIgnoresParts)
{
    Version x("1.0.0-rc+b");
    Version y("1.0.0");
    EXPECT_EQ(semver_compare_version(*x, *y), 0);
    EXPECT_EQ(semver_compare_metadata(*x, *y), -1);
}

// x is the version being tested and y the one that the operator is applied to.
struct SatisfiesCase {
    const char *x;
    const char *y;
    const char *op;
    int expected;
};

TEST(SemverSatisfies, Operators)
{
    // The caret looks at more than major when major is 0: 0.1.9 fails against 0.2.0, whereas 1.0.0
    // passes against 1.5.0. The tilde row 1.2.0 passes against 1.2.9, so patch does not count
    // there. Characters after a known operator are ignored, as in ">x", and an unknown, empty or
    // null operator gives 0.
    const SatisfiesCase cases[] = {
        {"0.3.1", "0.2.0", "^", 1}, {"0.1.9", "0.2.0", "^", 0}, {"1.0.0", "1.5.0", "^", 1},
        {"2.0.0", "1.0.0", "^", 0}, {"1.3.0", "1.2.9", "~", 0}, {"1.2.0", "1.2.9", "~", 1},
        {"1.2.3", "1.2.3", "=", 1}, {"1.2.4", "1.2.3", "=", 0}, {"1.2.4", "1.2.3", ">", 1},
        {"1.2.3", "1.2.3", ">", 0}, {"1.2.3", "1.2.3", ">=", 1}, {"1.2.3", "1.2.4", ">=", 0},
        {"1.2.3", "1.2.4", "<", 1}, {"1.2.3", "1.2.3", "<", 0}, {"1.2.3", "1.2.3", "<=", 1},
        {"1.2.4", "1.2.3", "<=", 0}, {"1.2.4", "1.2.3", ">x", 1}, {"1.2.4", "1.2.3", "!=", 0},
        {"1.2.3", "1.2.3", "", 0},   {"1.2.3", "1.2.3", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << (c.op ? c.op : "(null)") << " " << c.y);
        Version x(c.x);
        Version y(c.y);
        EXPECT_EQ(semver_satisfies(*x, *y, c.op), c.expected);
    }
}

TEST(SemverRender, AppendsText)
{
    struct Case {
        const char *input;
        const char *before;
        std::string expected;
    };
    const std::string long_part(60, 'p');
    const std::string with_long = "1.2.3-" + long_part + "+" + long_part;
    // Rendering appends to whatever dest holds, so "v" stays in front. A part of 60 characters is
    // cut to 48.
    const Case cases[] = {
        {"1.0.3-rc.1", "", "1.0.3-rc.1"},
        {"1.2.3-beta.2+build.7", "v", "v1.2.3-beta.2+build.7"},
        {"4.10.0+b", "", "4.10.0+b"},
        {with_long.c_str(), "", "1.2.3-" + long_part.substr(0, 48) + "+" + long_part.substr(0, 48)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        Version v(c.input);
        ASSERT_EQ(v.rc(), 0);
        char dest[200];
        strcpy(dest, c.before);
        semver_render(&*v, dest);
        EXPECT_EQ(std::string(dest), c.expected);
    }

    // The longest possible output: each INT_MIN takes 11 characters, so 33 plus 2 dots is 35, and
    // two parts of 48 with their markers add 98. That makes 133, and 134 with the terminator.
    semver_t extreme{INT_MIN, INT_MIN, INT_MIN, nullptr, nullptr};
    std::string part(48, 'x');
    extreme.prerelease = part.data();
    extreme.metadata = part.data();
    char dest[134] = "";
    semver_render(&extreme, dest);
    EXPECT_EQ(strlen(dest), 133u);
}

TEST(SemverEdit, BumpChangesOneField)
{
    // Raising one number does not reset the lower ones: 1.2.3 becomes 2.4.4 after one major, two
    // minor and one patch bump.
    Version v("1.2.3-rc+b");
    semver_bump(&*v);
    semver_bump_minor(&*v);
    semver_bump_minor(&*v);
    semver_bump_patch(&*v);
    EXPECT_EQ(v->major, 2);
    EXPECT_EQ(v->minor, 4);
    EXPECT_EQ(v->patch, 4);
    EXPECT_STREQ(v->prerelease, "rc");
    EXPECT_STREQ(v->metadata, "b");

    // At INT_MAX a bump leaves the number as it is, which avoids signed overflow.
    semver_t top{INT_MAX, INT_MAX, INT_MAX, nullptr, nullptr};
    semver_bump(&top);
    semver_bump_minor(&top);
    semver_bump_patch(&top);
    EXPECT_EQ(top.major, INT_MAX);
    EXPECT_EQ(top.minor, INT_MAX);
    EXPECT_EQ(top.patch, INT_MAX);
}

TEST(SemverEdit, Clean)
{
    // Cleaning edits the string in place, so it needs a writable array and not a literal.
    char s[] = "v1.2.3 beta";
    EXPECT_EQ(semver_clean(s), 0);
    EXPECT_STREQ(s, "v1.2.3beta");

    char mixed[] = "\t1_2#3\xE9-rc!";
    EXPECT_EQ(semver_clean(mixed), 0);
    EXPECT_STREQ(mixed, "123-rc");

    // Too long by one character. The blanks would all be dropped by cleaning, so finding them
    // intact shows that the length is checked before anything is written.
    std::string too_long(256, ' ');
    EXPECT_EQ(semver_clean(too_long.data()), -1);
    EXPECT_EQ(too_long, std::string(256, ' '));
}

TEST(SemverEdit, FreeTwiceIsHarmless)
{
    semver_t v{};
    ASSERT_EQ(semver_parse("1.0.0-rc+b", &v), 0);
    semver_free(&v);
    EXPECT_EQ(v.prerelease, nullptr);
    EXPECT_EQ(v.metadata, nullptr);
    // The first call set both pointers to null, so this one has nothing left to free.
    semver_free(&v);
}

TEST(SemverNumeric, Cases)
{
    struct Case {
        semver_t v;
        int expected;
    };
    char a[] = "a";
    char b[] = "b";
    char a_blank_b[] = "a b";
    // The numbers are joined as decimal digits and zeros add none: 2, 15, 7 gives 2157 and 1, 0, 3
    // gives 13. Character codes of the strings are then added, so 123 plus 97 for "a" is 220, and
    // a blank adds nothing. A negative field or a total above INT_MAX gives -1.
    const Case cases[] = {
        {{1, 2, 3, nullptr, a}, 220},
        {{1, 2, 3, b, a}, 220 + 98},
        {{1, 2, 3, nullptr, a_blank_b}, 123 + 97 + 98},
        {{2, 15, 7, nullptr, nullptr}, 2157},
        {{1, 0, 3, nullptr, nullptr}, 13},
        {{0, 0, 0, nullptr, nullptr}, 0},
        {{-1, 0, 0, nullptr, nullptr}, -1},
        {{2147, 48364, 7, nullptr, nullptr}, 2147483647},
        {{2147, 48364, 8, nullptr, nullptr}, -1},
        {{2147, 48364, 7, nullptr, a}, -1},
        {{INT_MAX, INT_MAX, INT_MAX, nullptr, nullptr}, -1},
    };
    // Taken by value so that semver_numeric gets a pointer to a modifiable copy; the strings still
    // belong to the arrays above.
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.v.major << "." << c.v.minor << "." << c.v.patch);
        EXPECT_EQ(semver_numeric(&c.v), c.expected);
    }
}

}  // namespace
