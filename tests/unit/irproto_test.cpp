// The IR protocol codec against the protocols' definitions: round trips at
// the fields' edges, receiver jitter, broken frames, repeat rules, mixed
// streams, Pronto codes and `.ir` files.
#include <norba/irproto.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "case_printer.h"
#include "libnorba/irproto/protocols.h"

namespace {

using Durations = std::vector<uint32_t>;

Durations encode(const nb_ir_frame &f, unsigned repeats = 0)
{
    const int n = nb_ir_encode(&f, repeats, nullptr, 0);
    EXPECT_GT(n, 0) << nb_irproto_name(f.protocol);
    Durations d(static_cast<size_t>(n > 0 ? n : 0));
    EXPECT_EQ(nb_ir_encode(&f, repeats, d.data(), d.size()), n);
    return d;
}

std::vector<nb_ir_frame> decode(const Durations &d)
{
    const int n = nb_ir_decode(d.data(), d.size(), nullptr, 0);
    EXPECT_GE(n, 0);
    std::vector<nb_ir_frame> frames(static_cast<size_t>(n > 0 ? n : 0));
    EXPECT_EQ(nb_ir_decode(d.data(), d.size(), frames.data(), frames.size()), n);
    return frames;
}

std::string text(const nb_ir_frame &f)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s address=0x%X command=0x%X%s", nb_irproto_name(f.protocol),
                  unsigned{f.address}, unsigned{f.command}, f.repeat ? " repeat" : "");
    return buf;
}

std::vector<std::string> texts(const std::vector<nb_ir_frame> &frames)
{
    std::vector<std::string> out;
    for (const auto &f : frames)
        out.push_back(text(f));
    return out;
}

nb_ir_frame frame(int protocol, uint32_t address, uint32_t command, uint8_t toggle = 0)
{
    nb_ir_frame f{};
    f.protocol = protocol;
    f.address = address;
    f.command = command;
    f.toggle = toggle;
    return f;
}

Durations concat(std::initializer_list<Durations> parts, uint32_t gap)
{
    Durations out;
    for (const auto &p : parts) {
        if (!out.empty())
            out.push_back(gap);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// ---- round trips

struct Edge {
    int protocol;
    uint32_t address, command;
};
NB_PRINT_CASE(Edge, nb_irproto_name(c.protocol) << "_" << c.address << "_" << c.command)

class RoundTrip : public ::testing::TestWithParam<Edge> {};

// The bits of a Kaseikyo-family frame's durations: after the leader, each
// space three times its mark is a 1.
std::string kaseikyo_bits(const Durations &d)
{
    std::string out;
    for (size_t i = 2; i + 1 < d.size() && d[i + 1] < 4000; i += 2)
        out += d[i + 1] > 2 * d[i] ? '1' : '0';
    return out;
}

TEST_P(RoundTrip, GivesBackProtocolAddressAndCommand)
{
    const Edge e = GetParam();
    const nb_ir_frame f = frame(e.protocol, e.address, e.command);
    const auto frames = decode(encode(f));
    ASSERT_EQ(frames.size(), 1u);
    // A Kaseikyo vendor's frame that passes Kaseikyo's own checks is named
    // Kaseikyo: the Kaseikyo frame of the same 48 bits.
    const bool vendor = e.protocol >= NB_IRPROTO_PANASONIC && e.protocol <= NB_IRPROTO_TEAC_K;
    if (vendor && frames[0].protocol == NB_IRPROTO_KASEIKYO)
        EXPECT_EQ(kaseikyo_bits(encode(frames[0])), kaseikyo_bits(encode(f)));
    else
        EXPECT_EQ(text(frames[0]), text(f));
}

std::vector<Edge> edges()
{
    std::vector<Edge> out;
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p) {
        // RC5X's bit 6 is implied by the name and dropped.
        const uint32_t cmax = p == NB_IRPROTO_RC5X ? 0x3F : nb_irproto_command_max(p);
        const uint32_t amax = nb_irproto_address_max(p);
        out.push_back({p, 0, 0});
        out.push_back({p, amax, cmax});
        out.push_back({p, amax / 3, cmax / 5});
    }
    return out;
}
INSTANTIATE_TEST_SUITE_P(EveryProtocol, RoundTrip, ::testing::ValuesIn(edges()));

TEST(IrProto, NamesRangesAndCarriers)
{
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p)
        EXPECT_EQ(nb_irproto_by_name(nb_irproto_name(p)), p);
    EXPECT_EQ(nb_irproto_by_name("nec"), NB_IRPROTO_EPROTOCOL);
    EXPECT_EQ(nb_irproto_name(NB_IRPROTO_COUNT), nullptr);

    nb_ir_frame f = frame(NB_IRPROTO_NEC, 0x100, 0);
    EXPECT_EQ(nb_ir_encode(&f, 0, nullptr, 0), NB_IRPROTO_EADDRESS);
    f = frame(NB_IRPROTO_SIRC, 0x1F, 0x80);
    EXPECT_EQ(nb_ir_encode(&f, 0, nullptr, 0), NB_IRPROTO_ECOMMAND);
    f = frame(NB_IRPROTO_COUNT, 0, 0);
    EXPECT_EQ(nb_ir_encode(&f, 0, nullptr, 0), NB_IRPROTO_EPROTOCOL);

    EXPECT_EQ(nb_irproto_carrier(NB_IRPROTO_RC6), 36000u);
    EXPECT_EQ(nb_irproto_carrier(NB_IRPROTO_SIRC20), 40000u);
    EXPECT_EQ(nb_irproto_address_max(NB_IRPROTO_KASEIKYO), 0x3FFFFFFu);
}

TEST(IrProto, EncodesTheNominalTimings)
{
    // NEC 0x04/0x08: leader, bytes 04 FB 08 F7 LSB-first, stop mark.
    const Durations nec = encode(frame(NB_IRPROTO_NEC, 0x04, 0x08));
    ASSERT_EQ(nec.size(), 67u);
    EXPECT_EQ(nec[0], 9000u);
    EXPECT_EQ(nec[1], 4500u);
    EXPECT_EQ(nec[3], 560u);    // bit 0 of 0x04: 0
    EXPECT_EQ(nec[7], 1690u);   // bit 2: 1
    EXPECT_EQ(nec[66], 560u);

    // RC5 address 5, command 0x35, toggle 0: the `.ir` example's raw data.
    const Durations rc5 = encode(frame(NB_IRPROTO_RC5, 5, 0x35));
    const Durations want = {889, 889, 1778, 889, 889, 889, 889, 1778, 1778, 1778, 889, 889, 889,
                            889, 1778, 1778, 1778, 1778, 889};
    EXPECT_EQ(rc5, want);

    // Kaseikyo Panasonic 128.0.61 is address 0x200280, command 0x3D0.
    const auto k = decode(encode(frame(NB_IRPROTO_KASEIKYO, 0x00200280, 0x3D0)));
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(text(k[0]), "Kaseikyo address=0x200280 command=0x3D0");
    EXPECT_EQ(encode(frame(NB_IRPROTO_PANASONIC, 0x80, 0x3D)), encode(frame(NB_IRPROTO_KASEIKYO, 0x00200280, 0x3D0)));

    // NECext whose high bytes complement its low bytes is the NEC signal.
    const auto ext = decode(encode(frame(NB_IRPROTO_NECEXT, 0xFB04, 0xF708)));
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(text(ext[0]), "NEC address=0x4 command=0x8");

    // RC5X ignores command bit 6.
    EXPECT_EQ(encode(frame(NB_IRPROTO_RC5X, 3, 0x50)), encode(frame(NB_IRPROTO_RC5X, 3, 0x10)));

    // JVC as its maker's document ("Infrared remote control code for JVC
    // models", 2006) times it: header 8.44/4.22 ms, pulse 0.527 ms, pulse
    // intervals 1.055 / 2.11 ms, custom code then data code LSB-first, the
    // next word 46.42 ms after the previous one without the header.
    const auto word = [](uint32_t custom, uint32_t data) {
        Durations d;
        for (int i = 0; i < 16; ++i) {
            const bool one = ((custom | data << 8) >> i) & 1u;
            d.push_back(527);
            d.push_back(one ? 2110 - 527 : 1055 - 527);
        }
        d.push_back(527);
        return d;
    };
    Durations jvc = {8440, 4220};
    const Durations w = word(0x03, 0x17);
    jvc.insert(jvc.end(), w.begin(), w.end());
    uint64_t len = 0;
    for (size_t i = 2; i < jvc.size(); ++i)
        len += jvc[i];
    jvc.push_back(static_cast<uint32_t>(46420 - len));
    jvc.insert(jvc.end(), w.begin(), w.end());
    EXPECT_EQ(texts(decode(jvc)), (std::vector<std::string>{"JVC address=0x3 command=0x17",
                                                            "JVC address=0x3 command=0x17 repeat"}));
}

