// The exported protocol codec: protocol facts, the streaming decoder with
// its repeat rules, and the encoders to durations and Pronto codes.
#include <norba/irproto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "libnorba/irproto/protocols.h"

using namespace norba::ir;

namespace {

bool known(int protocol)
{
    return protocol >= 0 && protocol < NB_IRPROTO_COUNT;
}

bool nec_family(int protocol)
{
    return (protocol >= NB_IRPROTO_NEC && protocol <= NB_IRPROTO_NEC42EXT) || protocol == NB_IRPROTO_APPLE;
}

// The protocols beside RC5 whose toggle bit tells a new press from a held
// key.
bool toggle_family(int protocol)
{
    return protocol == NB_IRPROTO_RC6 || protocol == NB_IRPROTO_RC6_6_20 || protocol == NB_IRPROTO_RC6_6_24 ||
           protocol == NB_IRPROTO_RC6_6_32 || protocol == NB_IRPROTO_MCE || protocol == NB_IRPROTO_NOKIA32;
}

uint32_t saturating_add(uint32_t a, uint32_t b)
{
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// Pronto: one unit of the carrier word is 1 / 4145146 s.
constexpr uint64_t kProntoClock = 4145146;
// A raw code with an odd count ends with this gap to complete its last pair.
constexpr uint32_t kRawFinalGap = 100000;
constexpr uint32_t kProntoMinCarrier = 10000;
constexpr uint32_t kProntoMaxCarrier = 500000;

uint16_t carrier_word(uint32_t frequency)
{
    return static_cast<uint16_t>((kProntoClock + frequency / 2) / frequency);
}

// Carrier periods of a duration, or -1 when they do not fit a word.
long pronto_periods(uint64_t us, uint16_t word)
{
    const uint64_t den = uint64_t{word} * 1000000;
    const uint64_t periods = (us * kProntoClock + den / 2) / den;
    return periods == 0 || periods > UINT16_MAX ? -1 : static_cast<long>(periods);
}

// Appends durations (mark first, whole pairs) to a Pronto code.
struct ProntoWriter {
    uint16_t *words;
    size_t max;
    size_t n = 0;
    uint16_t carrier = 0;
    bool ok = true;
    void word(uint16_t w)
    {
        if (n < max)
            words[n] = w;
        ++n;
    }
    void duration(uint64_t us)
    {
        const long p = pronto_periods(us, carrier);
        ok = ok && p > 0;
        word(static_cast<uint16_t>(p > 0 ? p : 0));
    }
};

// One frame or repeat signal of an encoded sequence.
uint64_t encode_element(const EncodeRule &r, const nb_ir_frame &f, bool repeat, Sink &out)
{
    if (repeat && r.repeat_row && r.repeat_count >= 0)
        return encode_pd(*static_cast<const PulseDistance *>(r.repeat_row), r.repeat_bits, r.repeat_count, out);
    uint64_t bits = 0;
    int count = 0;
    r.pack(f.protocol, f.address, f.command, f.toggle, bits, count);
    if (r.engine == Engine::BiPhase)
        return encode_bp(*static_cast<const BiPhase *>(r.row), bits, out);
    const void *row = repeat && r.repeat_row ? r.repeat_row : r.row;
    return encode_pd(*static_cast<const PulseDistance *>(row), bits, count, out);
}

// The gap after an element that lasted len: up to the next start one
// period later, or the fixed gap; never under the least gap.
uint32_t gap_after(const Spacing &s, uint64_t len, bool first)
{
    const uint32_t fixed = first ? s.gap_first : s.gap_next;
    uint64_t gap = fixed ? fixed : (s.period > len ? s.period - len : 0);
    return static_cast<uint32_t>(std::max<uint64_t>(gap, s.min_gap));
}

}  // namespace

struct nb_ir_decoder {
    // Durations not yet decoded: w[0] is a mark, levels alternate. Larger
    // than twice the longest frame, so a window that fills up always
    // decides its first mark.
    static constexpr size_t kWindow = 512;
    // A space this long may end a frame (every protocol's end gap is at
    // least this); only then is the window worth decoding.
    static constexpr uint32_t kMayEnd = 2666;
    // The space before w[0] at the start of an input.
    static constexpr uint32_t kStart = UINT32_MAX;

