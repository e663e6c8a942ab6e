/*
 * Turns lircd.conf text into remotes with ready-to-send timings, and a remote back into such text.
 * The parser walks the lines as a small state machine and collects a block in a Definition;
 * nothing is rendered until "end remote", because parameters may come in any order. Then the
 * toggle bit is resolved and finish builds the buttons: coded ones go through Renderer and Signal,
 * raw ones are copied, and both are offered to the IR codec to see whether they are a frame it
 * knows. Writing goes the simpler way and puts out raw timings. The first error ends the work with
 * a message.
 */
#include "lircd_conf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <unordered_set>

namespace norbacli {

namespace {

// The longest duration a lircd.conf value may give: above it no remote
// sends, and sums of a frame's durations stay far from overflowing.
constexpr uint64_t kMaxDuration = 2000000;
// A whole code (pre data, data and post data) has to fit one uint64_t.
constexpr unsigned kMaxBits = 64;

enum Flag : unsigned {
    // The encodings are SPACE_ENC, RC5 and RC6, of which a coded remote needs exactly one; the
    // other flags change the layout or the order of what is sent.
    kSpaceEnc = 1u << 0,
    kRc5 = 1u << 1,
    kRc6 = 1u << 2,
    kRawCodes = 1u << 3,
    // The gap is then counted from start to start rather than from the end of a transmission.
    kConstLength = 1u << 4,
    // Turns round the bits inside each of the three fields; the fields themselves keep their
    // order.
    kReverse = 1u << 5,
    // This and kNoFootRep matter for a remote without a repeat pair, kRepeatHeader for one that
    // has it.
    kNoHeadRep = 1u << 6,
    kNoFootRep = 1u << 7,
    kRepeatHeader = 1u << 8,
};

// RC5 and SHIFT_ENC are two names for one flag, so writing both still counts as one encoding.
constexpr struct {
    const char *name;
    unsigned flag;
} kFlags[] = {
    {"SPACE_ENC", kSpaceEnc},     {"RC5", kRc5},           {"SHIFT_ENC", kRc5},
    {"RC6", kRc6},                {"RAW_CODES", kRawCodes}, {"CONST_LENGTH", kConstLength},
    {"REVERSE", kReverse},        {"NO_HEAD_REP", kNoHeadRep}, {"NO_FOOT_REP", kNoFootRep},
    {"REPEAT_HEADER", kRepeatHeader},
};

// Microseconds. A zero half means that part is not sent, so a pair the file leaves out vanishes
// from the signal by itself.
struct Pair {
    uint32_t pulse = 0, space = 0;
};

struct Code {
    std::string name;
    uint64_t value = 0;
    // Kept because the code's width is checked at "end remote", long after its line was read.
    int line = 0;
};

struct RawCode {
    std::string name;
    // Pulse first, then space and pulse in turn, as written; it may still end in a space.
    std::vector<uint32_t> durations;
    int line = 0;
};

// One remote block as written, before its codes are rendered.
struct Definition {
    // The line of "begin remote", for errors that concern the block as a whole.
    int line = 0;
    std::string name;
    unsigned flags = 0;
    unsigned bits = 0, pre_bits = 0, post_bits = 0;
    uint64_t pre_data = 0, post_data = 0;
    // Tolerances for comparing timings: eps in percent of a duration, aeps in microseconds. The
    // larger of the two applies.
    unsigned eps = 30, aeps = 100;
    Pair header, one, zero, foot, repeat, pre, post;
    uint32_t ptrail = 0, plead = 0, gap = 0;
    // Both masks lie over the whole code, with the last bit of post_data as bit 0.
    uint64_t toggle_mask = 0, rc6_mask = 0;
    // toggle_bit, counted from the first bit sent (1) in the whole code: a
    // mask once every bit count of the remote is known (at its end).
    unsigned toggle_bit = 0;
    int toggle_bit_line = 0;
    // Tells a written rc6_mask of 0, which means no long bit, from none written, which means the
    // default position.
    bool have_rc6_mask = false;
    uint32_t frequency = 38000;
    unsigned duty_cycle = 50;
    unsigned min_repeat = 0;
    std::vector<Code> codes;
    std::vector<RawCode> raw;
    std::unordered_set<std::string> names;  // of codes and raw codes, each once
};

// Puts the line number in front of an error, in the one form the parser's messages share.
std::string at(int line, const std::string &why)
{
    return "line " + std::to_string(line) + ": " + why;
}

// A number as lircd.conf writes them: decimal, or hex with 0x.
bool number(const std::string &t, uint64_t max, uint64_t &v)
{
    // strtoull would take a sign and wrap a negative number round, so "-1" would come out as the
    // largest value.
    if (t.empty() || t[0] == '-' || t[0] == '+')
        return false;
    // A bare "0x" is too short to count as hex; read as decimal, it stops at the x and is refused.
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const char *start = t.c_str() + (hex ? 2 : 0);
    // strtoull also skips blanks and takes a sign after the prefix, as in "0x-5"; asking for a
    // digit first shuts both out.
    if (!std::isxdigit(static_cast<unsigned char>(*start)))
        return false;
    errno = 0;
    char *end = nullptr;
    // The base is fixed rather than guessed, so a leading zero does not mean octal: "010" is ten.
    const unsigned long long n = std::strtoull(start, &end, hex ? 16 : 10);
    // errno catches a number beyond 64 bits and *end trailing characters, as in "12ms". On failure
    // v keeps its old value.
    if (errno != 0 || *end != '\0' || n > max)
        return false;
    v = n;
    return true;
}

// Timings as a sequence of levels; neighbours of one level add up.
class Signal {
public:
    void mark(uint32_t us) { add(true, us); }
    void space(uint32_t us) { add(false, us); }
    void pair(const Pair &p)
    {
        mark(p.pulse);
        space(p.space);
    }
    // Mark first and last: a space before the first mark is not seen, and
    // the one after the last is the gap.
    std::vector<uint32_t> durations() const
    {
        std::vector<uint32_t> d;
        for (const auto &[is_mark, us] : items_) {
            if (d.empty() && !is_mark)
                continue;
            d.push_back(us);
        }
        // The list starts with a mark and strictly alternates, so an even count means that it ends
        // in a space.
        if (d.size() % 2 == 0 && !d.empty())
            d.pop_back();
        return d;
    }

private:
    void add(bool is_mark, uint32_t us)
    {
        // Dropped before the levels are compared, so that an absent part does not split its
        // neighbours: mark 500, space 0, mark 300 gives one mark of 800.
        if (us == 0)
            return;
        // Needed for the alternation durations() relies on. An RC5 zero then one (889 mark, 889
        // space, 889 space, 889 mark) becomes 889, 1778, 889.
        if (!items_.empty() && items_.back().first == is_mark)
            items_.back().second += us;
        else
            items_.emplace_back(is_mark, us);
    }
    std::vector<std::pair<bool, uint32_t>> items_;
};

// Adds in 64 bits, since the durations are 32-bit and their total need not fit.
uint64_t sum(const std::vector<uint32_t> &d)
{
    uint64_t s = 0;
    for (uint32_t v : d)
        s += v;
    return s;
}

// Turns a code into timings by the remote's definition. It keeps a reference, so the Definition
// must outlive it.
class Renderer {
public:
    explicit Renderer(const Definition &d) : d_(d), total_(d.pre_bits + d.bits + d.post_bits) {}

