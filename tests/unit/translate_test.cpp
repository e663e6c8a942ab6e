// Key translation: characters and names to key reports and records, the
// refusals with their messages, and the printed key tables.
#include <norba/log.h>
#include <norba/translate.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using testing::EndsWith;
using testing::StartsWith;

// Refusals are compared with this text byte for byte, so the tab, the trailing spaces and the
// places without a line break belong to the expectation.
const std::string kUsage =
    "usage:\n"
    " norba record 'word'Available Options:\t\n"
    "  escape, return, enter, escape, backspace, delete, \n"
    "  tab, space, F[1-12], printscreen, scroll, pause, \n"
    "  insert, home, pageup, pagedown, end, right, left, \n"
    "  down, up, wake, media keys:\n"
    "  eject, vol_up, vol_down, mute, play/pause, stop, \n"
    "  fastforward, rewind\n";

// Keeps the streams of one call apart, because version 1 reports a refusal on standard error and
// version 2 reports it in the log.
struct Output {
    int result;
    std::string out;
    std::string err;
    std::string log;  // level E stream
};

// Runs fn with standard output, standard error and the level E log stream
// captured.
class TranslateTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The log stream and level are global state, so they are saved here for TearDown. Saving
        // before the assertion matters: if tmpfile fails, TearDown still runs and restores real
        // values.
        saved_stream_ = logfds[1];
        saved_level_ = get_loglevel();
        log_ = tmpfile();
        ASSERT_NE(log_, nullptr);
        // The stream is swapped after the null check, so a failed tmpfile leaves the logger on its
        // old stream.
        logfds[1] = log_;
        set_loglevel(4);
    }

    void TearDown() override
    {
        // The old stream goes back before fclose, so logfds[1] does not point at a closed file in
        // between.
        logfds[1] = saved_stream_;
        set_loglevel(saved_level_);
        if (log_)
            fclose(log_);
    }

    template <typename Fn>
    Output run(Fn fn)
    {
        // The log file is reused by later calls and is not truncated. Writing restarts at offset
        // 0, and the length is later taken from ftell, not from the file size. When a call that
        // logs is followed by one that does not, ftell gives 0 and the old message still in the
        // file is ignored.
        rewind(log_);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = fn();
        Output o{result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), {}};
        // The same stream is written and then read, which C allows only with a flush or a
        // repositioning in between.
        fflush(log_);
        const long end = ftell(log_);
        rewind(log_);
        o.log.resize(static_cast<size_t>(end));
        if (end > 0) {
            EXPECT_EQ(fread(o.log.data(), 1, o.log.size(), log_), o.log.size());
        }
        return o;
    }

private:
    FILE *saved_stream_ = nullptr;
    int saved_level_ = 0;
    FILE *log_ = nullptr;
};

// Copies the raw object, padding included. Comparing the result with three bytes therefore checks
// the size of record_t and the order of its fields as well as their values.
std::vector<uint8_t> bytes(const record_t &r)
{
    std::vector<uint8_t> b(sizeof r);
    memcpy(b.data(), &r, sizeof r);
    return b;
}

// ---- characters ------------------------------------------------------------

struct CharCase {
    char c;
    uint8_t mod;
    uint8_t usage;
};

// Two characters on one key share the usage and differ in the modifier: 'a' and 'A' are both 0x04,
// with 0x02 for the shifted one. The same holds for '-' and '_' at 0x2D.
const CharCase kCharCases[] = {
    {'a', 0x00, 0x04},  {'A', 0x02, 0x04}, {'j', 0x00, 0x0D}, {'J', 0x02, 0x0D},
    {'l', 0x00, 0x0F},  {'z', 0x00, 0x1D}, {'Z', 0x02, 0x1D}, {'!', 0x02, 0x1E},
    {'"', 0x02, 0x34},  {'\'', 0x00, 0x34}, {'0', 0x00, 0x27}, {'5', 0x00, 0x22},
    {'9', 0x00, 0x26},  {'?', 0x02, 0x38}, {'@', 0x02, 0x1F}, {'-', 0x00, 0x2D},
    {'\\', 0x00, 0x31}, {'|', 0x02, 0x31}, {'`', 0x00, 0x35}, {'}', 0x02, 0x2F},
    {'<', 0x02, 0x36},  {'^', 0x02, 0x23}, {'_', 0x02, 0x2D}, {'{', 0x02, 0x30},
};

