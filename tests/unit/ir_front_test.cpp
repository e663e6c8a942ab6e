// The IR fronts over a stand-in transmit slot: normalising raw buffers,
// converting Pronto codes into sequences with their gaps, and the poll
// front's refusals.
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "case_printer.h"
#include "libnorba/norba_ir.h"
#include "libnorba/norba_state.h"
#include "log_capture.h"

namespace {

// One recorded call of the transmit slot. The words are copied out of the caller's buffer, so a
// test can still compare them after the sending function has returned.
struct Sent {
    std::vector<uint16_t> words;
    uint16_t ik;
    uint8_t repeat;
};

// Names a parameterised case after its table row.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// The slots are plain function pointers with no context argument, so the fakes report through
// globals. The fixture's SetUp clears the recordings; a test outside the fixture must clear g_sent
// itself.
std::vector<Sent> g_sent;
int g_slot_result = 0;

int fake_transmit(uint16_t *buf, uint16_t len, uint16_t ik, uint8_t repeat)
{
    // The call is recorded before the chosen result is returned, so a transmission that reports
    // failure still counts in g_sent.
    g_sent.push_back({std::vector<uint16_t>(buf, buf + len), ik, repeat});
    return g_slot_result;
}

int g_polls = 0;
nb_iface_t *g_poll_iface = nullptr;

int fake_poll(nb_iface_t *iface, ir_packet *ir)
{
    g_polls++;
    g_poll_iface = iface;
    ir->len = 1;
    return 1;
}

class IrFront : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sent.clear();
        g_slot_result = 0;
        g_polls = 0;
        // The zeroed allocation leaves the slots not set below null. TearDown releases the table
        // with free, so it has to come from the malloc family.
        table = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
        table->nb_transmit_raw = fake_transmit;
        table->nb_ir_packet_poll = fake_poll;
        norba::api().iface = table;
        norba::api().fw_state = NB_FW_STATE_FIRMWARE;
    }
    void TearDown() override
    {
        // The table is released through the api state and not through the member, so a test that
        // sets iface to null must put it back before it ends, or the table leaks. Resetting the
        // state afterwards drops the dangling pointer and gives the next test a fresh start.
        std::free(norba::api().iface);
        norba::api() = norba::ApiState{};
    }
    nb_iface_t *table = nullptr;
    nbtest::LogCapture log;
};

// ---- nb_transmit_raw normalisation

struct RawCase {
    const char *name;
    std::vector<uint16_t> in;
    int result;
    std::vector<uint16_t> sent;  // empty: nothing reaches the slot
    // Null means the log is not checked; in MalformedCase null is stricter and demands an empty
    // log.
    const char *message;
};
NB_PRINT_CASE(RawCase, c.name)

class RawNormalise : public IrFront, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawNormalise, HandsTheSlotPlaceholderAndOddDurations)
{
    const RawCase &c = GetParam();
    // The table row is const, while the sender gets a mutable buffer, so each run works on its own
    // copy.
    std::vector<uint16_t> in = c.in;
    EXPECT_EQ(nb_transmit_raw(in.data(), static_cast<uint16_t>(in.size()), 40, 2), c.result);
    if (c.sent.empty()) {
        EXPECT_TRUE(g_sent.empty());
    } else {
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].words, c.sent);
        EXPECT_EQ(g_sent[0].ik, 40);
        EXPECT_EQ(g_sent[0].repeat, 2);
    }
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// Behind the 0 placeholder the slot must get an odd number of durations, so that the signal ends
// on a mark. Four bare durations lose the last one and go out as 0 plus three. With the
// placeholder already there, 0, 4900, 840 holds two durations and is refused, not trimmed.
const RawCase kRawCases[] = {
    {"MarkSpaceMark", {4900, 840, 1680}, 0, {0, 4900, 840, 1680}, nullptr},
    {"TrailingSpaceDropped", {4900, 840, 1680, 840}, 0, {0, 4900, 840, 1680}, "removing trailing space"},
    {"PlaceholderKept", {0, 4900, 840, 1680}, 0, {0, 4900, 840, 1680}, nullptr},
    {"EndsOnSpace", {0, 4900, 840}, -1, {}, "Invalid ir signal"},
    {"SingleMark", {4900}, 0, {0, 4900}, nullptr},
    {"PlaceholderOnly", {0}, -1, {}, "Invalid ir signal"},
};