// Timings that peers published, as data: each decodes as its protocol.
TEST(IrProto, DecodesPeersPublishedTimings)
{
    // Sharp as the Linux kernel's ir-sharp-decoder.c times it: pulse 320,
    // bit periods of 1 ms (0) and 2 ms (1), 15 bits LSB-first (address,
    // command, the two extension bits), the frame with the command
    // inverted 40 ms after the first.
    auto sharp = [](uint32_t a, uint32_t c) {
        Durations d;
        for (uint32_t word : {a | c << 5 | 1u << 13, a | (~c & 0xFFu) << 5 | 2u << 13}) {
            if (!d.empty())
                d.push_back(40000);
            for (int i = 0; i < 15; ++i) {
                d.push_back(320);
                d.push_back(((word >> i) & 1u) ? 2000 - 320 : 1000 - 320);
            }
            d.push_back(320);
        }
        return d;
    };
    // "m560s4480..." as durations.
    auto marks_spaces = [](const std::string &t) {
        Durations d;
        for (size_t i = 0; i < t.size();) {
            size_t end = 0;
            d.push_back(static_cast<uint32_t>(std::stoul(t.substr(i + 1), &end)));
            i += 1 + end;
        }
        return d;
    };
    // "+8950,-4400 + 600,- 550 ..." (a logged capture) as durations.
    auto signed_durations = [](const std::string &t) {
        Durations d;
        for (size_t i = 0; i < t.size();) {
            if (t[i] < '0' || t[i] > '9') {
                ++i;
                continue;
            }
            size_t end = 0;
            d.push_back(static_cast<uint32_t>(std::stoul(t.substr(i), &end)));
            i += end;
        }
        return d;
    };
    // A Global Cache code's durations in carrier periods, as µs.
    auto periods = [](uint32_t carrier, std::initializer_list<uint32_t> counts) {
        Durations d;
        for (uint32_t c : counts)
            d.push_back(static_cast<uint32_t>((c * 1000000ull + carrier / 2) / carrier));
        return d;
    };
    // A 48-bit frame of the Kaseikyo family as its IRPs time it: leader
    // 8,-4 units of 432 µs, the bytes LSB-first (1,-1 for 0, 1,-3 for 1), a
    // stop mark.
    auto kaseikyo_frame = [](std::initializer_list<uint8_t> bytes) {
        Durations d = {3456, 1728};
        for (uint8_t b : bytes) {
            for (int i = 0; i < 8; ++i) {
                d.push_back(432);
                d.push_back((b >> i) & 1u ? 1296 : 432);
            }
        }
        d.push_back(432);
        return d;
    };
    // A frame's text and n repeats of it.
    auto then_repeats = [](const std::string &first, size_t n) {
        std::vector<std::string> out = {first};
        out.insert(out.end(), n, first + " repeat");
        return out;
    };
    struct Case {
        const char *source;
        Durations d;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"Sharp, the Linux kernel's timing", sharp(0x11, 0x5A), {"Sharp address=0x11 command=0x5A"}},
        // IRremoteESP8266's test of sending Samsung36 data 0x400E00FF.
        {"Samsung36, IRremoteESP8266's test",
         marks_spaces("m4480s4480"
                      "m560s560m560s560m560s560m560s560m560s560m560s1680m560s560m560s560"
                      "m560s560m560s560m560s560m560s560m560s560m560s560m560s560m560s560"
                      "m560s4480"
                      "m560s1680m560s1680m560s1680m560s560m560s560m560s560m560s560m560s560"
                      "m560s560m560s560m560s560m560s560m560s1680m560s1680m560s1680m560s1680"
                      "m560s1680m560s1680m560s1680m560s1680"
                      "m560"),
         {"Samsung36 address=0x20 command=0x700"}},
        // IRremoteESP8266's tests of sending RC-MM data 0xE0A600 (24 bits)
        // and 0x28E0A600 (32 bits): Nokia D = 0xE0, S = 0xA6, F = 0; Nokia32
        // D = 0x28, S = 0xE0, T = 1, X = 0x26, F = 0.
        {"Nokia, IRremoteESP8266's test",
         marks_spaces("m416s277"
                      "m166s777m166s611m166s277m166s277"
                      "m166s611m166s611m166s444m166s611m166s277m166s277m166s277m166s277"
                      "m166"),
         {"Nokia address=0xA6E0 command=0x0"}},
        {"Nokia32, IRremoteESP8266's test",
         marks_spaces("m416s277"
                      "m166s277m166s611m166s611m166s277m166s777m166s611m166s277m166s277"
                      "m166s611m166s611m166s444m166s611m166s277m166s277m166s277m166s277"
                      "m166"),
         {"Nokia32 address=0x26E028 command=0x0"}},
        // Two frames of a public capture of a Symphony air cooler's remote
        // (pastebin.com/mtRkiYPu, 2020, with an IR bridge's decode).
        {"Symphony, a public capture",
         {1258, 460, 1258, 406, 458,  1256, 1232, 434, 1258, 460, 406,  1280, 410,  1280, 410, 1280,
          410,  1282, 432, 1258, 1234, 458, 408,  7862, 1260, 434, 1278, 434, 408,  1282, 1258, 410,
          1258, 456,  410, 1280, 434, 1256, 410,  1282, 408,  1280, 410,  1280, 1234, 460, 408},
         {"Symphony address=0x0 command=0xD82", "Symphony address=0x0 command=0xD82"}},
        // IRremoteESP8266's test of sending Denon data 0x2278 (15 bits MSB
        // first, the pair): its address 2, command 0x79 are D and F.
        {"Denon, IRremoteESP8266's test",
         marks_spaces("m260s780m260s1820m260s780m260s780m260s780m260s1820m260s780m260s780"
                      "m260s1820m260s1820m260s1820m260s1820m260s780m260s780m260s780"
                      "m260s43602"
                      "m260s780m260s1820m260s780m260s780m260s780m260s780m260s1820m260s1820"
                      "m260s780m260s780m260s780m260s780m260s1820m260s1820m260s1820"
                      "m260"),
         {"Denon address=0x2 command=0x79"}},
        // IRremoteESP8266's Global Cache code of a JVC VCR's Power On (38 kHz
        // periods), data 0xC2B8 MSB first: its address 0x43, command 0x1D
        // are D and F.
        {"JVC, IRremoteESP8266's Global Cache example",
         periods(38000, {322, 162, 20, 61, 20, 61, 20, 20, 20, 20, 20, 20, 20, 20, 20, 61, 20, 20, 20,
                         61, 20, 20, 20, 61, 20, 61, 20, 61, 20, 20, 20, 20, 20, 20, 20}),
         {"JVC address=0x43 command=0x1D"}},
        // IRremoteESP8266's test of sending Mitsubishi (TV) data 0xE242,
        // 16 bits MSB first, twice: D = 0x47 and F = 0x42 are those bytes
        // read LSB first.
        {"Mitsubishi, IRremoteESP8266's test",
         marks_spaces("m300s2100m300s2100m300s2100m300s900m300s900m300s900m300s2100m300s900"
                      "m300s900m300s2100m300s900m300s900m300s900m300s900m300s2100m300s900"
                      "m300s28080"
                      "m300s2100m300s2100m300s2100m300s900m300s900m300s900m300s2100m300s900"
                      "m300s900m300s2100m300s900m300s900m300s900m300s900m300s2100m300s900"
                      "m300"),
         {"Mitsubishi address=0x47 command=0x42", "Mitsubishi address=0x47 command=0x42"}},
        // Arduino-IRremote's UnitTest.log, "Send Panasonic" (address 0xFF1,
        // command 0x76, raw data 0x9976FF10 after the vendor code 0x2002):
        // IRP Panasonic D = 0x10, S = 0xFF, F = 0x76. D's low nibble is the
        // Kaseikyo parity 0, so the frame passes Kaseikyo's checks and is
        // named Kaseikyo: genre 0x1F, id 1, command 0x36F.
        {"Panasonic, Arduino-IRremote's UnitTest.log",
         signed_durations("+3450,-1700"
                          " + 450,- 450 + 400,-1300 + 450,- 400 + 450,- 450"
                          " + 450,- 400 + 450,- 450 + 400,- 450 + 450,- 400"
                          " + 450,- 450 + 450,- 400 + 450,- 400 + 450,- 450"
                          " + 450,- 400 + 450,-1300 + 400,- 450 + 450,- 400"
                          " + 450,- 450 + 400,- 450 + 450,- 400 + 450,- 450"
                          " + 450,-1250 + 450,- 400 + 450,- 450 + 450,- 400"
                          " + 450,-1300 + 400,-1300 + 450,-1300 + 400,-1300"
                          " + 450,-1300 + 400,-1300 + 450,-1300 + 400,-1300"
                          " + 450,- 450 + 450,-1250 + 500,-1250 + 450,- 400"
                          " + 450,-1300 + 400,-1300 + 450,-1300 + 400,- 450"
                          " + 450,-1250 + 450,- 450 + 450,- 400 + 450,-1300"
                          " + 400,-1300 + 450,- 400 + 450,- 450 + 450,-1250"
                          " + 450"),
         {"Kaseikyo address=0x120021F command=0x36F"}},
        // IRremoteESP8266's test of sending Denon 48-bit data 0x2A4C028D6CE3
        // (bytes MSB first): vendor 0x3254, Denon-K D = 4, S = 1, F = 0x36B,
        // which Kaseikyo's checks pass: Kaseikyo address 0x325400 + 16·D + S.
        {"Denon-K, IRremoteESP8266's test",
         marks_spaces("m3456s1728"
                      "m432s432m432s432m432s1296m432s432m432s1296m432s432m432s1296m432s432"
                      "m432s432m432s1296m432s432m432s432m432s1296m432s1296m432s432m432s432"
                      "m432s432m432s432m432s432m432s432m432s432m432s432m432s1296m432s432"
                      "m432s1296m432s432m432s432m432s432m432s1296m432s1296m432s432m432s1296"
                      "m432s432m432s1296m432s1296m432s432m432s1296m432s1296m432s432m432s432"
                      "m432s1296m432s1296m432s1296m432s432m432s432m432s432m432s1296m432s1296"
                      "m432"),
         {"Kaseikyo address=0x325441 command=0x36B"}},
        // Arduino-IRremote's UnitTest.log, "Send Apple" with address 0xF2,
        // command 0x87 (raw data 0xF28787EE): ID bytes 0xEE 0x87, then
        // C = 1, F = 0x43, pairing ID 0xF2, whose parity is right.
        {"Apple, Arduino-IRremote's UnitTest.log",
         signed_durations("+8900,-4450"
                          " + 550,- 550 + 600,-1650 + 600,-1650 + 600,-1650"
                          " + 550,- 550 + 600,-1650 + 550,-1650 + 600,-1650"
                          " + 600,-1650 + 600,-1650 + 550,-1650 + 600,- 550"
                          " + 600,- 500 + 600,- 600 + 550,- 500 + 600,-1650"
                          " + 600,-1650 + 550,-1650 + 600,-1650 + 600,- 500"
                          " + 600,- 550 + 600,- 500 + 600,- 550 + 600,-1650"
                          " + 550,- 550 + 600,-1650 + 550,- 550 + 600,- 550"
                          " + 550,-1650 + 600,-1650 + 600,-1650 + 550,-1650"
                          " + 600"),
         {"Apple address=0xF2 command=0x43"}},
        // IRremoteESP8266's Global Cache code of the Xbox 360 remote's Power
        // On (36 kHz periods), RC6 mode 6 with the 32-bit body 0x800F742A:
        // MCE OEM1 0x80, S = 0x0F, T = 0, D = 0x74, F = 0x2A.
        {"MCE, IRremoteESP8266's Global Cache example",
         periods(36000, {96, 32, 16, 16, 16, 16, 16, 32, 16, 32, 48, 32, 16, 16, 16, 16, 16, 16, 16, 16,
                         16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 32, 16, 16, 16, 16, 16, 16, 32,
                         32, 16, 16, 16, 16, 32, 32, 32, 16, 16, 16, 16, 16, 16, 32, 32, 32, 32, 32, 32,
                         16}),
         {"MCE address=0x7F4 command=0x2A"}},
        // IRDB's JVC-48 code of a JVC CD player's Stop (codes/JVC/CD Player/
        // 34,48.csv: D = 34, S = 48, F = 3) by the IRP "JVC-48": vendor bytes
        // 3 and 1, D, S, F, D^S^F. D's low nibble is the Kaseikyo parity 2,
        // so the frame is named Kaseikyo: genre 0x20, command 0x33.
        {"JVC-K, IRDB's code", kaseikyo_frame({0x03, 0x01, 34, 48, 3, 34 ^ 48 ^ 3}),
         {"Kaseikyo address=0x10320 command=0x33"}},
        // IrpTransmogrifier's test captures (src/test/teaserfiles, durations
        // in µs, the carrier-period counts left out), each with the decode
        // the project expects of it.
        // RC6-6-20.ict, key Down, two frames: RC6-6-20 D = 0, S = 12, F = 89.
        {"RC6-6-20, IrpTransmogrifier's capture",
         {2666, 890, 438, 434, 438, 462, 438, 890, 438, 890, 882, 462, 438, 434, 438, 446, 454, 446, 454, 446,
          438, 434, 438, 462, 438, 434, 894, 434, 466, 878, 438, 446, 454, 446, 882, 890, 882, 446, 438, 878,
          466, 434, 894, 123790, 2654, 890, 466, 434, 438, 434, 466, 890, 438, 890, 882, 434, 466, 434, 438,
          446, 454, 446, 438, 434, 438, 462, 438, 434, 466, 434, 894, 434, 438, 890, 454, 446, 438, 434, 910,
          890, 882, 446, 438, 878, 438, 446, 910},
         {"RC6-6-20 address=0xC00 command=0x59", "RC6-6-20 address=0xC00 command=0x59 repeat"}},
        // RC6-6-24.ict, key Power, one frame: Replay (RC6-6-24) D = 230,
        // S = 3, F = 7.
        {"RC6-6-24, IrpTransmogrifier's capture",
         {2662, 892, 462, 465, 435, 438, 481, 865, 462, 892, 1362, 465, 454, 446, 454, 892, 462, 411, 935,
          446, 435, 884, 535, 392, 489, 411, 508, 365, 516, 411, 489, 384, 489, 411, 916, 438, 462, 884, 462,
          465, 408, 519, 408, 492, 408, 465, 889, 438, 435, 465, 462},
         {"RC6-6-24 address=0x3E6 command=0x7"}},
        // Misubishi-K.ict, its last key, the first of four frames:
        // Mitsubishi-K D = 133, S = 21, F = 23 (its T fails Kaseikyo's XOR
        // byte).
        {"Mitsubishi-K, IrpTransmogrifier's capture",
         {3489, 1711, 435, 1319, 408, 1319, 435, 438, 435, 438, 435, 419, 435, 1311, 435, 419, 454, 419, 435,
          1311, 435, 1292, 435, 438, 435, 1292, 435, 438, 435, 446, 435, 1311, 435, 1292, 435, 438, 435, 1292,
          435, 1311, 435, 446, 435, 1284, 435, 446, 435, 1311, 435, 419, 454, 419, 435, 438, 435, 438, 435,
          1292, 435, 1319, 435, 438, 435, 1292, 435, 438, 435, 1292, 454, 419, 435, 438, 435, 438, 435, 1292,
          435, 1319, 435, 1284, 435, 446, 435, 1311, 435, 419, 454, 419, 435, 438, 435, 1292, 435, 438, 435,
          438, 435, 446, 435},
         {"Mitsubishi-K address=0x1585 command=0x17"}},
        // SharpDVD.ict, key 1, the first of three frames: SharpDVD (Sharp-K)
        // D = 0, S = 26, F = 1 and the default E = 1.
        {"Sharp-K, IrpTransmogrifier's capture",
         {3463, 1692, 435, 438, 435, 1292, 435, 438, 435, 1292, 435, 438, 435, 1319, 436, 410, 435, 1319, 436,
          437, 435, 1292, 436, 437, 435, 1292, 454, 1292, 435, 437, 436, 1292, 435, 437, 436, 1319, 435, 1292,
          436, 1310, 435, 1292, 435, 438, 435, 419, 454, 419, 435, 438, 435, 419, 454, 1292, 435, 437, 436,
          1292, 435, 1319, 436, 437, 435, 410, 436, 446, 436, 1310, 435, 419, 436, 437, 435, 438, 435, 419,
          436, 437, 435, 438, 435, 419, 454, 1292, 435, 437, 436, 419, 435, 438, 435, 1319, 408, 1310, 436,
          446, 436, 1282, 436},
         {"Sharp-K address=0x11A0 command=0x1"}},
        // Teac_0_4_VolUp.ict, key Vol+: Teac-K D = 0, S = 4, F = 32, then
        // thirteen dittos.
        {"Teac-K, IrpTransmogrifier's capture",
         {3383, 1669, 431, 1296, 404, 1296, 404, 469, 405, 448, 431, 443, 431, 442, 405, 1295, 431, 443, 410,
          1290, 431, 1295, 405, 448, 431, 443, 404, 1296, 431, 442, 431, 1269, 431, 443, 431, 1295, 405, 448,
          431, 443, 431, 442, 405, 448, 431, 443, 431, 442, 405, 448, 431, 443, 431, 442, 405, 1295, 431, 443,
          410, 443, 431, 442, 431, 443, 410, 443, 431, 442, 431, 443, 410, 443, 431, 442, 431, 422, 431, 1290,
          431, 448, 405, 442, 431, 443, 431, 1269, 431, 1295, 405, 448, 431, 443, 431, 442, 405, 448, 431,
          443, 404, 42096, 3378, 3369, 431, 42095, 3358, 3395, 431, 42069, 3378, 3396, 404, 42096, 3378, 3369,
          431, 42095, 3358, 3395, 431, 42090, 3357, 3396, 404, 42096, 3378, 3395, 405, 42095, 3358, 3395, 431,
          42090, 3357, 3396, 404, 42096, 3378, 3395, 405, 42095, 3358, 3395, 431, 42090, 3357, 3396, 431,
          42069, 3378, 3395, 405},
         then_repeats("Teac-K address=0x40 command=0x20", 13)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(texts(decode(c.d)), c.want) << c.source;
}

// ---- jitter

// A receiver's distortion: marks longer and spaces shorter by skew, every
// bit duration off by up to noise (a fraction) of the protocol's unit,
// leaders and gaps by up to 1 %, and the whole remote scaled.
Durations distort(const Durations &d, uint32_t unit, int skew, double noise, double scale, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Durations out;
    for (size_t i = 0; i < d.size(); ++i) {
        const bool mark = i % 2 == 0;
        double v = d[i] * scale;
        v += d[i] >= 2000 ? u(rng) * (noise > 0 ? 0.01 : 0) * d[i] : u(rng) * noise * unit;
        v += mark ? skew : -skew;
        out.push_back(static_cast<uint32_t>(v));
    }
    return out;
}

struct Jitter {
    int protocol;
    uint32_t unit;
};
NB_PRINT_CASE(Jitter, nb_irproto_name(c.protocol))

class JitterTolerance : public ::testing::TestWithParam<Jitter> {};

TEST_P(JitterTolerance, StillDecodes)
{
    const Jitter j = GetParam();
    const nb_ir_frame f = frame(j.protocol, nb_irproto_address_max(j.protocol) / 3, 0x25);
    const Durations nominal = encode(f);
    // A single NEC or Pioneer frame is named by the nearer timing, 5 %
    // either way: the remote runs 3 % off here.
    const double off = 0.03;
    struct Distortion {
        int skew;
        double noise, scale;
    };
    const Distortion distortions[] = {
        {100, 0, 1}, {0, 0.2, 1}, {50, 0.1, 1}, {0, 0, 1 - off}, {0, 0, 1 + off}, {40, 0.05, 1 - off / 2},
    };
    for (const auto &d : distortions) {
        for (unsigned seed = 1; seed <= (d.noise > 0 ? 20u : 1u); ++seed) {
            const auto frames = decode(distort(nominal, j.unit, d.skew, d.noise, d.scale, seed));
            ASSERT_EQ(frames.size(), 1u) << "skew " << d.skew << " noise " << d.noise << " scale " << d.scale
                                          << " seed " << seed;
            EXPECT_EQ(text(frames[0]), text(f));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryScheme, JitterTolerance,
                         ::testing::Values(Jitter{NB_IRPROTO_NEC, 560}, Jitter{NB_IRPROTO_NEC42EXT, 560},
                                           Jitter{NB_IRPROTO_SAMSUNG32, 550}, Jitter{NB_IRPROTO_RC5, 889},
                                           Jitter{NB_IRPROTO_RC6, 444}, Jitter{NB_IRPROTO_SIRC20, 600},
                                           Jitter{NB_IRPROTO_KASEIKYO, 432}, Jitter{NB_IRPROTO_RCA, 500},
                                           Jitter{NB_IRPROTO_PIONEER, 500}, Jitter{NB_IRPROTO_JVC, 525},
                                           Jitter{NB_IRPROTO_MITSUBISHI, 300}, Jitter{NB_IRPROTO_SHARP, 264},
                                           Jitter{NB_IRPROTO_DENON, 264}, Jitter{NB_IRPROTO_SAMSUNG36, 560},
                                           Jitter{NB_IRPROTO_SYMPHONY, 400}, Jitter{NB_IRPROTO_RC6_6_20, 444},
                                           Jitter{NB_IRPROTO_RC6_6_24, 444}, Jitter{NB_IRPROTO_RC6_6_32, 444},
                                           Jitter{NB_IRPROTO_MCE, 444}));

// ---- broken frames

// Swaps the nominal of one bit space (pulse distance) to flip that bit.
Durations flip_space(Durations d, size_t bit, uint32_t s0, uint32_t s1)
{
    uint32_t &s = d[2 + 2 * bit + 1];
    s = s == s0 ? s1 : s0;
    return d;
}

// An RC6 frame from its bits after the leader (start bit, mode, toggle,
// body): 1 is mark then space, 0 space then mark, the toggle twice as wide.
Durations rc6_frame(const std::vector<int> &bits)
{
    Durations d = {2666, 889};
    auto put = [&d](bool mark, uint32_t us) {
        if ((d.size() % 2 == 0) == mark)
            d.push_back(us);
        else
            d.back() += us;
    };
    for (size_t i = 0; i < bits.size(); ++i) {
        const uint32_t half = i == 4 ? 888 : 444;
        put(bits[i] != 0, half);
        put(bits[i] == 0, half);
    }
    if (d.size() % 2 == 0)
        d.pop_back();  // the last space half is the gap
    return d;
}

std::vector<int> rc6_bits(std::vector<int> mode, size_t body)
{
    std::vector<int> b = {1};
    b.insert(b.end(), mode.begin(), mode.end());
    b.push_back(0);
    for (size_t i = 0; i < body; ++i)
        b.push_back(static_cast<int>(i % 3 == 0));
    return b;
}

Durations drop_bit(Durations d, size_t bit)
{
    d.erase(d.begin() + static_cast<long>(2 + 2 * bit), d.begin() + static_cast<long>(4 + 2 * bit));
    return d;
}

TEST(IrProto, RejectsBrokenChecksAndBitCounts)
{
    struct Broken {
        const char *what;
        Durations d;
    };
    const Durations samsung = encode(frame(NB_IRPROTO_SAMSUNG32, 7, 0x21));
    const Durations pioneer = encode(frame(NB_IRPROTO_PIONEER, 0xA5, 0x12));
    const Durations rca = encode(frame(NB_IRPROTO_RCA, 0x3, 0x54));
    const Durations kaseikyo = encode(frame(NB_IRPROTO_KASEIKYO, 0x200280, 0x3D0));
    const Durations nec = encode(frame(NB_IRPROTO_NEC, 4, 8));
    const Durations sirc = encode(frame(NB_IRPROTO_SIRC, 1, 0x15));
    // Sharp: 15 bits, the split (mark and 43.56 ms space), 15 bits; bit k
    // of the second frame is bit 16 + k of the pair.
    const Durations sharp = encode(frame(NB_IRPROTO_SHARP, 0x11, 0x5A));
    const Durations samsung36 = encode(frame(NB_IRPROTO_SAMSUNG36, 0x400E, 0x3FF));
    auto flip_at = [](Durations d, size_t mark, uint32_t s0, uint32_t s1) {
        d[mark + 1] = d[mark + 1] == s0 ? s1 : s0;
        return d;
    };
    const Broken cases[] = {
        {"Mitsubishi-K check nibble", flip_space(encode(frame(NB_IRPROTO_MITSUBISHI_K, 0xABCD, 0x12)), 46, 432, 1296)},
        {"Sharp-K check nibble", flip_space(encode(frame(NB_IRPROTO_SHARP_K, 0x1ABC, 0x5A)), 45, 400, 1200)},
        {"Teac-K check byte", flip_space(encode(frame(NB_IRPROTO_TEAC_K, 0xABD, 0x5A)), 41, 432, 1296)},
        {"Panasonic check byte", flip_space(encode(frame(NB_IRPROTO_PANASONIC, 0x81, 0x3D)), 42, 432, 1296)},
        {"Sharp second frame's command not inverted", flip_at(sharp, 2 * (15 + 1 + 5), 792, 1848)},
        {"Sharp second frame's address differs", flip_at(sharp, 2 * (15 + 1 + 0), 792, 1848)},
        {"Sharp with Denon's second extension bits", flip_at(sharp, 2 * (15 + 1 + 13), 792, 1848)},
        {"Sharp first frame alone", Durations(sharp.begin(), sharp.begin() + 31)},
        {"Sharp second frame alone", Durations(sharp.begin() + 32, sharp.end())},
        {"Samsung36 inverse command", flip_at(samsung36, 2 + 2 * (16 + 1 + 14), 560, 1680)},
        // RC-MM: 13 symbols (26 bits: no such length), and a symbol's space
        // more than half a step beyond the longest symbol's.
        {"Nokia with a 13th symbol", [] {
             Durations d = encode(frame(NB_IRPROTO_NOKIA, 0xA6E0, 0x00));
             d.insert(d.begin() + 2, {167, 444});
             return d;
         }()},
        {"Nokia32 symbol space 900", [] {
             Durations d = encode(frame(NB_IRPROTO_NOKIA32, 0x26E028, 0x00));
             d[3] = 900;
             return d;
         }()},
        {"Samsung36 without its split", [&] {
             Durations d = samsung36;
             d.erase(d.begin() + 2 + 2 * 16, d.begin() + 2 + 2 * 17);
             return d;
         }()},
        {"Samsung32 inverse command byte", flip_space(samsung, 30, 550, 1650)},
        {"Samsung32 second address byte", flip_space(samsung, 9, 550, 1650)},
        {"RCA inverse command", flip_space(rca, 20, 1000, 2000)},
        {"Kaseikyo check byte", flip_space(kaseikyo, 44, 432, 1296)},
        {"Kaseikyo vendor parity", flip_space(kaseikyo, 17, 432, 1296)},
        {"NEC with 31 bits", drop_bit(nec, 10)},
        {"NEC with 33 bits", [&] {
             Durations d = nec;
             d.insert(d.begin() + 2, {560, 560});
             return d;
         }()},
        {"SIRC with 11 bits", drop_bit(sirc, 3)},
        {"SIRC with 13 bits", [&] {
             Durations d = sirc;
             d.insert(d.begin() + 2, {600, 600});
             return d;
         }()},
        {"RC5 with 13 bits", Durations{889, 889, 1778, 889, 889, 889, 889, 1778, 1778, 1778, 889, 889, 889, 889,
                                       1778, 1778, 1778}},
        {"RC6 mode 6", rc6_frame(rc6_bits({1, 1, 0}, 16))},
        {"RC6 with a 24-bit body", rc6_frame(rc6_bits({0, 0, 0}, 24))},
        {"RC6 with a 15-bit body", rc6_frame(rc6_bits({0, 0, 0}, 15))},
        {"NEC leader alone", Durations{9000, 4500, 560}},
        {"NEC bit space beyond the long nominal", [&] {
             Durations d = nec;
             d[7] = 3300;
             return d;
         }()},
        {"NEC bit mark twice the nominal", [&] {
             Durations d = nec;
             d[6] = 1200;
             return d;
         }()},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(decode(c.d).empty()) << c.what << ": " << (decode(c.d).empty() ? "" : text(decode(c.d)[0]));

    // A broken inverse byte is no NEC or Pioneer frame, nor a broken parity
    // bit an Apple frame, but still an NECext one: NECext has no check.
    const Durations apple = encode(frame(NB_IRPROTO_APPLE, 0xA7, 0x02));
    for (const Durations &d :
         {flip_space(nec, 31, 560, 1690), flip_space(pioneer, 12, 500, 1500), flip_space(apple, 16, 560, 1690)}) {
        const auto ext = decode(d);
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].protocol, NB_IRPROTO_NECEXT);
    }
    // The RC6 frames above are refused for their mode and length alone.
    const auto rc6 = decode(rc6_frame(rc6_bits({0, 0, 0}, 16)));
    ASSERT_EQ(rc6.size(), 1u);
    EXPECT_EQ(text(rc6[0]), "RC6 address=0x92 command=0x49");
}

// RC6 mode 6 with a 32-bit body is MCE when its header toggle is 0 and its
// first byte 128, else RC6-6-32. MCE as the Linux kernel's RC6 decoder
// takes it (mode 6A, 32 bits, the toggle in body bit 15; its MCE keymap's
// scancodes are 0x800F04xx): built bit by bit here.
TEST(IrProto, TellsMceFromRc6Mode6)
{
    auto mode6 = [](uint32_t body, int toggle) {
        std::vector<int> bits = {1, 1, 1, 0, toggle};
        for (int i = 31; i >= 0; --i)
            bits.push_back(static_cast<int>(body >> i & 1u));
        return rc6_frame(bits);
    };
    const struct {
        uint32_t body;
        int toggle;
        const char *want;
        uint8_t want_toggle;
    } cases[] = {
        {0x800F040C, 0, "MCE address=0x784 command=0xC", 0},
        {0x800F840C, 0, "MCE address=0x784 command=0xC", 1},
        {0x800F040C, 1, "RC6-6-32 address=0x800F04 command=0xC", 1},
        {0x810F040C, 0, "RC6-6-32 address=0x810F04 command=0xC", 0},
    };
    for (const auto &c : cases) {
        const auto frames = decode(mode6(c.body, c.toggle));
        ASSERT_EQ(frames.size(), 1u) << c.want;
        EXPECT_EQ(text(frames[0]), c.want);
        EXPECT_EQ(frames[0].toggle, c.want_toggle) << c.want;
    }
    // The encoder writes the same frame.
    EXPECT_EQ(encode(frame(NB_IRPROTO_MCE, 0x784, 0x0C, 1)), mode6(0x800F840C, 0));
}

// Every duration of d scaled by factor.
Durations scaled(const Durations &d, double factor)
{
    Durations out;
    for (uint32_t v : d)
        out.push_back(static_cast<uint32_t>(v * factor + 0.5));
    return out;
}

TEST(IrProto, TellsNecFromPioneerBeyondTheLeader)
{
    const nb_ir_frame nec = frame(NB_IRPROTO_NEC, 0xA5, 0x12), pioneer = frame(NB_IRPROTO_PIONEER, 0xA5, 0x12);
    const std::string nec_text = text(nec), pioneer_text = text(pioneer), repeat = nec_text + " repeat";
    struct Case {
        const char *what;
        Durations d;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        // A held NEC button: its repeat code says NEC however fast the remote.
        {"NEC 12 % fast, repeat code", scaled(encode(nec, 1), 0.88), {nec_text, repeat}},
        // Pioneer's two copies 26 ms apart say Pioneer however slow.
        {"Pioneer 8 % slow, two copies", scaled(encode(pioneer, 1), 1.08), {pioneer_text, pioneer_text}},
        {"Pioneer 14 % slow, three copies", scaled(encode(pioneer, 2), 1.14),
         {pioneer_text, pioneer_text, pioneer_text}},
        // An NEC remote resending its frame leaves 0.55 of a frame or more.
        {"NEC 8 % fast, frame resent", scaled(concat({encode(nec), encode(nec)}, 40000), 0.92), {nec_text, nec_text}},
        // A frame alone: the nearer timing (a 5 % margin either way).
        {"NEC alone, 4 % fast", scaled(encode(nec), 0.96), {nec_text}},
        {"Pioneer alone, 4 % slow", scaled(encode(pioneer), 1.04), {pioneer_text}},
        {"NEC alone, 7 % fast: Pioneer's timing", scaled(encode(nec), 0.93), {pioneer_text}},
        // What Pioneer's checks refuse is no Pioneer frame: NECext and NEC42
        // keep their names however fast the remote.
        {"NECext 10 % fast", scaled(encode(frame(NB_IRPROTO_NECEXT, 0x1234, 0x5678)), 0.90),
         {"NECext address=0x1234 command=0x5678"}},
        {"NEC42 10 % fast", scaled(encode(frame(NB_IRPROTO_NEC42, 0x1ABC, 0x12)), 0.90),
         {"NEC42 address=0x1ABC command=0x12"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(texts(decode(c.d)), c.want) << c.what;

    // The streaming decoder waits for what follows an ambiguous frame.
    const Durations two = scaled(encode(pioneer, 1), 1.08);
    std::vector<std::string> got;
    nb_ir_decoder *dec = nb_ir_decoder_new(
        [](const nb_ir_frame *f, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(text(*f)); },
        &got);
    for (size_t i = 0; i < two.size(); ++i)
        nb_ir_decoder_feed(dec, i % 2 == 0, two[i]);
    nb_ir_decoder_flush(dec);
    nb_ir_decoder_free(dec);
    EXPECT_EQ(got, (std::vector<std::string>{pioneer_text, pioneer_text}));
}

// What real remotes and receivers do to the timings: the whole remote
// scaled (its clock), marks lengthened and spaces shortened by the
// receiver, and single durations off.
TEST(IrProto, DecodesDriftedAndSkewedTimings)
{
    struct Case {
        const char *what;
        nb_ir_frame f;
        unsigned repeats;
        double scale;
        int skew;  // added to every mark, taken from every space
        size_t frames;
    };
    const Case cases[] = {
        {"NEC marks near 760", frame(NB_IRPROTO_NEC, 4, 8), 0, 1, 200, 1},
        {"NECext 15 % fast", frame(NB_IRPROTO_NECEXT, 0x1234, 0x5678), 0, 0.85, 0, 1},
        {"NEC42ext 15 % slow, skewed", frame(NB_IRPROTO_NEC42EXT, 0x3ABCDEF, 0x1234), 0, 1.15, 120, 1},
        {"SIRC leader space 440", frame(NB_IRPROTO_SIRC, 1, 0x15), 2, 1, 160, 3},
        {"SIRC20 15 % fast", frame(NB_IRPROTO_SIRC20, 0x1ABC, 0x55), 2, 0.85, 0, 3},
        {"Samsung32 15 % slow", frame(NB_IRPROTO_SAMSUNG32, 7, 0x21), 0, 1.15, 0, 1},
        {"Kaseikyo 15 % fast, skewed", frame(NB_IRPROTO_KASEIKYO, 0x200280, 0x3D0), 0, 0.85, 150, 1},
        {"Panasonic 15 % slow, skewed", frame(NB_IRPROTO_PANASONIC, 0x81, 0x3D), 1, 1.15, 150, 2},
        {"Sharp-K 15 % fast", frame(NB_IRPROTO_SHARP_K, 0x1ABC, 0x5A), 1, 0.85, 0, 2},
        {"Teac-K 15 % slow, skewed", frame(NB_IRPROTO_TEAC_K, 0xABD, 0x5A), 0, 1.15, 100, 1},
        {"RCA 15 % slow", frame(NB_IRPROTO_RCA, 3, 0x54), 0, 1.15, 0, 1},
        {"RC5X 15 % slow", frame(NB_IRPROTO_RC5X, 3, 0x15), 0, 1.15, 0, 1},
        {"RC5 15 % fast, skewed", frame(NB_IRPROTO_RC5, 5, 0x35), 0, 0.85, 150, 1},
        {"RC6 15 % slow", frame(NB_IRPROTO_RC6, 0x12, 0x34), 0, 1.15, 0, 1},
        {"RC6 skewed 0.35 units", frame(NB_IRPROTO_RC6, 0x12, 0x34), 0, 1, 155, 1},
        {"Pioneer 15 % fast", frame(NB_IRPROTO_PIONEER, 0xA5, 0x12), 1, 0.85, 0, 2},
        {"JVC 15 % fast, skewed", frame(NB_IRPROTO_JVC, 0x03, 0x17), 0, 0.85, 150, 1},
        {"JVC 15 % slow", frame(NB_IRPROTO_JVC, 0xFF, 0x80), 0, 1.15, 0, 1},
        {"Mitsubishi 15 % slow, skewed", frame(NB_IRPROTO_MITSUBISHI, 0x47, 0x12), 1, 1.15, 100, 2},
        {"Mitsubishi 15 % fast", frame(NB_IRPROTO_MITSUBISHI, 0x47, 0x12), 0, 0.85, 0, 1},
        {"Sharp 15 % slow, skewed", frame(NB_IRPROTO_SHARP, 0x1F, 0x00), 1, 1.15, 60, 2},
        {"Denon 15 % fast, skewed", frame(NB_IRPROTO_DENON, 0x00, 0xFF), 0, 0.85, 80, 1},
        {"Samsung36 15 % fast, skewed", frame(NB_IRPROTO_SAMSUNG36, 0xFFFF, 0x000), 0, 0.85, 150, 1},
        {"Samsung36 15 % slow", frame(NB_IRPROTO_SAMSUNG36, 0x0000, 0xFFF), 1, 1.15, 0, 2},
        {"Symphony 15 % slow, skewed", frame(NB_IRPROTO_SYMPHONY, 0, 0x555), 2, 1.15, 100, 3},
        {"Symphony 15 % fast", frame(NB_IRPROTO_SYMPHONY, 0, 0xFFF), 0, 0.85, 0, 1},
        {"Nokia12 15 % fast", frame(NB_IRPROTO_NOKIA12, 0x5, 0xC3), 1, 0.85, 0, 2},
        {"Nokia 15 % slow, skewed", frame(NB_IRPROTO_NOKIA, 0xA6E0, 0x1B), 0, 1.15, 40, 1},
        {"Nokia32 15 % slow", frame(NB_IRPROTO_NOKIA32, 0x7FFFFF, 0x00), 0, 1.15, 0, 1},
    };
    for (const auto &c : cases) {
        Durations d = scaled(encode(c.f, c.repeats), c.scale);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = i % 2 == 0 ? d[i] + c.skew : d[i] - c.skew;
        const auto frames = decode(d);
        ASSERT_EQ(frames.size(), c.frames) << c.what;
        for (const auto &f : frames)
            EXPECT_EQ(text(f), text(c.f)) << c.what;
    }
}

// Each duration of a press scaled by its own random factor within ±10 %
// (fixed seeds): every protocol, with what a press sends.
TEST(IrProto, DecodesUnderTenPercentJitter)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p) {
        const unsigned repeats = p == NB_IRPROTO_PIONEER ? 1 : 0;
        // RC-MM's symbols are 167 µs apart: ±10 % on its 944 µs symbol
        // reaches the next one, so it takes ±5 %.
        const bool rcmm = p == NB_IRPROTO_NOKIA12 || p == NB_IRPROTO_NOKIA || p == NB_IRPROTO_NOKIA32;
        const double jitter = rcmm ? 0.05 : 0.10;
        for (int round = 0; round < 40; ++round) {
            const uint32_t cmax = p == NB_IRPROTO_RC5X ? 0x3F : nb_irproto_command_max(p);
            nb_ir_frame f = frame(p, static_cast<uint32_t>(rng() % (uint64_t{nb_irproto_address_max(p)} + 1)),
                                  static_cast<uint32_t>(rng() % (uint64_t{cmax} + 1)));
            if (p == NB_IRPROTO_NECEXT)
                f.command = 0x00FF & f.command;  // never NEC's complement
            if (p == NB_IRPROTO_RC6_6_32 && (f.address >> 16) == 0x80)
                f.address ^= 0x10000;  // never MCE's OEM byte
            Durations d = encode(f, repeats);
            for (auto &v : d)
                v = static_cast<uint32_t>(v * (1 + jitter * u(rng)));
            // A Kaseikyo vendor's frame that passes Kaseikyo's checks is
            // named Kaseikyo: as at its nominal timing.
            const bool vendor = p >= NB_IRPROTO_PANASONIC && p <= NB_IRPROTO_TEAC_K;
            const std::string want = vendor ? text(decode(encode(f)).at(0)) : text(f);
            const auto frames = decode(d);
            ASSERT_EQ(frames.size(), repeats + 1) << text(f) << " round " << round;
            EXPECT_EQ(text(frames[0]), want) << text(f) << " round " << round;
        }
    }
}

// ---- overlaps

// Every protocol's press, fed whole to the decoder, is named as that
// protocol only: at its nominal timing, with each duration off by up to
// ±10 % (twenty draws), and with the remote's clock 15 % fast or slow. And
// at the start of each of those captures and after each gap in it no table
// row but the protocol's own (or, for NEC and Pioneer, its lookalike) reads
// a frame, so that the decoder never needs the table's order to name it.
// A Kaseikyo vendor's frame that passes Kaseikyo's own checks is named
// Kaseikyo (as): by its checks, not by the row that read it.
TEST(IrProto, EachProtocolsFramesAreClaimedByItAlone)
{
    struct Case {
        nb_ir_frame f;
        unsigned repeats;
        nb_ir_frame as = frame(-1, 0, 0);
        double jitter = 0.10;
    };
    const Case cases[] = {
        {frame(NB_IRPROTO_NEC, 0x04, 0x08), 1},
        {frame(NB_IRPROTO_NECEXT, 0x1234, 0x56), 1},
        {frame(NB_IRPROTO_NEC42, 0x1ABC, 0x12), 1},
        {frame(NB_IRPROTO_NEC42EXT, 0x2345678, 0x9ABC), 0},
        {frame(NB_IRPROTO_SAMSUNG32, 0x07, 0x21), 1},
        {frame(NB_IRPROTO_RC5, 0x05, 0x35), 1},
        {frame(NB_IRPROTO_RC5X, 0x03, 0x15), 0},
        {frame(NB_IRPROTO_RC6, 0x12, 0x34), 1},
        {frame(NB_IRPROTO_SIRC, 0x01, 0x15), 2},
        {frame(NB_IRPROTO_SIRC15, 0x9A, 0x15), 2},
        {frame(NB_IRPROTO_SIRC20, 0x1ABC, 0x55), 2},
        {frame(NB_IRPROTO_KASEIKYO, 0x1234500, 0x155), 0},
        {frame(NB_IRPROTO_RCA, 0x3, 0x54), 0},
        {frame(NB_IRPROTO_PIONEER, 0xA5, 0x12), 1},
        {frame(NB_IRPROTO_JVC, 0x03, 0x17), 2},
        {frame(NB_IRPROTO_MITSUBISHI, 0x47, 0x12), 1},
        {frame(NB_IRPROTO_SHARP, 0x11, 0x5A), 1},
        {frame(NB_IRPROTO_DENON, 0x02, 0xE1), 1},
        {frame(NB_IRPROTO_SAMSUNG36, 0x400E, 0x3FF), 1},
        {frame(NB_IRPROTO_SYMPHONY, 0, 0xD82), 2},
        {frame(NB_IRPROTO_PANASONIC, 0x81, 0x3D), 1},
        {frame(NB_IRPROTO_PANASONIC, 0x80, 0x3D), 1, frame(NB_IRPROTO_KASEIKYO, 0x200280, 0x3D0)},
        {frame(NB_IRPROTO_DENON_K, 0x21, 0xABC), 0, frame(NB_IRPROTO_KASEIKYO, 0x2325412, 0x2BC)},
        {frame(NB_IRPROTO_JVC_K, 0x1234, 0x56), 0},
        {frame(NB_IRPROTO_MITSUBISHI_K, 0xABCD, 0x12), 1},
        {frame(NB_IRPROTO_SHARP_K, 0x1ABC, 0x5A), 1},
        {frame(NB_IRPROTO_TEAC_K, 0xABD, 0x5A), 2},
        {frame(NB_IRPROTO_TEAC_K, 0xABC, 0x5A), 2, frame(NB_IRPROTO_KASEIKYO, 0x15343CB, 0x1AA)},
        {frame(NB_IRPROTO_RC6_6_20, 0x123, 0x45), 1},
        {frame(NB_IRPROTO_RC6_6_24, 0xABCD, 0x12), 1},
        {frame(NB_IRPROTO_RC6_6_32, 0x123456, 0x78), 1},
        {frame(NB_IRPROTO_MCE, 0x784, 0x0C, 1), 1},
        {frame(NB_IRPROTO_APPLE, 0xA7, 0x02), 1},
        // RC-MM's symbols are 167 µs apart, ±5 % keeps its 944 µs symbol
        // within half of that.
        {.f = frame(NB_IRPROTO_NOKIA12, 0x5, 0xC3), .repeats = 1, .jitter = 0.05},
        {.f = frame(NB_IRPROTO_NOKIA, 0xA6E0, 0x1B), .repeats = 1, .jitter = 0.05},
        {.f = frame(NB_IRPROTO_NOKIA32, 0x26E028, 0x5A, 1), .repeats = 2, .jitter = 0.05},
    };
    // The protocols the rows' readings name at the start of the capture and
    // after each gap in it, apart from repeat signals: those stand for
    // nothing without their frame right before them.
    auto claims = [](const Durations &d) {
        std::vector<int> out;
        for (size_t at = 0; at < d.size(); at += 2) {
            if (at > 0 && d[at - 1] < 2700)
                continue;
            for (size_t i = 0; i < norba::ir::kCandidateCount; ++i) {
                norba::ir::Fields f;
                size_t used = 0;
                if (norba::ir::try_candidate(norba::ir::kCandidates[i], d.data() + at, d.size() - at, true, f,
                                             used) == norba::ir::Attempt::Match &&
                    !f.repeat_signal)
                    out.push_back(f.protocol);
            }
        }
        return out;
    };
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const auto &c : cases) {
        const Durations nominal = encode(c.f, c.repeats);
        const nb_ir_frame want = c.as.protocol < 0 ? c.f : c.as;
        std::vector<std::pair<std::string, Durations>> variants = {
            {"nominal", nominal}, {"15 % fast", scaled(nominal, 0.85)}, {"15 % slow", scaled(nominal, 1.15)}};
        for (int k = 0; k < 20; ++k) {
            Durations d = nominal;
            for (auto &v : d)
                v = static_cast<uint32_t>(v * (1 + c.jitter * u(rng)));
            variants.push_back({"jitter draw " + std::to_string(k), d});
        }
        for (const auto &[what, d] : variants) {
            const auto frames = decode(d);
            ASSERT_EQ(frames.size(), c.repeats + 1) << text(c.f) << ", " << what;
            for (const auto &got : frames) {
                nb_ir_frame plain = got;
                plain.repeat = 0;
                EXPECT_EQ(text(plain), text(want)) << text(c.f) << ", " << what;
            }
            for (int p : claims(d)) {
                const bool lookalike = (p == NB_IRPROTO_NEC && want.protocol == NB_IRPROTO_PIONEER) ||
                                       (p == NB_IRPROTO_PIONEER && want.protocol == NB_IRPROTO_NEC);
                EXPECT_TRUE(p == want.protocol || lookalike)
                    << text(c.f) << ", " << what << ": also read as " << nb_irproto_name(p);
            }
        }
    }
}

// ---- repeats

TEST(IrProto, FlagsRepeatsAsEachProtocolSignalsThem)
{
    struct Case {
        nb_ir_frame f;
        std::vector<bool> repeat;
    };
    const Case cases[] = {
        {frame(NB_IRPROTO_NEC, 4, 8), {false, true, true}},
        {frame(NB_IRPROTO_NEC42EXT, 0x3FFFFFF, 0xFFFF), {false, true, true}},
        {frame(NB_IRPROTO_APPLE, 0xA7, 0x02), {false, true, true}},
        {frame(NB_IRPROTO_SAMSUNG32, 7, 2), {false, true, true}},
        {frame(NB_IRPROTO_RC5, 5, 0x35, 1), {false, true, true}},
        {frame(NB_IRPROTO_RC6, 0x12, 0x34), {false, true, true}},
        {frame(NB_IRPROTO_SIRC15, 0x9A, 0x15), {false, false, false}},
        {frame(NB_IRPROTO_KASEIKYO, 0x200280, 0x3D0), {false, false, false}},
        {frame(NB_IRPROTO_PANASONIC, 0x81, 0x3D), {false, false, false}},
        {frame(NB_IRPROTO_TEAC_K, 0xABD, 0x5A), {false, true, true}},
        {frame(NB_IRPROTO_RC6_6_20, 0x123, 0x45, 1), {false, true, true}},
        {frame(NB_IRPROTO_MCE, 0x784, 0x0C, 1), {false, true, true}},
        {frame(NB_IRPROTO_RCA, 3, 0x54), {false, false, false}},
        {frame(NB_IRPROTO_PIONEER, 0xA5, 0x12), {false, false, false}},
        {frame(NB_IRPROTO_JVC, 0x03, 0x17), {false, true, true}},
        {frame(NB_IRPROTO_MITSUBISHI, 0x47, 0x12), {false, false, false}},
        {frame(NB_IRPROTO_SHARP, 0x11, 0x5A), {false, false, false}},
        {frame(NB_IRPROTO_SAMSUNG36, 0x400E, 0x3FF), {false, false, false}},
        {frame(NB_IRPROTO_SYMPHONY, 0, 0xD82), {false, false, false}},
        {frame(NB_IRPROTO_NOKIA, 0xA6E0, 0x1B), {false, false, false}},
        {frame(NB_IRPROTO_NOKIA32, 0x26E028, 0x5A, 1), {false, true, true}},
    };
    for (const auto &c : cases) {
        const auto frames = decode(encode(c.f, 2));
        ASSERT_EQ(frames.size(), 3u) << nb_irproto_name(c.f.protocol);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(frames[i].repeat != 0, c.repeat[i]) << nb_irproto_name(c.f.protocol) << " frame " << i;
            nb_ir_frame plain = frames[i];
            plain.repeat = 0;
            EXPECT_EQ(text(plain), text(c.f));
        }
    }
    // A Teac-K frame that passes Kaseikyo's checks decodes as Kaseikyo; its
    // dittos still stand for it.
    EXPECT_EQ(texts(decode(encode(frame(NB_IRPROTO_TEAC_K, 0xABC, 0x5A), 2))),
              (std::vector<std::string>{"Kaseikyo address=0x15343CB command=0x1AA",
                                        "Kaseikyo address=0x15343CB command=0x1AA repeat",
                                        "Kaseikyo address=0x15343CB command=0x1AA repeat"}));
}

TEST(IrProto, RepeatSignalsNeedTheirFrameRightBefore)
{
    const Durations nec_repeat = {9000, 2250, 560};
    const Durations nec = encode(frame(NB_IRPROTO_NEC, 4, 8));
    const Durations sirc = encode(frame(NB_IRPROTO_SIRC, 1, 2));
    const Durations samsung_repeat0 = {4500, 4500, 550, 550, 550};  // the bit as 0 (LG remotes)
    const Durations samsung = encode(frame(NB_IRPROTO_SAMSUNG32, 7, 2));

    EXPECT_TRUE(decode(nec_repeat).empty());                                      // nothing before it
    EXPECT_EQ(texts(decode(concat({nec, nec_repeat}, 200000))).size(), 1u);       // too long after
    EXPECT_EQ(texts(decode(concat({nec, sirc, nec_repeat}, 40000))).size(), 2u);  // something between
    EXPECT_EQ(texts(decode(concat({nec, nec_repeat}, 40000))),
              (std::vector<std::string>{"NEC address=0x4 command=0x8", "NEC address=0x4 command=0x8 repeat"}));
    EXPECT_EQ(texts(decode(concat({samsung, samsung_repeat0}, 46000))),
              (std::vector<std::string>{"Samsung32 address=0x7 command=0x2",
                                        "Samsung32 address=0x7 command=0x2 repeat"}));
    EXPECT_EQ(texts(decode(concat({samsung, samsung_repeat0}, 20000))).size(), 1u);  // too soon

    // A new press flips the toggle: a new frame, not a repeat.
    const auto rc5 = decode(concat({encode(frame(NB_IRPROTO_RC5, 5, 1, 0)), encode(frame(NB_IRPROTO_RC5, 5, 1, 1)),
                                    encode(frame(NB_IRPROTO_RC5, 5, 1, 1))},
                                   90000));
    ASSERT_EQ(rc5.size(), 3u);
    EXPECT_FALSE(rc5[0].repeat);
    EXPECT_FALSE(rc5[1].repeat);
    EXPECT_TRUE(rc5[2].repeat);
    EXPECT_EQ(rc5[1].toggle, 1);
}

// ---- streams

TEST(IrProto, DecodesMixedStreamsFedInPieces)
{
    const Durations stream = concat({encode(frame(NB_IRPROTO_NEC, 4, 8), 1), encode(frame(NB_IRPROTO_RC5X, 2, 3)),
                                     encode(frame(NB_IRPROTO_SIRC20, 0x1ABC, 0x7F), 2),
                                     Durations{300, 300, 300},  // noise
                                     encode(frame(NB_IRPROTO_RC6, 1, 2)), encode(frame(NB_IRPROTO_RCA, 9, 0x54)),
                                     encode(frame(NB_IRPROTO_KASEIKYO, 0x3254 << 8, 5)),
                                     encode(frame(NB_IRPROTO_PIONEER, 0xAF, 1)),
                                     encode(frame(NB_IRPROTO_NEC42, 0x1234, 0x56)),
                                     encode(frame(NB_IRPROTO_SHARP, 0x11, 0x5A)),
                                     encode(frame(NB_IRPROTO_SAMSUNG36, 0x400E, 0x3FF)),
                                     encode(frame(NB_IRPROTO_SYMPHONY, 0, 0xD82)),
                                     encode(frame(NB_IRPROTO_TEAC_K, 0xABD, 0x5A), 1),
                                     encode(frame(NB_IRPROTO_NOKIA12, 0x5, 0xC3))},
                                    60000);
    const std::vector<std::string> want = {
        "NEC address=0x4 command=0x8",          "NEC address=0x4 command=0x8 repeat",
        "RC5X address=0x2 command=0x3",         "SIRC20 address=0x1ABC command=0x7F",
        "SIRC20 address=0x1ABC command=0x7F",   "SIRC20 address=0x1ABC command=0x7F",
        "RC6 address=0x1 command=0x2",          "RCA address=0x9 command=0x54",
        "Kaseikyo address=0x325400 command=0x5", "Pioneer address=0xAF command=0x1",
        "NEC42 address=0x1234 command=0x56",     "Sharp address=0x11 command=0x5A",
        "Samsung36 address=0x400E command=0x3FF", "Symphony address=0x0 command=0xD82",
        "Teac-K address=0xABD command=0x5A",      "Teac-K address=0xABD command=0x5A repeat",
        "Nokia12 address=0x5 command=0xC3",
    };
    EXPECT_EQ(texts(decode(stream)), want);

    // The same stream in pieces: a leading space, every duration split in
    // two of the same level, zeros between.
    std::vector<nb_ir_frame> got;
    nb_ir_decoder *dec = nb_ir_decoder_new(
        [](const nb_ir_frame *f, void *u) { static_cast<std::vector<nb_ir_frame> *>(u)->push_back(*f); }, &got);
    ASSERT_NE(dec, nullptr);
    nb_ir_decoder_feed(dec, 0, 123456);
    for (size_t i = 0; i < stream.size(); ++i) {
        const int mark = i % 2 == 0;
        nb_ir_decoder_feed(dec, mark, stream[i] / 2);
        nb_ir_decoder_feed(dec, mark, 0);
        nb_ir_decoder_feed(dec, mark, stream[i] - stream[i] / 2);
    }
    nb_ir_decoder_flush(dec);
    EXPECT_EQ(texts(got), want);
    // After a flush a new input begins: its first RC5 frame is no repeat.
    got.clear();
    for (int k = 0; k < 2; ++k) {
        const Durations rc5 = encode(frame(NB_IRPROTO_RC5, 1, 1));
        for (size_t i = 0; i < rc5.size(); ++i)
            nb_ir_decoder_feed(dec, i % 2 == 0, rc5[i]);
        nb_ir_decoder_flush(dec);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[1].repeat);
    nb_ir_decoder_free(dec);
}

TEST(IrProto, SurvivesArbitraryInput)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> any(0, 20000);
    Durations noise(100000);
    for (auto &d : noise)
        d = any(rng);
    decode(noise);
    Durations huge = {UINT32_MAX, UINT32_MAX, UINT32_MAX, 1, UINT32_MAX};
    EXPECT_TRUE(decode(huge).empty());

    // A long stretch with no gap in it (more than the decoder holds), then
    // a frame: the noise is let go and the frame still decodes.
    Durations stream(3001, 300);
    const Durations nec = encode(frame(NB_IRPROTO_NEC, 1, 2));
    stream.push_back(50000);
    stream.insert(stream.end(), nec.begin(), nec.end());
    EXPECT_EQ(texts(decode(stream)), std::vector<std::string>{"NEC address=0x1 command=0x2"});
}