    // The timings of one transmission of the whole code (pre data, data,
    // post data); repeat: a later one while the button is held.
    std::vector<uint32_t> render(uint64_t full, bool repeat) const
    {
        // Cuts n bits out of the code, starting at bit shift. For 0x20DF10EF with 16 pre bits and
        // 16 data bits, field(16, 16) is 0x20DF and field(0, 16) is 0x10EF. The two guards at 64
        // are there because shifting a 64-bit value by its full width is undefined in C++.
        const auto field = [&](unsigned shift, unsigned n) {
            const uint64_t v = shift >= 64 ? 0 : full >> shift;
            return n >= 64 ? v : v & ((uint64_t{1} << n) - 1);
        };
        Signal s;
        const bool has_repeat_code = d_.repeat.pulse || d_.repeat.space;
        // A first transmission always has the header. A later one has it under REPEAT_HEADER if
        // the remote has a repeat pair, and otherwise unless NO_HEAD_REP is set.
        const bool header = !repeat || (has_repeat_code ? (d_.flags & kRepeatHeader) != 0
                                                        : (d_.flags & kNoHeadRep) == 0);
        if (header)
            s.pair(d_.header);
        s.mark(d_.plead);
        if (repeat && has_repeat_code) {
            // The repeat pair stands in for all the bits, so the code's value plays no part in
            // such a repeat.
            s.pair(d_.repeat);
        } else {
            // Runs on through the three fields, so that an RC6 mask over the whole code finds its
            // bit in any of them.
            size_t pos = 0;
            bits(s, field(d_.bits + d_.post_bits, d_.pre_bits), d_.pre_bits, pos);
            s.pair(d_.pre);
            bits(s, field(d_.post_bits, d_.bits), d_.bits, pos);
            s.pair(d_.post);
            bits(s, field(0, d_.post_bits), d_.post_bits, pos);
        }
        s.mark(d_.ptrail);
        // A repeat made of the repeat pair has no foot, whatever the flags say.
        if (!repeat || (!has_repeat_code && (d_.flags & kNoFootRep) == 0))
            s.pair(d_.foot);
        return s.durations();
    }