INSTANTIATE_TEST_SUITE_P(Examples, RawNormalise, ::testing::ValuesIn(kRawCases), case_name<RawCase>);

TEST_F(IrFront, RawSizeLimits)
{
    std::vector<uint16_t> big(257, 100);
    EXPECT_EQ(nb_transmit_raw(big.data(), 257, 0, 1), -1);
    EXPECT_TRUE(log.contains("buf size is too large"));
    EXPECT_TRUE(g_sent.empty());

    // 257 words are refused before the table is even looked at.
    norba::api().iface = nullptr;
    EXPECT_EQ(nb_transmit_raw(big.data(), 257, 0, 1), -1);
    // TearDown frees whatever iface points to, so the table goes back here.
    norba::api().iface = table;

    big.resize(256);
    // The leading 0 makes this a placeholder and 255 durations, an odd count at the full 256
    // words, so the buffer must pass through unchanged.
    big[0] = 0;
    ASSERT_EQ(nb_transmit_raw(big.data(), 256, 0, 1), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].words, big);

    // 256 durations without a placeholder lose their trailing space and
    // still fit behind a new placeholder.
    big[0] = 4900;
    ASSERT_EQ(nb_transmit_raw(big.data(), 256, 0, 1), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    ASSERT_EQ(g_sent[1].words.size(), 256u);
    EXPECT_EQ(g_sent[1].words[0], 0);
    EXPECT_EQ(g_sent[1].words[1], 4900);
}

TEST_F(IrFront, RawEmptyBufferIsRefused)
{
    uint16_t w = 0;
    // Length and pointer are tried separately: a valid pointer with no words, then a null pointer
    // with a length of 3.
    EXPECT_EQ(nb_transmit_raw(&w, 0, 0, 1), -1);
    EXPECT_EQ(nb_transmit_raw(nullptr, 3, 0, 1), -1);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(IrFront, RawPassesTheSlotResult)
{
    uint16_t w[] = {4900, 840, 1680};
    // A value other than the front's own -1 shows that the result came from the slot.
    g_slot_result = -2;
    EXPECT_EQ(nb_transmit_raw(w, 3, 0, 1), -2);
}

// ---- Pronto

TEST(Pronto, CarrierInKilohertz)
{
    EXPECT_EQ(norba::toFrequencyKHz(0x006D), 38);
    // 0x68 is 104 periods of about 0.2412 us, or roughly 39.86 kHz, so 40 holds only if the result
    // is rounded; truncation would give 39.
    EXPECT_EQ(norba::toFrequencyKHz(0x0068), 40);
    EXPECT_EQ(norba::toFrequencyKHz(0), 0);
}

TEST_F(IrFront, LearnedCodeUsesTheCarrierPeriodAsUnit)
{
    // 0x006D: 38 kHz, 26 us a unit. Intro: 10 on, 5 off, 20 on, 40 off.
    uint16_t code[] = {0x0000, 0x006D, 2, 0, 10, 5, 20, 40};
    // The length of 8 is the four head words plus two words for each of the two intro pairs.
    ASSERT_EQ(norba_send_pronto(code, 8, 0), 0);
    // The log counts durations, not pairs: 2 pairs give 4.
    EXPECT_TRUE(log.contains("sendPronto intros: 4"));
    EXPECT_TRUE(log.contains("repeats= 0"));
    EXPECT_TRUE(log.contains("khz= 38"));
    ASSERT_EQ(g_sent.size(), 1u);
    // Each count is multiplied by 26 us: 10, 5 and 20 become 260, 130 and 520 behind the
    // placeholder. The fourth, the gap, is left out of the words and travels in ik.
    EXPECT_EQ(g_sent[0].words, (std::vector<uint16_t>{0, 260, 130, 520}));
    // The trailing gap, 40 x 26 = 1040 us, reaches the slot in milliseconds.
    EXPECT_EQ(g_sent[0].ik, 1);
    EXPECT_EQ(g_sent[0].repeat, 1);
}

// A gap of a second or more reaches the slot as 999 ms: firmware 4.10 would
// read 1000 or more as microseconds. The host still waits the whole gap.
TEST_F(IrFront, LongTrailingGapReachesTheSlotBelowOneSecond)
{
    // 38462 x 26 us = 1000.012 ms.
    uint16_t code[] = {0x0000, 0x006D, 1, 0, 10, 38462};
    ASSERT_EQ(norba_send_pronto(code, 6, 0), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].ik, 999);
}