TEST_F(TranslateTest, CharactersGiveKeyboardRecords)
{
    for (const CharCase &tc : kCharCases) {
        SCOPED_TRACE(std::string("character ") + tc.c);
        // The 0xAA filling makes a byte that the call forgets to write show up in the comparison.
        record_t r{0xAA, 0xAA, 0xAA};
        const Output o = run([&] { return translate_v2(tc.c, &r); });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(bytes(r), (std::vector<uint8_t>{NB_REPORT_KEYBOARD, tc.mod, tc.usage}));
        EXPECT_EQ(o.out + o.err + o.log, "");

        // Version 1 stores the usage first and the modifier second, the reverse of the record,
        // where the modifier comes before the key. 'A' gives {0x04, 0x02} here and 01 02 04 as a
        // record.
        int report[2] = {-1, -1};
        EXPECT_EQ(run([&] { return translate_v1(tc.c, report); }).result, 1);
        EXPECT_EQ(report[0], tc.usage);
        EXPECT_EQ(report[1], tc.mod);
    }
}

TEST_F(TranslateTest, RecordBytesAreReportModifierKey)
{
    record_t r{};
    ASSERT_EQ(translate_v2('a', &r), 1);
    EXPECT_EQ(bytes(r), (std::vector<uint8_t>{0x01, 0x00, 0x04}));
    // A consumer key has its code in the modifier byte, so vol_up puts 0xE9 in the middle and
    // leaves the last byte 0. The cast hands over a literal as char *, which holds only while the
    // function does not write to the word.
    ASSERT_EQ(translate_word_v2(const_cast<char *>("vol_up"), &r), 1);
    EXPECT_EQ(bytes(r), (std::vector<uint8_t>{0x02, 0xE9, 0x00}));
}

// Letters and digits follow the keyboard page: independent of the table.
TEST_F(TranslateTest, LettersAndDigitsFollowTheKeyboardPage)
{
    const std::string chars = nb_key_chars();
    // Pins both the set and the order: the ASCII characters from 0x21 to 0x7E without a gap. Space
    // is not among them. The loops below rely on this list being complete.
    EXPECT_EQ(chars,
              "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
              "abcdefghijklmnopqrstuvwxyz{|}~");
    for (const char c : chars) {
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        const bool digit = c >= '0' && c <= '9';
        if (!upper && !lower && !digit)
            continue;
        SCOPED_TRACE(std::string("character ") + c);
        record_t r{};
        ASSERT_EQ(translate_v2(c, &r), 1);
        if (digit) {
            // On the keyboard page 0 comes after 9, so it needs its own case: '1' is 0x1E, '5' is
            // 0x1E + 4 = 0x22, '9' is 0x26 and '0' is 0x27.
            EXPECT_EQ(r.key, c == '0' ? 0x27 : 0x1E + (c - '1'));
            EXPECT_EQ(r.modifier, 0x00);
        } else {
            // Both cases of a letter count from 0x04, so 'j' and 'J' give 0x04 + 9 = 0x0D and the
            // modifier alone tells them apart.
            EXPECT_EQ(r.key, 0x04 + ((upper ? c - 'A' : c - 'a')));
            EXPECT_EQ(r.modifier, upper ? 0x02 : 0x00);
        }
    }
}