// ---- Pronto

TEST(IrProto, ProntoCarriesTheCarrierAndBothSequences)
{
    const nb_ir_frame nec = frame(NB_IRPROTO_NEC, 4, 8);
    uint16_t w[256];
    const int n = nb_ir_encode_pronto(&nec, w, 256);
    ASSERT_EQ(n, 4 + 2 * (34 + 2));
    const uint16_t head[] = {0x0000, 0x006D, 0x0022, 0x0002, 0x0156, 0x00AB, 0x0015, 0x0015,
                             0x0015, 0x0015, 0x0015, 0x0040};
    for (size_t i = 0; i < std::size(head); ++i)
        EXPECT_EQ(w[i], head[i]) << "word " << i;
    // The repeat sequence: the repeat code and its gap.
    EXPECT_EQ(w[4 + 68], 0x0156);
    EXPECT_EQ(w[4 + 69], 0x0056);
    EXPECT_EQ(w[4 + 70], 0x0015);

    const struct {
        int protocol;
        uint16_t carrier;
    } carriers[] = {{NB_IRPROTO_RC5, 0x0073},       {NB_IRPROTO_SIRC, 0x0068}, {NB_IRPROTO_KASEIKYO, 0x006D},
                    {NB_IRPROTO_PANASONIC, 0x0070}, {NB_IRPROTO_MCE, 0x0073},  {NB_IRPROTO_SHARP, 0x006D},
                    {NB_IRPROTO_NOKIA32, 0x0073}};
    for (const auto &c : carriers) {
        const nb_ir_frame f = frame(c.protocol, 1, 1);
        ASSERT_GT(nb_ir_encode_pronto(&f, w, 256), 4);
        EXPECT_EQ(w[1], c.carrier) << nb_irproto_name(c.protocol);
    }

    const uint32_t raw[] = {9000, 4500, 560};
    ASSERT_EQ(nb_ir_raw_to_pronto(raw, 3, 38000, w, 256), 8);
    EXPECT_EQ(w[2], 2);
    EXPECT_EQ(w[7], 3803);  // the 100 ms added as the final gap
    EXPECT_EQ(nb_ir_raw_to_pronto(raw, 3, 0, w, 256), NB_IRPROTO_EINVAL);
}