    // From the start of one transmission to the start of the next.
    uint32_t period(const std::vector<uint32_t> &durations) const
    {
        const uint64_t length = sum(durations);
        // For a frame of 67500 and a gap of 108000, the period is 108000 with CONST_LENGTH and
        // 175500 without. A frame longer than a constant-length gap gives its own length, so the
        // next one never starts before it ends.
        const uint64_t p = d_.flags & kConstLength ? std::max<uint64_t>(d_.gap, length) : length + d_.gap;
        // Caps at the largest 32-bit value, where a plain cast would wrap to a short period.
        return static_cast<uint32_t>(std::min<uint64_t>(p, UINT32_MAX));
    }

private:
    // The n bits of value in the order they are sent; pos counts the bits
    // sent so far in the whole code (pre data, data, post data), where
    // RC6's double-length bit is found.
    void bits(Signal &s, uint64_t value, unsigned n, size_t &pos) const
    {
        for (unsigned i = 0; i < n; ++i, ++pos) {
            // Four bits of value 1 go out as 0, 0, 0, 1, and with REVERSE as 1, 0, 0, 0.
            const unsigned shift = d_.flags & kReverse ? i : n - 1 - i;
            const bool one = (value >> shift) & 1;
            const Pair &p = one ? d_.one : d_.zero;
            if (d_.flags & kSpaceEnc) {
                s.pair(p);
            } else if (d_.flags & kRc5) {
                // A one rises (space, then pulse) and a zero falls.
                if (one) {
                    s.space(p.space);
                    s.mark(p.pulse);
                } else {
                    s.pair(p);
                }
            } else {
                // RC6 is the other way round, with one bit twice as long.
                const uint32_t k = (rc6_mask() >> (total_ - 1 - pos)) & 1 ? 2 : 1;
                // k comes from the place in sending order: the first bit sent is tested against
                // the mask's bit total_ - 1, the last against bit 0. Doubling both halves makes
                // the whole bit twice as long.
                if (one) {
                    s.mark(k * p.pulse);
                    s.space(k * p.space);
                } else {
                    s.space(k * p.space);
                    s.mark(k * p.pulse);
                }
            }
        }
    }

    // Without rc6_mask, the trailer bit where RC6 has it: after the start
    // bit and the three mode bits.
    uint64_t rc6_mask() const
    {
        // A written mask is used as it is, even 0. Below 5 bits there is no room for the default,
        // and the shift below would have a negative count; the mask is then 0 and no bit is
        // doubled.
        if (d_.have_rc6_mask || total_ < 5)
            return d_.rc6_mask;
        // With 21 bits in all this is bit 16, which bits() reaches at pos 4, the fifth bit sent.
        return uint64_t{1} << (total_ - 5);
    }

