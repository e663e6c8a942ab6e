// The protocol tables, the field packing and checks of each protocol, and
// the two engines (pulse distance, bi-phase) that read and write frames from
// those tables.
#include "libnorba/irproto/protocols.h"

#include <bit>
#include <cstdint>

namespace norba::ir {

namespace {

// ---- matching windows

// Leader durations: within 25 % of nominal.
constexpr uint32_t kLeaderPercent = 25;
// Bit durations: within 35 % of the nearer nominal. A pulse-distance bit is
// judged on its mark + space sum, which the receiver's skew leaves alone
// (what the mark gains the space loses) ...
constexpr uint32_t kBitPercent = 35;
// ... and its mark and space each within 50 %: a receiver lengthens marks
// by up to 200 µs (NEC's 560 µs marks come out near 760).
constexpr uint32_t kHalfPercent = 50;

bool within(uint32_t d, uint32_t nominal, uint32_t below, uint32_t above)
{
    const uint64_t d100 = uint64_t{d} * 100;
    return d100 >= uint64_t{nominal} * (100 - below) && d100 <= uint64_t{nominal} * (100 + above);
}

bool within(uint32_t d, uint32_t nominal, uint32_t percent)
{
    return within(d, nominal, percent, percent);
}

// The remote's clock as the frame shows it so far: measured microseconds
// against the nominal microseconds they stand for. Durations are judged
// against nominals scaled by it, so a remote running fast or slow keeps its
// bits inside their windows. It starts from the leader (judged unscaled)
// weighed equally with the nominal leader: two durations alone are too
// uncertain a clock.
struct Clock {
    uint64_t measured, nominal;