// Every listed character translates the same in both versions, and its
// record is displayed as that character again.
TEST_F(TranslateTest, EveryCharacterRoundTripsThroughTheDisplay)
{
    const std::string chars = nb_key_chars();
    for (const char c : chars) {
        SCOPED_TRACE(std::string("character ") + c);
        record_t r{};
        int report[2] = {};
        ASSERT_EQ(translate_v2(c, &r), 1);
        ASSERT_EQ(translate_v1(c, report), 1);
        EXPECT_EQ(report[0], r.key);
        EXPECT_EQ(report[1], r.modifier);

        // The smallest image with one key: a 28-byte header and one 16-byte pattern. Byte 8 is the
        // low byte of the pattern count. Within the pattern, bytes 0 to 12 hold the hash, two more
        // words and a flag byte, so the record starts at 13.
        std::vector<uint8_t> image(28 + 16, 0);
        image[8] = 1;
        image[28 + 13] = r.report_id;
        image[28 + 14] = r.modifier;
        image[28 + 15] = r.key;
        const Output o = run([&] { return translate_mem_v2(image.data(), image.size()); });
        // The heading comes first in the output, so just the end of the row is compared: the
        // report id in two digits, then the character.
        EXPECT_THAT(o.out, EndsWith(std::string("  01  ") + c + "\n"));
    }
}

// ---- names -----------------------------------------------------------------

struct NameCase {
    const char *name;
    uint8_t report_id;
    uint8_t mod;
    uint8_t key;
};

// For report 2 the code is split low byte first: media_home is 0x23, 0x02 for 0x0223. Two names
// may share a record, as menu_down and media_select do, so going from a record back to a name is
// not unique and the table display has to pick one.
const NameCase kNameCasesV2[] = {
    {"return", 1, 0x00, 0x28},       {"escape", 1, 0x00, 0x29},      {"space", 1, 0x00, 0x2C},
    {"F1", 1, 0x00, 0x3A},           {"F5", 1, 0x00, 0x3E},          {"F12", 1, 0x00, 0x45},
    {"print_screen", 1, 0x00, 0x46}, {"apostrophe", 1, 0x00, 0x34},  {"power", 1, 0x00, 0xFE},
    {"wake", 1, 0x00, 0xFF},         {"eject", 2, 0xB8, 0x00},       {"vol_up", 2, 0xE9, 0x00},
    {"play/pause", 2, 0xCD, 0x00},   {"menu_down", 2, 0x43, 0x00},   {"media_select", 2, 0x43, 0x00},
    {"media_home", 2, 0x23, 0x02},   {"ac_search", 2, 0x21, 0x02},   {"MOVIESEL1", 2, 0x01, 0xB8},
    {"prev_track", 2, 0xB6, 0x00},   {"suspend", 3, 0x01, 0x00},     {"browser_back", 4, 0x80, 0x00},
    {"browser_fwd", 4, 0x40, 0x00},  {"browser_home", 4, 0x20, 0x00},
};

TEST_F(TranslateTest, NamesGiveRecords)
{
    for (const NameCase &tc : kNameCasesV2) {
        SCOPED_TRACE(tc.name);
        // The call takes a non-const pointer, so it gets a writable copy of the name.
        std::string word = tc.name;
        record_t r{0xAA, 0xAA, 0xAA};
        const Output o = run([&] { return translate_word_v2(word.data(), &r); });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(bytes(r), (std::vector<uint8_t>{tc.report_id, tc.mod, tc.key}));
        EXPECT_EQ(o.out + o.err + o.log, "");
    }
}

struct ReportCase {
    const char *name;
    int usage;
    int mod;
};

// Version 1 has no report id. The usages 0x66, 0x67 and 0x68 stand in for reports 2, 3 and 4, and
// the code goes into the modifier: eject is {2, 0xB8, 0x00} as a record and {0x66, 0xB8} here.
const ReportCase kNameCasesV1[] = {
    {"return", 0x28, 0x00},     {"F5", 0x3E, 0x00},     {"wake", 0xFF, 0x00},
    {"eject", 0x66, 0xB8},      {"vol_up", 0x66, 0xE9}, {"fast_forward", 0x66, 0xB3},
    {"prev_track", 0x66, 0xB6}, {"suspend", 0x67, 0x01}, {"browser_back", 0x68, 0x80},
};