    const Definition &d_;
    unsigned total_;
};

// The codec's frame when the timings are one it knows: one frame, whose own
// encoding is the same timings within the remote's tolerance.
bool as_frame(const std::vector<uint32_t> &d, const Definition &def, nb_ir_frame &out)
{
    // Two slots, so that timings holding a second frame return a count other than 1 and are
    // refused. A repeat frame is refused too, as it stands for no button of its own.
    nb_ir_frame frames[2];
    if (d.empty() || nb_ir_decode(d.data(), d.size(), frames, 2) != 1 || frames[0].repeat)
        return false;
    // Room for a little more than d, so that a longer encoding shows in its count and is refused
    // there.
    std::vector<uint32_t> encoded(d.size() + 2);
    const int n = nb_ir_encode(&frames[0], 0, encoded.data(), encoded.size());
    if (n < 0 || static_cast<size_t>(n) != d.size())
        return false;
    for (size_t i = 0; i < d.size(); ++i) {
        // With eps 30 and aeps 100, a duration of 560 may be off by 168, while for 200 the 60 from
        // eps is less than aeps and 100 applies.
        const uint64_t tol = std::max<uint64_t>(def.aeps, uint64_t{d[i]} * def.eps / 100);
        // Subtracts the smaller from the larger, because the values are unsigned and a negative
        // difference would wrap.
        if ((d[i] > encoded[i] ? d[i] - encoded[i] : encoded[i] - d[i]) > tol)
            return false;
    }
    out = frames[0];
    // The state the timings happened to carry is not part of what the button means.
    out.toggle = 0;
    return true;
}

// toggle_bit as a mask over the whole code, now that its length is known; a
// bit past its end is refused.
bool resolve_toggle_bit(Definition &d, std::string &error)
{
    // 0 stands for not given; a toggle_bit_mask from the file then stays in force. Any other value
    // replaces that mask.
    if (d.toggle_bit == 0)
        return true;
    const unsigned total = d.pre_bits + d.bits + d.post_bits;
    if (d.toggle_bit > total) {
        error = at(d.toggle_bit_line, "toggle_bit " + std::to_string(d.toggle_bit) + " is past the code's " +
                                          std::to_string(total) + " bits");
        return false;
    }
    // Counting starts at the top: in a 13-bit code, toggle_bit 2 gives bit 11, the mask 0x800.
    d.toggle_mask = uint64_t{1} << (total - d.toggle_bit);
    return true;
}

// Checks a complete definition and fills r with its buttons. On failure r may hold some of them
// already; the parser then drops it.
bool finish(const Definition &d, Remote &r, std::string &error)
{
    if (d.name.empty()) {
        error = at(d.line, "the remote has no name");
        return false;
    }
    r = Remote{};
    r.name = d.name;
    r.eps = d.eps;
    r.aeps = d.aeps;
    const double duty = d.duty_cycle / 100.0;
    // Raw buttons are enough to take this path, even without the RAW_CODES flag; the bit and
    // encoding checks further down do not apply to them.
    if (!d.raw.empty() || d.flags & kRawCodes) {
        if (!d.codes.empty()) {
            error = at(d.codes.front().line, "a raw-codes remote has no codes section");
            return false;
        }
        for (const RawCode &c : d.raw) {
            if (c.durations.empty()) {
                error = at(c.line, "the button \"" + c.name + "\" has no timings");
                return false;
            }
            Button b;
            b.name = c.name;
            b.durations = c.durations;
            // The last duration is a pulse; a space written after it is the gap.
            if (b.durations.size() % 2 == 0)
                b.durations.pop_back();
            b.frequency = d.frequency;
            b.duty_cycle = duty;
            // Worked out after the closing space was dropped, so the pause between transmissions
            // comes from the remote's gap, not from that space.
            b.period_us = Renderer(d).period(b.durations);
            b.parsed = as_frame(b.durations, d, b.frame);
            r.buttons.push_back(std::move(b));
        }
        return true;
    }
    const unsigned enc = d.flags & (kSpaceEnc | kRc5 | kRc6);
    // enc & (enc - 1) clears the lowest set bit, so anything left means a second encoding:
    // SPACE_ENC with RC5 is 3, and 3 & 2 is 2.
    if (enc == 0 || (enc & (enc - 1)) != 0) {
        error = at(d.line, "the remote \"" + d.name + "\" needs one encoding of SPACE_ENC, RC5 (SHIFT_ENC), RC6 "
                           "or RAW_CODES in its flags");
        return false;
    }
    // Besides the limit of the format used here, this keeps the shifts that build the code below
    // 64.
    if (d.bits == 0 || d.pre_bits + d.bits + d.post_bits > kMaxBits) {
        error = at(d.line, "the remote \"" + d.name + "\" needs 1 to 64 bits in all (bits, pre_data_bits and "
                           "post_data_bits)");
        return false;
    }
    // One half of a pair may be zero, but a bit with neither pulse nor space would leave no trace
    // in the signal.
    if ((d.one.pulse == 0 && d.one.space == 0) || (d.zero.pulse == 0 && d.zero.space == 0)) {
        error = at(d.line, "the remote \"" + d.name + "\" needs the timings of a one and a zero");
        return false;
    }
    // A value wider than its field would spill into the next one when the parts are joined: 0x1FF
    // in 8 bits leaves 1 after the shift and is refused. Data given without its bit count fails
    // here too, unless it is 0.
    const auto fits = [](uint64_t v, unsigned bits) { return bits >= 64 || (v >> bits) == 0; };
    if (!fits(d.pre_data, d.pre_bits) || !fits(d.post_data, d.post_bits)) {
        error = at(d.line, "pre_data or post_data is wider than its bits");
        return false;
    }
    const Renderer render(d);
    for (const Code &c : d.codes) {
        if (!fits(c.value, d.bits)) {
            error = at(c.line, "the code of \"" + c.name + "\" is wider than the remote's " +
                                   std::to_string(d.bits) + " bits");
            return false;
        }
        Button b;
        b.name = c.name;
        const unsigned low = d.bits + d.post_bits;
        // Joins the parts with pre data on top and post data at the bottom, the layout render()
        // cuts apart again. When low is 64 there are no pre bits, so leaving pre_data out loses
        // nothing.
        b.code = (low >= 64 ? 0 : d.pre_data << low) | c.value << d.post_bits | d.post_data;
        b.durations = render.render(b.code, false);
        // Pulses or spaces of neighbouring parts add up: their sum is a
        // duration too.
        if (std::any_of(b.durations.begin(), b.durations.end(), [](uint32_t v) { return v > kMaxDuration; })) {
            error = at(c.line, "the timings of \"" + c.name + "\" hold a pulse or space longer than 2 s");
            return false;
        }
        // Rendered apart from the first transmission because header, foot and repeat pair may
        // differ. repeat_durations stays empty when the timings come out the same.
        const std::vector<uint32_t> again = render.render(b.code, true);
        if (again != b.durations)
            b.repeat_durations = again;
        // The same button with its toggle bits flipped: code 0x100C under mask 0x800 gives 0x180C.
        if (d.toggle_mask)
            b.toggled_durations = render.render(b.code ^ d.toggle_mask, false);
        b.frequency = d.frequency;
        b.duty_cycle = duty;
        b.period_us = render.period(b.durations);
        b.min_repeat = d.min_repeat;
        b.parsed = as_frame(b.durations, d, b.frame);
        // The codec tells a parsed button's toggle apart itself.
        if (b.parsed)
            b.toggled_durations.clear();
        r.buttons.push_back(std::move(b));
    }
    return true;
}

// The words of a line, up to a comment.
std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string t; in >> t;) {
        // A # opens a comment just at the start of a word; inside one, as in KEY#1, it belongs to
        // the word.
        if (t[0] == '#')
            break;
        w.push_back(t);
    }
    return w;
}