// ---- .ir files

const char kExample[] = "Filetype: IR signals file\n"
                        "Version: 1\n"
                        "# Living-room amplifier\n"
                        "#\n"
                        "name: Power\n"
                        "type: parsed\n"
                        "protocol: NEC\n"
                        "address: 04 00 00 00\n"
                        "command: 08 00 00 00\n"
                        "#\n"
                        "name: Vol_up\n"
                        "type: parsed\n"
                        "protocol: Kaseikyo\n"
                        "address: 80 02 20 00\n"
                        "command: 20 00 00 00\n"
                        "#\n"
                        "name: Mute\r\n"
                        "type: parsed\n"
                        "protocol: SIRC20\n"
                        "address: 3a 0c 00 00\n"
                        "command: 14 00 00 00\n"
                        "#\n"
                        "name: Tape_play\n"
                        "type: raw\n"
                        "frequency: 36000\n"
                        "duty_cycle: 0.330000\n"
                        "data: 889 889 1778 889 889 889 889 1778 1778 1778 889 889 889 889 1778 1778 1778 1778 889\n";

TEST(IrFile, ReadsWritesAndReadsBackTheSameSignals)
{
    char err[256] = "";
    nb_irfile *f = nb_irfile_parse(kExample, sizeof kExample - 1, err, sizeof err);
    ASSERT_NE(f, nullptr) << err;
    ASSERT_EQ(nb_irfile_count(f), 4u);
    const nb_ir_signal *mute = nb_irfile_find(f, "Mute");
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->frame.protocol, NB_IRPROTO_SIRC20);
    EXPECT_EQ(mute->frame.address, 0x0C3Au);
    const nb_ir_signal *tape = nb_irfile_signal(f, 3);
    ASSERT_EQ(tape->type, NB_IR_SIGNAL_RAW);
    EXPECT_EQ(tape->frequency, 36000u);
    ASSERT_EQ(tape->len, 19u);
    // The raw example is RC5 address 5, command 0x35.
    const auto frames = decode(Durations(tape->data, tape->data + tape->len));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(text(frames[0]), "RC5 address=0x5 command=0x35");

    const size_t len = nb_irfile_format(f, nullptr, 0);
    std::string written(len, '\0');
    nb_irfile_format(f, written.data(), len + 1);
    EXPECT_NE(written.find("address: 3A 0C 00 00\n"), std::string::npos) << written;
    EXPECT_NE(written.find("duty_cycle: 0.330000\n"), std::string::npos);
    nb_irfile *again = nb_irfile_parse(written.data(), written.size(), err, sizeof err);
    ASSERT_NE(again, nullptr) << err;
    EXPECT_EQ(nb_irfile_format(again, nullptr, 0), len);
    nb_irfile_free(again);
    nb_irfile_free(f);
}