TEST_F(IrFront, UnmodulatedCodeHasNoCarrier)
{
    uint16_t code[] = {0x0100, 0x006D, 1, 0, 10, 1};
    ASSERT_EQ(norba_send_pronto(code, 6, 0), 0);
    EXPECT_TRUE(log.contains("khz= 0"));
    ASSERT_EQ(g_sent.size(), 1u);
    // The carrier is reported as 0, yet the second word still sets the time unit: 10 x 26 = 260.
    EXPECT_EQ(g_sent[0].words, (std::vector<uint16_t>{0, 260}));
}

struct RepeatCase {
    const char *name;
    std::vector<uint16_t> code;
    uint8_t rep;
    // One inner vector for each expected slot call, in order.
    std::vector<std::vector<uint16_t>> sent;
};
NB_PRINT_CASE(RepeatCase, c.name)

class ProntoRepeats : public IrFront, public ::testing::WithParamInterface<RepeatCase> {};

// An intro goes out once, followed by the repeat sequence rep times: rep 2 makes three calls.
// Without a repeat sequence the intro itself is sent 1 + rep times. With neither an intro nor a
// rep count nothing is sent, and the result is still 0.
TEST_P(ProntoRepeats, IntroOnceThenRepeatSequence)
{
    const RepeatCase &c = GetParam();
    std::vector<uint16_t> code = c.code;
    ASSERT_EQ(norba_send_pronto(code.data(), static_cast<uint32_t>(code.size()), c.rep), 0);
    ASSERT_EQ(g_sent.size(), c.sent.size());
    for (size_t i = 0; i < c.sent.size(); i++)
        EXPECT_EQ(g_sent[i].words, c.sent[i]) << "transmission " << i;
}

// Intro: 1 on, 1 off. Repeat: 2 on, 1 off, 3 on, 1 off. Unit 26 us.
const RepeatCase kRepeatCases[] = {
    {"RepZeroSendsIntroOnly", {0, 0x6D, 1, 2, 1, 1, 2, 1, 3, 1}, 0, {{0, 26}}},
    {"IntroThenRepeats", {0, 0x6D, 1, 2, 1, 1, 2, 1, 3, 1}, 2, {{0, 26}, {0, 52, 26, 78}, {0, 52, 26, 78}}},
    {"NoIntroRepeatsOnly", {0, 0x6D, 0, 2, 2, 1, 3, 1}, 2, {{0, 52, 26, 78}, {0, 52, 26, 78}}},
    {"NoRepeatSendsIntroAgain", {0, 0x6D, 1, 0, 1, 1}, 2, {{0, 26}, {0, 26}, {0, 26}}},
    {"NoIntroRepZeroSendsNothing", {0, 0x6D, 0, 1, 2, 1}, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, ProntoRepeats, ::testing::ValuesIn(kRepeatCases), case_name<RepeatCase>);

TEST_F(IrFront, FailedTransmissionDoesNotStopTheRepeatsButIsReported)
{
    uint16_t code[] = {0, 0x6D, 1, 1, 1, 1, 2, 1};
    g_slot_result = -1;
    EXPECT_EQ(norba_send_pronto(code, 8, 3), -1);
    // One intro and three repeats are all attempted, although the slot answers -1 each time.
    EXPECT_EQ(g_sent.size(), 4u);
}

TEST_F(IrFront, FirmwareWithoutTransmitReportsUnsupported)
{
    uint16_t code[] = {0, 0x6D, 1, 1, 1, 1, 2, 1};
    table->nb_transmit_raw = nullptr;
    // The missing slot has its own result, distinct from the -1 of a malformed code and the -19 of
    // a missing table.
    EXPECT_EQ(norba_send_pronto(code, 8, 3), -12);
    EXPECT_TRUE(g_sent.empty());
}

struct MalformedCase {
    const char *name;
    std::vector<uint16_t> code;
    const char *message;  // null: nothing is logged at all
};
NB_PRINT_CASE(MalformedCase, c.name)

class ProntoMalformed : public IrFront, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(ProntoMalformed, RefusedBeforeAnythingIsSent)
{
    const MalformedCase &c = GetParam();
    std::vector<uint16_t> code = c.code;
    EXPECT_EQ(norba_send_pronto(code.data(), static_cast<uint32_t>(code.size()), 2), -1);
    EXPECT_TRUE(g_sent.empty());
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    } else {
        EXPECT_EQ(log.text(), "");
    }
}