class Parser {
public:
    bool parse(const std::string &text, std::vector<Remote> &out, std::string &error)
    {
        std::istringstream in(text);
        std::string line;
        enum { kOutside, kInRemote, kInCodes, kInRawCodes } where = kOutside;
        Definition def;
        // Counts blank and comment lines as well, so the numbers in errors match the file.
        for (int n = 1; std::getline(in, line); ++n) {
            const auto w = words_of(line);
            if (w.empty())
                continue;
            const bool begin = w[0] == "begin", end = w[0] == "end";
            if ((begin || end) && w.size() != 2) {
                error = at(n, "expected \"" + w[0] + "\" and one word");
                return false;
            }
            switch (where) {
            case kOutside:
                if (!begin || w[1] != "remote") {
                    error = at(n, "expected \"begin remote\"");
                    return false;
                }
                // Starts from the defaults again, so that nothing of the previous remote carries
                // over.
                def = Definition{};
                def.line = n;
                where = kInRemote;
                break;
            case kInRemote:
                // A block may hold several such sections; each adds to the same definition.
                if (begin && (w[1] == "codes" || w[1] == "raw_codes")) {
                    where = w[1] == "codes" ? kInCodes : kInRawCodes;
                } else if (end && w[1] == "remote") {
                    // Compares with the remotes of this text; the list parse_lircd_conf adds them
                    // to is not looked at.
                    for (const Remote &r : out) {
                        if (r.name == def.name) {
                            error = at(def.line, "a second remote named \"" + def.name + "\"");
                            return false;
                        }
                    }
                    Remote r;
                    // The toggle bit goes first, because finish renders with the mask it yields.
                    if (!resolve_toggle_bit(def, error) || !finish(def, r, error))
                        return false;
                    out.push_back(std::move(r));
                    where = kOutside;
                } else if (begin || end) {
                    error = at(n, "unexpected \"" + w[0] + " " + w[1] + "\" in a remote");
                    return false;
                } else if (!parameter(def, w, n, error)) {
                    return false;
                }
                break;
            case kInCodes:
                if (end) {
                    if (w[1] != "codes") {
                        error = at(n, "expected \"end codes\"");
                        return false;
                    }
                    where = kInRemote;
                } else if (!code(def, w, n, error)) {
                    return false;
                }
                break;
            case kInRawCodes:
                if (end) {
                    if (w[1] != "raw_codes") {
                        error = at(n, "expected \"end raw_codes\"");
                        return false;
                    }
                    where = kInRemote;
                } else if (!raw_line(def, w, n, error)) {
                    return false;
                }
                break;
            }
        }
        // The text ended inside a block, perhaps within a codes section; the error names the line
        // where the block began.
        if (where != kOutside) {
            error = at(def.line, "the remote has no \"end remote\"");
            return false;
        }
        if (out.empty()) {
            error = "no remote in the file";
            return false;
        }
        return true;
    }

private:
    // Takes one parameter line of a remote. A parameter written twice keeps its last value, except
    // flags, which add up.
    static bool parameter(Definition &d, const std::vector<std::string> &w, int n, std::string &error)
    {
        const std::string &key = w[0];
        // The count leaves out the key itself. Callers ask this first, which is what makes w[1]
        // and w[2] valid to read.
        auto values = [&](size_t count) {
            if (w.size() == count + 1)
                return true;
            error = at(n, "\"" + key + "\" takes " + std::to_string(count) + (count == 1 ? " value" : " values"));
            return false;
        };
        // Each max passed in fits the field behind it, so the cast to the field's type cuts
        // nothing off.
        auto value = [&](size_t i, uint64_t max, auto &into) {
            uint64_t v = 0;
            if (!number(w[i], max, v)) {
                error = at(n, "\"" + w[i] + "\" is not a value of \"" + key + "\" (0 to " + std::to_string(max) +
                                  ", decimal or 0x hex)");
                return false;
            }
            into = static_cast<std::remove_reference_t<decltype(into)>>(v);
            return true;
        };
        auto pair = [&](Pair &p) {
            return values(2) && value(1, kMaxDuration, p.pulse) && value(2, kMaxDuration, p.space);
        };
        auto one = [&](uint64_t max, auto &into) { return values(1) && value(1, max, into); };
        // Maps a key to the member it fills, so the seven pulse and space pairs share one path.
        static const std::map<std::string, Pair Definition::*> pairs = {
            {"header", &Definition::header}, {"one", &Definition::one},   {"zero", &Definition::zero},
            {"foot", &Definition::foot},     {"repeat", &Definition::repeat}, {"pre", &Definition::pre},
            {"post", &Definition::post}};
        if (auto it = pairs.find(key); it != pairs.end())
            return pair(d.*(it->second));
        if (key == "name") {
            if (!values(1))
                return false;
            d.name = w[1];
            return true;
        }
        if (key == "flags")
            return values(1) && flags(d, w[1], n, error);
        if (key == "bits")
            return one(kMaxBits, d.bits);
        if (key == "pre_data_bits")
            return one(kMaxBits, d.pre_bits);
        if (key == "post_data_bits")
            return one(kMaxBits, d.post_bits);
        if (key == "pre_data")
            return one(UINT64_MAX, d.pre_data);
        if (key == "post_data")
            return one(UINT64_MAX, d.post_data);
        if (key == "eps")
            return one(100, d.eps);
        if (key == "aeps")
            return one(kMaxDuration, d.aeps);
        if (key == "ptrail")
            return one(kMaxDuration, d.ptrail);
        if (key == "plead")
            return one(kMaxDuration, d.plead);
        if (key == "gap") {
            // irrecord may write a second gap for remotes of two lengths; the
            // first is the one a transmission uses.
            if (w.size() != 2 && w.size() != 3) {
                error = at(n, "\"gap\" takes 1 or 2 values");
                return false;
            }
            // The second gap must be a valid duration too, but it is then dropped.
            uint32_t second = 0;
            return value(1, kMaxDuration, d.gap) && (w.size() == 2 || value(2, kMaxDuration, second));
        }
        if (key == "toggle_bit_mask")
            return one(UINT64_MAX, d.toggle_mask);
        if (key == "toggle_bit") {
            // Remembered because a bit past the code's end cannot be recognised until the block is
            // complete.
            d.toggle_bit_line = n;
            return one(kMaxBits, d.toggle_bit);
        }
        if (key == "rc6_mask") {
            d.have_rc6_mask = true;
            return one(UINT64_MAX, d.rc6_mask);
        }
        if (key == "frequency") {
            if (!one(500000, d.frequency))
                return false;
            // Lets 0 through to the next check, which has a message of its own for it.
            if (d.frequency != 0 && d.frequency < 10000) {
                error = at(n, "a carrier of " + std::to_string(d.frequency) + " Hz cannot be sent (10000 to 500000)");
                return false;
            }
            // 0 is lircd's "unmodulated"; the receiver always modulates.
            if (d.frequency == 0) {
                error = at(n, "an unmodulated remote (frequency 0) cannot be sent");
                return false;
            }
            return true;
        }
        if (key == "duty_cycle") {
            if (!one(100, d.duty_cycle))
                return false;
            if (d.duty_cycle == 0) {
                error = at(n, "duty_cycle is 1 to 100");
                return false;
            }
            return true;
        }
        if (key == "min_repeat")
            return one(255, d.min_repeat);
        // An unknown parameter is an error rather than skipped, since it could change the timings
        // without anyone noticing.
        error = at(n, "the parameter \"" + key + "\" is not supported");
        return false;
    }