TEST(IrFile, RefusesMalformedFilesWithTheLineNumber)
{
    const std::string head = "Filetype: IR signals file\nVersion: 1\n#\n";
    const std::string rec = "name: A\ntype: parsed\nprotocol: NEC\naddress: 04 00 00 00\ncommand: 08 00 00 00\n";
    const std::string good = "#\nname: Good\ntype: parsed\nprotocol: RC5\naddress: 01 00 00 00\ncommand: 02 00 00 00\n";
    // A file whose header is wrong is no `.ir` file.
    const struct {
        std::string text;
        const char *error;
    } files[] = {
        {"", "line 0: the file ends before"},
        {"Filetype: something else\n", "line 1: unknown file type"},
        {"Filetype: IR signals file\nVersion: 2\n", "line 2: unsupported version"},
        {"garbage\n" + head, "line 1: not a \"key: value\" line"},
    };
    for (const auto &c : files) {
        char err[256] = "";
        nb_irfile *f = nb_irfile_parse(c.text.data(), c.text.size(), err, sizeof err);
        EXPECT_EQ(f, nullptr) << c.text;
        EXPECT_EQ(std::string(err).rfind(c.error, 0), 0u) << "got: " << err << "\nwant: " << c.error;
        nb_irfile_free(f);
    }
    // A record at fault is refused alone, with its line; the reader goes on
    // with the next record.
    const struct {
        std::string text;
        size_t kept;
        const char *error;
    } records[] = {
        {head + "name: A\ntype: parsed\nprotocol: NECX\n", 0, "line 6: unknown protocol \"NECX\""},
        {head + "name: A\ntype: parsed\nprotocol: NEC\naddress: 00 01 00 00\n", 0, "line 7: address 0x100 is too wide"},
        {head + "name: A\ntype: parsed\nprotocol: RC5\naddress: 1F 00 00 00\ncommand: 40 00 00 00\n", 0,
         "line 8: command 0x40 is too wide"},
        {head + "name: A\ntype: parsed\nprotocol: NEC\naddress: 4 0 0 0\n", 0, "line 7: the address is not four hex"},
        {head + rec + "name: B\ntype: parsed\nprotocol: NEC\n", 1, "line 9: record \"B\" ends before its \"address\""},
        {head + rec + "name: B\ntype: sampled\n", 1, "line 10: the type is neither"},
        {head + "name: R\ntype: raw\nfrequency: 380\n", 0, "line 6: the frequency"},
        {head + "name: R\ntype: raw\nfrequency: 38000\nduty_cycle: 1.5\n", 0, "line 7: the duty cycle"},
        {head + "name: R\ntype: raw\nfrequency: 38000\nduty_cycle: 0.33\ndata: 10 x 20\n", 0, "line 8: duration 2"},
        {head + "name: R\ntype: raw\nfrequency: 38000\nduty_cycle: 0.33\ndata: \n", 0, "line 8: no durations"},
        {head + "name: R\ntype: raw\ndata: 1\n", 0, "line 6: expected \"frequency\", found \"data\""},
        {head + "name: X\n" + rec, 1, "line 5: expected \"type\", found the start of another record"},
        {head + "garbage\n" + rec, 1, "line 4: not a \"key: value\" line"},
        {head + "name: A\ntype: parsed\nprotocol: NEC\naddress: 04 00 00 00 00\n", 0, "line 7: the address"},
        {head + "name: Bell\x07\ntype: parsed\n", 0, "line 4: the name must be printable UTF-8 text"},
        {head + "name: \xC3(\ntype: parsed\n", 0, "line 4: the name must be printable UTF-8 text"},
    };
    for (const auto &c : records) {
        for (const std::string &text : {c.text, c.text + good}) {
            char err[256] = "";
            nb_irfile *f = nb_irfile_parse(text.data(), text.size(), err, sizeof err);
            ASSERT_NE(f, nullptr) << text << "\n" << err;
            const bool with_good = text.size() > c.text.size();
            EXPECT_EQ(nb_irfile_count(f), c.kept + (with_good ? 1 : 0)) << text;
            ASSERT_NE(nb_irfile_refused(f, 0), nullptr) << text;
            EXPECT_EQ(nb_irfile_refused(f, 1), nullptr) << text;
            if (!with_good) {
                EXPECT_EQ(std::string(nb_irfile_refused(f, 0)).rfind(c.error, 0), 0u)
                    << "got: " << nb_irfile_refused(f, 0) << "\nwant: " << c.error;
            } else {
                ASSERT_NE(nb_irfile_find(f, "Good"), nullptr) << text;
                EXPECT_EQ(nb_irfile_find(f, "Good")->frame.protocol, NB_IRPROTO_RC5);
            }
            nb_irfile_free(f);
        }
    }

    std::string big = head + "name: R\ntype: raw\nfrequency: 38000\nduty_cycle: 0.33\ndata:";
    for (int i = 0; i < NB_IRFILE_RAW_MAX + 1; ++i)
        big += " 500";
    char err[256] = "";
    nb_irfile *f = nb_irfile_parse(big.data(), big.size(), err, sizeof err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nb_irfile_count(f), 0u);
    EXPECT_EQ(std::string(nb_irfile_refused(f, 0)).rfind("line 8: more than 1024", 0), 0u) << err;
    nb_irfile_free(f);

    // Every prefix of a valid file, and the file with bytes changed at
    // random: refused or read, never a crash.
    for (size_t n = 0; n < sizeof kExample - 1; ++n)
        nb_irfile_free(nb_irfile_parse(kExample, n, nullptr, 0));
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        std::string t = kExample;
        for (int k = 0; k < 3; ++k)
            t[rng() % t.size()] = static_cast<char>(rng());
        nb_irfile_free(nb_irfile_parse(t.data(), t.size(), err, sizeof err));
    }
}