TEST_F(TranslateTest, NamesGiveVersion1KeyReports)
{
    for (const ReportCase &tc : kNameCasesV1) {
        SCOPED_TRACE(tc.name);
        std::string word = tc.name;
        int report[2] = {-1, -1};
        const Output o = run([&] { return translate_word_v1(word.data(), report); });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(report[0], tc.usage);
        EXPECT_EQ(report[1], tc.mod);
        EXPECT_EQ(o.out + o.err, "");
    }
}

// K, k and ~ were missing from both tables; they are rows of their own at
// the end, so the earlier rows (and every first-match lookup) are unchanged.
TEST_F(TranslateTest, LateCharactersTranslateInBothVersions)
{
    struct Case {
        char c;
        uint8_t mod, usage;
    };
    // '~' shares usage 0x35 with '`' and differs by the 0x02 modifier, just as 'K' differs from
    // 'k'.
    for (const Case &tc : {Case{'K', 0x02, 0x0E}, Case{'k', 0x00, 0x0E}, Case{'~', 0x02, 0x35}}) {
        SCOPED_TRACE(tc.c);
        record_t r{};
        ASSERT_EQ(run([&] { return translate_v2(tc.c, &r); }).result, 1);
        EXPECT_EQ(bytes(r), (std::vector<uint8_t>{0x01, tc.mod, tc.usage}));
        int report[2] = {};
        ASSERT_EQ(run([&] { return translate_v1(tc.c, report); }).result, 1);
        EXPECT_EQ(report[0], tc.usage);
        EXPECT_EQ(report[1], tc.mod);
    }
}

// ---- refusals --------------------------------------------------------------

TEST_F(TranslateTest, UnknownCharactersAreRefused)
{
    // Space is refused as a character although the name "space" is accepted. 0x80 + 'a' is 0xE1,
    // which would pass as 'a' if the high bit were dropped.
    for (const int c : std::initializer_list<int>{' ', '\t', 0x7F, 0x80 + 'a', -1}) {
        SCOPED_TRACE(c);
        record_t r{0xAA, 0xAA, 0xAA};
        Output o = run([&] { return translate_v2(c, &r); });
        EXPECT_EQ(o.result, -22);
        // A refusal clears the record, so a caller that ignores the result does not go on with
        // leftover bytes.
        EXPECT_EQ(bytes(r), (std::vector<uint8_t>{0, 0, 0}));
        EXPECT_EQ(o.out, kUsage);
        EXPECT_EQ(o.err, "");
        // The start and the end of the message are checked separately; what stands between the
        // brackets is left open.
        EXPECT_THAT(o.log, StartsWith("[E] lib/libnorba/translate_v2 translate_v2("));
        EXPECT_THAT(o.log, EndsWith(std::string("): not a valid keyboard key: ") +
                                             static_cast<char>(c) + "\n"));

        int report[2] = {-1, -1};
        o = run([&] { return translate_v1(c, report); });
        // Version 1 answers a refused character with 0, but a refused word with -22. Version 2
        // gives -22 for both.
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(report[0], 0);
        EXPECT_EQ(report[1], 0);
        // The version 1 message goes to standard error and the log stays empty, the opposite of
        // version 2. Both print the usage text on standard output.
        EXPECT_EQ(o.err, "Not a valid keyboard key\n\n");
        EXPECT_EQ(o.out, kUsage);
        EXPECT_EQ(o.log, "");
    }
}