    static bool flags(Definition &d, const std::string &text, int n, std::string &error)
    {
        // The flags are one word split at each bar, as in SPACE_ENC|CONST_LENGTH; with blanks
        // around the bar they would be several values and refused before this.
        std::istringstream in(text);
        for (std::string f; std::getline(in, f, '|');) {
            const auto *known = std::find_if(std::begin(kFlags), std::end(kFlags),
                                             [&](const auto &k) { return f == k.name; });
            if (known == std::end(kFlags)) {
                error = at(n, "the flag \"" + f + "\" is not supported");
                return false;
            }
            d.flags |= known->flag;
        }
        return true;
    }

    static bool code(Definition &d, const std::vector<std::string> &w, int n, std::string &error)
    {
        if (w.size() != 2) {
            error = at(n, w.size() < 2 ? "expected a button name and its code"
                                       : "a button with more than one code is not supported");
            return false;
        }
        Code c;
        c.name = w[0];
        c.line = n;
        // Any 64-bit value passes here, as the remote's bits may still follow; finish checks the
        // width.
        if (!number(w[1], UINT64_MAX, c.value)) {
            error = at(n, "\"" + w[1] + "\" is not a code (hex with 0x, or decimal)");
            return false;
        }
        // insert reports false in second when the name is there already. Codes and raw codes share
        // the set, so a name cannot appear in both.
        if (!d.names.insert(c.name).second) {
            error = at(n, "a second button named \"" + c.name + "\"");
            return false;
        }
        d.codes.push_back(std::move(c));
        return true;
    }