// Every protocol's button, at its fields' largest values, is written as a
// `parsed` record and read back the same.
TEST(IrFile, EveryProtocolMakesAParsedRecord)
{
    nb_irfile *f = nb_irfile_new();
    ASSERT_NE(f, nullptr);
    std::vector<std::string> names;
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p)
        names.push_back(std::string("Button ") + nb_irproto_name(p));
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p) {
        nb_ir_signal sig{};
        sig.name = names[static_cast<size_t>(p)].c_str();
        sig.frame = frame(p, nb_irproto_address_max(p), nb_irproto_command_max(p));
        ASSERT_EQ(nb_irfile_add(f, &sig), 0) << nb_irproto_name(p);
    }
    std::string written(nb_irfile_format(f, nullptr, 0), '\0');
    nb_irfile_format(f, written.data(), written.size() + 1);
    nb_irfile *again = nb_irfile_parse(written.data(), written.size(), nullptr, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(nb_irfile_refused(again, 0), nullptr);
    ASSERT_EQ(nb_irfile_count(again), static_cast<size_t>(NB_IRPROTO_COUNT));
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p) {
        const nb_ir_signal *sig = nb_irfile_signal(again, static_cast<size_t>(p));
        EXPECT_EQ(text(sig->frame), text(frame(p, nb_irproto_address_max(p), nb_irproto_command_max(p))));
    }
    nb_irfile_free(again);
    nb_irfile_free(f);
}