    nb_ir_frame_cb cb;
    void *user;
    uint32_t w[kWindow];
    size_t n = 0;
    bool started = false;
    uint32_t lead = kStart;

    // The last frame reported, and whether nothing undecoded came after it
    // (a repeat code only counts directly after its frame).
    nb_ir_frame prev{};
    bool adjacent = false;
    // The last RC5/RC5X and RC6-family (or Nokia32) frames of this input,
    // for their toggle rule.
    nb_ir_frame last_rc5{};
    bool have_rc5 = false;
    nb_ir_frame last_rc6{};
    bool have_rc6 = false;

    nb_ir_decoder(nb_ir_frame_cb c, void *u) : cb(c), user(u) {}

    void feed(bool mark, uint32_t us)
    {
        if (us == 0)
            return;
        if (n == 0) {
            if (!mark) {
                if (started)
                    lead = saturating_add(lead, us);
                return;
            }
            started = true;
            w[n++] = us;
            return;
        }
        const bool last_mark = n % 2 == 1;
        if (mark == last_mark) {
            w[n - 1] = saturating_add(w[n - 1], us);
            return;
        }
        // A mark completes the space before it.
        if (mark && w[n - 1] >= kMayEnd)
            decode(false);
        if (n == kWindow) {
            decode(false);
            if (n == kWindow)
                drop_first();
        }
        if (n == 0 && !mark) {
            lead = us;
            return;
        }
        w[n++] = us;
    }

    void flush()
    {
        decode(true);
        n = 0;
        started = false;
        lead = kStart;
        adjacent = false;
        have_rc5 = have_rc6 = false;
    }

    void consume(size_t count)
    {
        if (count >= n) {
            n = 0;
            return;
        }
        lead = w[count];
        std::memmove(w, w + count + 1, (n - count - 1) * sizeof w[0]);
        n -= count + 1;
    }

    void drop_first()
    {
        adjacent = false;
        consume(1);
    }

    void decode(bool final)
    {
        while (n > 0) {
            Fields f;
            size_t used = 0;
            const Attempt a = attempt(final, f, used);
            if (a == Attempt::NeedMore)
                return;
            if (a == Attempt::Fail) {
                drop_first();
                continue;
            }
            report(f);
            consume(used);
        }
    }

    // The candidate reading a frame at w[0] of the n durations at w, after
    // a space of lead; which: its index. Every candidate is tried, and
    // while any of them still needs more durations nothing is decided, so
    // that the table's order never names a frame: the rows read disjoint
    // frames, except lookalikes (told apart by attempt()). With a decoder, a
    // repeat signal that cannot stand for the frame before it is no match,
    // so that a code with the same timing can read it (JVC's header-less
    // repeat and Mitsubishi's frame look alike), and one that can is
    // preferred to such a reading.
    static Attempt first_match(const nb_ir_decoder *self, const uint32_t *w, size_t n, uint32_t lead, bool final,
                               Fields &f, size_t &used, size_t &which)
    {
        bool pending = false, found = false;
        const bool quiet = lead >= 2700;
        for (size_t i = 0; i < kCandidateCount; ++i) {
            const Candidate &c = kCandidates[i];
            if (c.needs_quiet_before && !quiet)
                continue;
            Fields g;
            size_t g_used = 0;
            Attempt a = try_candidate(c, w, n, final, g, g_used);
            if (a == Attempt::Match && self && g.repeat_signal && !self->repeat_valid(g, lead))
                a = Attempt::Fail;
            if (a == Attempt::NeedMore)
                pending = true;
            // The longer reading wins; of two of the same length, a repeat
            // signal that stands for the frame right before it.
            if (a == Attempt::Match &&
                (!found || g_used > used || (g_used == used && g.repeat_signal && !f.repeat_signal))) {
                f = g;
                used = g_used;
                which = i;
                found = true;
            }
        }
        if (pending)
            return Attempt::NeedMore;
        return found ? Attempt::Match : Attempt::Fail;
    }

