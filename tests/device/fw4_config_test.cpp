// Configuration images against the virtual receiver: reading, saving,
// loading in the three write forms, checked and converted files, display
// and normalizing, and receivers that report impossible lengths.
#include <norba/crc.h>
#include <norba/fw4.h>
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "case_printer.h"
#include "fw4_fixture.h"

namespace {

using namespace fw4test;
namespace fs = std::filesystem;

// A path that cannot be opened gives an empty result rather than an error, so comparing it with a
// non-empty image still fails the test.
Bytes read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An existing file is truncated first, which lets a loop write one case after another to the same
// path without leftovers from a longer one.
void write_file(const fs::path &p, const Bytes &b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Each byte is widened before the shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int. There is no bounds check: the caller must have four bytes at off.
uint32_t le32(const Bytes &b, size_t off)
{
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// Sets the check value of an image in place.
void seal(Bytes &img)
{
    // The sum runs from byte 16 to the end, leaving out the first 12 bytes and the check value
    // itself, stored little-endian at 12 to 15. Call it after the last change to those bytes or to
    // the length; an image under 16 bytes would make the subtraction wrap.
    const uint32_t crc = crc32_slow(img.data() + 16, static_cast<uint32_t>(img.size() - 16), 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i)
        img[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Gives each test its own scratch directory on top of the virtual receiver. SetUp opens no
// receiver: a test chooses its firmware revision with open(), and m is used after that.
class Fw4Config : public Fw4Device {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/fw4cfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        Fw4Device::TearDown();
        fs::remove_all(dir);
    }
    // Three learned buttons and settings that differ from a new receiver's.
    void learn_some()
    {
        // Three patterns of 16 bytes after a 28-byte header make the 76-byte image that the
        // expected chunk lists and the refusal messages rely on.
        ASSERT_TRUE(m->add_pattern({0x11111111, 100, 0xFFFFFFFF, 0, 1, 0x00, 0x04}));
        ASSERT_TRUE(m->add_pattern({0x22222222, 120, 0x00000001, 1, 2, 0xE9, 0x00}));
        ASSERT_TRUE(m->add_pattern({0x33333333, 100, 0xFFFFFFFF, 0, 3, 0x01, 0x00}));
        m->set_settings_word(0, 0x15);
        // Comes last so that the check value matches the settings word just changed; tests compare
        // and reload this image as a valid one.
        m->update_crc();
    }
    // The data lengths of the "cfg1_write" chunks received.
    std::vector<int> write_chunks() const
    {
        std::vector<int> lens;
        // The length of a write is the single byte after four bytes of other arguments, unlike
        // "cfg1_read", where a 32-bit length stands at the same place.
        for (const auto &e : m->received_of("cfg1_write"))
            lens.push_back(e.args[4]);
        return lens;
    }
    // Covers the chunked and the bytewise write form, so one check serves all revisions. It does
    // not look at "updatecrc".
    bool nothing_written() const { return count_of("cfg1_write") == 0 && count_of("cfg1_poke") == 0; }

    fs::path dir;
};

// ---- reading the image

TEST_F(Fw4Config, ReadsTheImageInChunksOfTheExchange)
{
    open(5);
    learn_some();
    const Bytes expected = m->image();
    ASSERT_EQ(expected.size(), 76u);
    struct Case {
        uint8_t xlen;
        std::vector<uint32_t> chunks;
    };
    // A chunk is 17 bytes shorter than the exchange: 32 leaves 15 and 64 leaves 47. The 76 bytes
    // then split into 5 * 15 + 1, or 47 + 29.
    const Case cases[] = {
        {32, {15, 15, 15, 15, 15, 1}},
        {64, {47, 29}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.xlen));
        m->received.clear();
        uint8_t *img = nullptr;
        ASSERT_EQ(get_config(&img, c.xlen, 0), 76);
        EXPECT_EQ(Bytes(img, img + 76), expected);
        std::free(img);
        std::vector<uint32_t> chunks;
        uint32_t next = 0;
        for (const auto &e : m->received_of("cfg1_read")) {
            EXPECT_EQ(e.len, c.xlen);
            // Each offset must equal the sum of the lengths before it, which rules out gaps,
            // overlaps and reordering.
            EXPECT_EQ(le32(e.args, 0), next);
            chunks.push_back(le32(e.args, 4));
            next += chunks.back();
        }
        EXPECT_EQ(chunks, c.chunks);
    }
    uint8_t *img = nullptr;
    // An exchange size other than the two above is refused, and the pointer stays null, so there
    // is nothing to free.
    EXPECT_EQ(get_config(&img, 48, 0), -1);
    EXPECT_TRUE(log.contains("invalid buf size"));
    EXPECT_EQ(img, nullptr);
}

TEST_F(Fw4Config, ImpossibleLengthsAreRefusedBeforeAllocating)
{
    open(0);
    // The first two values turn negative when taken as a signed 32-bit number; the third is the
    // smallest length above the limit.
    for (uint32_t reported : {0xFFFFFFFFu, 0x80000000u, uint32_t{NB_CFG_MAX_SIZE} + 1}) {
        SCOPED_TRACE(reported);
        m->reported_size = reported;
        m->received.clear();
        uint8_t *img = nullptr;
        EXPECT_EQ(get_config(&img, 32, 1), -1);
        EXPECT_EQ(img, nullptr);
        EXPECT_EQ(count_of("cfg1_read"), 0u);
        EXPECT_TRUE(log.contains("not a configuration image"));
        EXPECT_EQ(nb_save_config((dir / "x.cfg").c_str()), -1);
        // A refused length must not leave an empty or partial file behind.
        EXPECT_FALSE(fs::exists(dir / "x.cfg"));
    }
}

TEST_F(Fw4Config, LengthBeyondTheStoreFailsOnTheRead)
{
    open(0);
    // This length gets past the size check, so the failure comes from the receiver rejecting a
    // read past its store. The pointer must still be null afterwards, although earlier chunks may
    // have arrived.
    m->reported_size = static_cast<uint32_t>(m->store.size()) + 40;
    uint8_t *img = nullptr;
    EXPECT_EQ(get_config(&img, 64, 0), -1);
    EXPECT_EQ(img, nullptr);
    EXPECT_TRUE(log.contains("invalid address you idiot"));
}

TEST_F(Fw4Config, EmptyImage)
{
    open(0);
    m->reported_size = 0;
    uint8_t *img = nullptr;
    // Zero is a success here: the caller gets a non-null pointer it must free, though no read was
    // sent.
    std::string out = stdout_of([&] { EXPECT_EQ(get_config(&img, 32, 1), 0); });
    ASSERT_NE(img, nullptr);
    std::free(img);
    EXPECT_EQ(count_of("cfg1_read"), 0u);
    EXPECT_EQ(out.find('['), std::string::npos) << "no progress bar for an empty image";
}

// ---- save and load round trips

struct RoundTrip {
    // One firmware revision with the exchange size expected for its reads and the data lengths
    // expected for its writes.
    int revision;
    uint32_t read_xlen;
    std::vector<int> write_chunks;  // empty: one "cfg1_poke" per byte
};
NB_PRINT_CASE(RoundTrip, "4." << c.revision)

class Fw4RoundTrip : public Fw4Config, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(Fw4RoundTrip, SavedImageLoadsBackByteForByte)
{
    const RoundTrip &c = GetParam();
    open(c.revision);
    learn_some();
    const Bytes before = m->image();
    const fs::path file = dir / "saved.cfg";

    ASSERT_EQ(nb_save_config(file.c_str()), 0);
    EXPECT_EQ(read_file(file), before);
    for (const auto &e : m->received_of("cfg1_read"))
        EXPECT_EQ(e.len, c.read_xlen);

    // A receiver that has forgotten everything gets it all back.
    m->format();
    m->set_settings_word(0, 0);
    m->update_crc();
    // Makes sure the receiver really differs from the file; otherwise a load that did nothing
    // would pass.
    ASSERT_NE(m->image(), before);
    m->received.clear();
    ASSERT_EQ(nb_load_config(file.c_str()), 0);
    EXPECT_EQ(m->image(), before);
    EXPECT_TRUE(m->crc_ok());
    // The file carries its own check value in bytes 12 to 15, so writing it back byte for byte
    // needs no recalculation on the receiver.
    EXPECT_EQ(count_of("updatecrc"), 0u);
    if (c.write_chunks.empty()) {
        auto pokes = m->received_of("cfg1_poke");
        ASSERT_EQ(pokes.size(), before.size());
        // Pokes must cover the image in ascending order, offsets 0 to 75, with none skipped or
        // repeated.
        for (size_t i = 0; i < pokes.size(); ++i)
            ASSERT_EQ(le32(pokes[i].args, 0), i);
        EXPECT_EQ(count_of("cfg1_write"), 0u);
    } else {
        EXPECT_EQ(write_chunks(), c.write_chunks);
        EXPECT_EQ(count_of("cfg1_poke"), 0u);
    }
}

// Both lists add up to 76, the size of the image from learn_some(); a change to its number of
// buttons changes them too.
const std::vector<int> k15 = {15, 15, 15, 15, 15, 1};
const std::vector<int> k47 = {47, 29};

// Reads move from 32 to 64 bytes at revision 5. Writes change twice: bytewise up to 2, chunks of
// 15 for 3 and 4, chunks of 47 from 5 on.
INSTANTIATE_TEST_SUITE_P(
    EveryRevision, Fw4RoundTrip,
    ::testing::Values(RoundTrip{0, 32, {}}, RoundTrip{1, 32, {}}, RoundTrip{2, 32, {}}, RoundTrip{3, 32, k15},
                      RoundTrip{4, 32, k15}, RoundTrip{5, 64, k47}, RoundTrip{6, 64, k47}, RoundTrip{7, 64, k47},
                      RoundTrip{8, 64, k47}, RoundTrip{9, 64, k47}, RoundTrip{10, 64, k47}),
    [](const auto &p) { return "fw4_" + std::to_string(p.param.revision); });

// An image of one button (44 bytes): chunks of 15 with a shorter last one,
// or one chunk.
TEST_F(Fw4Config, OneButtonImageChunks)
{
    // The header is 28 bytes: the marker 0xDEADBEEF in little-endian order, the button count 1 at
    // offset 8, and a check value at 12 that stays zero until seal() fills it in. The 16 pattern
    // bytes follow.
    Bytes img = {0xEF, 0xBE, 0xAD, 0xDE, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                 1,    0,    0,    0,    0xF, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t b = 0; b < 16; ++b)
        img.push_back(static_cast<uint8_t>(0xA0 + b));
    seal(img);
    const fs::path file = dir / "one.cfg";
    write_file(file, img);
    struct Case {
        int revision;
        std::vector<int> chunks;
    };
    // 44 bytes split into 15 + 15 + 14 at revision 3, but fit in a single chunk of up to 47 at
    // revision 5.
    for (const Case &c : {Case{3, {15, 15, 14}}, Case{5, {44}}}) {
        SCOPED_TRACE(c.revision);
        open(c.revision);
        EXPECT_EQ(nb_load_config(file.c_str()), 0);
        EXPECT_EQ(write_chunks(), c.chunks);
        EXPECT_EQ(Bytes(m->store.begin(), m->store.begin() + 44), img);
        // The next pass opens another revision, so the device is closed and the simulator emptied
        // first.
        nb_close_device();
        nbsim::reset();
    }
}

TEST_F(Fw4Config, VersionOneFileIsConvertedAndWritten)
{
    open(5);
    // The first two bytes are the file length in big-endian order, 0x000B = 11: a 5-byte header
    // and one 6-byte record.
    const Bytes v1 = {0x00, 0x0B, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0xE9, 0x66};
    const fs::path file = dir / "old.cfg";
    write_file(file, v1);
    ASSERT_EQ(nb_load_config(file.c_str()), 0);
    EXPECT_TRUE(log.contains("found the first version of a config file"));
    const Bytes img = m->image();
    ASSERT_EQ(img.size(), 44u);
    EXPECT_TRUE(m->crc_ok());
    EXPECT_EQ(le32(img, 0), 0xDEADBEEFu);
    EXPECT_EQ(le32(img, 4), 1u);
    const auto patterns = m->patterns();
    ASSERT_EQ(patterns.size(), 1u);
    // The key bytes 11 22 33 44 are read little-endian. The timing value 0x82 is in no byte of the
    // file; it is 130, which the normalize cases below call the default.
    EXPECT_EQ(patterns[0], (Gen4Model::Pattern{0x44332211, 0x82, 0xFFFFFFFF, 0xFF, 2, 0xE9, 0x00}));
    EXPECT_EQ(m->settings_word(0), 0xFFFFFFFFu);
    EXPECT_EQ(m->settings_word(1), 0x0Fu);
}

// ---- files that must not reach the receiver

TEST_F(Fw4Config, RefusedFilesWriteNothing)
{
    open(0);
    learn_some();
    const Bytes good = m->image();

    Bytes crc_off = good;
    // Offset 40 lies in the first pattern (28 to 43). The stored check value is left alone, so it
    // no longer matches.
    crc_off[40] ^= 0x04;  // a pattern byte
    Bytes garbage(50, 0x42);
    // Starts like an image, but its first two bytes read big-endian equal
    // its length: taken as a version-1 file, which does not convert.
    Bytes looks_v1(0xEFBE, 0);
    std::copy(good.begin(), good.end(), looks_v1.begin());
    Bytes empty_v1 = {0x00, 0x05, 0, 0, 0};
    // Sound check values over images whose button count says otherwise
    // than their length.
    Bytes count_high = good;
    // The count becomes 4 while (76 - 28) / 16 gives 3. Sealing again gets the image past the
    // check value, so the count is what refuses it.
    count_high[8] += 1;
    seal(count_high);
    Bytes extra_byte = good;
    // Of 77 bytes, 49 follow the header: three patterns and one byte over. The rounded-down count
    // agrees, so the whole length has to be compared.
    extra_byte.push_back(0x00);
    seal(extra_byte);
    Bytes too_large(NB_CFG_MAX_SIZE + 16, 0xFF);
    std::copy(good.begin(), good.begin() + 8, too_large.begin());
    // The count is derived from the oversized length so that the two agree, leaving the size limit
    // as the reason for refusal.
    const uint32_t patterns = (NB_CFG_MAX_SIZE + 16 - NB_CFG_PATTERNS) / 16;
    for (int b = 0; b < 4; ++b)
        too_large[8 + b] = static_cast<uint8_t>(patterns >> (8 * b));
    seal(too_large);

    struct Case {
        const char *name;
        Bytes file;
        int result;
        const char *message;
    };
    // The garbage file has no marker, and its first two bytes read as 0x4242 = 16962, not its
    // length of 50, so it passes for neither version.
    const Case cases[] = {
        {"check value", crc_off, -1, "CRC mismatch. Calculated: 0x"},
        {"neither version", garbage, -1, "invalid configuration file"},
        {"version-1 length", looks_v1, -1, "could not convert config file"},
        {"empty version 1", empty_v1, -1, "configuration file is empty"},
        {"count above length", count_high, -1, "it says it holds 4 buttons, but its 76 bytes hold 3"},
        {"stray byte", extra_byte, -1, "it says it holds 3 buttons, but its 77 bytes hold 3"},
        {"too large", too_large, -1, "more than a receiver holds"},
    };
    // One revision for each write form: bytewise, chunks of 15 and chunks of 47.
    for (int revision : {0, 3, 5}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on 4." + std::to_string(revision));
            nb_close_device();
            nbsim::reset();
            open(revision);
            learn_some();
            const fs::path file = dir / "bad.cfg";
            write_file(file, c.file);
            EXPECT_EQ(nb_load_config(file.c_str()), c.result);
            EXPECT_TRUE(log.contains(c.message)) << log.text();
            EXPECT_TRUE(nothing_written());
            // Holds because learn_some() rebuilds the same image on each fresh receiver.
            EXPECT_EQ(m->image(), good);
        }
    }
    // A file that cannot be opened gives -6, whereas refused contents give -1.
    EXPECT_EQ(nb_load_config((dir / "missing.cfg").c_str()), -6);
    EXPECT_TRUE(log.contains("could not open file"));
    EXPECT_TRUE(nothing_written());
}

TEST_F(Fw4Config, FailedChunkStopsTheLoad)
{
    open(5);
    learn_some();
    const fs::path file = dir / "saved.cfg";
    ASSERT_EQ(nb_save_config(file.c_str()), 0);
    int chunks = 0;
    // The handler takes over the reply to each write and fails the second one. The image goes out
    // as 47 + 29, so the first chunk has already been accepted; a count of 2 also shows that the
    // failed chunk is not retried.
    m->on("cfg1_write", [&chunks](std::span<const uint8_t>, unsigned) {
        ++chunks;
        return nbsim::CommandModel::Reply{static_cast<uint8_t>(chunks == 2 ? 0xFF : 0), {}};
    });
    EXPECT_EQ(nb_load_config(file.c_str()), -1);
    EXPECT_EQ(chunks, 2);
    EXPECT_TRUE(log.contains("invalid address you idiot"));
    EXPECT_TRUE(log.contains("failure loading config"));
}

// ---- saving: file names

TEST_F(Fw4Config, FileNames)
{
    open(0);
    EXPECT_EQ(nb_save_config(nullptr), -6);
    EXPECT_TRUE(log.contains("File (NULL) is invalid"));

    // A 300-character name is used whole; one more character is refused.
    fs::path sub = dir / std::string(200, 'd');
    fs::create_directories(sub);
    // Joining with an empty name adds the trailing slash. With a 17-character scratch directory
    // this gives 219 characters, and 81 more fill it up to 300.
    std::string name = (sub / "").string();
    name += std::string(300 - name.size(), 'f');
    ASSERT_EQ(name.size(), 300u);
    EXPECT_EQ(nb_save_config(name.c_str()), 0);
    EXPECT_EQ(read_file(name), m->image());
    EXPECT_EQ(nb_save_config((name + "g").c_str()), -6);
    EXPECT_TRUE(log.contains("file name too long"));
    EXPECT_FALSE(fs::exists(name + "g"));

    // Missing parent directories are not created; the save fails like any other file that cannot
    // be opened.
    EXPECT_EQ(nb_save_config((dir / "no" / "such" / "dir").c_str()), -6);
}

// ---- display

TEST_F(Fw4Config, DisplayShowsTheImageAndItsKeys)
{
    open(0);
    ASSERT_TRUE(m->add_pattern({0xABCD0123, 100, 0xFFFFFFFF, 0, 2, 0xE9, 0x00}));
    std::string out = stdout_of([] { EXPECT_EQ(nb_display_config(), 0); });
    EXPECT_NE(out.find("ef be ad de"), std::string::npos);
    EXPECT_NE(out.find("Recorded Keys:"), std::string::npos);
    EXPECT_NE(out.find("ABCD0123"), std::string::npos);
    EXPECT_NE(out.find("vol_up"), std::string::npos);
    for (const auto &e : m->received_of("cfg1_read"))
        EXPECT_EQ(e.len, 32u);
    // With the receiver now answering with an error status, the display must report the failed
    // read instead of printing an image.
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_display_config(), -1);
    EXPECT_TRUE(log.contains("couldn't get config"));
}

// ---- normalizing timing values

struct NormalizeCase {
    // The timing values to store, one pattern each, and the value all of them should have
    // afterwards.
    const char *name;
    std::vector<uint32_t> te;
    int common;  // -1: the image stays as it is
};
NB_PRINT_CASE(NormalizeCase, c.name)

class Fw4Normalize : public Fw4Config, public ::testing::WithParamInterface<NormalizeCase> {};

TEST_P(Fw4Normalize, MostCommonTimingValue)
{
    const NormalizeCase &c = GetParam();
    open(1);
    for (size_t i = 0; i < c.te.size(); ++i)
        ASSERT_TRUE(m->add_pattern({static_cast<uint32_t>(0x100 + i), c.te[i], 0xFFFFFFFF, 0, 1, 0, 4}));
    const Bytes before = m->image();
    m->received.clear();
    EXPECT_EQ(nb_normalize_config(), 0);
    if (c.common < 0) {
        EXPECT_EQ(m->image(), before);
        EXPECT_TRUE(nothing_written());
        EXPECT_EQ(count_of("updatecrc"), 0u);
        return;
    }
    for (const auto &p : m->patterns())
        EXPECT_EQ(p.te, static_cast<uint32_t>(c.common));
    // Normalizing rewrites the whole image, one poke per byte at this revision, and then has the
    // receiver recalculate the check value; "updatecrc" must come last to cover the new bytes.
    EXPECT_EQ(count_of("cfg1_poke"), before.size());
    EXPECT_EQ(m->commands.back(), "updatecrc");
    EXPECT_TRUE(m->crc_ok());
    EXPECT_TRUE(log.contains("number most common: " + std::to_string(c.common)));
    // Only the timing words changed.
    Bytes after = m->image();
    // Puts the old timing words back, at offset 4 of each pattern (32, 48 and so on), and then the
    // old check value. If the images are now equal, nothing else was touched.
    for (size_t i = 0; i < c.te.size(); ++i)
        for (size_t b = 0; b < 4; ++b)
            after[28 + 16 * i + 4 + b] = before[28 + 16 * i + 4 + b];
    std::copy(before.begin() + 12, before.begin() + 16, after.begin() + 12);
    EXPECT_EQ(after, before);
}

// In the tie, 200 and 100 occur twice each and 200 wins by coming first. With nothing but 130, or
// no patterns at all, the call still returns 0 but writes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, Fw4Normalize,
                         ::testing::Values(NormalizeCase{"documented", {100, 100, 200, 130}, 100},
                                           NormalizeCase{"tie_goes_to_first_seen", {200, 100, 100, 200}, 200},
                                           NormalizeCase{"only_default_values", {130, 130}, -1},
                                           NormalizeCase{"no_patterns", {}, -1}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(Fw4Config, NormalizeIsNotInTheBaseTable)
{
    // Revision 0 lacks the command and gives -12; the cases above use revision 1 for that reason.
    open(0);
    EXPECT_EQ(nb_normalize_config(), -12);
}

}  // namespace
