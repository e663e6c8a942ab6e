// IR transmission, the self-test, the partner wake signal and raw IR
// capture of firmware 4.2 to 4.10 against the virtual receiver.
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "case_printer.h"
#include "fw4_fixture.h"
#include "models/gen4_ir.h"

namespace {

using namespace fw4test;
using Words = std::vector<uint16_t>;
using CommandModelReply = nbsim::CommandModel::Reply;

// mark, space, ..., mark: n durations.
Words durations(size_t n)
{
    // Even entries are 1680 + i and odd ones 840, so no entry is 0 and the marks all differ: a
    // lost, repeated or swapped chunk shows when the words are compared.
    Words w(n);
    for (size_t i = 0; i < n; i++)
        w[i] = static_cast<uint16_t>(i % 2 ? 840 : 1680 + i);
    return w;
}

// What the receiver holds after a transmission of w: the library puts one 0 word ahead of the
// caller's durations, so 39 words become 40 on the wire.
Words with_placeholder(const Words &w)
{
    Words out{0};
    out.insert(out.end(), w.begin(), w.end());
    return out;
}

// ---- transmission

struct TransmitCase {
    int rev;
    unsigned xlen;               // exchange length of both commands
    bool announces_gap;          // "irtranset" carries ik and repeat
    // Their sum is twice the word count with the placeholder: 40 words are 80 bytes, sent as 4 x
    // 20 in 32-byte exchanges or as 52 + 28 in 64-byte ones. A full exchange thus spends 12 bytes
    // on something other than data.
    std::vector<size_t> chunks;  // bytes of each "irtransraw"
};
NB_PRINT_CASE(TransmitCase, "4." << c.rev)

class Transmit : public Fw4Device, public ::testing::WithParamInterface<TransmitCase> {};

TEST_P(Transmit, FortyWordsInChunksOfTheRevision)
{
    const TransmitCase &c = GetParam();
    open(c.rev);
    Words sent = durations(39);
    ASSERT_EQ(nb_transmit_raw(sent.data(), 39, 25, 3), 0);

    ASSERT_EQ(count_of("irtranset"), 1u);
    const auto set = m->received_of("irtranset")[0];
    EXPECT_EQ(set.len, c.xlen);
    // Length and gap travel low byte first: 40 words are 40, 0 and a gap of 25 is 25, 0, followed
    // by one byte for the repeat count. 4.2 and 4.6 get zeros there, so the gap and repeat given
    // to nb_transmit_raw are not announced to them.
    const Bytes announced = c.announces_gap ? Bytes{40, 0, 25, 0, 3} : Bytes{40, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(set.args.begin(), set.args.begin() + 5), announced);

    const auto raw = m->received_of("irtransraw");
    ASSERT_EQ(raw.size(), c.chunks.size());
    for (const auto &x : raw) {
        EXPECT_EQ(x.len, c.xlen);
    }
    const auto &t = nbsim::gen4_ir(*m).transmissions.at(0);
    EXPECT_EQ(t.chunks, c.chunks);
    EXPECT_EQ(t.words, with_placeholder(sent));
    if (c.announces_gap) {
        EXPECT_EQ(t.ik, 25);
        EXPECT_EQ(t.repeat, 3);
    }
}

const TransmitCase kTransmitCases[] = {
    {2, 32, false, {20, 20, 20, 20}},
    {6, 32, false, {20, 20, 20, 20}},
    {7, 64, true, {52, 28}},
    {9, 64, true, {52, 28}},
    {10, 64, true, {52, 28}},
};

INSTANTIATE_TEST_SUITE_P(Forms, Transmit, ::testing::ValuesIn(kTransmitCases),
                         [](const ::testing::TestParamInfo<TransmitCase> &i) {
                             return "v4p" + std::to_string(i.param.rev);
                         });

TEST_F(Fw4Device, EveryChunkIsHexDumped)
{
    open(7);
    Words w{0x1111, 0x2222, 0x3333};
    const std::string out = stdout_of([&] { EXPECT_EQ(nb_transmit_raw(w.data(), 3, 0, 1), 0); });
    EXPECT_NE(out.find("00: 00 00 11 11 22 22 33 33"), std::string::npos) << out;
}

TEST_F(Fw4Device, LongestTransmission)
{
    open(10);
    Words w = durations(255);
    ASSERT_EQ(nb_transmit_raw(w.data(), 255, 0, 1), 0);
    const auto &t = nbsim::gen4_ir(*m).transmissions.at(0);
    // 256 no longer fits in one byte, so a length cut to its low byte would arrive as 0.
    EXPECT_EQ(t.len, 256);
    EXPECT_EQ(t.words, with_placeholder(w));
    EXPECT_EQ(t.chunks.size(), 10u);  // 512 bytes: nine of 52 and one of 44
    EXPECT_EQ(t.chunks.back(), 44u);
}

TEST_F(Fw4Device, GapInMicrosecondsIsConvertedFrom4p10On)
{
    struct Case {
        int rev;
        uint16_t ik;
        uint16_t sent;
        bool converted;
    };
    // The limit is 1000: 40000 is sent as 40 and 1000 as 1, while 999 passes unchanged. The row
    // for 4.9 shows that the earlier revision hands the same 40000 through as it is.
    const Case cases[] = {
        {10, 40000, 40, true},
        {10, 1000, 1, true},
        {10, 999, 999, false},
        {9, 40000, 40000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rev) + "/" + std::to_string(c.ik));
        open(c.rev);
        Words w{4900, 840, 1680};
        nbtest::LogCapture cap;
        ASSERT_EQ(nb_transmit_raw(w.data(), 3, c.ik, 1), 0);
        EXPECT_EQ(nbsim::gen4_ir(*m).transmissions.at(0).ik, c.sent);
        const std::string conversion =
            "ik looks to be in us, converting to ms: " + std::to_string(c.ik) + " -> " + std::to_string(c.sent);
        EXPECT_EQ(cap.contains(conversion), c.converted) << cap.text();
        // TearDown runs once, after the last row, so each row closes its receiver and resets the
        // bus itself before the next open plugs another.
        nb_close_device();
        nbsim::reset();
    }
}