    Attempt attempt(bool final, Fields &f, size_t &used)
    {
        size_t which = 0;
        const Attempt a = first_match(this, w, n, lead, final, f, used, which);
        const int other = kCandidates[which].lookalike;
        if (a != Attempt::Match || other < 0)
            return a;
        Fields g;
        size_t g_used = 0;
        const Attempt b = try_candidate(kCandidates[other], w, n, final, g, g_used);
        if (b == Attempt::NeedMore)
            return b;
        if (b == Attempt::Fail || g_used != used)
            return a;
        const bool f_copies = copy_gap_percent(kCandidates[which]) > 0;
        const Fields copier = f_copies ? f : g, sender = f_copies ? g : f;
        const uint8_t percent = copy_gap_percent(kCandidates[f_copies ? which : static_cast<size_t>(other)]);
        return tell_apart(copier, sender, percent, final, used, f);
    }

    // NEC and Pioneer read each other's frames (32 bits with both
    // complements), and a remote whose clock runs 6 % off sends the
    // other's timing. Told apart, in this order, by what surrounds the
    // frame:
    //  1. a repeat code of the NEC family right after it: NEC;
    //  2. a copy of the frame after it, or right before it: Pioneer when
    //     the gap between the two is below the copier's share of the
    //     frame's length (Pioneer's copies follow 0.42 of a frame apart;
    //     NEC remotes that resend a frame leave 0.55 or more), else NEC;
    //  3. a frame alone: the nearer timing, the frame's length against
    //     each protocol's nominal length (split at their geometric mean:
    //     about 5 % from either). A single NEC frame from a remote running
    //     more than 5 % fast therefore reads as Pioneer, and a single
    //     Pioneer frame more than 5 % slow as NEC.
    // Steps 1 and 2 wait for what follows the frame (up to the next frame).
    Attempt tell_apart(const Fields &copier, const Fields &sender, uint8_t percent, bool final, size_t used,
                       Fields &f)
    {
        uint64_t len = 0;
        for (size_t i = 0; i < used; ++i)
            len += w[i];
        auto by_gap = [&](uint32_t gap) { return uint64_t{gap} * 100 < percent * len ? copier : sender; };
        if (used < n && w[used] < kNecRepeatAfterMax) {
            if (used + 1 >= n) {
                if (!final)
                    return Attempt::NeedMore;
            } else {
                Fields next;
                size_t next_used = 0, which = 0;
                const Attempt a =
                    first_match(nullptr, w + used + 1, n - used - 1, w[used], final, next, next_used, which);
                if (a == Attempt::NeedMore)
                    return a;
                if (a == Attempt::Match && next.repeat_signal && next.protocol == sender.protocol &&
                    repeat_fits(next.protocol, w[used])) {
                    f = sender;
                    return Attempt::Match;
                }
                if (a == Attempt::Match && !next.repeat_signal && next.address == copier.address &&
                    next.command == copier.command &&
                    (next.protocol == copier.protocol || next.protocol == sender.protocol)) {
                    f = by_gap(w[used]);
                    return Attempt::Match;
                }
            }
        }
        if (adjacent && (prev.protocol == copier.protocol || prev.protocol == sender.protocol) &&
            prev.address == copier.address && prev.command == copier.command && lead < kNecRepeatAfterMax) {
            f = by_gap(lead);
            return Attempt::Match;
        }
        const bool copier_shorter = copier.nominal < sender.nominal;
        f = len * len < copier.nominal * sender.nominal ? (copier_shorter ? copier : sender)
                                                         : (copier_shorter ? sender : copier);
        return Attempt::Match;
    }

    // Whether a repeat signal of the protocol's family fits the space
    // before it.
    static bool repeat_fits(int protocol, uint32_t space)
    {
        if (protocol == NB_IRPROTO_SAMSUNG32)
            return space > kSamsungRepeatAfterMin && space < kSamsungRepeatAfterMax;
        if (protocol == NB_IRPROTO_JVC)
            return space > kJvcRepeatAfterMin && space < kJvcRepeatAfterMax;
        if (protocol == NB_IRPROTO_TEAC_K)
            return space > kTeacRepeatAfterMin && space < kTeacRepeatAfterMax;
        return nec_family(protocol) && space > kNecRepeatAfterMin && space < kNecRepeatAfterMax;
    }