    // Timings belong to the latest name and may run over many lines. They may also start on the
    // name's own line, which is why reading goes on from word 2 after it.
    static bool raw_line(Definition &d, const std::vector<std::string> &w, int n, std::string &error)
    {
        size_t i = 0;
        if (w[0] == "name") {
            if (w.size() < 2) {
                error = at(n, "expected a button name after \"name\"");
                return false;
            }
            if (!d.names.insert(w[1]).second) {
                error = at(n, "a second button named \"" + w[1] + "\"");
                return false;
            }
            d.raw.push_back({w[1], {}, n});
            i = 2;
        }
        for (; i < w.size(); ++i) {
            uint64_t v = 0;
            if (d.raw.empty()) {
                error = at(n, "timings before the first \"name\"");
                return false;
            }
            // Raw timings do not pass through Signal, so a zero would stay in the list and stand
            // as a pulse or space of no length.
            if (!number(w[i], kMaxDuration, v) || v == 0) {
                error = at(n, "\"" + w[i] + "\" is not a duration (1 to " + std::to_string(kMaxDuration) + " µs)");
                return false;
            }
            auto &durations = d.raw.back().durations;
            // Tested before adding, so a button may hold exactly the maximum; a closing space
            // counts towards it.
            if (durations.size() == NB_IRFILE_RAW_MAX) {
                error = at(n, "more than " + std::to_string(NB_IRFILE_RAW_MAX) + " timings in one button");
                return false;
            }
            durations.push_back(static_cast<uint32_t>(v));
        }
        return true;
    }
};

}  // namespace

