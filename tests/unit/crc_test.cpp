/*
 * Pins the 8, 16 and 32-bit check values to fixed results for two short strings, then tests what
 * must hold for other input. A result can be passed back as the start value of the next call, so a
 * buffer may be fed in pieces. crc8_slower takes no start value and has to agree with crc8_slow
 * started from 0.
 */
#include <norba/crc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const uint8_t *bytes(const char *s)
{
    return reinterpret_cast<const uint8_t *>(s);
}

struct CheckValue {
    const char *input;
    uint8_t crc8;
    uint16_t crc16_from_0;
    uint32_t crc32_from_ffffffff;
};

// The 16/32-bit values differ from CRC-16/XMODEM (0x31C3) and
// CRC-32/MPEG-2 (0x0376E6E7) because of the double shift per step.
constexpr CheckValue kCheckValues[] = {
    {"123456789", 0xF4, 0xDC40, 0x86546B6C},
    {"abc", 0x5F, 0x4AF5, 0x58351DAB},
};

TEST(Crc, CheckValues)
{
    for (const auto &c : kCheckValues) {
        SCOPED_TRACE(c.input);
        const auto len = static_cast<uint32_t>(strlen(c.input));
        EXPECT_EQ(crc8_slower(bytes(c.input), len), c.crc8);
        EXPECT_EQ(crc8_slow(bytes(c.input), len, 0), c.crc8);
        EXPECT_EQ(crc16_slow(bytes(c.input), len, 0), c.crc16_from_0);
        EXPECT_EQ(crc32_slow(bytes(c.input), len, 0xFFFFFFFF), c.crc32_from_ffffffff);
    }
}

TEST(Crc, EmptyInputReturnsStartValue)
{
    // With length 0 the null pointer must not be read, and the start value comes back unchanged.
    EXPECT_EQ(crc8_slower(nullptr, 0), 0);
    EXPECT_EQ(crc8_slow(nullptr, 0, 0xA5), 0xA5);
    EXPECT_EQ(crc16_slow(nullptr, 0, 0x1234), 0x1234);
    EXPECT_EQ(crc32_slow(nullptr, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
}

TEST(Crc, ContinuingEqualsOnePass)
{
    // 300 bytes is more than an 8-bit counter can hold, and the step of 7 makes the first 256
    // bytes all different.
    std::vector<uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint8_t *p = data.data();

    EXPECT_EQ(crc8_slower(p, 300), crc8_slow(p + 100, 200, crc8_slow(p, 100, 0)));
    EXPECT_EQ(crc16_slow(p, 300, 0xFFFF), crc16_slow(p + 100, 200, crc16_slow(p, 100, 0xFFFF)));
    EXPECT_EQ(crc32_slow(p, 300, 0xFFFFFFFF),
              crc32_slow(p + 100, 200, crc32_slow(p, 100, 0xFFFFFFFF)));
}

TEST(Crc, Crc8SlowerReadsEveryByte)
{
    std::vector<uint8_t> data(300, 0x5A);
    const uint8_t before = crc8_slower(data.data(), data.size());
    // Index 299 lies past 255. A length cut to 8 bits would stop after 44 bytes and miss this
    // change.
    data[299] ^= 0x01;
    EXPECT_NE(crc8_slower(data.data(), data.size()), before);
}

}  // namespace
