// Little-endian field access for the models' argument and result bytes.
// Reads past the end of a short argument area give 0, as a zero-padded
// command packet would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model.h"

namespace nbsim {

inline uint16_t le16(std::span<const uint8_t> p, size_t off)
{
    if (off + 2 > p.size())
        return 0;
    return static_cast<uint16_t>(p[off] | p[off + 1] << 8);
}

inline uint32_t le32(std::span<const uint8_t> p, size_t off)
{
    if (off + 4 > p.size())
        return 0;
    return static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
           static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}

inline void put16(Bytes &b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(Bytes &b, size_t off, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace nbsim
