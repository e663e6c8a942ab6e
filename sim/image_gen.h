// Firmware images made by the project for tests and the virtual demo:
// valid images of both header versions, images without a header for
// bootloaders 1 and 2, and deliberately broken ones. Header-only, so unit
// tests, the models and the image tool share it.
//
// Layout of a made image with a header (bootloader 3): the application
// header (110 or 121 bytes), then a body of a repeating pattern, padded to
// `length` bytes. app_size is the image length unless given; app_crc is the
// CRC-32 (reflected, 0xEDB88320) of the bytes from header_size to app_size,
// the range the virtual bootloader checks on "checkapp" (the header's
// stamped fields lie outside it).
//
// An image for bootloaders 1 and 2 (header_version 0) has no header: the
// body pattern from its first byte, with a version tag at kTagOffset
// ("NBFW", then major, minor and patch as 16-bit little-endian numbers),
// which the virtual bootloader reads to restart as that firmware. The tag
// is this generator's own; the library never looks for it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/wire.h"

namespace nbsim::image {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSignature = 0xBABECAFE;
constexpr size_t kV1Size = 110;
constexpr size_t kV2Size = 121;
constexpr size_t kTagOffset = 16;
constexpr char kTag[4] = {'N', 'B', 'F', 'W'};
constexpr size_t kTagSize = sizeof kTag + 6;

struct Recipe {
    int header_version = 2;  // 0: no header (bootloaders 1 and 2)
    uint16_t major = 4, minor = 10, patch = 0;
    std::string name = "NB-IR4-STD";  // app_name: the SKU
    std::string type = "release";
    std::string machine = "builder";
    std::string arch = "cm0";
    std::string branch = "main";
    uint32_t length = 4096;  // whole image in bytes
    std::optional<uint32_t> app_size;
    uint32_t scm_hash = 0x5EED0001;
    uint32_t build_timestamp = 1700000000;
    uint8_t encrypted = 0;
    uint8_t boot_flag = 0x55;
    uint8_t tested = 0xFF;
};

inline uint32_t crc32(std::span<const uint8_t> data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Text into a field of width bytes; a text of the full width gets no NUL.
inline void put_text(Bytes &b, size_t off, const std::string &text, size_t width)
{
    std::memset(&b[off], 0, width);
    std::memcpy(&b[off], text.data(), std::min(text.size(), width));
}

// The checksum the virtual bootloader expects of an application: over the
// bytes from header_size to app_size; 0 when that range is not there.
inline uint32_t app_crc_of(std::span<const uint8_t> app)
{
    const uint32_t header_size = le32(app, 8);
    const uint32_t app_size = le32(app, 16);
    if (header_size > app_size || app_size > app.size())
        return 0;
    return crc32(app.subspan(header_size, app_size - header_size));
}

// The firmware version a headerless image's tag names, if it has one.
struct Tag {
    uint16_t major = 0, minor = 0, patch = 0;
};
inline std::optional<Tag> tag_of(std::span<const uint8_t> app)
{
    if (app.size() < kTagOffset + kTagSize || !std::equal(kTag, kTag + sizeof kTag, app.begin() + kTagOffset))
        return std::nullopt;
    const size_t at = kTagOffset + sizeof kTag;
    return Tag{le16(app, at), le16(app, at + 2), le16(app, at + 4)};
}

// A valid image made to the recipe.
inline Bytes make(const Recipe &s)
{
    if (s.header_version == 0) {
        Bytes b(std::max<size_t>(s.length, kTagOffset + kTagSize), 0);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 7 + 3);
        std::copy(kTag, kTag + sizeof kTag, b.begin() + kTagOffset);
        put16(b, kTagOffset + 4, s.major);
        put16(b, kTagOffset + 6, s.minor);
        put16(b, kTagOffset + 8, s.patch);
        return b;
    }
    const size_t header = s.header_version == 1 ? kV1Size : kV2Size;
    Bytes b(std::max<size_t>(s.length, header), 0);
    for (size_t i = header; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    put32(b, 0, kSignature);
    put32(b, 4, static_cast<uint32_t>(s.header_version));
    put32(b, 8, static_cast<uint32_t>(header));
    put32(b, 16, s.app_size.value_or(static_cast<uint32_t>(b.size())));
    put16(b, 20, s.major);
    put16(b, 22, s.minor);
    put16(b, 24, s.patch);
    put32(b, 26, s.scm_hash);
    put16(b, 30, 1);
    put_text(b, 32, s.name, 30);
    put_text(b, 62, s.type, 10);
    put_text(b, 72, s.machine, 10);
    put_text(b, 82, s.arch, 10);
    put_text(b, 92, s.branch, 10);
    if (s.header_version == 1) {
        put32(b, 102, s.build_timestamp);
        put32(b, 106, 0);
    } else {
        b[102] = s.encrypted;
        b[103] = s.boot_flag;
        put16(b, 104, 0x1234);  // you, stupid, idiot, boot_flag2: carried
        put32(b, 106, 0xCAFED00D);
        b[110] = 0x5A;
        b[111] = 0xA5;
        put32(b, 112, s.build_timestamp);
        put32(b, 116, 0);
        b[120] = s.tested;
    }
    put32(b, 12, app_crc_of(b));
    return b;
}

// Ways of breaking an image.
enum class Broken {
    NoSignature,  // first word wrong
    Version3,     // header_version 3
    Truncated,    // cut inside its header
    Unaligned,    // one byte more than whole pages
    Empty,        // no bytes at all
    BadCrc,       // app_crc does not match the body
    AppSizePastEnd,     // app_size one byte more than the image
    HeaderSizePastEnd,  // header_size one byte more than the image
};

inline Bytes broken(const Recipe &s, Broken how)
{
    Bytes b = make(s);
    switch (how) {
    case Broken::NoSignature: put32(b, 0, 0x12345678); break;
    case Broken::Version3: put32(b, 4, 3); break;
    case Broken::Truncated: b.resize(s.header_version == 1 ? kV1Size - 10 : kV2Size - 1); break;
    case Broken::Unaligned: b.push_back(0xEE); break;
    case Broken::Empty: b.clear(); break;
    case Broken::BadCrc: put32(b, 12, le32(b, 12) ^ 0xFFFFFFFFu); break;
    case Broken::AppSizePastEnd: put32(b, 16, static_cast<uint32_t>(b.size() + 1)); break;
    case Broken::HeaderSizePastEnd: put32(b, 8, static_cast<uint32_t>(b.size() + 1)); break;
    }
    return b;
}

}  // namespace nbsim::image