// All or nothing: the remotes gather in a list of their own, and out is left as it was when the
// text has an error.
bool parse_lircd_conf(const std::string &text, std::vector<Remote> &out, std::string &error)
{
    std::vector<Remote> remotes;
    if (!Parser().parse(text, remotes, error))
        return false;
    out.insert(out.end(), std::make_move_iterator(remotes.begin()), std::make_move_iterator(remotes.end()));
    return true;
}

// Writes the first transmission of each button as raw timings; repeat and toggled timings are not
// part of the text. On failure the result is empty and error says why.
std::string format_lircd_conf(const Remote &r, std::string &error)
{
    // Names are written bare, and reading splits a line at blanks, so a name of two words would
    // not come back as one.
    if (!single_word(r.name)) {
        error = "the remote's name \"" + r.name + "\" is not one word, as lircd's names are";
        return {};
    }
    // Has to come before front() below, which needs at least one button.
    if (r.buttons.empty()) {
        error = "the remote \"" + r.name + "\" has no buttons";
        return {};
    }
    const Button &first = r.buttons.front();
    uint64_t gap = 0;
    for (const Button &b : r.buttons) {
        if (!single_word(b.name)) {
            error = "the button name \"" + b.name + "\" is not one word, as lircd's names are";
            return {};
        }
        if (b.frequency != first.frequency) {
            error = "the buttons \"" + first.name + "\" and \"" + b.name + "\" are sent at different carriers (" +
                    std::to_string(first.frequency) + " and " + std::to_string(b.frequency) +
                    " Hz), which one lircd remote cannot hold";
            return {};
        }
        const uint64_t length = sum(b.durations);
        // A remote has one gap, so the longest pause wins: frames of 67500 and 60000 with a period
        // of 108000 pause for 40500 and 48000, and 48000 is written. The test keeps the unsigned
        // difference from wrapping when a period is no longer than its frame.
        gap = std::max(gap, b.period_us > length ? b.period_us - length : 0);
    }
    // CONST_LENGTH is left out, so the gap reads back as the pause after a frame, just as it was
    // worked out above. The duty cycle goes from a fraction to a whole percent, rounded and held
    // within the 1 to 100 the parser takes: 0.33 becomes 33.
    std::string out = "begin remote\n  name  " + r.name + "\n  flags RAW_CODES\n  eps   " + std::to_string(r.eps) +
                      "\n  aeps  " + std::to_string(r.aeps) + "\n  gap   " + std::to_string(gap) +
                      "\n  frequency " + std::to_string(first.frequency) + "\n  duty_cycle " +
                      std::to_string(std::clamp(static_cast<int>(first.duty_cycle * 100 + 0.5), 1, 100)) +
                      "\n  begin raw_codes\n";
    for (const Button &b : r.buttons) {
        out += "    name " + b.name + "\n";
        // Six durations to a line: the first of a line brings the indent, the sixth or the very
        // last the line break. Eight durations give a line of six and one of two.
        for (size_t i = 0; i < b.durations.size(); ++i)
            out += (i % 6 == 0 ? "      " : " ") + std::to_string(b.durations[i]) +
                   (i % 6 == 5 || i + 1 == b.durations.size() ? "\n" : "");
    }
    out += "  end raw_codes\nend remote\n";
    return out;
}

}  // namespace norbacli
