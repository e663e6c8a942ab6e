// Protocol frames sent as Pronto codes through the library's Pronto front to
// the virtual receiver: what reaches the transmitter is the code's
// durations, and it decodes back to the frame.
#include <norba/irproto.h>
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "fw4_fixture.h"
#include "models/gen4_ir.h"

namespace {

using namespace fw4test;

// The Pronto front's unit at 36, 38 and 40 kHz: the carrier period rounded
// to whole microseconds.
uint32_t unit_of(uint16_t carrier_word)
{
    return (uint32_t{carrier_word} * 1000000 + 2072573) / 4145146;
}

class ProntoSend : public Fw4Device {};

TEST_F(ProntoSend, EveryProtocolReachesTheTransmitterAndDecodesBack)
{
    open(10);
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p) {
        SCOPED_TRACE(nb_irproto_name(p));
        auto &sent = nbsim::gen4_ir(*m).transmissions;
        sent.clear();
        nb_ir_frame f{};
        f.protocol = p;
        f.address = nb_irproto_address_max(p) / 5;
        f.command = nb_irproto_command_max(p) & 0x3F;
        f.toggle = 1;
        uint16_t words[256];
        const int n = nb_ir_encode_pronto(&f, words, 256);
        ASSERT_GT(n, 4);
        // The repeat sequence only where it differs from the frame.
        const bool short_repeat = p <= NB_IRPROTO_SAMSUNG32;
        ASSERT_EQ(norba_send_pronto(words, static_cast<uint32_t>(n), short_repeat ? 1 : 0), 0);
        ASSERT_EQ(sent.size(), short_repeat ? 2u : 1u);

        // The once-sequence without its gap, word by word as the front
        // converts it, and close to the encoder's own durations.
        const uint32_t unit = unit_of(words[1]);
        const std::vector<uint16_t> &got = sent[0].words;
        ASSERT_EQ(got.size(), 2u * words[2]);  // placeholder + durations without the gap
        std::vector<uint32_t> nominal(got.size());
        ASSERT_EQ(nb_ir_encode(&f, 0, nominal.data(), nominal.size()), static_cast<int>(got.size() - 1));
        std::vector<uint32_t> heard;
        for (size_t i = 1; i < got.size(); ++i) {
            EXPECT_EQ(got[i], words[4 + i - 1] * unit) << "duration " << i - 1;
            EXPECT_LE(std::abs(static_cast<int>(got[i]) - static_cast<int>(nominal[i - 1])),
                      static_cast<int>(nominal[i - 1] / 50 + unit))
                << "duration " << i - 1;
            heard.push_back(got[i]);
        }
        if (short_repeat) {
            heard.push_back(words[4 + 2 * words[2] - 1] * unit);  // the once-sequence's gap
            heard.insert(heard.end(), sent[1].words.begin() + 1, sent[1].words.end());
        }
        nb_ir_frame back[4];
        ASSERT_EQ(nb_ir_decode(heard.data(), heard.size(), back, 4), short_repeat ? 2 : 1);
        if (back[0].protocol == p) {
            EXPECT_EQ(back[0].address, f.address);
            EXPECT_EQ(back[0].command, f.command);
        } else {
            // A vendor's frame that the .ir format's Kaseikyo reads keeps
            // that name: the same signal, under Kaseikyo's fields.
            EXPECT_EQ(back[0].protocol, NB_IRPROTO_KASEIKYO);
            std::vector<uint32_t> again(nominal.size());
            ASSERT_EQ(nb_ir_encode(&back[0], 0, again.data(), again.size()), static_cast<int>(got.size() - 1));
            again.resize(got.size() - 1);
            nominal.resize(got.size() - 1);
            EXPECT_EQ(again, nominal);
        }
        EXPECT_FALSE(back[0].repeat);
        if (short_repeat) {
            EXPECT_TRUE(back[1].repeat);
        }
    }
}

}  // namespace