TEST_F(TranslateTest, UnknownNamesAreRefused)
{
    // 1006 characters that begin with a valid name: a comparison limited to the length of "return"
    // would accept it, and a fixed message buffer would cut it short.
    const std::string long_name = "return" + std::string(1000, 'x');
    // The names are near misses: wrong case, a trailing space, a mere prefix, an empty word, and
    // "printscreen" where the table has print_screen. Matching must therefore be exact in case and
    // length.
    for (const std::string &name :
         {std::string("Return"), std::string("f5"), std::string("-"), std::string(""),
          std::string("return "), std::string("ret"), std::string("printscreen"),
          std::string("abcdefghijklmnopqrstuvwxyz"), long_name}) {
        SCOPED_TRACE(name.substr(0, 30));
        std::string word = name;
        record_t r{0xAA, 0xAA, 0xAA};
        Output o = run([&] { return translate_word_v2(word.data(), &r); });
        EXPECT_EQ(o.result, -22);
        EXPECT_EQ(bytes(r), (std::vector<uint8_t>{0, 0, 0}));
        EXPECT_EQ(o.out, kUsage);
        EXPECT_THAT(o.log, StartsWith("[E] lib/libnorba/translate_v2 translate_word_v2("));
        // The refused name is expected in full, the 1006-character one included.
        EXPECT_THAT(o.log, EndsWith("): not a valid keyboard key: " + name + "\n"));

        int report[2] = {-1, -1};
        o = run([&] { return translate_word_v1(word.data(), report); });
        EXPECT_EQ(o.result, -22);
        EXPECT_EQ(report[0], 0);
        EXPECT_EQ(report[1], 0);
        EXPECT_EQ(o.err, "Not a valid word: " + name + "\n\n");
        EXPECT_EQ(o.out, kUsage);
        EXPECT_EQ(o.log, "");
    }
}

TEST_F(TranslateTest, Version1LacksTheGeneration4Names)
{
    // Version 2 accepts media_home, MOVIESEL1 and browser_fwd, so these refusals show that the two
    // versions look names up in different tables.
    for (const char *name : {"menu_pick", "media_home", "MOVIESEL1", "browser_fwd"}) {
        SCOPED_TRACE(name);
        std::string word = name;
        int report[2] = {-1, -1};
        const Output o = run([&] { return translate_word_v1(word.data(), report); });
        EXPECT_EQ(o.result, -22);
        EXPECT_EQ(o.err, "Not a valid word: " + word + "\n\n");
    }
}

TEST_F(TranslateTest, NullArgumentsAreRefused)
{
    // A null word is treated like an empty one: the record is still cleared and the message ends
    // with an empty name.
    record_t r{0xAA, 0xAA, 0xAA};
    int report[2] = {-1, -1};
    Output o = run([&] { return translate_word_v2(nullptr, &r); });
    EXPECT_EQ(o.result, -22);
    EXPECT_EQ(bytes(r), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_THAT(o.log, EndsWith("): not a valid keyboard key: \n"));
    o = run([&] { return translate_word_v1(nullptr, report); });
    EXPECT_EQ(o.result, -22);
    EXPECT_EQ(o.err, "Not a valid word: \n\n");

    std::string word = "return";
    // The key is valid in these four calls, so the null result pointer alone causes the refusal.
    // The values match the other refusals: 0 for a version 1 character, -22 for the rest.
    EXPECT_EQ(run([&] { return translate_v1('a', nullptr); }).result, 0);
    EXPECT_EQ(run([&] { return translate_word_v1(word.data(), nullptr); }).result, -22);
    EXPECT_EQ(run([&] { return translate_v2('a', nullptr); }).result, -22);
    EXPECT_EQ(run([&] { return translate_word_v2(word.data(), nullptr); }).result, -22);
}

// ---- version-1 memory image --------------------------------------------------

struct V1Entry {
    uint32_t hash;
    uint8_t mod;
    uint8_t usage;
};

// Builds a five-byte header followed by six bytes per entry: the hash low byte first, the modifier
// and the usage. 0x1A2B3C4D is stored as 4D 3C 2B 1A.
std::vector<uint8_t> v1_image(const std::vector<V1Entry> &entries)
{
    std::vector<uint8_t> image = {0x00, 0x00, 0x00, 0x00, 0x00};
    for (const V1Entry &e : entries) {
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<uint8_t>(e.hash >> (8 * i)));
        image.push_back(e.mod);
        image.push_back(e.usage);
    }
    return image;
}