TEST_F(Fw4Device, TransmissionInProgressRefusesANewOne)
{
    open(10);
    nbsim::gen4_ir(*m).busy = true;
    Words w{4900, 840, 1680};
    EXPECT_EQ(nb_transmit_raw(w.data(), 3, 0, 1), -2);
    EXPECT_TRUE(log.contains("Transmission in progress"));
    EXPECT_EQ(count_of("irtransraw"), 0u);

    // Stopping it frees the transmitter.
    EXPECT_EQ(nb_transmit_kill(), 0);
    EXPECT_EQ(nb_transmit_raw(w.data(), 3, 0, 1), 0);
    EXPECT_EQ(count_of("irtransraw"), 1u);
}

TEST_F(Fw4Device, TransmitFailures)
{
    for (int rev : {2, 7, 10}) {
        SCOPED_TRACE(rev);
        open(rev);
        Words w = durations(39);
        // The fault hits the announcing irtranset, the first exchange of the call, so no data may
        // follow. It is used up by that one exchange, and the next call reaches the chunks.
        nbsim::inject(m, nbsim::Fault::StatusError);
        EXPECT_EQ(nb_transmit_raw(w.data(), 39, 0, 1), -12);
        EXPECT_EQ(count_of("irtransraw"), 0u);

        // The second chunk fails: nothing more is sent.
        int chunks = 0;
        m->handle("irtransraw", [&chunks](std::span<const uint8_t>, unsigned) {
            return ++chunks == 2 ? CommandModelReply{0xFF, {}} : CommandModelReply{};
        });
        EXPECT_EQ(nb_transmit_raw(w.data(), 39, 0, 1), -1);
        // 80 bytes need four chunks on 4.2 but two on 4.7 and 4.10, so the 4.2 round is the one
        // that proves sending stops; on the others the failing chunk is the last anyway.
        EXPECT_EQ(chunks, 2);
        EXPECT_TRUE(log.contains("error sending data, check device log"));
        nb_close_device();
        nbsim::reset();
    }
}

