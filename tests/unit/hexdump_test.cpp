/*
 * Writes hexdump output into memory and compares it with hand-written lines, then with a second,
 * simpler implementation of the same layout. The hand-written cases fix the format itself, and the
 * reference extends the check to every byte value and to lengths around the line boundaries.
 */
#include <norba/hexdump.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string dump(const std::vector<uint8_t> &data)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    // A failure becomes a text that no expected dump equals, so the calling test fails with the
    // cause in its message.
    if (!out)
        return "open_memstream failed";
    hexdump(out, data.data(), data.size());
    // The stream must be closed before text and len are read, because they are only up to date
    // after a flush or close. The buffer then belongs to the caller and is freed after the copy.
    fclose(out);
    std::string result(text, len);
    free(text);
    return result;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last newline is dropped, so a final line that lacks its newline shows up as a
    // missing line.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// The line layout written out with printf, one field at a time.
std::string reference_dump(const std::vector<uint8_t> &data)
{
    std::string out;
    char field[16];
    const size_t size = data.size();
    for (size_t off = 0; off < size; off += 16) {
        // The width depends on the total size and not on the offset, so all lines of one dump
        // align.
        if (size <= 255)
            snprintf(field, sizeof field, "%02x: ", static_cast<unsigned>(off));
        else if (size <= 65535)
            snprintf(field, sizeof field, "%04x: ", static_cast<unsigned>(off));
        else
            snprintf(field, sizeof field, "%08x: ", static_cast<unsigned>(off & 0xFFFFFFFFu));
        out += field;
        // Runs over all 16 cells even on a short last line. Missing bytes take three blanks, which
        // keeps the character column in place.
        for (size_t i = off; i < off + 16; ++i) {
            if (i < size) {
                snprintf(field, sizeof field, "%02x ", data[i]);
                out += field;
            } else {
                out += "   ";
            }
        }
        out += ' ';
        for (size_t i = off; i < off + 16; ++i) {
            if (i >= size)
                out += ' ';
            else
                out += (data[i] >= 0x20 && data[i] <= 0x7E) ? static_cast<char>(data[i]) : '.';
        }
        out += '\n';
    }
    return out;
}

std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> v(n);
    // Values wrap after 255, so longer buffers repeat the full byte range.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i);
    return v;
}

TEST(Hexdump, TwoBytes)
{
    EXPECT_EQ(dump({0x41, 0x42}),
              "00: 41 42 " + std::string(14 * 3, ' ') + " AB" + std::string(14, ' ') + "\n");
}

TEST(Hexdump, EmptyPrintsNothing)
{
    EXPECT_EQ(dump({}), "");
}

TEST(Hexdump, SeventeenBytesTwoLines)
{
    const auto lines = lines_of(dump(counting(17)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "00: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................");
    EXPECT_EQ(lines[1], "10: 10 " + std::string(15 * 3, ' ') + " ." + std::string(15, ' '));
}

TEST(Hexdump, CharacterColumn)
{
    const auto lines = lines_of(dump({0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xE9, 0xFF}));
    ASSERT_EQ(lines.size(), 1u);
    // Skips 4 characters of offset, 48 of hex cells and the separating blank. 0x20 and 0x7E are
    // the outermost printable values, with 0x1F and 0x7F just outside.
    EXPECT_EQ(lines[0].substr(4 + 48 + 1), ". A~...." + std::string(8, ' '));
}

TEST(Hexdump, OffsetWidthFollowsSize)
{
    struct Case {
        size_t size;
        const char *first;
        const char *last;
    };
    // The sizes sit on both sides of each width change. The last offset is the size less one,
    // rounded down to 16: for 300 that is 288, or 0x120.
    const Case cases[] = {
        {255, "00: ", "f0: "},
        {256, "0000: ", "00f0: "},
        {300, "0000: ", "0120: "},
        {65535, "0000: ", "fff0: "},
        {65536, "00000000: ", "0000fff0: "},
        {65537, "00000000: ", "00010000: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const auto lines = lines_of(dump(counting(c.size)));
        ASSERT_EQ(lines.size(), (c.size + 15) / 16);
        EXPECT_EQ(lines.front().rfind(c.first, 0), 0u);
        EXPECT_EQ(lines.back().rfind(c.last, 0), 0u);
    }
}

TEST(Hexdump, MatchesPrintfLayoutForEveryByteAndLength)
{
    const auto all = counting(256);
    EXPECT_EQ(dump(all), reference_dump(all));
    for (size_t n = 1; n <= 33; ++n) {
        SCOPED_TRACE(n);
        // Takes the last n bytes, so each part ends in 0xFF. Lengths 1 to 33 cover partial lines,
        // exact lines and a third line holding one byte.
        std::vector<uint8_t> part(all.end() - static_cast<long>(n), all.end());
        EXPECT_EQ(dump(part), reference_dump(part));
    }
    // Above 65535 bytes, so the eight-digit offsets are compared as well.
    const auto large = counting(70000);
    EXPECT_EQ(dump(large), reference_dump(large));
}

}  // namespace
