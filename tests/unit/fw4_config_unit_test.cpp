// Configuration images as byte buffers: checking both file versions,
// converting a version-1 file, and bounding the pattern count.
#include <norba/crc.h>
#include <norba/fw4.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libnorba/firmware/fw4.h"
#include "log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// convert_config hands its result to the caller, who releases it with free. The default deleter of
// unique_ptr would call delete on it, which is undefined for such memory.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using ImagePtr = std::unique_ptr<unsigned char, FreeDeleter>;

// A version-1 file: 16-bit big-endian total length, three unused bytes,
// then hash (4 bytes), modifier and usage per entry.
Bytes v1_file(const std::vector<std::array<uint8_t, 6>> &entries)
{
    // Five bytes of header plus six per entry: one entry gives 11 bytes, stored as 0x00 0x0B. The
    // length counts the header too.
    Bytes f(5 + 6 * entries.size(), 0);
    f[0] = static_cast<uint8_t>(f.size() >> 8);
    f[1] = static_cast<uint8_t>(f.size());
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(&f[5 + 6 * i], entries[i].data(), 6);
    return f;
}

// Takes the file by value because convert_config gets a writable pointer. A refused file comes
// back as an empty vector, and len is used only once an image exists.
Bytes convert(Bytes file)
{
    ssize_t len = -1;
    ImagePtr img(convert_config(file.data(), file.size(), &len));
    if (!img)
        return {};
    return Bytes(img.get(), img.get() + len);
}

uint32_t le32(const Bytes &b, size_t off)
{
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. The bytes EF BE AD DE give 0xDEADBEEF.
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

TEST(Fw4ConvertConfig, OneEntryGivesTheDocumentedImage)
{
    nbtest::LogCapture log;
    const Bytes file = v1_file({{0x11, 0x22, 0x33, 0x44, 0xE9, 0x66}});
    ASSERT_EQ(file.size(), 11u);
    Bytes img = convert(file);
    // 16 bytes of header, 12 of settings and 16 for the single pattern make 44.
    ASSERT_EQ(img.size(), 44u);

    const Bytes head = {0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    // The comparison stops at byte 12 because bytes 12 to 15 hold the check value, which is
    // computed separately below.
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 12), head);
    const Bytes rest = {
        0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // settings
        0x11, 0x22, 0x33, 0x44, 0x82, 0x00, 0x00, 0x00,                          // hash, te
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                                            // next, lp
        0x02, 0xE9, 0x00,                                                        // key record
    };
    EXPECT_EQ(Bytes(img.begin() + 16, img.end()), rest);
    // The check value covers the 28 bytes after the header, started from 0xFFFFFFFF and stored
    // little-endian.
    EXPECT_EQ(le32(img, 12), crc32_slow(img.data() + 16, 28, 0xFFFFFFFFu));
    EXPECT_EQ(valid_v2_config(img.data(), img.size()), 1);
}

TEST(Fw4ConvertConfig, UsageChoosesTheReport)
{
    struct Case {
        uint8_t usage, modifier;
        uint8_t report_id, out_modifier, out_key;
    };
    // Usages 0x66 to 0x68 select a report of their own, and the entry's modifier byte moves into
    // the record with key 0. 0x65 sits just below that range and must still be taken as an
    // ordinary key in report 1.
    const Case cases[] = {
        {0x66, 0xE9, 2, 0xE9, 0x00},  // consumer control
        {0x67, 0x01, 3, 0x01, 0x00},  // system control
        {0x68, 0x04, 4, 0x04, 0x00},  // browser
        {0x04, 0x02, 1, 0x02, 0x04},  // keyboard: the usage is the key
        {0x65, 0x00, 1, 0x00, 0x65},
    };
    nbtest::LogCapture log;
    std::vector<std::array<uint8_t, 6>> entries;
    for (const auto &c : cases)
        entries.push_back({1, 2, 3, 4, c.modifier, c.usage});
    Bytes img = convert(v1_file(entries));
    ASSERT_EQ(img.size(), 28 + 16 * std::size(cases));
    EXPECT_EQ(le32(img, 8), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Patterns start at 28 and are 16 bytes long, so the third one is at 60. Its time value is
        // at +4, and the last three bytes are report, modifier and key.
        const size_t p = 28 + 16 * i;
        EXPECT_EQ(le32(img, p + 4), 130u);
        EXPECT_EQ(img[p + 13], cases[i].report_id);
        EXPECT_EQ(img[p + 14], cases[i].out_modifier);
        EXPECT_EQ(img[p + 15], cases[i].out_key);
    }
}