TEST_F(Fw4Device, ProntoGapReachesTheSlotInMilliseconds)
{
    open(7);
    // 38 kHz, 26 us a unit. Intro: 10 on, 40 off (1040 us); repeat: 20 on,
    // 80 off (2080 us).
    uint16_t code[] = {0x0000, 0x006D, 1, 1, 10, 40, 20, 80};
    // 4.7 does not convert microseconds, so the division must happen before the transmit slot is
    // called: 1040 us arrives as 1 and 2080 us as 2. The trailing off time becomes the gap and is
    // not among the words, hence 10 x 26 = 260 is the single duration of the intro.
    ASSERT_EQ(norba_send_pronto(code, 8, 2), 0);
    const auto &t = nbsim::gen4_ir(*m).transmissions;
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].words, (Words{0, 260}));
    EXPECT_EQ(t[0].ik, 1);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(t[i].words, (Words{0, 520}));
        EXPECT_EQ(t[i].ik, 2);
        EXPECT_EQ(t[i].repeat, 1);
    }
}

// ---- self-test

TEST_F(Fw4Device, SelfTestPasses)
{
    for (int rev : {2, 4, 7, 10}) {
        SCOPED_TRACE(rev);
        open(rev);
        ASSERT_EQ(nb_unit_test(), 0) << log.text();
        const auto &t = nbsim::gen4_ir(*m).transmissions;
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0].len, 40);
        EXPECT_EQ(t[1].len, 38);
        EXPECT_EQ(t[2].len, 42);
        for (uint32_t hash : {0x880AE241u, 0x1761D726u, 0xE5B3988Eu})
            EXPECT_TRUE(m->find_pattern(hash)) << std::hex << hash;
        // Each signal is recorded for a keyboard key 0 with modifier 0.
        for (const auto &r : m->received_of("record"))
            EXPECT_EQ(Bytes(r.args.begin(), r.args.begin() + 3), (Bytes{1, 0, 0}));
        EXPECT_EQ(count_of("record"), 3u);
        // The gap reaches every form in milliseconds.
        if (rev >= 7) {
            // The earlier forms announce no gap, so there is nothing to compare below 4.7. On 4.10
            // a 40 could also come from 40000, which makes the 4.7 round the stricter one.
            EXPECT_EQ(t[0].ik, 40);
        }
        nb_close_device();
        nbsim::reset();
    }
}

struct SelfTestFailure {
    const char *name;
    void (*arrange)(Gen4Model &m);
    const char *message;
};
NB_PRINT_CASE(SelfTestFailure, c.name)

class SelfTestFails : public Fw4Device, public ::testing::WithParamInterface<SelfTestFailure> {};

TEST_P(SelfTestFails, WithItsMessage)
{
    open(4);
    GetParam().arrange(*m);
    EXPECT_EQ(nb_unit_test(), -1);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.text();
}

// Three rows stop a recording: no room at all, room for one pattern, or a hash that is stored
// already. The text "): error recording\n" has its newline right after the word, so it cannot
// match the "error recording test0" of the first row.
const SelfTestFailure kSelfTestFailures[] = {
    {"FirstRecordFails", [](Gen4Model &m) { m.max_patterns = 0; }, "error recording test0\n"},
    {"LaterRecordFails", [](Gen4Model &m) { m.max_patterns = 1; }, "): error recording\n"},
    {"AlreadyStored",
     [](Gen4Model &m) { m.add_pattern(Gen4Model::Pattern{0x1761D726u}); },
     "): error recording\n"},
    {"HashMissing",
     [](Gen4Model &m) {
         // ir and the pair are taken by reference so that the change reaches the model. The third
         // signal now yields another hash, so the search for 0xE5B3988E comes up empty although
         // the recording worked.
         auto &ir = nbsim::gen4_ir(m);
         for (auto &[words, hash] : ir.known_signals)
             if (hash == 0xE5B3988Eu)
                 hash = 0x01020304u;
     },
     "can't find hash: test2\n"},
    {"ImageUnreadable", [](Gen4Model &m) { m.reported_size = 0xFFFFFFF0u; }, "couldn't get config\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SelfTestFails, ::testing::ValuesIn(kSelfTestFailures),
                         [](const ::testing::TestParamInfo<SelfTestFailure> &i) {
                             return std::string(i.param.name);
                         });

// ---- wake signal

TEST_F(Fw4Device, WakeSignalInChunksOf52)
{
    open(8);
    Words w(200);
    for (size_t i = 0; i < w.size(); i++)
        w[i] = static_cast<uint16_t>(0x0100 + i);
    // No placeholder is added here: 200 words stay 200, which are 400 bytes or 7 x 52 + 36. The
    // values run from 0x0100 to 0x01C7, so a swapped byte pair or a chunk out of place changes the
    // comparison.
    ASSERT_EQ(nb_qv_wake_sig(w.data(), 200), 0);
    EXPECT_EQ(last_args("qvsetlen", 2), (Bytes{200, 0}));
    const auto &sig = nbsim::gen4_ir(*m).wake_signal;
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->chunks, (std::vector<size_t>{52, 52, 52, 52, 52, 52, 52, 36}));
    EXPECT_EQ(sig->words, w);
    for (const auto &x : m->received_of("qvwakesig"))
        EXPECT_EQ(x.len, 64u);
}