// Button names are printable UTF-8 text: accented letters, symbols and
// other scripts, never control characters or malformed sequences.
TEST(IrFile, NamesArePrintableUtf8)
{
    nb_irfile *f = nb_irfile_new();
    ASSERT_NE(f, nullptr);
    nb_ir_signal sig{};
    sig.frame = frame(NB_IRPROTO_NEC, 4, 8);
    const struct {
        const char *name;
        bool ok;
    } names[] = {
        {"Temp 20\xC2\xB0", true},         {"\xE9\x9F\xB3\xE9\x87\x8F +", true},  {"Play \xE2\x96\xB6", true},
        {"\xF0\x9F\x94\x8A", true},         {"", false},                           {"Tab\there", false},
        {"Del\x7F", false},                {"\xC3", false},                        {"\xC0\xAF", false},
        {"\xE0\x80\xAF", false},           {"\xED\xA0\x80", false},                {"\xF4\x90\x80\x80", false},
        {"\xC2\x85", false},                {"\xFF", false},
    };
    for (const auto &n : names) {
        sig.name = n.name;
        EXPECT_EQ(nb_irfile_add(f, &sig), n.ok ? 0 : NB_IRPROTO_EINVAL) << n.name;
    }
    // What was added reads back.
    std::string text(nb_irfile_format(f, nullptr, 0), '\0');
    nb_irfile_format(f, text.data(), text.size() + 1);
    nb_irfile *again = nb_irfile_parse(text.data(), text.size(), nullptr, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(nb_irfile_count(again), 4u);
    EXPECT_EQ(nb_irfile_refused(again, 0), nullptr);
    EXPECT_NE(nb_irfile_find(again, "Temp 20\xC2\xB0"), nullptr);
    nb_irfile_free(again);
    nb_irfile_free(f);
}

TEST(IrFile, AppendCreatesOrExtendsAFile)
{
    char dir[] = "/tmp/irfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/remote.ir";
    const uint32_t data[] = {9000, 4500, 560};
    nb_ir_signal raw{};
    raw.name = "Raw one";
    raw.type = NB_IR_SIGNAL_RAW;
    raw.frequency = 38000;
    raw.duty_cycle = 0.33;
    raw.data = data;
    raw.len = 3;
    nb_ir_signal parsed{};
    parsed.name = "Power";
    parsed.frame = frame(NB_IRPROTO_RC6, 1, 0xC);
    char err[256] = "";
    ASSERT_EQ(nb_irfile_append(path.c_str(), &raw, err, sizeof err), 0) << err;
    ASSERT_EQ(nb_irfile_append(path.c_str(), &parsed, err, sizeof err), 0) << err;
    parsed.frame.address = 0x100;
    EXPECT_EQ(nb_irfile_append(path.c_str(), &parsed, err, sizeof err), NB_IRPROTO_EADDRESS);

    nb_irfile *f = nb_irfile_load(path.c_str(), err, sizeof err);
    ASSERT_NE(f, nullptr) << err;
    ASSERT_EQ(nb_irfile_count(f), 2u);
    EXPECT_STREQ(nb_irfile_signal(f, 0)->name, "Raw one");
    EXPECT_EQ(nb_irfile_signal(f, 1)->frame.command, 0xCu);
    nb_irfile_free(f);

    // Nothing is appended to a file that is not an `.ir` file.
    const std::string other = std::string(dir) + "/notes.txt";
    FILE *o = fopen(other.c_str(), "w");
    fputs("shopping list\n", o);
    fclose(o);
    parsed.frame.address = 1;
    EXPECT_EQ(nb_irfile_append(other.c_str(), &parsed, err, sizeof err), NB_IRPROTO_EFORMAT);
    EXPECT_EQ(std::string(err).rfind("line 1:", 0), 0u) << err;
    std::remove(other.c_str());

    // A write that fails half-way (here: the file size limit) leaves the
    // file as it was, and nothing beside it.
    std::string before;
    {
        std::ifstream in(path, std::ios::binary);
        before.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old;
    low.rlim_cur = before.size() + 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const int rc = nb_irfile_append(path.c_str(), &raw, err, sizeof err);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, NB_IRPROTO_EFILE);
    std::string after;
    {
        std::ifstream in(path, std::ios::binary);
        after.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(after, before);
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        entries += e.path().filename() == "remote.ir" ? 0 : 1;
    EXPECT_EQ(entries, 0u);

    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