TEST(Fw4ConvertConfig, RefusesEmptyAndMisalignedFiles)
{
    struct Case {
        size_t len;
        const char *message;
    };
    // Length 5 is a header without entries. Length 12 leaves 7 bytes after the header, not a
    // multiple of 6, and the message names that remainder. Lengths below 5 have no remainder, so
    // the message names the whole length.
    const Case cases[] = {
        {5, "configuration file is empty"},
        {12, "invalid configuration file: len 7"},
        {3, "invalid configuration file: len 3"},
        {0, "invalid configuration file: len 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        nbtest::LogCapture log;
        // One spare byte keeps the vector from being empty, so the length 0 case still passes a
        // real pointer and is refused for its length.
        Bytes file(c.len + 1, 0);
        ssize_t len = 1234;
        EXPECT_EQ(convert_config(file.data(), c.len, &len), nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

TEST(Fw4ValidConfig, VersionOneIsJudgedByItsLengthField)
{
    nbtest::LogCapture log;
    Bytes file = v1_file({{1, 2, 3, 4, 0, 4}});
    EXPECT_EQ(valid_v1_config(file.data(), file.size()), 1);
    EXPECT_TRUE(log.contains("found the first version of a config file"));
    // The field inside the file still says 11 while 10 bytes are passed. One byte cannot even hold
    // the 16-bit field, so that call and the null one must be refused before the field is read.
    EXPECT_EQ(valid_v1_config(file.data(), file.size() - 1), -1);
    EXPECT_TRUE(log.contains("size of file: 10 does not match size in file: 11"));
    EXPECT_EQ(valid_v1_config(file.data(), 1), -1);
    EXPECT_EQ(valid_v1_config(nullptr, 0), -1);
}

TEST(Fw4ValidConfig, CheckValueCoversEveryByteFromSixteenOn)
{
    nbtest::LogCapture quiet;
    Bytes img = convert(v1_file({{0x11, 0x22, 0x33, 0x44, 0xE9, 0x66}, {5, 6, 7, 8, 0, 4}}));
    ASSERT_EQ(img.size(), 60u);
    // Flips one bit in each byte of settings and both patterns, offsets 16 to 59. The log is
    // created anew for each offset, so a message from an earlier byte cannot satisfy the check.
    for (size_t off = 16; off < img.size(); ++off) {
        SCOPED_TRACE(off);
        nbtest::LogCapture log;
        Bytes bad = img;
        bad[off] ^= 0x01;
        EXPECT_EQ(valid_v2_config(bad.data(), bad.size()), -1);
        EXPECT_TRUE(log.contains("CRC mismatch. Calculated: 0x")) << log.text();
    }
    // Version fields and pattern count are outside the check value.
    for (size_t off = 4; off < 12; ++off) {
        // At offset 8 the flip turns a count of 2 into 66 and the image still passes. A valid
        // result therefore says nothing about the count, and code that walks the patterns has to
        // take its limit from pattern_count.
        Bytes other = img;
        other[off] ^= 0x40;
        EXPECT_EQ(valid_v2_config(other.data(), other.size()), 1) << off;
    }
}

TEST(Fw4ValidConfig, RefusesWhatIsNotAnImage)
{
    nbtest::LogCapture quiet;
    Bytes img = convert(v1_file({{1, 2, 3, 4, 0, 4}}));
    Bytes wrong_magic = img;
    wrong_magic[0] = 0xEE;
    struct Case {
        const char *name;
        const uint8_t *buf;
        size_t len;
    };
    // 15 is one byte short of the header. The null case carries a plausible length of 44, so it is
    // the pointer that has to be tested.
    const Case cases[] = {
        {"wrong magic", wrong_magic.data(), wrong_magic.size()},
        {"shorter than a header", img.data(), 15},
        {"null", nullptr, 44},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nbtest::LogCapture log;
        EXPECT_EQ(valid_v2_config(const_cast<uint8_t *>(c.buf), c.len), -1);
        EXPECT_TRUE(log.contains("not a valid configuration"));
    }
    // A header alone, with the check value of nothing, is an image.
    Bytes header(img.begin(), img.begin() + 16);
    // A CRC over no bytes returns its start value, hence 0xFFFFFFFF as the stored check value.
    std::memcpy(&header[12], "\xFF\xFF\xFF\xFF", 4);
    EXPECT_EQ(valid_v2_config(header.data(), header.size()), 1);
}

// The result is the smaller of the header's count and the number of whole patterns that fit behind
// offset 28. For 60 bytes that is (60 - 28) / 16 = 2, and for 59 bytes the second pattern is cut,
// leaving 1.
TEST(Fw4PatternCount, HeaderCountIsBoundedByTheBuffer)
{
    nbtest::LogCapture log;
    Bytes img = convert(v1_file({{1, 2, 3, 4, 0, 4}, {5, 6, 7, 8, 0, 5}}));
    EXPECT_EQ(norba::pattern_count(img.data(), img.size()), 2u);
    img[8] = 0xFF;
    img[9] = 0xFF;
    img[10] = 0xFF;
    img[11] = 0xFF;
    EXPECT_EQ(norba::pattern_count(img.data(), img.size()), 2u);
    EXPECT_EQ(norba::pattern_count(img.data(), img.size() - 1), 1u);
    // 27 is below the offset of the first pattern. An unsigned 27 - 28 would wrap to a huge
    // number, so this length has to give 0 without that subtraction.
    EXPECT_EQ(norba::pattern_count(img.data(), 27), 0u);
    img[8] = 0;
    img[9] = 0;
    img[10] = 0;
    img[11] = 0;
    EXPECT_EQ(norba::pattern_count(img.data(), img.size()), 0u);
}

}  // namespace
