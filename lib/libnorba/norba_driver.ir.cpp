// IR transmission and capture fronts: raw timing buffers, Pronto codes and
// the poll for captured packets.
#include <norba/norba.h>
#include <norba/timelib.h>

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "liblog/logging.h"
#include "libnorba/norba_ir.h"
#include "libnorba/norba_state.h"

namespace norba {

namespace {

// Words of a transmit buffer: the placeholder and 255 durations.
constexpr uint16_t kRawMax = NB_IR_PACKET_MAX;

// Pronto time base: one unit of the carrier word is 1 / 4145146 s.
constexpr uint32_t kProntoClock = 4145146;
constexpr uint16_t kProntoLearned = 0x0000;
constexpr uint16_t kProntoUnmodulated = 0x0100;
// Format, carrier, intro pairs, repeat pairs.
constexpr uint32_t kProntoHead = 4;
// A sequence is sent without its trailing gap, so it may hold one duration
// more than a transmission carries.
constexpr uint32_t kProntoSeqMax = kSequenceMax + 1;

// One sequence of a Pronto code ready to send: its durations without the
// trailing gap, and that gap.
struct ProntoSeq {
    uint16_t *durations = nullptr;
    int count = 0;
    uint16_t gap_ms = 0;   // handed to the transmit slot
    uint64_t gap_us = 0;   // waited after the transmission
};

// Gaps handed to the transmit slot stay below 1000 ms: firmware 4.10 reads
// an inter-key gap of 1000 or more as microseconds, which would turn a
// 1.5 s gap into 1 ms. The host waits the full gap itself in any case.
constexpr uint64_t kSlotGapMaxMs = 999;
// The last stretch of a gap is spun on the clock; the rest is slept.
constexpr uint64_t kSpinUs = 1000;

// Waits us microseconds from start: sleeps until about a millisecond before
// the deadline, then polls the clock so that the next sequence follows its
// gap as closely as the host allows without holding a CPU for the whole gap.
void wait_us(const timeval &start, uint64_t us)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    const int64_t passed = (int64_t{now.tv_sec} - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    if (passed >= 0 && static_cast<uint64_t>(passed) + kSpinUs < us)
        std::this_thread::sleep_for(std::chrono::microseconds(us - kSpinUs - static_cast<uint64_t>(passed)));
    while (!time_has_elapsed_us(&start, us)) {
    }
}

int send_sequence(const ProntoSeq &s)
{
    timeval start{};
    gettimeofday(&start, nullptr);
    int ret = sendRaw(s.durations, s.count, s.gap_ms, 1);
    wait_us(start, s.gap_us);
    return ret;
}

// The capture poll behind both of its exported names.
int poll_front(const char *fn, ir_packet *ir)
{
    nb_iface_t *t = api().iface;
    if (!t) {
        NB_LOG_FN(4, "D", fn, "pointer to handle is invalid\n");
        return -19;
    }
    if (!t->nb_ir_packet_poll) {
        NB_LOG_FN(4, "D", fn, "invalid operation for this device or version\n");
        return -12;
    }
    if (!ir) {
        NB_LOG_FN(1, "E", fn, "invalid pointer to buffer\n");
        return -1;
    }
    return t->nb_ir_packet_poll(t, ir);
}

}  // namespace

int toFrequencyKHz(uint16_t code)
{
    if (code == 0)
        return 0;
    return static_cast<int>((kProntoClock / code + 500) / 1000);
}

int sendRaw(uint16_t *data, int len, int ik, int move)
{
    if (len < 1 || len > kSequenceMax) {
        LOGE("sequence of %d durations does not fit (1 to %d)\n", len, kSequenceMax);
        return -1;
    }
    std::array<uint16_t, kSequenceMax + 1> buf{};
    if (move)
        std::memcpy(&buf[1], data, static_cast<size_t>(len) * sizeof(uint16_t));
    else
        std::memcpy(buf.data(), data, static_cast<size_t>(len + 1) * sizeof(uint16_t));

    int ret = nb_transmit_raw(buf.data(), static_cast<uint16_t>(len + 1), static_cast<uint16_t>(ik), 1);
    if (ret < 0)
        return ret;

    for (int i = 0; i <= len; i++)
        LOGD("%c%i%s", i % 2 ? '-' : '+', buf[static_cast<size_t>(i)], i < len ? ", " : "");
    LOGD("\n");
    LOGD("-%d\n", ik);
    return 0;
}

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

int nb_transmit_raw(uint16_t *buf, uint16_t len, uint16_t ik, uint8_t repeat)
{
    if (len > kRawMax) {
        LOGE("buf size is too large\n");
        return -1;
    }
    std::array<uint16_t, kRawMax> raw{};

    nb_iface_t *t = api().iface;
    if (!t) {
        LOGD("pointer to handle is invalid\n");
        return -19;
    }
    if (!t->nb_transmit_raw) {
        LOGD("invalid operation for this device or version\n");
        return -12;
    }
    if (!buf || len == 0) {
        LOGE("Invalid ir signal\n");
        return -1;
    }

    // The slot takes a placeholder 0 and then mark, space, ..., mark.
    if (len % 2 == 0 && buf[0] != 0) {
        LOGI("removing trailing space\n");
        len--;
    }
    if (len % 2 == 1) {
        if (buf[0] == 0) {
            LOGE("Invalid ir signal\n");
            return -1;
        }
        std::memcpy(&raw[1], buf, len * sizeof(uint16_t));
        len++;
    } else {
        std::memcpy(raw.data(), buf, len * sizeof(uint16_t));
    }
    return t->nb_transmit_raw(raw.data(), len, ik, repeat);
}

int norba_send_pronto(uint16_t *buf, uint32_t length, uint8_t rep)
{
    if (!buf || length < kProntoHead) {
        LOGE("Pronto Hex is invalid, invalid size\n");
        return -1;
    }
    const uint16_t format = buf[0];
    const uint16_t carrier_word = buf[1];
    if (format != kProntoLearned && format != kProntoUnmodulated)
        return -1;
    if (carrier_word == 0) {
        LOGE("Pronto Hex is invalid, carrier word is 0\n");
        return -1;
    }

    // The carrier period rounded to whole microseconds; 64-bit so that no
    // carrier word overflows it.
    const uint64_t timebase = (uint64_t{carrier_word} * 1000000 + kProntoClock / 2) / kProntoClock;
    const uint32_t intros = 2u * buf[2];
    const uint32_t repeats = 2u * buf[3];
    const int khz = format == kProntoLearned ? toFrequencyKHz(carrier_word) : 0;

    LOGD("sendPronto intros: %d\n", static_cast<int>(intros));
    LOGD("repeats= %d\n", static_cast<int>(repeats));
    LOGD("khz= %d\n", khz);

    if (length != intros + repeats + kProntoHead) {
        LOGE("Pronto Hex is invalid, invalid size\n");
        return -1;
    }
    if (intros + repeats == 0) {
        LOGE("Pronto Hex is invalid, no burst pairs\n");
        return -1;
    }
    if (intros > kProntoSeqMax || repeats > kProntoSeqMax) {
        LOGE("Pronto Hex is invalid, a sequence has more than %d durations\n", kSequenceMax);
        return -1;
    }

    // Every duration is converted and checked before anything is sent. The
    // last duration of each sequence is its gap: milliseconds for the
    // transmit slot, the exact microseconds for the wait.
    std::array<uint16_t, 2 * kProntoSeqMax> durations{};
    ProntoSeq seq[2];
    const uint32_t ends[2] = {intros, intros + repeats};
    for (uint32_t i = 0; i < intros + repeats; i++) {
        const uint64_t us = uint64_t{buf[kProntoHead + i]} * timebase;
        const bool gap = i + 1 == ends[0] || i + 1 == ends[1];
        const uint64_t stored = gap ? us / 1000 : us;
        if (stored > UINT16_MAX) {
            LOGE("Pronto Hex is invalid, duration %llu us does not fit\n", static_cast<unsigned long long>(us));
            return -1;
        }
        durations[i] = static_cast<uint16_t>(stored);
        if (gap) {
            ProntoSeq &s = seq[i + 1 == ends[0] ? 0 : 1];
            s.gap_ms = static_cast<uint16_t>(std::min(stored, kSlotGapMaxMs));
            s.gap_us = us;
        }
    }
    seq[0].durations = durations.data();
    seq[0].count = static_cast<int>(intros) - 1;
    seq[1].durations = durations.data() + intros;
    seq[1].count = static_cast<int>(repeats) - 1;

    // A failed transmission does not stop the repeats after it, but the
    // code as a whole reports the first failure instead of success. With no
    // receiver or no transmit operation nothing can be sent at all.
    int first_error = 0;
    auto send = [&first_error](const ProntoSeq &s) {
        int ret = send_sequence(s);
        if (ret < 0 && first_error == 0)
            first_error = ret;
        return ret != -19 && ret != -12;
    };
    if (intros > 0 && !send(seq[0]))
        return first_error;
    for (unsigned r = 0; r < rep; r++) {
        if (!send(repeats > 0 ? seq[1] : seq[0]))
            return first_error;
    }
    return first_error;
}

int nb_ir_packet_poll(ir_packet *ir)
{
    return poll_front(__func__, ir);
}

int nb_irfuck(ir_packet *ir)
{
    return poll_front(__func__, ir);
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