const char kV1Heading[] =
    "\n"
    "Recorded Keys:\n"
    "Index  hash        key\n"
    "-----  ---------   ---\n";

TEST_F(TranslateTest, Version1ImageWithoutKeys)
{
    std::vector<uint8_t> image = v1_image({});
    // Size 5 is the bare header. Sizes 4 and 0 are shorter than the header, so subtracting 5 from
    // them without a check would wrap to a huge length.
    for (const size_t size : {size_t{5}, size_t{4}, size_t{0}}) {
        SCOPED_TRACE(size);
        const Output o = run([&] { return translate_mem_v1(image.data(), size); });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out, "No Keys Found\n");
    }
    // The pointer is null while the size claims 100 bytes, so the size alone must not decide
    // whether the image is read.
    EXPECT_EQ(run([] { return translate_mem_v1(nullptr, 100); }).out, "No Keys Found\n");
}

TEST_F(TranslateTest, Version1ImageTable)
{
    // A pair that has no row of its own is printed as its modifier names and then a name for the
    // usage. The bits are joined from low to high: 0x81 is left_ctrl+right_cmd, and 0x99 = 0x80 +
    // 0x10 + 0x08 + 0x01 gives four names.
    std::vector<uint8_t> image = v1_image({
        {0x1A2B3C4D, 0x00, 0x04},  // a
        {0x0000BEEF, 0x02, 0x1E},  // row 0
        {0xFFFFFFFF, 0x00, 0x28},  // named
        {0x00000001, 0xE9, 0x66},  // consumer pseudo-usage
        {0x12345678, 0x03, 0x04},  // unlisted combination
        {0x12345678, 0x81, 0x28},  // unlisted, usage of a named key
        {0x00000002, 0x00, 0x03},  // no keyboard row has usage 0x03
        {0x00000003, 0x99, 0x66},  // unknown consumer code
    });
    // Five bytes are one short of an entry. The image is then 5 + 8 * 6 + 5 = 58 bytes, and (58 -
    // 5) / 6 leaves 8 whole entries.
    image.insert(image.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0x00});  // partial entry
    const Output o = run([&] { return translate_mem_v1(image.data(), image.size()); });
    EXPECT_EQ(o.result, 0);
    // Hashes are not padded here, so 0x0000BEEF prints as BEEF, unlike in the generation-4 table.
    // Row 6 has no modifier names, but the space that follows them is still printed, hence five
    // spaces before the question mark.
    EXPECT_EQ(o.out, std::string(kV1Heading) +
                         "    0  1A2B3C4D    a\n"
                         "    1  BEEF    !\n"
                         "    2  FFFFFFFF    return\n"
                         "    3  1    vol_up\n"
                         "    4  12345678    left_ctrl+left_shift A\n"
                         "    5  12345678    left_ctrl+right_cmd return\n"
                         "    6  2     ?\n"
                         "    7  3    left_ctrl+left_cmd+right_ctrl+right_cmd ?\n");
    EXPECT_EQ(o.err, "");
}

// ---- generation-4 configuration image ----------------------------------------

struct Pattern {
    uint32_t hash;
    // Printed in the IK column in decimal with at least three digits: 12 becomes 012, while
    // 4294967295 is shown whole and widens the row.
    uint32_t te;
    uint8_t report_id;
    uint8_t mod;
    uint8_t key;
};

