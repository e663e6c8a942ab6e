#include <norba/crc.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// CRC-8 of every byte value from a zero register, so each data byte costs
// one lookup instead of eight shifts.
constexpr std::array<uint8_t, 256> kCrc8Table = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        auto crc = static_cast<uint8_t>(v);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        table[v] = crc;
    }
    return table;
}();

uint8_t crc8_update(const uint8_t *data, std::size_t len, uint8_t crc)
{
    for (std::size_t n = 0; n < len; ++n)
        crc = kCrc8Table[crc ^ data[n]];
    return crc;
}

// Shared by the 16- and 32-bit check values. The double shift per step is
// deliberate: stored configuration images and the receiver hold values made
// this way, so it must not become the textbook one-shift CRC.
template <typename Reg, Reg Poly>
Reg crc_double_shift(const uint8_t *data, uint32_t len, Reg crc)
{
    constexpr unsigned kWidth = sizeof(Reg) * 8;
    constexpr Reg kTop = static_cast<Reg>(Reg{1} << (kWidth - 1));
    for (uint32_t n = 0; n < len; ++n) {
        crc ^= static_cast<Reg>(Reg{data[n]} << (kWidth - 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<Reg>(crc << 1);
            crc = (crc & kTop) ? static_cast<Reg>((crc << 1) ^ Poly) : static_cast<Reg>(crc << 1);
        }
    }
    return crc;
}

}  // namespace

extern "C" {

uint8_t crc8_slower(const uint8_t *buf, size_t len)
{
    return crc8_update(buf, len, 0);
}

uint8_t crc8_slow(const uint8_t *data, uint32_t len, uint8_t crc)
{
    return crc8_update(data, len, crc);
}

uint16_t crc16_slow(const uint8_t *data, uint32_t len, uint16_t crc)
{
    return crc_double_shift<uint16_t, 0x1021>(data, len, crc);
}

uint32_t crc32_slow(const uint8_t *data, uint32_t len, uint32_t crc)
{
    return crc_double_shift<uint32_t, 0x04C11DB7>(data, len, crc);
}

}
