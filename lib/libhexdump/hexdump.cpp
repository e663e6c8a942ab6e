/*
 * Prints a buffer to a stream as lines of a hex offset, sixteen byte columns and the same bytes as
 * characters. Each line is assembled in a stack array and written with one fwrite, using a digit
 * string and a character table built at compile time; a null stream or buffer prints nothing.
 */
#include <norba/hexdump.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::size_t kBytesPerLine = 16;
// "xxxxxxxx: " + 16 x "xx " + " " + 16 characters + "\n"
constexpr std::size_t kMaxLine = 8 + 2 + kBytesPerLine * 3 + 1 + kBytesPerLine + 1;

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<char, 256> make_shown_chars()
{
    std::array<char, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b)
        t[b] = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
    return t;
}
constexpr std::array<char, 256> kShown = make_shown_chars();

}  // namespace

extern "C" void hexdump(FILE *outf, const void *buf, size_t size)
{
    if (!outf || !buf)
        return;
    const auto *data = static_cast<const uint8_t *>(buf);
    // The width follows the size, not the last offset: 0x100 bytes get four digits although their
    // last line starts at 0xf0.
    const int offset_digits = size <= 0xff ? 2 : size <= 0xffff ? 4 : 8;

    char line[kMaxLine];
    for (std::size_t off = 0; off < size; off += kBytesPerLine) {
        char *out = line;
        const auto off32 = static_cast<uint32_t>(off);
        for (int shift = (offset_digits - 1) * 4; shift >= 0; shift -= 4)
            *out++ = kHexDigits[(off32 >> shift) & 0xf];
        *out++ = ':';
        *out++ = ' ';

        // Fixed before the hex columns are written, so a short last line keeps its characters
        // aligned.
        char *chars = out + kBytesPerLine * 3 + 1;
        const std::size_t n = size - off < kBytesPerLine ? size - off : kBytesPerLine;
        for (std::size_t i = 0; i < n; ++i) {
            const uint8_t b = data[off + i];
            out[0] = kHexDigits[b >> 4];
            out[1] = kHexDigits[b & 0xf];
            out[2] = ' ';
            out += 3;
            chars[i] = kShown[b];
        }
        for (std::size_t i = n; i < kBytesPerLine; ++i) {
            out[0] = out[1] = out[2] = ' ';
            out += 3;
            chars[i] = ' ';
        }
        *out = ' ';
        chars[kBytesPerLine] = '\n';
        fwrite(line, 1, static_cast<std::size_t>(chars + kBytesPerLine + 1 - line), outf);
    }
}
