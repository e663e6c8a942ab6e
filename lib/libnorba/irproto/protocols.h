// The IR protocols as data: one row per pulse-distance (or pulse-width)
// scheme and one per bi-phase scheme, interpreted by the two engines of
// protocols.cpp, plus the small pack/unpack functions that map a frame's bits
// onto the `.ir` address and command and check its complements.
#pragma once

#include <norba/irproto.h>

#include <cstddef>
#include <cstdint>

namespace norba::ir {

// What a row's bits decode to before the repeat rules are applied.
struct Fields {
    int protocol = -1;
    uint32_t address = 0;
    uint32_t command = 0;
    uint8_t toggle = 0;
    // The row's short repeat signal (NEC repeat code, Samsung32 repeat
    // frame): protocol names its family; the values come from the frame
    // before it.
    bool repeat_signal = false;
    // The row's nominal duration of what was read, in microseconds: how
    // near the frame's timing is to the row's.
    uint64_t nominal = 0;
};

// Spacing of the frames of an encoded sequence: each starts `period` after
// the previous one, unless a fixed gap is given (first: after the frame,
// next: after each repeat). Never less than min_gap.
struct Spacing {
    uint32_t period;
    uint32_t gap_first;
    uint32_t gap_next;
    uint32_t min_gap;
};

// A pulse-distance code: each bit a mark and a space, the bit value carried
// by the space (mark0 == mark1), by the mark (the pulse-width SIRC: space0
// == space1), or by both (Symphony: a 0 and a 1 last equally long; the mark
// decides). Bits are read LSB-first into one number. A code without a
// leader (leader_mark 0) starts with its first bit's mark. A code of 2-bit
// symbols (RC-MM) sends each symbol as mark0 and one of four spaces, space0
// to space3 for the symbol values 0 to 3, evenly spaced; symbol k is read
// into bits 2k and 2k + 1.
struct PulseDistance {
    uint16_t leader_mark, leader_space;
    uint16_t mark0, mark1;
    uint16_t space0, space1;
    bool stop_mark;  // a mark after the last bit; without one the last bit's mark ends the frame
    uint16_t end_gap;
    uint8_t max_bits;
    // Remotes of the protocol send each press as copies of the frame, the
    // gap between two shorter than this percentage of the frame's length
    // (0: not so).
    uint8_t copy_gap_percent;
    // Maps count bits onto the fields; false when the count or a check is wrong.
    bool (*unpack)(uint64_t bits, int count, Fields &f);
    // A split after split_after bits (0: none): a mark and a space that
    // carry no bit, between the two halves of a frame (Samsung36's 16 and
    // 20 bits) or between a frame and its second, checking frame (Sharp,
    // Denon). Its space may be longer than the end gap.
    uint8_t split_after;
    uint16_t split_mark, split_space;
    uint8_t symbol_bits = 1;  // 1, or 2: four spaces
    uint16_t space2 = 0, space3 = 0;
};

// A bi-phase code: unit t; each bit two halves of t of opposite level (the
// double-width bit: two halves of 2t), MSB-first into one number of up to
// 64 bits.
struct BiPhase {
    uint16_t unit;
    uint16_t leader_mark, leader_space;  // 0: no leader
    bool one_mark_first;                 // RC6: 1 = mark, space; RC5: 1 = space, mark
    uint8_t bits;
    int8_t double_bit;                   // index of the double-width bit, -1: none
    bool invisible_first_half;           // RC5: S1's leading space merges into the silence before
    uint8_t max_units;                   // longest merged duration in units
    uint8_t tolerance_hundredths;        // a duration may be this far from whole units
    uint16_t end_gap;
    bool (*unpack)(uint64_t bits, Fields &f);
};

enum class Engine : uint8_t { PulseDistance, BiPhase };

// A decoding candidate. The rows read disjoint sets of frames (their bit
// counts, checks, leaders and second frames differ), so that the order of
// the table never decides a frame's protocol; the one pair that reads the
// same frames names its lookalike.
struct Candidate {
    Engine engine;
    const void *row;  // PulseDistance or BiPhase
    // RC5 and the codes without a leader: only tried at the start of the
    // input or after a space of at least RC5's end gap.
    bool needs_quiet_before;
    // Index of a candidate that reads the same frames (NEC and Pioneer),
    // -1: none. Where both read a frame, the decoder tells them apart by
    // what surrounds the frame and by its timing.
    int8_t lookalike;
};

// Per-protocol facts.
struct Protocol {
    const char *name;
    uint32_t carrier;
    uint32_t address_max;
    uint32_t command_max;
};
extern const Protocol kProtocols[NB_IRPROTO_COUNT];

extern const Candidate kCandidates[];
extern const size_t kCandidateCount;

// Repeat windows: the space before a repeat signal, exclusive bounds.
constexpr uint32_t kNecRepeatAfterMin = 4000;
constexpr uint32_t kNecRepeatAfterMax = 150000;
constexpr uint32_t kSamsungRepeatAfterMin = 30000;
constexpr uint32_t kSamsungRepeatAfterMax = 140000;
constexpr uint32_t kJvcRepeatAfterMin = 4000;
constexpr uint32_t kJvcRepeatAfterMax = 100000;
constexpr uint32_t kTeacRepeatAfterMin = 20000;
constexpr uint32_t kTeacRepeatAfterMax = 100000;

// Teac-K's vendor code: its ditto also follows those of its frames that
// decode as Kaseikyo.
constexpr uint16_t kTeacVendor = 0x5343;

// Pulse-distance rows: the copy gap percentage (0 for the other rows).
uint8_t copy_gap_percent(const Candidate &c);

// Result of one decoding attempt at the start of a window.
enum class Attempt : uint8_t { Fail, NeedMore, Match };

// Tries one candidate at w[0] (a mark) of the n durations w. On a match,
// used is the number of durations up to and including the frame's last
// mark. final: the window ends where the input does.
Attempt try_candidate(const Candidate &c, const uint32_t *w, size_t n, bool final, Fields &f, size_t &used);

// How an encoded frame is built and repeated.
struct EncodeRule {
    Engine engine;
    const void *row;
    const void *repeat_row;  // PulseDistance of the short repeat signal, or null: copies of the frame
    uint64_t repeat_bits;
    int repeat_count;        // -1: the repeat row carries the frame's own bits (JVC)
    Spacing spacing;
    // The frame's bits and count.
    void (*pack)(int protocol, uint32_t address, uint32_t command, uint8_t toggle, uint64_t &bits, int &count);
};
const EncodeRule &encode_rule(int protocol);

// Appends durations, merging neighbours of equal level; counts what does not fit.
struct Sink {
    uint32_t *buf;
    size_t max;
    size_t n = 0;
    bool last_mark = false;
    uint32_t last = 0;
    void push(bool mark, uint32_t us);
    void finish();  // writes the pending duration
};

// The durations of one frame (or repeat signal) given its bits, mark first,
// ending on a mark; returns its length in microseconds.
uint64_t encode_pd(const PulseDistance &p, uint64_t bits, int count, Sink &out);
uint64_t encode_bp(const BiPhase &b, uint64_t bits, Sink &out);

}  // namespace norba::ir