    bool within(uint64_t d, uint64_t n, uint32_t percent) const
    {
        const uint64_t dn = d * nominal * 100, nm = n * measured;
        return dn >= nm * (100 - percent) && dn <= nm * (100 + percent);
    }
    // 0 or 1 for the nominal d is taken as, -1 when it fits neither. Two
    // nominals are split at their midpoint, so a duration is always read
    // as the nearer one.
    int classify(uint64_t d, uint64_t n0, uint64_t n1) const
    {
        if (n0 == n1)
            return within(d, n0, kBitPercent) ? 0 : -1;
        const int pick = nearer(d, n0, n1);
        return within(d, pick ? n1 : n0, kBitPercent) ? pick : -1;
    }
    int nearer(uint64_t d, uint64_t n0, uint64_t n1) const { return d * nominal * 2 < (n0 + n1) * measured ? 0 : 1; }
    // Whether d is at most delta away from n, both in nominal time.
    bool near(uint64_t d, uint64_t n, uint64_t delta) const
    {
        const uint64_t dn = d * nominal, nm = n * measured, dm = delta * measured;
        return dn + dm >= nm && dn <= nm + dm;
    }
    void add(uint64_t d, uint64_t n)
    {
        measured += d;
        nominal += n;
    }
};

// Durations beyond any window are clamped, so that the arithmetic above
// cannot overflow.
uint64_t clamped(uint32_t d)
{
    return d < (1u << 24) ? d : (1u << 24);
}

uint32_t bits_of(uint64_t v, int first, int count)
{
    return static_cast<uint32_t>((v >> first) & ((uint64_t{1} << count) - 1));
}

// ---- pack and unpack, one pair per frame layout

constexpr uint32_t inv8(uint32_t v) { return ~v & 0xFFu; }
constexpr uint32_t inv13(uint32_t v) { return ~v & 0x1FFFu; }

// Apple's remotes: NEC's frame with the ID bytes 0xEE, 0x87, then a parity
// bit C and F (7 bits), then the remote's pairing ID. C makes the number of
// ones in C, F and the ID odd. `.ir` address the ID, command F.
constexpr uint32_t kAppleId = 0xEE | 0x87 << 8;

uint32_t apple_parity(uint32_t f, uint32_t id)
{
    return static_cast<uint32_t>(std::popcount(f) + std::popcount(id) + 1) & 1u;
}

// NEC and NECext share 32 bits, NEC42 and NEC42ext 42; the complement
// checks pick the plain name, Apple's ID bytes and parity Apple, and every
// other frame is the ext one.
bool unpack_nec(uint64_t b, int count, Fields &f)
{
    if (count == 32) {
        const uint32_t b0 = bits_of(b, 0, 8), b1 = bits_of(b, 8, 8), b2 = bits_of(b, 16, 8), b3 = bits_of(b, 24, 8);
        if (bits_of(b, 0, 16) == kAppleId && (b2 & 1u) == apple_parity(b2 >> 1, b3)) {
            f = Fields{NB_IRPROTO_APPLE, b3, b2 >> 1};
        } else if (b1 == inv8(b0) && b3 == inv8(b2)) {
            f = Fields{NB_IRPROTO_NEC, b0, b2};
        } else {
            f = Fields{NB_IRPROTO_NECEXT, b0 | b1 << 8, b2 | b3 << 8};
        }
        return true;
    }
    if (count == 42) {
        const uint32_t a = bits_of(b, 0, 13), na = bits_of(b, 13, 13), c = bits_of(b, 26, 8), nc = bits_of(b, 34, 8);
        if (na == inv13(a) && nc == inv8(c))
            f = Fields{NB_IRPROTO_NEC42, a, c};
        else
            f = Fields{NB_IRPROTO_NEC42EXT, bits_of(b, 0, 26), bits_of(b, 26, 16)};
        return true;
    }
    return false;
}

void pack_nec(int protocol, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    switch (protocol) {
    case NB_IRPROTO_NEC:
        b = a | inv8(a) << 8 | c << 16 | uint64_t{inv8(c)} << 24;
        count = 32;
        break;
    case NB_IRPROTO_NECEXT:
        b = a | uint64_t{c} << 16;
        count = 32;
        break;
    case NB_IRPROTO_APPLE:
        b = kAppleId | uint64_t{apple_parity(c, a) | c << 1} << 16 | uint64_t{a} << 24;
        count = 32;
        break;
    case NB_IRPROTO_NEC42:
        b = a | uint64_t{inv13(a)} << 13 | uint64_t{c} << 26 | uint64_t{inv8(c)} << 34;
        count = 42;
        break;
    default:  // NEC42ext
        b = a | uint64_t{c} << 26;
        count = 42;
        break;
    }
}

bool unpack_nec_repeat(uint64_t, int count, Fields &f)
{
    f = Fields{NB_IRPROTO_NEC};
    f.repeat_signal = true;
    return count == 0;
}

// Samsung32: A, A, C, ~C; the one-bit frame is its repeat (either bit).
bool unpack_samsung(uint64_t b, int count, Fields &f)
{
    if (count == 1) {
        f = Fields{NB_IRPROTO_SAMSUNG32};
        f.repeat_signal = true;
        return true;
    }
    const uint32_t b0 = bits_of(b, 0, 8), b1 = bits_of(b, 8, 8), b2 = bits_of(b, 16, 8), b3 = bits_of(b, 24, 8);
    if (count != 32 || b1 != b0 || b3 != inv8(b2))
        return false;
    f = Fields{NB_IRPROTO_SAMSUNG32, b0, b2};
    return true;
}

void pack_samsung(int, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    b = a | a << 8 | c << 16 | uint64_t{inv8(c)} << 24;
    count = 32;
}

bool unpack_pioneer(uint64_t b, int count, Fields &f)
{
    const uint32_t b0 = bits_of(b, 0, 8), b1 = bits_of(b, 8, 8), b2 = bits_of(b, 16, 8), b3 = bits_of(b, 24, 8);
    if (count != 32 || b1 != inv8(b0) || b3 != inv8(b2))
        return false;
    f = Fields{NB_IRPROTO_PIONEER, b0, b2};
    return true;
}

void pack_pioneer(int, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    b = a | inv8(a) << 8 | c << 16 | uint64_t{inv8(c)} << 24;
    count = 32;
}

// RCA: A (4 bits), C (8), ~A, ~C.
bool unpack_rca(uint64_t b, int count, Fields &f)
{
    const uint32_t a = bits_of(b, 0, 4), c = bits_of(b, 4, 8), na = bits_of(b, 12, 4), nc = bits_of(b, 16, 8);
    if (count != 24 || na != (~a & 0xFu) || nc != inv8(c))
        return false;
    f = Fields{NB_IRPROTO_RCA, a, c};
    return true;
}

void pack_rca(int, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    b = a | c << 4 | (~a & 0xFu) << 12 | uint64_t{inv8(c)} << 16;
    count = 24;
}

// Kaseikyo: vendor (16 bits), parity nibble, genre1, genre2, command (10),
// id (2), and a check byte.
uint32_t vendor_parity(uint32_t vendor)
{
    const uint32_t x = (vendor ^ vendor >> 8) & 0xFFu;
    return (x ^ x >> 4) & 0xFu;
}

// The Kaseikyo vendors named as protocols of their own, each with its
// layout of the 32 bits after the vendor code and its check. A frame that
// passes the `.ir` format's Kaseikyo checks (vendor parity nibble, check
// byte) is a Kaseikyo frame, whatever its vendor, so that saved `.ir` files
// keep their Kaseikyo records; a vendor's name goes to the frames with its
// code and its own check that the Kaseikyo checks refuse. Denon-K's check
// is Kaseikyo's, so its frames always decode as Kaseikyo; Panasonic's and
// JVC-K's differ only in the parity nibble (their D's low nibble).
struct KaseikyoVendor {
    int protocol;
    uint16_t vendor;
    bool (*unpack)(uint64_t b, Fields &f);   // the fields, false when the check fails
    uint64_t (*pack)(uint32_t a, uint32_t c);  // bits 16-47
};

uint32_t nibble_sum(uint32_t v)
{
    return (v & 0xFu) + (v >> 4 & 0xFu);
}

uint32_t nibble_xor(uint32_t v)
{
    return (v ^ v >> 4) & 0xFu;
}

// Panasonic and JVC-K: D, S, F (8 bits each), D^S^F.
bool unpack_dsf(uint64_t b, Fields &f)
{
    const uint32_t d = bits_of(b, 16, 8), s = bits_of(b, 24, 8), c = bits_of(b, 32, 8);
    if (bits_of(b, 40, 8) != (d ^ s ^ c))
        return false;
    f.address = d | s << 8;
    f.command = c;
    return true;
}

uint64_t pack_dsf(uint32_t a, uint32_t c)
{
    const uint32_t d = a & 0xFFu, s = a >> 8 & 0xFFu;
    return uint64_t{d} << 16 | uint64_t{s} << 24 | uint64_t{c} << 32 | uint64_t{d ^ s ^ c} << 40;
}

// Denon-K: parity nibble 0, D (4 bits), S (4 bits), F (12 bits), and the
// generic check byte.
bool unpack_denon_k(uint64_t b, Fields &f)
{
    if (bits_of(b, 16, 4) != 0 || bits_of(b, 40, 8) != (bits_of(b, 16, 8) ^ bits_of(b, 24, 8) ^ bits_of(b, 32, 8)))
        return false;
    f.address = bits_of(b, 20, 4) | bits_of(b, 24, 4) << 4;
    f.command = bits_of(b, 28, 12);
    return true;
}

uint64_t pack_denon_k(uint32_t a, uint32_t c)
{
    const uint64_t body = uint64_t{a & 0xFu} << 20 | uint64_t{a >> 4 & 0xFu} << 24 | uint64_t{c} << 28;
    return body | uint64_t{bits_of(body, 16, 8) ^ bits_of(body, 24, 8) ^ bits_of(body, 32, 8)} << 40;
}

// Mitsubishi-K: 6, D, S, F (8 bits each), T = 15 - the nibbles of S and F.
bool unpack_mitsubishi_k(uint64_t b, Fields &f)
{
    const uint32_t d = bits_of(b, 20, 8), s = bits_of(b, 28, 8), c = bits_of(b, 36, 8);
    if (bits_of(b, 16, 4) != 6 || bits_of(b, 44, 4) != ((15 - nibble_sum(s) - nibble_sum(c)) & 0xFu))
        return false;
    f.address = d | s << 8;
    f.command = c;
    return true;
}

uint64_t pack_mitsubishi_k(uint32_t a, uint32_t c)
{
    const uint32_t d = a & 0xFFu, s = a >> 8 & 0xFFu;
    const uint32_t t = (15 - nibble_sum(s) - nibble_sum(c)) & 0xFu;
    return uint64_t{6} << 16 | uint64_t{d} << 20 | uint64_t{s} << 28 | uint64_t{c} << 36 | uint64_t{t} << 44;
}

// Sharp-K: 15, D (4 bits), S, F (8 bits each), E (4 bits), C = the XOR of
// D, E and the nibbles of S and F. `.ir` address D + 16·S + 4096·E.
bool unpack_sharp_k(uint64_t b, Fields &f)
{
    const uint32_t d = bits_of(b, 20, 4), s = bits_of(b, 24, 8), c = bits_of(b, 32, 8), e = bits_of(b, 40, 4);
    if (bits_of(b, 16, 4) != 15 || bits_of(b, 44, 4) != (d ^ nibble_xor(s) ^ nibble_xor(c) ^ e))
        return false;
    f.address = d | s << 4 | e << 12;
    f.command = c;
    return true;
}

uint64_t pack_sharp_k(uint32_t a, uint32_t c)
{
    const uint32_t d = a & 0xFu, s = a >> 4 & 0xFFu, e = a >> 12 & 0xFu;
    const uint32_t x = d ^ nibble_xor(s) ^ nibble_xor(c) ^ e;
    return uint64_t{15} << 16 | uint64_t{d} << 20 | uint64_t{s} << 24 | uint64_t{c} << 32 | uint64_t{e} << 40 |
           uint64_t{x} << 44;
}

// Teac-K: 1, D (4 bits), S, F (8 bits each), T = D + the nibbles of S and F.
bool unpack_teac_k(uint64_t b, Fields &f)
{
    const uint32_t d = bits_of(b, 20, 4), s = bits_of(b, 24, 8), c = bits_of(b, 32, 8);
    if (bits_of(b, 16, 4) != 1 || bits_of(b, 40, 8) != ((d + nibble_sum(s) + nibble_sum(c)) & 0xFFu))
        return false;
    f.address = d | s << 4;
    f.command = c;
    return true;
}

uint64_t pack_teac_k(uint32_t a, uint32_t c)
{
    const uint32_t d = a & 0xFu, s = a >> 4 & 0xFFu;
    const uint32_t t = (d + nibble_sum(s) + nibble_sum(c)) & 0xFFu;
    return uint64_t{1} << 16 | uint64_t{d} << 20 | uint64_t{s} << 24 | uint64_t{c} << 32 | uint64_t{t} << 40;
}

//                                   protocol          vendor  layout and check
constexpr KaseikyoVendor kKaseikyoVendors[] = {
    {NB_IRPROTO_PANASONIC, 0x2002, unpack_dsf, pack_dsf},
    {NB_IRPROTO_DENON_K, 0x3254, unpack_denon_k, pack_denon_k},
    {NB_IRPROTO_JVC_K, 0x0103, unpack_dsf, pack_dsf},
    {NB_IRPROTO_MITSUBISHI_K, 0xCB23, unpack_mitsubishi_k, pack_mitsubishi_k},
    {NB_IRPROTO_SHARP_K, 0x5AAA, unpack_sharp_k, pack_sharp_k},
    {NB_IRPROTO_TEAC_K, kTeacVendor, unpack_teac_k, pack_teac_k},
};

bool unpack_kaseikyo(uint64_t b, int count, Fields &f)
{
    if (count != 48)
        return false;
    const uint32_t vendor = bits_of(b, 0, 16), b2 = bits_of(b, 16, 8), b3 = bits_of(b, 24, 8),
                   b4 = bits_of(b, 32, 8), b5 = bits_of(b, 40, 8);
    if ((b2 & 0xFu) == vendor_parity(vendor) && b5 == (b2 ^ b3 ^ b4)) {
        const uint32_t genre1 = b2 >> 4, genre2 = b3 & 0xFu, id = b4 >> 6;
        f = Fields{NB_IRPROTO_KASEIKYO, id << 24 | vendor << 8 | genre1 << 4 | genre2,
                   (b3 >> 4) | (b4 & 0x3Fu) << 4};
        return true;
    }
    for (const KaseikyoVendor &v : kKaseikyoVendors) {
        if (vendor == v.vendor) {
            f = Fields{v.protocol};
            return v.unpack(b, f);
        }
    }
    return false;
}

void pack_kaseikyo(int, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    const uint32_t vendor = (a >> 8) & 0xFFFFu, genre1 = (a >> 4) & 0xFu, genre2 = a & 0xFu, id = (a >> 24) & 3u;
    const uint32_t b2 = vendor_parity(vendor) | genre1 << 4;
    const uint32_t b3 = genre2 | (c & 0xFu) << 4;
    const uint32_t b4 = ((c >> 4) & 0x3Fu) | id << 6;
    b = vendor | b2 << 16 | uint64_t{b3} << 24 | uint64_t{b4} << 32 | uint64_t{b2 ^ b3 ^ b4} << 40;
    count = 48;
}

void pack_kaseikyo_vendor(int protocol, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    for (const KaseikyoVendor &v : kKaseikyoVendors) {
        if (v.protocol == protocol)
            b = v.vendor | v.pack(a, c);
    }
    count = 48;
}

// Teac-K's ditto: its leader with no bits, standing for the frame before.
bool unpack_teac_repeat(uint64_t, int count, Fields &f)
{
    f = Fields{NB_IRPROTO_TEAC_K};
    f.repeat_signal = true;
    return count == 0;
}

// SIRC: command (7 bits), then the address; the bit count names it.
bool unpack_sirc(uint64_t b, int count, Fields &f)
{
    int protocol = 0;
    switch (count) {
    case 12: protocol = NB_IRPROTO_SIRC; break;
    case 15: protocol = NB_IRPROTO_SIRC15; break;
    case 20: protocol = NB_IRPROTO_SIRC20; break;
    default: return false;
    }
    f = Fields{protocol, bits_of(b, 7, count - 7), bits_of(b, 0, 7)};
    return true;
}

void pack_sirc(int protocol, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    count = protocol == NB_IRPROTO_SIRC ? 12 : protocol == NB_IRPROTO_SIRC15 ? 15 : 20;
    b = c | uint64_t{a} << 7;
}

// RC5: S1 S2 T A4..A0 C5..C0, first bit highest; S2 names RC5 or RC5X.
bool unpack_rc5(uint64_t b, Fields &f)
{
    if (!(b >> 13 & 1u))
        return false;
    const int protocol = (b >> 12 & 1u) ? NB_IRPROTO_RC5 : NB_IRPROTO_RC5X;
    f = Fields{protocol, bits_of(b, 6, 5), bits_of(b, 0, 6), static_cast<uint8_t>(b >> 11 & 1u)};
    return true;
}

void pack_rc5(int protocol, uint32_t a, uint32_t c, uint8_t toggle, uint64_t &b, int &count)
{
    const uint32_t s2 = protocol == NB_IRPROTO_RC5 ? 1 : 0;
    b = 1u << 13 | s2 << 12 | uint32_t{toggle & 1u} << 11 | (a & 0x1Fu) << 6 | (c & 0x3Fu);
    count = 14;
}

// RC6 mode 0: start bit 1, mode 000, T, A7..A0, C7..C0.
bool unpack_rc6(uint64_t b, Fields &f)
{
    if ((b >> 17) != 0x8u)
        return false;
    f = Fields{NB_IRPROTO_RC6, bits_of(b, 8, 8), bits_of(b, 0, 8), static_cast<uint8_t>(b >> 16 & 1u)};
    return true;
}

void pack_rc6(int, uint32_t a, uint32_t c, uint8_t toggle, uint64_t &b, int &count)
{
    b = 0x8u << 17 | uint32_t{toggle & 1u} << 16 | a << 8 | c;
    count = 21;
}

// RC6 mode 6: start bit 1, mode 110, T, then a body of 20, 24 or 32 bits.
// Each length is a row of its own (the bit count tells them apart).
bool unpack_rc6_6(uint64_t b, int body, uint32_t &value, uint8_t &toggle)
{
    if ((b >> (body + 1)) != 0xEu)
        return false;
    toggle = static_cast<uint8_t>(b >> body & 1u);
    value = bits_of(b, 0, body);
    return true;
}

// RC6-6-20 (S of 4 bits) and RC6-6-24 (S of 8 bits): D (8 bits), S, F
// (8 bits); `.ir` address D + 256·S. One reading, the S width a parameter.
template <int Protocol, int SBits>
bool unpack_rc6_6_dsf(uint64_t b, Fields &f)
{
    uint32_t v = 0;
    uint8_t t = 0;
    if (!unpack_rc6_6(b, 16 + SBits, v, t))
        return false;
    const uint32_t d = v >> (8 + SBits), s = v >> 8 & ((1u << SBits) - 1u);
    f = Fields{Protocol, d | s << 8, v & 0xFFu, t};
    return true;
}

// RC6-6-32: OEM1, OEM2, D, F (8 bits each); `.ir` address the first 24 bits
// as one number. MCE is the frame with the header's toggle 0 and OEM1 128:
// OEM2 (S), its own toggle, D (7 bits), F; `.ir` address D + 128·S.
bool unpack_rc6_6_32(uint64_t b, Fields &f)
{
    uint32_t v = 0;
    uint8_t t = 0;
    if (!unpack_rc6_6(b, 32, v, t))
        return false;
    if (t == 0 && (v >> 24) == 0x80u) {
        f = Fields{NB_IRPROTO_MCE, (v >> 8 & 0x7Fu) | (v >> 16 & 0xFFu) << 7, v & 0xFFu,
                   static_cast<uint8_t>(v >> 15 & 1u)};
        return true;
    }
    f = Fields{NB_IRPROTO_RC6_6_32, v >> 8, v & 0xFFu, t};
    return true;
}

void pack_rc6_6(int protocol, uint32_t a, uint32_t c, uint8_t toggle, uint64_t &b, int &count)
{
    int body = 32;
    uint64_t v = 0;
    uint32_t t = toggle & 1u;
    switch (protocol) {
    case NB_IRPROTO_RC6_6_20:
        body = 20;
        v = (a & 0xFFu) << 12 | (a >> 8 & 0xFu) << 8 | c;
        break;
    case NB_IRPROTO_RC6_6_24:
        body = 24;
        v = (a & 0xFFu) << 16 | (a >> 8 & 0xFFu) << 8 | c;
        break;
    case NB_IRPROTO_RC6_6_32: v = uint64_t{a} << 8 | c; break;
    default:  // MCE
        v = uint64_t{0x80} << 24 | uint64_t{a >> 7 & 0xFFu} << 16 | uint64_t{t} << 15 | (a & 0x7Fu) << 8 | c;
        t = 0;
        break;
    }
    b = uint64_t{0xE} << (body + 1) | uint64_t{t} << body | v;
    count = body + 5;
}

// JVC: A (8 bits), C (8 bits). The header-less copies that follow a held
// key's first frame are its repeats; they carry the values too.
bool unpack_jvc(uint64_t b, int count, Fields &f)
{
    if (count != 16)
        return false;
    f = Fields{NB_IRPROTO_JVC, bits_of(b, 0, 8), bits_of(b, 8, 8)};
    return true;
}

bool unpack_jvc_repeat(uint64_t b, int count, Fields &f)
{
    if (!unpack_jvc(b, count, f))
        return false;
    f.repeat_signal = true;
    return true;
}

// Mitsubishi: A (8 bits), C (8 bits), no check; JVC packs the same way.
bool unpack_mitsubishi(uint64_t b, int count, Fields &f)
{
    if (count != 16)
        return false;
    f = Fields{NB_IRPROTO_MITSUBISHI, bits_of(b, 0, 8), bits_of(b, 8, 8)};
    return true;
}

void pack_a8c8(int, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    b = a | c << 8;
    count = 16;
}

// Sharp and Denon: A (5 bits), C (8 bits) and two extension bits, then
// after the split the second frame: A, ~C and two other extension bits.
// The extension bits name the code: Sharp 1 then 2, Denon 0 then 3.
struct SharpExtension {
    int protocol;
    uint32_t first, second;
};
constexpr SharpExtension kSharpExtensions[] = {{NB_IRPROTO_SHARP, 1, 2}, {NB_IRPROTO_DENON, 0, 3}};

bool unpack_sharp(uint64_t b, int count, Fields &f)
{
    if (count != 30)
        return false;
    const uint32_t a = bits_of(b, 0, 5), c = bits_of(b, 5, 8), e1 = bits_of(b, 13, 2);
    const uint32_t a2 = bits_of(b, 15, 5), nc = bits_of(b, 20, 8), e2 = bits_of(b, 28, 2);
    if (a2 != a || nc != inv8(c))
        return false;
    for (const SharpExtension &e : kSharpExtensions) {
        if (e.first == e1 && e.second == e2) {
            f = Fields{e.protocol, a, c};
            return true;
        }
    }
    return false;
}

void pack_sharp(int protocol, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    const SharpExtension &e = kSharpExtensions[protocol == NB_IRPROTO_SHARP ? 0 : 1];
    b = a | c << 5 | e.first << 13 | uint64_t{a} << 15 | uint64_t{inv8(c)} << 20 | uint64_t{e.second} << 28;
    count = 30;
}

// Samsung36: D, S (8 bits each), the split, E (4 bits), F, ~F (8 bits each).
// `.ir` address D + 256·S, command F + 256·E.
bool unpack_samsung36(uint64_t b, int count, Fields &f)
{
    if (count != 36)
        return false;
    const uint32_t e = bits_of(b, 16, 4), c = bits_of(b, 20, 8), nc = bits_of(b, 28, 8);
    if (nc != inv8(c))
        return false;
    f = Fields{NB_IRPROTO_SAMSUNG36, bits_of(b, 0, 16), c | e << 8};
    return true;
}

void pack_samsung36(int, uint32_t a, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    const uint32_t f = c & 0xFFu, e = c >> 8;
    b = a | uint64_t{e} << 16 | uint64_t{f} << 20 | uint64_t{inv8(f)} << 28;
    count = 36;
}

// Symphony: 12 bits sent MSB-first; the `.ir` command is their value.
uint32_t reversed(uint32_t v, int count)
{
    uint32_t r = 0;
    for (int i = 0; i < count; ++i)
        r |= ((v >> i) & 1u) << (count - 1 - i);
    return r;
}

bool unpack_symphony(uint64_t b, int count, Fields &f)
{
    if (count != 12)
        return false;
    f = Fields{NB_IRPROTO_SYMPHONY, 0, reversed(bits_of(b, 0, 12), 12)};
    return true;
}

void pack_symphony(int, uint32_t, uint32_t c, uint8_t, uint64_t &b, int &count)
{
    b = reversed(c, 12);
    count = 12;
}

// RC-MM as IrpTransmogrifier's Nokia entries send it: 2-bit symbols, the
// first-sent symbol and within it the first-sent bit highest. Nokia12: D
// (4 bits), F (8); Nokia: D, S, F (8 bits each); Nokia32: D, S (8 bits
// each), T, X (7 bits), F (8 bits). `.ir` address D + 256·S + 65536·X,
// command F; Nokia32's T is the frame's toggle. The symbol count names it.
uint32_t symbols_reversed(uint64_t v, int count)
{
    uint32_t r = 0;
    for (int i = 0; i < count; i += 2)
        r = r << 2 | static_cast<uint32_t>(v >> i & 3u);
    return r;
}

bool unpack_rcmm(uint64_t b, int count, Fields &f)
{
    const uint32_t v = symbols_reversed(b, count);
    switch (count) {
    case 12: f = Fields{NB_IRPROTO_NOKIA12, v >> 8, v & 0xFFu}; return true;
    case 24: f = Fields{NB_IRPROTO_NOKIA, (v >> 16) | (v >> 8 & 0xFFu) << 8, v & 0xFFu}; return true;
    case 32:
        f = Fields{NB_IRPROTO_NOKIA32, (v >> 24) | (v >> 16 & 0xFFu) << 8 | (v >> 8 & 0x7Fu) << 16, v & 0xFFu,
                   static_cast<uint8_t>(v >> 15 & 1u)};
        return true;
    default: return false;
    }
}

void pack_rcmm(int protocol, uint32_t a, uint32_t c, uint8_t toggle, uint64_t &b, int &count)
{
    uint32_t v = 0;
    switch (protocol) {
    case NB_IRPROTO_NOKIA12:
        count = 12;
        v = a << 8 | c;
        break;
    case NB_IRPROTO_NOKIA:
        count = 24;
        v = (a & 0xFFu) << 16 | (a >> 8 & 0xFFu) << 8 | c;
        break;
    default:  // Nokia32
        count = 32;
        v = (a & 0xFFu) << 24 | (a >> 8 & 0xFFu) << 16 | uint32_t{toggle & 1u} << 15 | (a >> 16 & 0x7Fu) << 8 | c;
        break;
    }
    b = symbols_reversed(v, count);
}

// ---- the tables

// Pioneer remotes send every press as two or more copies of the frame, 26 ms
// apart (0.42 of a frame); NEC-family remotes send repeat codes, or copies
// at least 0.55 of a frame apart.
//                                 leader        mark0 mark1 space0 space1 stop  gap  bits copy gap
constexpr PulseDistance kNec{9000, 4500, 560, 560, 560, 1690, true, 4000, 42, 0, unpack_nec, 0, 0, 0};
constexpr PulseDistance kNecRepeat{9000, 2250, 560, 560, 560, 1690, true, 4000, 0, 0, unpack_nec_repeat, 0, 0, 0};
constexpr PulseDistance kPioneer{8500, 4225, 500, 500, 500, 1500, true, 4000, 32, 50, unpack_pioneer, 0, 0, 0};
constexpr PulseDistance kSamsung{4500, 4500, 550, 550, 550, 1650, true, 5000, 32, 0, unpack_samsung, 0, 0, 0};
constexpr PulseDistance kRca{4000, 4000, 500, 500, 1000, 2000, true, 4000, 24, 0, unpack_rca, 0, 0, 0};
constexpr PulseDistance kKaseikyo{3456, 1728, 432, 432, 432, 1296, true, 4000, 48, 0, unpack_kaseikyo, 0, 0, 0};
// Sharp-K's timing (unit 400) is read by the Kaseikyo row (unit 432): the
// remote's clock is followed from the leader on.
constexpr PulseDistance kSharpK{3200, 1600, 400, 400, 400, 1200, true, 4000, 48, 0, unpack_kaseikyo, 0, 0, 0};
// Teac-K's ditto: leader 8,-8 units and a stop mark. Samsung32's and RCA's
// leaders are near; their bits (1 or 24 at least) are not there.
constexpr PulseDistance kTeacRepeat{3456, 3456, 432, 432, 432, 1296, true, 4000, 0, 0, unpack_teac_repeat, 0, 0, 0};
constexpr PulseDistance kSirc{2400, 600, 600, 1200, 600, 600, false, 3000, 20, 0, unpack_sirc, 0, 0, 0};
// JVC's leader fits NEC's and Pioneer's windows and its bits theirs: its
// 16 bits (they need 32 or 42) tell it apart. Its header-less repeat and
// Mitsubishi have no leader; their mark-to-space ratios (1:1 and 1:3
// against 1:3 and 1:7) keep them apart, and Mitsubishi's 16 bits keep it
// from the 15-bit codes of the same timing.
constexpr PulseDistance kJvc{8400, 4200, 525, 525, 525, 1575, true, 4000, 16, 0, unpack_jvc, 0, 0, 0};
constexpr PulseDistance kJvcRepeat{0, 0, 525, 525, 525, 1575, true, 4000, 16, 0, unpack_jvc_repeat, 0, 0, 0};
constexpr PulseDistance kMitsubishi{0, 0, 300, 300, 900, 2100, true, 4000, 16, 0, unpack_mitsubishi, 0, 0, 0};
// Sharp and Denon: two 15-bit frames 165 units (43.56 ms) apart, read as
// one: the second frame is the split's far side. Mitsubishi's timing is 14 %
// longer; its 16 bits and lone frame keep it apart.
constexpr PulseDistance kSharp{0, 0, 264, 264, 792, 1848, true, 4000, 30, 0, unpack_sharp, 15, 264, 43560};
// Samsung36: Samsung32's leader and bits, a 560/5040 split after 16 bits;
// Samsung32 reads no frame with the split (32 bits, no such space).
constexpr PulseDistance kSamsung36{4500, 4500, 560, 560, 560, 1680, true, 5000, 36, 0, unpack_samsung36, 16, 560, 5040};
// Symphony: no leader, a 0 is a short mark and a long space, a 1 the
// reverse; the last bit's mark ends the frame.
constexpr PulseDistance kSymphony{0, 0, 400, 1250, 1250, 400, false, 4000, 12, 0, unpack_symphony, 0, 0, 0};
// RC-MM: unit 1/36 kHz (27.8 µs); leader 15,-10 units, symbols a 6-unit
// mark and a space of 10, 16, 22 or 28 units, a stop mark. Its leader is
// the only one this short; the rows without a leader want other bit sums
// (Mitsubishi, JVC's repeat) or marks (Sharp, Symphony) after its first mark.
constexpr PulseDistance kRcMm{417, 278, 167, 167, 278, 444, true, 4000, 32, 0, unpack_rcmm, 0, 0, 0, 2, 611, 778};

// RC5 takes 0.35 units, which still keeps runs of NEC's 560 µs bits (0.37
// off) out and lets a first 2-unit mark run 15 % long; RC6, protected by
// its leader, takes 0.45, as the receiver's skew is a larger part of its
// 444 µs unit.
//                         unit leader      1 first  bits double invisible units tol/100 gap
constexpr BiPhase kRc6{444, 2666, 889, true, 21, 4, false, 3, 45, 2666, unpack_rc6};
constexpr BiPhase kRc6_6_20{444, 2666, 889, true, 25, 4, false, 3, 45, 2666, unpack_rc6_6_dsf<NB_IRPROTO_RC6_6_20, 4>};
constexpr BiPhase kRc6_6_24{444, 2666, 889, true, 29, 4, false, 3, 45, 2666, unpack_rc6_6_dsf<NB_IRPROTO_RC6_6_24, 8>};
constexpr BiPhase kRc6_6_32{444, 2666, 889, true, 37, 4, false, 3, 45, 2666, unpack_rc6_6_32};
constexpr BiPhase kRc5{889, 0, 0, false, 14, -1, true, 2, 35, 2700, unpack_rc5};

//   period   gap after frame / repeat   least gap
constexpr Spacing kNecSpacing{110000, 0, 0, 10000};
constexpr Spacing kSamsungSpacing{0, 46000, 97000, 5000};
constexpr Spacing kRc5Spacing{128 * 889, 0, 0, 2700};
constexpr Spacing kRc6Spacing{107000, 0, 0, 2666};
constexpr Spacing kRc6GapSpacing{0, 100000, 100000, 2666};
constexpr Spacing kSircSpacing{45000, 0, 0, 3000};
constexpr Spacing kKaseikyoSpacing{130000, 0, 0, 4000};
constexpr Spacing kRcaSpacing{0, 8000, 8000, 4000};
constexpr Spacing kPioneerSpacing{0, 26000, 26000, 4000};
constexpr Spacing kJvcSpacing{46420, 0, 0, 4000};
constexpr Spacing kMitsubishiSpacing{0, 24000, 24000, 4000};
constexpr Spacing kSharpSpacing{0, 43560, 43560, 4000};
constexpr Spacing kKaseikyoVendorSpacing{0, 74736, 74736, 4000};  // 173 units
constexpr Spacing kKaseikyo100Spacing{0, 43200, 43200, 4000};     // 100 units
constexpr Spacing kSharpKSpacing{0, 19200, 19200, 4000};          // 48 units of 400
constexpr Spacing kSamsung36Spacing{108000, 0, 0, 5000};
constexpr Spacing kSymphonySpacing{0, 8000, 8000, 4000};
constexpr Spacing kRcMmSpacing{100000, 0, 0, 4000};

constexpr EncodeRule kNecRule{Engine::PulseDistance, &kNec, &kNecRepeat, 0, 0, kNecSpacing, pack_nec};
constexpr EncodeRule kSamsungRule{Engine::PulseDistance, &kSamsung, &kSamsung, 1, 1, kSamsungSpacing, pack_samsung};
constexpr EncodeRule kRc5Rule{Engine::BiPhase, &kRc5, nullptr, 0, 0, kRc5Spacing, pack_rc5};
constexpr EncodeRule kRc6Rule{Engine::BiPhase, &kRc6, nullptr, 0, 0, kRc6Spacing, pack_rc6};
constexpr EncodeRule kRc6_6_20Rule{Engine::BiPhase, &kRc6_6_20, nullptr, 0, 0, kRc6GapSpacing, pack_rc6_6};
constexpr EncodeRule kRc6_6_24Rule{Engine::BiPhase, &kRc6_6_24, nullptr, 0, 0, kRc6GapSpacing, pack_rc6_6};
constexpr EncodeRule kRc6_6_32Rule{Engine::BiPhase, &kRc6_6_32, nullptr, 0, 0, kRc6Spacing, pack_rc6_6};
constexpr EncodeRule kSircRule{Engine::PulseDistance, &kSirc, nullptr, 0, 0, kSircSpacing, pack_sirc};
constexpr EncodeRule kKaseikyoRule{Engine::PulseDistance, &kKaseikyo, nullptr, 0, 0, kKaseikyoSpacing,
                                   pack_kaseikyo};
constexpr EncodeRule kRcaRule{Engine::PulseDistance, &kRca, nullptr, 0, 0, kRcaSpacing, pack_rca};
constexpr EncodeRule kPioneerRule{Engine::PulseDistance, &kPioneer, nullptr, 0, 0, kPioneerSpacing, pack_pioneer};
constexpr EncodeRule kJvcRule{Engine::PulseDistance, &kJvc, &kJvcRepeat, 0, -1, kJvcSpacing, pack_a8c8};
constexpr EncodeRule kMitsubishiRule{Engine::PulseDistance, &kMitsubishi, nullptr, 0, 0, kMitsubishiSpacing,
                                     pack_a8c8};
constexpr EncodeRule kKaseikyoVendorRule{Engine::PulseDistance, &kKaseikyo, nullptr, 0, 0, kKaseikyoVendorSpacing,
                                         pack_kaseikyo_vendor};
constexpr EncodeRule kMitsubishiKRule{Engine::PulseDistance, &kKaseikyo, nullptr, 0, 0, kKaseikyo100Spacing,
                                      pack_kaseikyo_vendor};
constexpr EncodeRule kSharpKRule{Engine::PulseDistance, &kSharpK, nullptr, 0, 0, kSharpKSpacing, pack_kaseikyo_vendor};
constexpr EncodeRule kTeacKRule{Engine::PulseDistance, &kKaseikyo, &kTeacRepeat, 0, 0, kKaseikyo100Spacing,
                                pack_kaseikyo_vendor};
constexpr EncodeRule kSharpRule{Engine::PulseDistance, &kSharp, nullptr, 0, 0, kSharpSpacing, pack_sharp};
constexpr EncodeRule kSamsung36Rule{Engine::PulseDistance, &kSamsung36, nullptr, 0, 0, kSamsung36Spacing,
                                    pack_samsung36};
constexpr EncodeRule kSymphonyRule{Engine::PulseDistance, &kSymphony, nullptr, 0, 0, kSymphonySpacing,
                                   pack_symphony};
constexpr EncodeRule kRcMmRule{Engine::PulseDistance, &kRcMm, nullptr, 0, 0, kRcMmSpacing, pack_rcmm};

// ---- the engines

// Where a frame ends: after a mark, a space of at least the end gap, the end
// of the input, or a last (short) space at the end of the input.
enum class After : uint8_t { Gap, Space, NeedMore };

After after_mark(const uint32_t *w, size_t n, size_t i, bool final, uint32_t end_gap)
{
    if (i + 1 >= n)
        return final ? After::Gap : After::NeedMore;
    if (w[i + 1] >= end_gap || (final && i + 2 == n))
        return After::Gap;
    return After::Space;
}

Attempt try_pd(const PulseDistance &p, const uint32_t *w, size_t n, bool final, Fields &f, size_t &used)
{
    const uint64_t leader = uint64_t{p.leader_mark} + p.leader_space;
    // The clock's starting weight: the leader, measured and nominal; without
    // a leader, four nominal 0-bits, so that the first bits are judged
    // against the nominal timing.
    const uint64_t prior = p.leader_mark ? 2 * leader : 4u * (uint64_t{p.mark0} + p.space0);
    Clock clock{prior, prior};
    size_t first = 0;
    if (p.leader_mark) {
        if (!within(w[0], p.leader_mark, kLeaderPercent))
            return Attempt::Fail;
        if (n < 2)
            return final ? Attempt::Fail : Attempt::NeedMore;
        // SIRC's leader space is one of its bit spaces, which the receiver
        // shortens as it does the others: it may come out as short as a bit
        // space may. Above nominal it keeps the leader's window, which
        // stays below RC6's 889 µs leader space.
        if (!within(w[1], p.leader_space, p.leader_space == p.space0 ? kBitPercent : kLeaderPercent,
                    kLeaderPercent))
            return Attempt::Fail;
        clock = Clock{uint64_t{w[0]} + w[1] + leader, prior};
        first = 2;
    } else if (!within(w[0], p.mark0, kHalfPercent) && !within(w[0], p.mark1, kHalfPercent)) {
        return Attempt::Fail;
    }

    uint64_t bits = 0;
    int count = 0;
    // A 0 and a 1 of the same length are told apart by their marks.
    const bool by_mark = uint32_t{p.mark0} + p.space0 == uint32_t{p.mark1} + p.space1;
    bool split = p.split_after != 0;
    for (size_t i = first;; i += 2) {
        if (i >= n)
            return final ? Attempt::Fail : Attempt::NeedMore;
        if (split && count == p.split_after) {
            // The split's mark and space, judged as a leader is; its space
            // may be as long as a frame gap, so the end gap does not apply.
            if (i + 1 >= n)
                return final ? Attempt::Fail : Attempt::NeedMore;
            if (!clock.within(clamped(w[i]), p.split_mark, kHalfPercent) ||
                !clock.within(clamped(w[i + 1]), p.split_space, kLeaderPercent))
                return Attempt::Fail;
            split = false;
            continue;
        }
        const After next = after_mark(w, n, i, final, p.end_gap);
        if (next == After::NeedMore)
            return Attempt::NeedMore;
        const uint64_t mark = clamped(w[i]);
        if (next == After::Gap && p.stop_mark) {
            if (split || !clock.within(mark, p.mark0, kHalfPercent))
                return Attempt::Fail;
            used = i + 1;
            if (!p.unpack(bits, count, f))
                return Attempt::Fail;
            f.nominal = clock.nominal - prior + leader + p.mark0;
            return Attempt::Match;
        }
        int bit;
        if (next == After::Space && p.symbol_bits == 2) {
            // A symbol: its mark + space is the nearest of the four
            // nominal sums, and no further from it than half the step
            // between two of them. The step is 6 of RC-MM's units (167 µs),
            // so a symbol's sum may be off by 3 units (83 µs), which ±10 %
            // on its longest symbol (944 µs) can exceed: RC-MM takes ±5 %
            // of jitter, and the remote's clock 15 % off, which the clock
            // follows.
            const uint64_t space = clamped(w[i + 1]), sum = mark + space;
            const uint64_t sums[4] = {uint64_t{p.mark0} + p.space0, uint64_t{p.mark0} + p.space1,
                                      uint64_t{p.mark0} + p.space2, uint64_t{p.mark0} + p.space3};
            int s = 0;
            for (int k = 1; k < 4; ++k)
                s += clock.nearer(sum, sums[k - 1], sums[k]);
            if (!clock.near(sum, sums[s], (p.space1 - p.space0) / 2u) || !clock.within(mark, p.mark0, kHalfPercent) ||
                count + 2 > p.max_bits)
                return Attempt::Fail;
            clock.add(sum, sums[s]);
            bits |= uint64_t(s) << count;
            count += 2;
            continue;
        } else if (next == After::Space) {
            const uint64_t space = clamped(w[i + 1]);
            // By the mark, the nearer nominal; the sum, which the
            // receiver's skew leaves alone, must still fit.
            bit = by_mark ? clock.nearer(mark, p.mark0, p.mark1)
                          : clock.classify(mark + space, p.mark0 + p.space0, p.mark1 + p.space1);
            if (by_mark && !clock.within(mark + space, p.mark0 + p.space0, kBitPercent))
                return Attempt::Fail;
            if (bit < 0 || !clock.within(mark, bit ? p.mark1 : p.mark0, kHalfPercent) ||
                !clock.within(space, bit ? p.space1 : p.space0, kHalfPercent))
                return Attempt::Fail;
            clock.add(mark + space, bit ? p.mark1 + p.space1 : p.mark0 + p.space0);
        } else {
            // The last bit of a code without a stop mark: its mark alone.
            bit = clock.classify(mark, p.mark0, p.mark1);
            if (bit < 0)
                return Attempt::Fail;
            clock.add(mark, bit ? p.mark1 : p.mark0);
        }
        if (count >= p.max_bits)
            return Attempt::Fail;
        bits |= uint64_t(bit) << count;
        ++count;
        if (next == After::Gap) {
            used = i + 1;
            if (split || !p.unpack(bits, count, f))
                return Attempt::Fail;
            f.nominal = clock.nominal - prior + leader;
            return Attempt::Match;
        }
    }
}

// Longest half-unit sequence of a bi-phase frame: RC6's leader aside, 37
// bits (RC6 mode 6 with a 32-bit body) with one of double width, plus a
// spare.
constexpr size_t kMaxHalves = 2 * 37 + 2 + 2;

Attempt try_bp(const BiPhase &b, const uint32_t *w, size_t n, bool final, Fields &f, size_t &used)
{
    // The unit is measured as the frame goes: the time read so far over
    // the units it held, starting from the nominal unit weighed as four
    // units (with a leader: the leader and as much nominal time), so that a
    // remote's clock running off moves no duration out of its window.
    uint64_t elapsed = 4u * b.unit, units = 4;
    size_t i = 0;
    if (b.leader_mark) {
        if (!within(w[0], b.leader_mark, kLeaderPercent))
            return Attempt::Fail;
        if (n < 2)
            return final ? Attempt::Fail : Attempt::NeedMore;
        if (!within(w[1], b.leader_space, kLeaderPercent))
            return Attempt::Fail;
        units = (uint64_t{b.leader_mark} + b.leader_space + b.unit / 2) / b.unit;
        elapsed = uint64_t{w[0]} + w[1] + units * b.unit;
        units *= 2;
        i = 2;
    }
    const size_t need = 2u * b.bits + (b.double_bit >= 0 ? 2u : 0u);
    bool halves[kMaxHalves];
    size_t h = 0;
    if (b.invisible_first_half)
        halves[h++] = false;
    for (;; ++i) {
        const bool mark = (i % 2) == 0;
        if (!mark) {
            const After next = after_mark(w, n, i - 1, final, b.end_gap);
            if (next == After::NeedMore)
                return Attempt::NeedMore;
            if (next == After::Gap) {
                used = i;
                break;
            }
        } else if (i >= n) {
            return final ? Attempt::Fail : Attempt::NeedMore;
        }
        // The whole number of units k (unit = elapsed / units) that w[i]
        // is near enough to; the windows of two k never overlap.
        const uint64_t scaled = uint64_t{clamped(w[i])} * units;
        uint64_t k = 0;
        for (uint64_t u = 1; u <= b.max_units && !k; ++u) {
            const uint64_t off = scaled > u * elapsed ? scaled - u * elapsed : u * elapsed - scaled;
            if (off * 100 <= elapsed * b.tolerance_hundredths)
                k = u;
        }
        if (!k)
            return Attempt::Fail;
        elapsed += w[i];
        units += k;
        if (h + k > need)
            return Attempt::Fail;
        for (uint64_t j = 0; j < k; ++j)
            halves[h++] = mark;
    }
    // The last bit's closing space half merges into the gap.
    if (h + 1 == need && halves[h - 1])
        halves[h++] = false;
    if (h != need)
        return Attempt::Fail;

    uint64_t bits = 0;
    size_t at = 0;
    for (int bit = 0; bit < b.bits; ++bit) {
        const size_t width = bit == b.double_bit ? 2 : 1;
        const bool first = halves[at];
        for (size_t j = 1; j < width; ++j) {
            if (halves[at + j] != first || halves[at + width + j] == first)
                return Attempt::Fail;
        }
        if (halves[at + width] == first)
            return Attempt::Fail;
        bits = bits << 1 | (first == b.one_mark_first ? 1u : 0u);
        at += 2 * width;
    }
    return b.unpack(bits, f) ? Attempt::Match : Attempt::Fail;
}

}  // namespace

const Protocol kProtocols[NB_IRPROTO_COUNT] = {
    {"NEC", 38000, 0xFF, 0xFF},
    {"NECext", 38000, 0xFFFF, 0xFFFF},
    {"NEC42", 38000, 0x1FFF, 0xFF},
    {"NEC42ext", 38000, 0x3FFFFFF, 0xFFFF},
    {"Samsung32", 38000, 0xFF, 0xFF},
    {"RC5", 36000, 0x1F, 0x3F},
    {"RC5X", 36000, 0x1F, 0x7F},
    {"RC6", 36000, 0xFF, 0xFF},
    {"SIRC", 40000, 0x1F, 0x7F},
    {"SIRC15", 40000, 0xFF, 0x7F},
    {"SIRC20", 40000, 0x1FFF, 0x7F},
    // Kaseikyo and RCA: the carrier the `.ir` convention sends them with
    // (their remotes' native 37 kHz and 56-58 kHz work as well).
    {"Kaseikyo", 38000, 0x3FFFFFF, 0x3FF},
    {"RCA", 38000, 0xF, 0xFF},
    {"Pioneer", 40000, 0xFF, 0xFF},
    {"JVC", 38000, 0xFF, 0xFF},
    {"Mitsubishi", 32600, 0xFF, 0xFF},
    {"Sharp", 38000, 0x1F, 0xFF},
    {"Denon", 38000, 0x1F, 0xFF},
    {"Samsung36", 38000, 0xFFFF, 0xFFF},
    {"Symphony", 38000, 0, 0xFFF},
    {"Panasonic", 37000, 0xFFFF, 0xFF},
    {"Denon-K", 37000, 0xFF, 0xFFF},
    {"JVC-K", 37000, 0xFFFF, 0xFF},
    {"Mitsubishi-K", 37000, 0xFFFF, 0xFF},
    {"Sharp-K", 38000, 0xFFFF, 0xFF},
    {"Teac-K", 37000, 0xFFF, 0xFF},
    {"RC6-6-20", 36000, 0xFFF, 0xFF},
    {"RC6-6-24", 36000, 0xFFFF, 0xFF},
    {"RC6-6-32", 36000, 0xFFFFFF, 0xFF},
    {"MCE", 36000, 0x7FFF, 0xFF},
    {"Apple", 38000, 0xFF, 0x7F},
    {"Nokia12", 36000, 0xF, 0xFF},
    {"Nokia", 36000, 0xFFFF, 0xFF},
    {"Nokia32", 36000, 0x7FFFFF, 0xFF},
};

const Candidate kCandidates[] = {
    {Engine::PulseDistance, &kNec, false, 1},        {Engine::PulseDistance, &kPioneer, false, 0},
    {Engine::PulseDistance, &kNecRepeat, false, -1}, {Engine::PulseDistance, &kSamsung, false, -1},
    {Engine::PulseDistance, &kRca, false, -1},       {Engine::PulseDistance, &kKaseikyo, false, -1},
    {Engine::PulseDistance, &kSirc, false, -1},      {Engine::BiPhase, &kRc6, false, -1},
    {Engine::PulseDistance, &kJvc, false, -1},       {Engine::PulseDistance, &kJvcRepeat, true, -1},
    {Engine::PulseDistance, &kMitsubishi, true, -1}, {Engine::BiPhase, &kRc5, true, -1},
    {Engine::PulseDistance, &kSharp, true, -1},      {Engine::PulseDistance, &kSamsung36, false, -1},
    {Engine::PulseDistance, &kSymphony, true, -1},   {Engine::PulseDistance, &kTeacRepeat, false, -1},
    {Engine::BiPhase, &kRc6_6_20, false, -1},        {Engine::BiPhase, &kRc6_6_24, false, -1},
    {Engine::BiPhase, &kRc6_6_32, false, -1},        {Engine::PulseDistance, &kRcMm, false, -1},
};
const size_t kCandidateCount = sizeof kCandidates / sizeof kCandidates[0];

Attempt try_candidate(const Candidate &c, const uint32_t *w, size_t n, bool final, Fields &f, size_t &used)
{
    if (n == 0)
        return final ? Attempt::Fail : Attempt::NeedMore;
    if (c.engine == Engine::PulseDistance)
        return try_pd(*static_cast<const PulseDistance *>(c.row), w, n, final, f, used);
    return try_bp(*static_cast<const BiPhase *>(c.row), w, n, final, f, used);
}

uint8_t copy_gap_percent(const Candidate &c)
{
    return c.engine == Engine::PulseDistance ? static_cast<const PulseDistance *>(c.row)->copy_gap_percent : 0;
}

const EncodeRule &encode_rule(int protocol)
{
    switch (protocol) {
    case NB_IRPROTO_SAMSUNG32: return kSamsungRule;
    case NB_IRPROTO_RC5:
    case NB_IRPROTO_RC5X: return kRc5Rule;
    case NB_IRPROTO_RC6: return kRc6Rule;
    case NB_IRPROTO_SIRC:
    case NB_IRPROTO_SIRC15:
    case NB_IRPROTO_SIRC20: return kSircRule;
    case NB_IRPROTO_KASEIKYO: return kKaseikyoRule;
    case NB_IRPROTO_RCA: return kRcaRule;
    case NB_IRPROTO_PIONEER: return kPioneerRule;
    case NB_IRPROTO_JVC: return kJvcRule;
    case NB_IRPROTO_MITSUBISHI: return kMitsubishiRule;
    case NB_IRPROTO_SHARP:
    case NB_IRPROTO_DENON: return kSharpRule;
    case NB_IRPROTO_SAMSUNG36: return kSamsung36Rule;
    case NB_IRPROTO_SYMPHONY: return kSymphonyRule;
    case NB_IRPROTO_PANASONIC:
    case NB_IRPROTO_DENON_K:
    case NB_IRPROTO_JVC_K: return kKaseikyoVendorRule;
    case NB_IRPROTO_MITSUBISHI_K: return kMitsubishiKRule;
    case NB_IRPROTO_SHARP_K: return kSharpKRule;
    case NB_IRPROTO_TEAC_K: return kTeacKRule;
    case NB_IRPROTO_RC6_6_20: return kRc6_6_20Rule;
    case NB_IRPROTO_RC6_6_24: return kRc6_6_24Rule;
    case NB_IRPROTO_RC6_6_32:
    case NB_IRPROTO_MCE: return kRc6_6_32Rule;
    case NB_IRPROTO_NOKIA12:
    case NB_IRPROTO_NOKIA:
    case NB_IRPROTO_NOKIA32: return kRcMmRule;
    default: return kNecRule;
    }
}

void Sink::push(bool mark, uint32_t us)
{
    if (us == 0)
        return;
    if (n == 0 && last == 0 && !mark)
        return;  // a sequence starts with a mark
    if (last != 0 && mark == last_mark) {
        last += us;
        return;
    }
    finish();
    last_mark = mark;
    last = us;
}

void Sink::finish()
{
    if (last == 0)
        return;
    if (n < max)
        buf[n] = last;
    ++n;
    last = 0;
}

uint64_t encode_pd(const PulseDistance &p, uint64_t bits, int count, Sink &out)
{
    uint64_t len = 0;
    auto put = [&](bool mark, uint32_t us) {
        out.push(mark, us);
        len += us;
    };
    put(true, p.leader_mark);
    put(false, p.leader_space);
    const uint16_t spaces[4] = {p.space0, p.space1, p.space2, p.space3};
    const int step = p.symbol_bits;
    for (int i = 0; i < count; i += step) {
        const unsigned v = static_cast<unsigned>(bits >> i) & ((1u << step) - 1);
        put(true, v ? p.mark1 : p.mark0);
        if (p.stop_mark || i + step < count)
            put(false, spaces[v]);
        if (p.split_after && i + step == p.split_after && i + step < count) {
            put(true, p.split_mark);
            put(false, p.split_space);
        }
    }
    if (p.stop_mark)
        put(true, p.mark0);
    return len;
}

uint64_t encode_bp(const BiPhase &b, uint64_t bits, Sink &out)
{
    uint64_t len = 0;
    uint64_t pending_space = 0;  // a space is only emitted once a mark follows it
    auto put = [&](bool mark, uint32_t us) {
        if (!mark) {
            pending_space += us;
            return;
        }
        // The leading space of RC5's first half is the silence before the
        // frame; a trailing space half merges into the gap after it.
        if (pending_space && len) {
            out.push(false, static_cast<uint32_t>(pending_space));
            len += pending_space;
        }
        pending_space = 0;
        out.push(true, us);
        len += us;
    };
    if (b.leader_mark) {
        put(true, b.leader_mark);
        put(false, b.leader_space);
    }
    for (int i = 0; i < b.bits; ++i) {
        const bool one = (bits >> (b.bits - 1 - i)) & 1u;
        const uint32_t half = b.unit * (i == b.double_bit ? 2u : 1u);
        const bool first_mark = one == b.one_mark_first;
        put(first_mark, half);
        put(!first_mark, half);
    }
    return len;
}

}  // namespace norba::ir