// The count is passed separately from the patterns so that a test can make the header claim more
// or fewer than are present.
std::vector<uint8_t> v2_image(const std::vector<Pattern> &patterns, uint32_t count)
{
    // These eight bytes put the count at offset 8. The round-trip test leaves them zero and still
    // gets its row, so printing does not depend on them. The five words below bring the header to
    // 28 bytes.
    std::vector<uint8_t> image = {0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0};
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(count);
    put32(0x12345678);  // crc, not checked here
    put32(0x3F);
    put32(0);
    put32(0);
    for (const Pattern &p : patterns) {
        put32(p.hash);
        put32(p.te);
        put32(0xFFFFFFFF);  // next
        image.push_back(0);  // lp
        image.push_back(p.report_id);
        image.push_back(p.mod);
        image.push_back(p.key);
    }
    return image;
}

const char kV2Heading[] =
    "\n"
    "Recorded Keys:\n"
    "Index  hash       IK   ID  key\n"
    "-----  --------   ---  --  ------------\n";

TEST_F(TranslateTest, Generation4ImageTable)
{
    // A consumer code without a row is printed in hex as key * 256 + modifier: {0x99, 0x01} gives
    // 0x199, and a zero code gives 0x00. For reports 2 and 4 a row matches on the modifier byte
    // alone, so MOVIESEL1 is found with key 0x77 although its own record has 0xB8. When several
    // rows match, the first one is shown.
    const std::vector<Pattern> patterns = {
        {0x0000ABCD, 12, 1, 0x00, 0x34},   // ' precedes "apostrophe"
        {0xDEADBEEF, 7, 2, 0xE9, 0x00},    // vol_up
        {0x00000001, 345, 2, 0x99, 0x01},  // unknown consumer code
        {0x00000002, 0, 1, 0x03, 0x04},    // unlisted combination
        {0x00000003, 1, 1, 0x02, 0x1E},    // row 0
        {0x00000004, 2, 2, 0x43, 0x00},    // first of two rows
        {0x00000005, 3, 2, 0x01, 0x77},    // key byte not compared
        {0x00000006, 4, 4, 0x40, 0x12},    // browser_fwd
        {0x00000007, 5, 1, 0x80, 0x68},    // keyboard record found in row 151
        {0x00000008, 6, 3, 0x01, 0x00},    // suspend
        {0x00000009, 7, 0, 0x00, 0x00},    // cleared record
        {0x0000000A, 8, 1, 0x01, 0x28},    // unlisted, usage of a named key
        {0x0000000B, 4294967295u, 2, 0x00, 0x00},
    };
    std::vector<uint8_t> image = v2_image(patterns, static_cast<uint32_t>(patterns.size()));
    const Output o = run([&] { return translate_mem_v2(image.data(), image.size()); });
    EXPECT_EQ(o.result, 0);
    // Unlike in version 1, the modifier names run straight into the key name. A character in such
    // a row is followed by a space, as in row 3, and a name is not, as in row 11.
    EXPECT_EQ(o.out, std::string(kV2Heading) +
                         "    0  0000ABCD   012  01  '\n"
                         "    1  DEADBEEF   007  02  vol_up\n"
                         "    2  00000001   345  02  0x199\n"
                         "    3  00000002   000  01  left_ctrl+left_shiftA \n"
                         "    4  00000003   001  01  !\n"
                         "    5  00000004   002  02  menu_down\n"
                         "    6  00000005   003  02  MOVIESEL1\n"
                         "    7  00000006   004  04  browser_fwd\n"
                         "    8  00000007   005  01  browser_back\n"
                         "    9  00000008   006  03  suspend\n"
                         "   10  00000009   007  00  ? \n"
                         "   11  0000000A   008  01  left_ctrlreturn\n"
                         "   12  0000000B   4294967295  02  0x00\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(TranslateTest, Generation4ImageIsBoundedBySize)
{
    const std::vector<Pattern> two = {{1, 1, 1, 0x00, 0x04}, {2, 2, 1, 0x00, 0x05}};
    const std::string both = std::string(kV2Heading) + "    0  00000001   001  01  a\n" +
                             "    1  00000002   002  01  b\n";

    // The header claims more patterns than the image holds.
    for (const uint32_t count : {3u, 1000u, 0xFFFFFFFFu}) {
        // Two patterns make 28 + 32 = 60 bytes, and the rows must stop there. 0xFFFFFFFF * 16
        // would wrap in 32 bits, so a limit computed that way could not be relied on.
        std::vector<uint8_t> image = v2_image(two, count);
        EXPECT_EQ(run([&] { return translate_mem_v2(image.data(), image.size()); }).out, both);
    }

    // A cut-off last pattern is not printed.
    std::vector<uint8_t> image = v2_image(two, 2);
    // At 59 bytes the first pattern, which ends at 44, is whole and the second lacks its last
    // byte.
    EXPECT_EQ(run([&] { return translate_mem_v2(image.data(), image.size() - 1); }).out,
              std::string(kV2Heading) + "    0  00000001   001  01  a\n");

    // Fewer patterns claimed than present.
    EXPECT_EQ(run([&] {
                  // Both patterns are in the image but the header says one, so the smaller of the
                  // two limits decides.
                  std::vector<uint8_t> one = v2_image(two, 1);
                  return translate_mem_v2(one.data(), one.size());
              }).out,
              std::string(kV2Heading) + "    0  00000001   001  01  a\n");

    // Too short for a header or for any pattern.
    for (const size_t size : {size_t{0}, size_t{10}, size_t{27}, size_t{43}}) {
        // 27 is one byte short of the header and 43 one byte short of the first pattern. The
        // heading is printed even without rows, whereas version 1 prints "No Keys Found".
        SCOPED_TRACE(size);
        EXPECT_EQ(run([&] { return translate_mem_v2(image.data(), size); }).out, kV2Heading);
    }
    EXPECT_EQ(run([] { return translate_mem_v2(nullptr, 100); }).out, kV2Heading);
}

// ---- listing ---------------------------------------------------------------

TEST_F(TranslateTest, ListedNamesAreDistinctAndAccepted)
{
    struct Table {
        int version;
        int count;
        const char *first;
        const char *last;
    };
    // The counts and the end rows are fixed here, so adding a name to a table means updating this
    // list too.
    for (const Table &t : {Table{NB_KEYS_V1, 46, "return", "browser_back"},
                           Table{NB_KEYS_V2, 59, "return", "browser_home"}}) {
        SCOPED_TRACE(t.version);
        ASSERT_EQ(nb_key_name_count(t.version), t.count);
        EXPECT_STREQ(nb_key_name_at(t.version, 0), t.first);
        EXPECT_STREQ(nb_key_name_at(t.version, t.count - 1), t.last);
        std::set<std::string> seen;
        for (int i = 0; i < t.count; ++i) {
            std::string name = nb_key_name_at(t.version, i);
            // A second row with the same name could not be reached by a first-match lookup.
            EXPECT_TRUE(seen.insert(name).second) << name;
            record_t r{};
            int report[2] = {};
            const int result = t.version == NB_KEYS_V1 ? translate_word_v1(name.data(), report)
                                                       : translate_word_v2(name.data(), &r);
            EXPECT_EQ(result, 1) << name;
        }
        // The end of a table is signalled by null, both at the index equal to the count and at -1.
        EXPECT_EQ(nb_key_name_at(t.version, t.count), nullptr);
        EXPECT_EQ(nb_key_name_at(t.version, -1), nullptr);
    }
    // An unknown version gives -22 as the count, so a caller has to check the sign before using it
    // as a loop limit.
    EXPECT_EQ(nb_key_name_count(3), -22);
    EXPECT_EQ(nb_key_name_at(0, 0), nullptr);
}

}  // namespace