TEST_F(Fw4Device, WakeSignalFailures)
{
    open(8);
    // Parentheses, not braces: 30 words of value 7. They make 60 bytes, so a second chunk of 8
    // bytes would follow if the failing first one did not end the call.
    Words w(30, 7);
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_qv_wake_sig(w.data(), 30), -12);
    EXPECT_EQ(count_of("qvwakesig"), 0u);

    m->handle("qvwakesig", [](std::span<const uint8_t>, unsigned) { return CommandModelReply{0xFF, {}}; });
    EXPECT_EQ(nb_qv_wake_sig(w.data(), 30), -1);
    EXPECT_EQ(count_of("qvwakesig"), 1u);
    EXPECT_TRUE(log.contains("error sending data, ceck device log"));
}

// ---- capture

class Capture : public Fw4Device {
protected:
    void SetUp() override { open(9); }
    void queue(Bytes report) { m->queue_input(std::move(report)); }
    // Zeroed, so a test starts with len 0 and can tell which entries the poll left alone. The
    // record carries the capture from poll to poll: len is where the next report's durations go.
    ir_packet p{};
};

TEST_F(Capture, CompleteCaptureInOneReport)
{
    queue(nbsim::Gen4Ir::capture_start(0x1234, {4900, 840, 1680, 0, 777}));
    EXPECT_EQ(nb_ir_packet_poll(&p), 1);
    EXPECT_EQ(p.len, 3);
    EXPECT_EQ(p.elapsed, 0x1234);
    EXPECT_EQ(Words(p.buf, p.buf + 3), (Words{4900, 840, 1680}));
    EXPECT_EQ(p.buf[3], 0);  // the end marker and what follows stay out
}

TEST_F(Capture, CaptureGrowsOverReports)
{
    Words first(30, 500);
    queue(nbsim::Gen4Ir::capture_start(0x0042, first));
    EXPECT_EQ(nb_ir_packet_poll(&p), 0);
    EXPECT_EQ(p.len, 30);

    // Nothing waiting: the poll times out and leaves the capture alone.
    EXPECT_EQ(nb_irfuck(&p), 0);
    EXPECT_EQ(p.len, 30);

    queue(nbsim::Gen4Ir::capture_more({600, 700, 0}));
    EXPECT_EQ(nb_irfuck(&p), 1);
    EXPECT_EQ(p.len, 32);
    EXPECT_EQ(p.elapsed, 0x0042);
    EXPECT_EQ(p.buf[30], 600);
    EXPECT_EQ(p.buf[31], 700);

    // The next starting report begins a new capture in the same record.
    queue(nbsim::Gen4Ir::capture_start(0x0007, {0, 100, 0}));
    // len restarts from 0 although the record still holds 32 entries. The first 0 counts as a
    // duration and the second ends the capture.
    EXPECT_EQ(nb_ir_packet_poll(&p), 1);
    EXPECT_EQ(p.len, 2);  // a 0 at the very start is a duration
    EXPECT_EQ(p.elapsed, 7);
}

