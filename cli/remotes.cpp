/*
 * Turns the text of `.ir` and lircd.conf files into remotes with named buttons, writes buttons
 * back out as `.ir` records, and finds which button a capture came from. Loading picks the format
 * by the first word outside comments, then uses the lircd.conf parser or converts each `.ir`
 * record with button_of. The way back goes through signal_of, whose result borrows the button's
 * memory. Matching tries decoded frames first and compares durations only when no frame gave a
 * button. The pointers in a Heard lead into the caller's remotes, which must stay in place while
 * they are used.
 */
#include "remotes.h"

#include <algorithm>
#include <memory>

#include "files.h"
#include "lircd_conf.h"

namespace norbacli {

namespace {

constexpr size_t kMaxCodeFile = 4 * 1024 * 1024;

// A raw `.ir` button tells no gap: the space that follows its last mark
// when it is sent again (what a Pronto code of raw timings ends with).
constexpr uint32_t kRawGap = 100000;

using IrFile = std::unique_ptr<nb_irfile, decltype(&nb_irfile_free)>;

Button button_of(const nb_ir_signal &sig)
{
    Button b;
    b.name = sig.name;
    if (sig.type == NB_IR_SIGNAL_PARSED) {
        b.parsed = true;
        b.frame = sig.frame;
        // The address is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. Address 4 and command 8 give 0x400000008.
        b.code = uint64_t{sig.frame.address} << 32 | sig.frame.command;
        b.frequency = nb_irproto_carrier(sig.frame.protocol);
        // The frame and one repeat: the repeat starts one period after the frame.
        const int once = nb_ir_encode(&sig.frame, 0, nullptr, 0);
        // With no buffer the encoder only counts, so the two calls size the frame alone and the
        // frame with one repeat.
        const int twice = nb_ir_encode(&sig.frame, 1, nullptr, 0);
        if (once > 0 && twice > once) {
            std::vector<uint32_t> d(static_cast<size_t>(twice));
            nb_ir_encode(&sig.frame, 1, d.data(), d.size());
            uint64_t period = 0;
            // Index once is the space after the frame, so the sum runs through it. With once = 67,
            // entries 0 to 66 are the frame, 67 the space, and the repeat starts at 68.
            for (int i = 0; i <= once; ++i)
                period += d[static_cast<size_t>(i)];
            b.period_us = static_cast<uint32_t>(std::min<uint64_t>(period, UINT32_MAX));
            b.durations.assign(d.begin(), d.begin() + once);
            std::vector<uint32_t> again(d.begin() + once + 1, d.end());
            if (again != b.durations)
                b.repeat_durations = std::move(again);
        }
    } else {
        b.durations.assign(sig.data, sig.data + sig.len);
        // An even count ends on a space. Dropping it keeps the rule that durations end on a mark,
        // so 4 values become 3.
        if (b.durations.size() % 2 == 0 && !b.durations.empty())
            b.durations.pop_back();
        b.frequency = sig.frequency;
        b.duty_cycle = sig.duty_cycle;
        // The timings 9000, 4500, 560 give a period of 114060: their sum of 14060 plus the gap.
        uint64_t length = kRawGap;
        for (uint32_t v : b.durations)
            length += v;
        b.period_us = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    }
    return b;
}

// The signal a button is in an `.ir` file.
nb_ir_signal signal_of(const Button &b)
{
    // The name and data pointers are borrowed from the button, so it must outlive the signal and
    // not change meanwhile.
    nb_ir_signal sig{};
    sig.name = b.name.c_str();
    if (b.parsed) {
        sig.type = NB_IR_SIGNAL_PARSED;
        sig.frame = b.frame;
    } else {
        sig.type = NB_IR_SIGNAL_RAW;
        sig.frequency = b.frequency;
        sig.duty_cycle = b.duty_cycle;
        sig.data = b.durations.data();
        sig.len = b.durations.size();
    }
    return sig;
}

std::string format(const nb_irfile *file)
{
    // The first call measures the text and the second fills it. The extra byte is the string's own
    // terminator, which the formatter may overwrite with a zero.
    std::string text(nb_irfile_format(file, nullptr, 0), '\0');
    nb_irfile_format(file, text.data(), text.size() + 1);
    return text;
}

bool within(uint32_t got, uint32_t want, const Remote &r)
{
    // The larger tolerance wins: with eps 30 and aeps 100, a wanted 560 allows 168 either way, but
    // a wanted 200 allows 100 rather than 60.
    const uint64_t tol = std::max<uint64_t>(r.aeps, uint64_t{want} * r.eps / 100);
    return (got > want ? got - want : want - got) <= tol;
}

// Whether the timings at pos are want: each duration within tolerance, and
// then the capture's end or a space (the gap; its length is not judged,
// since captures end at a silence of their own).
bool matches_at(const std::vector<uint32_t> &d, size_t pos, const std::vector<uint32_t> &want, const Remote &r)
{
    // An empty pattern must fail, or it would match at every position without consuming anything.
    if (want.empty() || pos + want.size() > d.size())
        return false;
    for (size_t i = 0; i < want.size(); ++i) {
        if (!within(d[pos + i], want[i], r))
            return false;
    }
    return true;
}

}  // namespace

const Button *Remote::find(const std::string &button) const
{
    for (const Button &b : buttons) {
        if (b.name == button)
            return &b;
    }
    return nullptr;
}

bool single_word(const std::string &s)
{
    // The unsigned parameter keeps UTF-8 bytes above 127 from turning negative and counting as
    // blanks. Control characters are refused along with spaces.
    return !s.empty() && std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

bool is_lircd_conf(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        i = text.find_first_not_of(" \t\r\n", i);
        if (i == std::string::npos)
            return false;
        if (text[i] != '#')
            return text.compare(i, 5, "begin") == 0;
        // A comment on a last line without a newline sets i to npos, which ends the loop.
        i = text.find('\n', i);
    }
    return false;
}

// Remotes are appended to out, so what it already holds stays. A failed `.ir` parse adds nothing.
bool load_remotes(const std::string &text, const std::string &remote_name, std::vector<Remote> &out,
                  std::string &error, std::vector<std::string> *refused)
{
    if (is_lircd_conf(text))
        return parse_lircd_conf(text, out, error);
    char err[512] = "";
    IrFile file(nb_irfile_parse(text.data(), text.size(), err, sizeof err), nb_irfile_free);
    if (!file) {
        error = err;
        return false;
    }
    Remote r;
    r.name = remote_name;
    for (size_t i = 0; i < nb_irfile_count(file.get()); ++i)
        r.buttons.push_back(button_of(*nb_irfile_signal(file.get(), i)));
    for (size_t i = 0; refused && nb_irfile_refused(file.get(), i); ++i)
        refused->push_back(nb_irfile_refused(file.get(), i));
    out.push_back(std::move(r));
    return true;
}

std::string button_ir_text(const Button &b)
{
    IrFile file(nb_irfile_new(), nb_irfile_free);
    const nb_ir_signal sig = signal_of(b);
    if (!file || nb_irfile_add(file.get(), &sig) != 0)
        return {};
    return format(file.get());
}

// The caller owns the result and frees it with nb_irfile_free. Until release() the smart pointer
// frees the partly filled file on an early return.
nb_irfile *remote_irfile(const Remote &r, std::string &error)
{
    IrFile file(nb_irfile_new(), nb_irfile_free);
    if (!file) {
        error = "out of memory";
        return nullptr;
    }
    for (const Button &b : r.buttons) {
        const nb_ir_signal sig = signal_of(b);
        if (nb_irfile_add(file.get(), &sig) != 0) {
            error = "the button \"" + b.name + "\" cannot be written to an .ir file";
            return nullptr;
        }
    }
    return file.release();
}

bool read_code_file(const std::string &path, std::string &text, std::string &error)
{
    std::vector<unsigned char> data;
    error = read_input_file(path, kMaxCodeFile, data);
    text.assign(data.begin(), data.end());
    return error.empty();
}

nb_irfile *load_code_file(const std::string &path, std::string &error)
{
    std::string text;
    if (!read_code_file(path, text, error))
        return nullptr;
    if (!is_lircd_conf(text)) {
        char err[512] = "";
        nb_irfile *file = nb_irfile_parse(text.data(), text.size(), err, sizeof err);
        if (!file)
            error = err;
        return file;
    }
    std::vector<Remote> remotes;
    if (!parse_lircd_conf(text, remotes, error))
        return nullptr;
    Remote all;
    for (Remote &r : remotes) {
        for (Button &b : r.buttons) {
            // The prefix keeps equal names from different remotes apart: "power" of "tv" becomes
            // "tv/power". A single remote keeps its bare names.
            if (remotes.size() > 1)
                b.name = r.name + "/" + b.name;
            all.buttons.push_back(std::move(b));
        }
    }
    return remote_irfile(all, error);
}

Button held_stretch(const Button &b, bool first, uint32_t at_least, uint64_t &length)
{
    Button out = b;
    // Cleared so that signal_of writes the joined durations instead of the single frame.
    out.parsed = false;
    // A stretch is sent once: the presses it repeats are in it already.
    out.min_repeat = 0;
    out.durations.clear();
    length = 0;
    size_t last_len = 0;
    const auto &again = b.repeat_durations.empty() ? b.durations : b.repeat_durations;
    // The first round takes the press or the repeat, later ones the repeat. A period of 110000 and
    // at_least of 250000 give three transmissions and a length of 330000.
    for (const auto *next = first ? &b.durations : &again; !next->empty(); next = &again) {
        if (!out.durations.empty()) {
            // The space from the end of the last transmission to one period after its start.
            uint64_t last = 0;
            for (size_t i = out.durations.size() - last_len; i < out.durations.size(); ++i)
                last += out.durations[i];
            // A period of 110000 after a transmission of 67000 leaves a space of 43000. The floor
            // of 1 keeps the subtraction from wrapping when the transmission fills the period.
            out.durations.push_back(static_cast<uint32_t>(b.period_us > last ? b.period_us - last : 1));
        }
        out.durations.insert(out.durations.end(), next->begin(), next->end());
        last_len = next->size();
        length += b.period_us;
        // The 1 counts the space that would precede the next repeat. The test follows the
        // insertion, so at least one transmission goes in.
        if (length >= at_least || out.durations.size() + 1 + again.size() > NB_IRFILE_RAW_MAX)
            break;
    }
    return out;
}

std::vector<Heard> match_capture(const std::vector<Remote> &remotes, const std::vector<nb_ir_frame> &frames,
                                 const std::vector<uint32_t> &durations, const Button *continuing)
{
    std::vector<Heard> heard;
    Heard before;
    for (const Remote &r : remotes) {
        for (const Button &b : r.buttons) {
            // Compared by address, so continuing has to point into these same remotes to have an
            // effect.
            if (&b == continuing)
                before = {&r, &b, false};
        }
    }
    Heard last = before;
    for (const nb_ir_frame &f : frames) {
        if (f.repeat) {
            if (last.button)
                heard.push_back({last.remote, last.button, true});
            continue;
        }
        Heard now;
        for (const Remote &r : remotes) {
            for (const Button &b : r.buttons) {
                if (b.parsed && b.frame.protocol == f.protocol && b.frame.address == f.address &&
                    b.frame.command == f.command) {
                    now = {&r, &b, last.button == &b};
                    break;
                }
            }
            if (now.button)
                break;
        }
        if (now.button)
            heard.push_back(now);
        // A frame that matched nothing also replaces last, so a repeat after it is not credited to
        // an earlier button.
        last = now;
    }
    if (!heard.empty())
        return heard;
    // By timing: the longest raw button at the start, then its copies (or
    // repeats of the button heard before).
    size_t pos = 0;
    // The frame loop may have changed last, so the timing pass starts again from the continued
    // button.
    last = before;
    while (pos < durations.size()) {
        Heard best;
        size_t best_len = 0;
        for (const Remote &r : remotes) {
            for (const Button &b : r.buttons) {
                if (b.parsed && &b != last.button)
                    continue;
                for (const auto *want : {&b.durations, &b.toggled_durations, &b.repeat_durations}) {
                    // A repeat's timings only continue the button they repeat.
                    if (want == &b.repeat_durations && last.button != &b)
                        continue;
                    // The longest match wins, so a short signal that begins like a longer one does
                    // not hide it. On equal length the first one tried stays.
                    if (want->size() > best_len && matches_at(durations, pos, *want, r)) {
                        best = {&r, &b, last.button == &b};
                        best_len = want->size();
                    }
                }
            }
        }
        if (!best.button)
            break;
        heard.push_back(best);
        last = best;
        // The extra 1 skips the gap, so pos lands on a mark again: 0 plus 67 durations leads to
        // 68.
        pos += best_len + 1;
    }
    return heard;
}

}  // namespace norbacli