    // Whether a repeat signal after a space of lead stands for the frame
    // reported last: a frame of its family right before it (JVC's repeat
    // carries the values itself: they must be that frame's).
    bool repeat_valid(const Fields &f, uint32_t space) const
    {
        bool family = nec_family(prev.protocol);
        if (f.protocol == NB_IRPROTO_SAMSUNG32)
            family = prev.protocol == f.protocol;
        else if (f.protocol == NB_IRPROTO_TEAC_K)
            family = prev.protocol == f.protocol ||
                     (prev.protocol == NB_IRPROTO_KASEIKYO && (prev.address >> 8 & 0xFFFFu) == kTeacVendor);
        else if (f.protocol == NB_IRPROTO_JVC)
            family = prev.protocol == NB_IRPROTO_JVC && prev.address == f.address && prev.command == f.command;
        return adjacent && family && repeat_fits(f.protocol, space);
    }

    void report(const Fields &f)
    {
        nb_ir_frame out{};
        if (f.repeat_signal) {
            // A repeat signal takes its frame's values; with no frame of its
            // family right before it, it stands for nothing.
            if (!repeat_valid(f, lead)) {
                adjacent = false;
                return;
            }
            out = prev;
            out.repeat = 1;
            cb(&out, user);
            return;
        }
        out.protocol = f.protocol;
        out.address = f.address;
        out.command = f.command;
        out.toggle = f.toggle;
        const bool rc5 = f.protocol == NB_IRPROTO_RC5 || f.protocol == NB_IRPROTO_RC5X;
        if (rc5 || toggle_family(f.protocol)) {
            nb_ir_frame &last = rc5 ? last_rc5 : last_rc6;
            bool &have = rc5 ? have_rc5 : have_rc6;
            out.repeat = have && last.protocol == out.protocol && last.address == out.address &&
                         last.command == out.command && last.toggle == out.toggle;
            last = out;
            have = true;
        }
        prev = out;
        prev.repeat = 0;
        adjacent = true;
        cb(&out, user);
    }
};

#pragma GCC visibility push(default)
extern "C" {

const char *nb_irproto_name(int protocol)
{
    return known(protocol) ? kProtocols[protocol].name : nullptr;
}

int nb_irproto_by_name(const char *name)
{
    if (!name)
        return NB_IRPROTO_EPROTOCOL;
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p) {
        if (std::strcmp(kProtocols[p].name, name) == 0)
            return p;
    }
    return NB_IRPROTO_EPROTOCOL;
}

uint32_t nb_irproto_address_max(int protocol)
{
    return known(protocol) ? kProtocols[protocol].address_max : 0;
}

uint32_t nb_irproto_command_max(int protocol)
{
    return known(protocol) ? kProtocols[protocol].command_max : 0;
}

uint32_t nb_irproto_carrier(int protocol)
{
    return known(protocol) ? kProtocols[protocol].carrier : 0;
}

int nb_irproto_check(const nb_ir_frame *frame)
{
    if (!frame)
        return NB_IRPROTO_EINVAL;
    if (!known(frame->protocol))
        return NB_IRPROTO_EPROTOCOL;
    if (frame->address > kProtocols[frame->protocol].address_max)
        return NB_IRPROTO_EADDRESS;
    if (frame->command > kProtocols[frame->protocol].command_max)
        return NB_IRPROTO_ECOMMAND;
    return 0;
}

nb_ir_decoder *nb_ir_decoder_new(nb_ir_frame_cb cb, void *user)
{
    if (!cb)
        return nullptr;
    return new (std::nothrow) nb_ir_decoder(cb, user);
}

void nb_ir_decoder_free(nb_ir_decoder *dec)
{
    delete dec;
}

void nb_ir_decoder_feed(nb_ir_decoder *dec, int mark, uint32_t us)
{
    if (dec)
        dec->feed(mark != 0, us);
}

void nb_ir_decoder_flush(nb_ir_decoder *dec)
{
    if (dec)
        dec->flush();
}

int nb_ir_decode(const uint32_t *durations, size_t n, nb_ir_frame *frames, size_t max)
{
    if ((!durations && n) || (!frames && max))
        return NB_IRPROTO_EINVAL;
    struct Collect {
        nb_ir_frame *frames;
        size_t max;
        size_t found;
    } c{frames, max, 0};
    nb_ir_decoder dec(
        [](const nb_ir_frame *f, void *u) {
            auto *col = static_cast<Collect *>(u);
            if (col->found < col->max)
                col->frames[col->found] = *f;
            ++col->found;
        },
        &c);
    for (size_t i = 0; i < n; ++i)
        dec.feed(i % 2 == 0, durations[i]);
    dec.flush();
    return static_cast<int>(std::min<size_t>(c.found, INT32_MAX));
}

int nb_ir_encode(const nb_ir_frame *frame, unsigned repeats, uint32_t *durations, size_t max)
{
    if (!frame || (!durations && max))
        return NB_IRPROTO_EINVAL;
    if (int rc = nb_irproto_check(frame); rc < 0)
        return rc;
    const EncodeRule &r = encode_rule(frame->protocol);
    Sink out{durations, max};
    uint64_t len = encode_element(r, *frame, false, out);
    for (unsigned i = 0; i < repeats; ++i) {
        out.push(false, gap_after(r.spacing, len, i == 0));
        len = encode_element(r, *frame, true, out);
    }
    out.finish();
    return static_cast<int>(std::min<size_t>(out.n, INT32_MAX));
}

int nb_ir_encode_pronto(const nb_ir_frame *frame, uint16_t *words, size_t max)
{
    if (!frame || (!words && max))
        return NB_IRPROTO_EINVAL;
    if (int rc = nb_irproto_check(frame); rc < 0)
        return rc;
    const EncodeRule &r = encode_rule(frame->protocol);
    // The once and repeat sequences, each with its trailing gap. The
    // longest (Kaseikyo) has 100 durations.
    uint32_t seq[2][128];
    size_t len[2];
    for (int s = 0; s < 2; ++s) {
        Sink out{seq[s], 127};
        const uint64_t us = encode_element(r, *frame, s == 1, out);
        out.push(false, gap_after(r.spacing, us, s == 0));
        out.finish();
        len[s] = out.n;
    }
    ProntoWriter pw{words, max};
    pw.carrier = carrier_word(kProtocols[frame->protocol].carrier);
    pw.word(0x0000);
    pw.word(pw.carrier);
    pw.word(static_cast<uint16_t>(len[0] / 2));
    pw.word(static_cast<uint16_t>(len[1] / 2));
    for (int s = 0; s < 2; ++s) {
        for (size_t i = 0; i < len[s]; ++i)
            pw.duration(seq[s][i]);
    }
    if (!pw.ok)
        return NB_IRPROTO_EINVAL;
    return static_cast<int>(pw.n);
}

int nb_ir_raw_to_pronto(const uint32_t *durations, size_t n, uint32_t frequency, uint16_t *words, size_t max)
{
    if (!durations || n == 0 || (!words && max) || frequency < kProntoMinCarrier || frequency > kProntoMaxCarrier ||
        n > 2u * UINT16_MAX)
        return NB_IRPROTO_EINVAL;
    ProntoWriter pw{words, max};
    pw.carrier = carrier_word(frequency);
    const size_t pairs = (n + 1) / 2;
    pw.word(0x0000);
    pw.word(pw.carrier);
    pw.word(static_cast<uint16_t>(pairs));
    pw.word(0);
    for (size_t i = 0; i < n; ++i)
        pw.duration(durations[i]);
    if (n % 2)
        pw.duration(kRawFinalGap);
    if (!pw.ok)
        return NB_IRPROTO_EINVAL;
    return static_cast<int>(std::min<size_t>(pw.n, INT32_MAX));
}

}  // extern "C"
#pragma GCC visibility pop