TEST_F(Capture, OverlongCaptureEndsAtTheRecordsSize)
{
    queue(nbsim::Gen4Ir::capture_start(1, Words(30, 300)));
    for (int i = 0; i < 8; i++)
        queue(nbsim::Gen4Ir::capture_more(Words(31, 400)));
    int ret = 0;
    int polls = 0;
    while (ret == 0 && polls < 20) {
        ret = nb_ir_packet_poll(&p);
        polls++;
    }
    EXPECT_EQ(ret, 1);
    // That makes 256 entries; the remaining 22 durations of the ninth report are dropped, and
    // reaching the record's size completes the capture without a 0.
    EXPECT_EQ(polls, 9);  // 30 + 7 x 31 = 247, then 9 more fill the record
    EXPECT_EQ(p.len, NB_IR_PACKET_MAX);
    EXPECT_EQ(p.elapsed, 1);
    EXPECT_EQ(p.buf[NB_IR_PACKET_MAX - 1], 400);

    // A record that is already full takes nothing more.
    queue(nbsim::Gen4Ir::capture_more({1, 2, 3}));
    EXPECT_EQ(nb_ir_packet_poll(&p), 1);
    EXPECT_EQ(p.len, NB_IR_PACKET_MAX);
    p.len = 0xFFFF;
    queue(nbsim::Gen4Ir::capture_more({1, 2, 3}));
    EXPECT_EQ(nb_ir_packet_poll(&p), 1);
    EXPECT_EQ(p.elapsed, 1);
}

TEST_F(Capture, ReadFailures)
{
    // A report of another ID is not a capture.
    queue(Bytes(65, 1));
    EXPECT_EQ(nb_ir_packet_poll(&p), -1);
    EXPECT_TRUE(log.contains("Device Closed, Watiing..."));
    EXPECT_EQ(nb_ir_packet_poll(nullptr), -1);
}

// Loopback: each transmission waits as a capture, cut where a capture would
// end, at most kMaxLooped of them; they come out in order, and the state
// file keeps them exactly (a model loaded from what it saved saves the same,
// and an area no transmission could leave is not kept, so the file is
// refused rather than changed).
TEST_F(Capture, LoopbackHearsWhatWasSent)
{
    nbsim::Gen4Ir &ir = nbsim::gen4_ir(*m);
    ir.loopback = true;
    Words cut{1000, 500, 0, 500, 1000};
    ASSERT_EQ(nb_transmit_raw(cut.data(), 5, 10, 1), 0);
    // Together with cut this sends one more than fits. The expected last entry 114 is i = 14, so
    // with cut 16 are kept, and the newest, 115, is dropped rather than the oldest.
    for (uint16_t i = 0; i < nbsim::Gen4Ir::kMaxLooped; ++i) {
        Words w{static_cast<uint16_t>(100 + i), 200, 300};
        ASSERT_EQ(nb_transmit_raw(w.data(), 3, 10, 1), 0);
    }
    ASSERT_EQ(ir.looped.size(), nbsim::Gen4Ir::kMaxLooped);
    EXPECT_EQ(ir.looped.back(), (Words{114, 200, 300}));

    const auto saved = m->save();
    ASSERT_EQ(saved.count("loopback"), 1u);
    Gen4Model again(9);
    again.load(saved);
    EXPECT_EQ(again.save(), saved);
    // Each bad area replaces the entry in a copy of a valid save, so nothing but the loopback data
    // can be the cause when the model's own save then lacks the key.
    for (Bytes bad : {Bytes{}, Bytes{0, 0}, Bytes{2, 0, 1, 0}, Bytes{1, 0, 0, 0}}) {
        auto mem = saved;
        mem["loopback"] = bad;
        Gen4Model other(9);
        other.load(mem);
        EXPECT_EQ(other.save().count("loopback"), 0u) << bad.size();
    }

    for (const Words &want : {Words{1000, 500}, Words{100, 200, 300}}) {
        int ret = 0;
        for (int polls = 0; ret == 0 && polls < 50; ++polls)
            ret = nb_ir_packet_poll(&p);
        ASSERT_EQ(ret, 1);
        EXPECT_EQ(Words(p.buf, p.buf + p.len), want);
    }
}

TEST_F(Fw4Device, CaptureNeeds4p9)
{
    open(8);
    ir_packet p{};
    // A revision without the operation gives -12, the value a failed status gives for other
    // operations, so the code alone does not tell the two apart.
    EXPECT_EQ(nb_ir_packet_poll(&p), -12);
    EXPECT_EQ(nb_irfuck(&p), -12);
}

}  // namespace