// Builds a code whose length agrees with its pair counts, so that only the limit on durations can
// refuse it. The resize keeps the four head words and fills the rest with 1: 51 pairs give 4 + 102
// = 106 words.
std::vector<uint16_t> pairs_code(uint16_t intro_pairs, uint16_t repeat_pairs)
{
    std::vector<uint16_t> code{0, 0x6D, intro_pairs, repeat_pairs};
    code.resize(4 + 2u * (intro_pairs + repeat_pairs), 1);
    return code;
}

// Each row breaks one rule. LengthDisagreesWithCounts announces two pairs, which need 4 + 4 = 8
// words, and has 7. Fifty-one pairs are 102 durations, or 101 without the final gap, above the
// limit of 99. In DurationTooLong, 65535 x 26 = 1703910, whose low 16 bits are 65510, a value that
// would pass for a valid duration if the check came after narrowing.
const MalformedCase kMalformedCases[] = {
    {"UnknownFormat", {0x5000, 0x6D, 1, 0, 1, 1}, nullptr},
    {"LengthDisagreesWithCounts", {0, 0x6D, 1, 1, 1, 1, 1}, "Pronto Hex is invalid, invalid size"},
    {"ShorterThanItsHead", {0, 0x6D}, "Pronto Hex is invalid, invalid size"},
    {"CarrierWordZero", {0, 0, 1, 0, 1, 1}, "carrier word is 0"},
    {"NoPairsAtAll", {0, 0x6D, 0, 0}, "no burst pairs"},
    {"IntroOfFiftyOnePairs", pairs_code(51, 0), "more than 99 durations"},
    {"RepeatOfFiftyOnePairs", pairs_code(1, 51), "more than 99 durations"},
    // The intro is fine; a repeat duration of 0xFFFF x 26 us does not fit
    // 16 bits, so not even the intro may go out.
    // The message names the duration itself, not its 16-bit remainder.
    {"DurationTooLong", {0, 0x6D, 1, 1, 1, 1, 0xFFFF, 1}, "duration 1703910 us does not fit"},
};

INSTANTIATE_TEST_SUITE_P(Codes, ProntoMalformed, ::testing::ValuesIn(kMalformedCases),
                         case_name<MalformedCase>);

TEST_F(IrFront, FiftyPairsFitOneSequence)
{
    std::vector<uint16_t> code = pairs_code(50, 0);
    ASSERT_EQ(norba_send_pronto(code.data(), static_cast<uint32_t>(code.size()), 0), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    // Fifty pairs are the largest sequence accepted: 100 durations less the final gap leave 99,
    // and the placeholder makes 100 words.
    EXPECT_EQ(g_sent[0].words.size(), 100u);
}

// Runs without the fixture, so no table is installed; it relies on earlier tests having reset the
// api state in TearDown.
TEST(Pronto, NoReceiverNothingSent)
{
    nbtest::LogCapture log;
    uint16_t code[] = {0, 0x6D, 1, 0, 1, 1};
    g_sent.clear();
    EXPECT_EQ(norba_send_pronto(code, 6, 1), -19);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(log.contains("pointer to handle is invalid"));
}

// ---- capture poll front

TEST_F(IrFront, BothPollNamesCallTheSlotWithTheTable)
{
    ir_packet p{};
    EXPECT_EQ(nb_ir_packet_poll(&p), 1);
    EXPECT_EQ(g_poll_iface, table);
    EXPECT_EQ(nb_irfuck(&p), 1);
    EXPECT_EQ(g_polls, 2);

    // The null pointer must be stopped in the front, since the fake slot writes through it. The
    // poll count staying at 2 shows that the slot was not reached by either name.
    EXPECT_EQ(nb_ir_packet_poll(nullptr), -1);
    EXPECT_EQ(nb_irfuck(nullptr), -1);
    EXPECT_EQ(g_polls, 2);
    EXPECT_TRUE(log.contains("invalid pointer to buffer"));
}

}  // namespace
