#include "ir.h"

#include <norba/irproto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "commands.h"
#include "lircd_conf.h"
#include "remotes.h"
#include "render.h"
#include "service.h"

namespace norbacli {

namespace {

// Repeats a command sends at most (the Pronto front takes a byte).
constexpr int kMaxRepeats = 255;
// Between two captures in decode's input, where a line that starts with a
// mark follows one that ended with a mark: more than a capture's closing
// silence, so no repeat signal links across it.
constexpr uint32_t kBetweenCaptures = 200000;
// A Pronto sequence the receiver's front takes: 50 pairs.
constexpr size_t kSendDurations = 100;
// The longest space the receiver sends inside a sequence; longer ones end it.
constexpr uint32_t kMaxInnerSpace = 65535;
// A capture saved as raw: the carrier and duty cycle a capture does not
// tell, those of the common 38 kHz remotes.
constexpr uint32_t kCaptureFrequency = 38000;
constexpr double kCaptureDutyCycle = 0.33;

}  // namespace

std::string frame_text(const nb_ir_frame &f)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s address=0x%02X command=0x%02X%s", nb_irproto_name(f.protocol),
                  unsigned{f.address}, unsigned{f.command}, f.repeat ? " repeat" : "");
    return buf;
}

namespace {

void frame_json(Json &j, const nb_ir_frame &f)
{
    j.begin_object()
        .key("protocol")
        .string(nb_irproto_name(f.protocol))
        .key("address")
        .number(f.address)
        .key("command")
        .number(f.command)
        .key("repeat")
        .boolean(f.repeat != 0)
        .end_object();
}

std::string protocol_list()
{
    std::string names;
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p)
        names += std::string(p ? ", " : "") + nb_irproto_name(p);
    return names;
}

// The protocol of a name, in any case (no two names differ only in case).
int protocol_of(const std::string &name)
{
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p) {
        const std::string known = nb_irproto_name(p);
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return p;
    }
    return -1;
}

// 0x-prefixed hex or decimal, up to 32 bits.
bool parse_value(const std::string &text, uint32_t &value)
{
    long v = 0;
    if (!parse_number(text, 0, UINT32_MAX, v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// The frame of PROTOCOL ADDRESS COMMAND, or why not.
Result frame_of_args(const Options &o, nb_ir_frame &f)
{
    f = nb_ir_frame{};
    f.protocol = protocol_of(o.ir_protocol);
    if (f.protocol < 0)
        return failure(kUsage, "unknown protocol \"%s\": use one of %s", o.ir_protocol.c_str(),
                       protocol_list().c_str());
    const char *name = nb_irproto_name(f.protocol);
    const struct {
        const char *what;
        const std::string &text;
        uint32_t &value;
        uint32_t max;
    } fields[] = {{"address", o.ir_address, f.address, nb_irproto_address_max(f.protocol)},
                  {"command", o.ir_command, f.command, nb_irproto_command_max(f.protocol)}};
    for (const auto &fld : fields) {
        if (!parse_value(fld.text, fld.value) || fld.value > fld.max)
            return failure(kUsage, "%s \"%s\" does not fit %s: use 0x00 to 0x%02X (0 to %u), in hex with 0x or "
                                   "decimal", fld.what, fld.text.c_str(), name, unsigned{fld.max}, unsigned{fld.max});
    }
    return success(nullptr);
}

// Sends a parsed signal through the Pronto front, so that it goes out with
// its protocol's carrier. SIRC goes out at least three times and Pioneer
// twice, as their devices expect from one press.
Result send_frame(const Receiver &rx, const nb_ir_frame &f, int repeats)
{
    int least = 0;
    if (f.protocol == NB_IRPROTO_SIRC || f.protocol == NB_IRPROTO_SIRC15 || f.protocol == NB_IRPROTO_SIRC20)
        least = 2;
    else if (f.protocol == NB_IRPROTO_PIONEER)
        least = 1;
    uint16_t words[512];
    const int n = nb_ir_encode_pronto(&f, words, std::size(words));
    if (n < 0 || static_cast<size_t>(n) > std::size(words))
        return failure(kFailed, "cannot encode %s", frame_text(f).c_str());
    const int rc = norba_send_pronto(words, static_cast<uint32_t>(n), static_cast<uint8_t>(std::max(repeats, least)));
    return rc < 0 ? send_failed(rx, rc) : success(nullptr);
}

// Sends raw timings as Pronto codes at their carrier, in pieces the
// receiver takes: each at most kSendDurations long with its gap, cut at the
// longest space within reach (a space too long to send inside a piece is
// always a cut), the whole signal once and then `repeats` more times.
Result send_raw(const Receiver &rx, const nb_ir_signal &sig, int repeats)
{
    std::vector<std::vector<uint16_t>> pieces;
    for (size_t i = 0; i < sig.len;) {
        // The piece runs from the mark at i to the mark at cut, followed
        // by its gap (if the signal has one there).
        size_t cut = std::string::npos, longest = std::string::npos;
        for (size_t m = i; m + 1 < sig.len && m + 2 - i <= kSendDurations; m += 2) {
            if (sig.data[m + 1] > kMaxInnerSpace) {
                cut = m;
                break;
            }
            if (longest == std::string::npos || sig.data[m + 1] >= sig.data[longest + 1])
                longest = m;
        }
        if (cut == std::string::npos)
            cut = sig.len - i <= kSendDurations || longest == std::string::npos ? (sig.len - 1) & ~size_t{1} : longest;
        const size_t count = std::min(cut + 2, sig.len) - i;
        uint16_t words[4 + kSendDurations + 2];
        const int n = nb_ir_raw_to_pronto(sig.data + i, count, sig.frequency, words, std::size(words));
        if (n < 0 || static_cast<size_t>(n) > std::size(words))
            return failure(kFailed, "\"%s\" cannot be sent: a duration is too long for a Pronto code", sig.name);
        pieces.emplace_back(words, words + n);
        i += count;
    }
    for (int r = 0; r <= repeats; ++r) {
        for (auto &p : pieces) {
            const int rc = norba_send_pronto(p.data(), static_cast<uint32_t>(p.size()), 0);
            if (rc < 0)
                return send_failed(rx, rc);
        }
    }
    return success(nullptr);
}

int load_file(const std::string &path, nb_irfile *&file)
{
    std::string error;
    file = load_code_file(path, error);
    if (!file)
        return fail(kFailed, "%s: %s", path.c_str(), error.c_str());
    return kOk;
}

// The file's name without its directory and its last extension.
std::string stem_of(const std::string &path)
{
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Each remote of a lircd.conf as an .ir file named after it in out_dir.
int ir_import(Session &s)
{
    const std::string &path = s.opt.file;
    std::string text, error;
    if (!read_code_file(path, text, error))
        return fail(kFailed, "cannot read %s: %s", path.c_str(), error.c_str());
    if (!is_lircd_conf(text))
        return fail(kUsage, "%s is no lircd.conf file (it has no \"begin remote\")", path.c_str());
    std::vector<Remote> remotes;
    if (!parse_lircd_conf(text, remotes, error))
        return fail(kFailed, "%s: %s", path.c_str(), error.c_str());
    const std::string dir = s.opt.out_dir.empty() ? "." : s.opt.out_dir;
    Json j;
    j.begin_object().key("written").begin_array();
    for (const Remote &r : remotes) {
        // The remote's name becomes a file name: nothing that leaves the directory.
        if (r.name.find('/') != std::string::npos || r.name[0] == '.')
            return fail(kFailed, "%s: the remote \"%s\" cannot name a file", path.c_str(), r.name.c_str());
        const std::string out = dir + "/" + r.name + ".ir";
        nb_irfile *file = remote_irfile(r, error);
        if (!file)
            return fail(kFailed, "%s: %s", path.c_str(), error.c_str());
        const int rc = nb_irfile_save(file, out.c_str());
        nb_irfile_free(file);
        if (rc != 0)
            return fail(kFailed, "cannot write %s: %s", out.c_str(), std::strerror(errno));
        const long parsed = std::count_if(r.buttons.begin(), r.buttons.end(), [](const Button &b) { return b.parsed; });
        const long raw = static_cast<long>(r.buttons.size()) - parsed;
        if (s.opt.json)
            j.begin_object().key("remote").string(r.name).key("file").string(out).key("parsed").number(parsed)
                .key("raw").number(raw).end_object();
        else if (!s.opt.quiet)
            std::fprintf(s.out(), "Wrote %s: %ld parsed, %ld raw buttons\n", out.c_str(), parsed, raw);
    }
    if (s.opt.json)
        s.emit(j.end_array().end_object());
    return kOk;
}

// An .ir file as a lircd.conf remote named after the file, on standard output.
int ir_export(Session &s)
{
    const std::string &path = s.opt.file;
    std::string text, error;
    if (!read_code_file(path, text, error))
        return fail(kFailed, "cannot read %s: %s", path.c_str(), error.c_str());
    std::vector<Remote> remotes;
    std::vector<std::string> refused;
    if (is_lircd_conf(text) || !load_remotes(text, stem_of(path), remotes, error, &refused))
        return fail(kFailed, "%s: %s", path.c_str(), error.empty() ? "already a lircd.conf file" : error.c_str());
    Remote &r = remotes.front();
    // lircd names a button once: an .ir file's later records of a name
    // (the raw copy capture --save keeps) are left out.
    std::vector<Button> kept;
    for (const Button &b : r.buttons) {
        if (r.find(b.name) == &b)
            kept.push_back(b);
    }
    r.buttons = std::move(kept);
    const std::string conf = format_lircd_conf(r, error);
    if (conf.empty())
        return fail(kFailed, "%s: %s", path.c_str(), error.c_str());
    std::fputs(conf.c_str(), s.out());
    int code = kOk;
    for (const std::string &why : refused)
        code = fail(kFailed, "%s: %s (this button was skipped)", path.c_str(), why.c_str());
    return code;
}

// Reports each record of the file that the reader refused, with its line;
// kFailed when there was one, so that the exit status says so.
// A record the file's reader refused, told as a failure: the status says
// that some buttons were skipped.
int report_skipped(const std::string &path, const char *why)
{
    return fail(kFailed, "%s: %s (this button was skipped)", path.c_str(), why);
}

int report_refused(const std::string &path, const nb_irfile *file)
{
    int code = kOk;
    for (size_t i = 0; const char *why = nb_irfile_refused(file, i); ++i)
        code = report_skipped(path, why);
    return code;
}

int ir_list(Session &s)
{
    nb_irfile *file = nullptr;
    if (int code = load_file(s.opt.file, file); code != kOk)
        return code;
    Json j;
    j.begin_object().key("buttons").begin_array();
    for (size_t i = 0; i < nb_irfile_count(file); ++i) {
        const nb_ir_signal *sig = nb_irfile_signal(file, i);
        const bool raw = sig->type == NB_IR_SIGNAL_RAW;
        if (s.opt.json) {
            j.begin_object().key("name").string(sig->name).key("type").string(raw ? "raw" : "parsed");
            if (raw)
                j.key("frequency").number(sig->frequency).key("durations").number(static_cast<long long>(sig->len));
            else
                j.key("protocol")
                    .string(nb_irproto_name(sig->frame.protocol))
                    .key("address")
                    .number(sig->frame.address)
                    .key("command")
                    .number(sig->frame.command);
            j.end_object();
        } else if (raw) {
            std::fprintf(s.out(), "%s: raw, %zu durations at %u Hz\n", sig->name, sig->len, unsigned{sig->frequency});
        } else {
            std::fprintf(s.out(), "%s: %s\n", sig->name, frame_text(sig->frame).c_str());
        }
    }
    if (s.opt.json) {
        // "refused": the records skipped, only when there are some.
        j.end_array();
        if (nb_irfile_refused(file, 0)) {
            j.key("refused").begin_array();
            for (size_t i = 0; const char *why = nb_irfile_refused(file, i); ++i)
                j.string(why);
            j.end_array();
        }
        s.emit(j.end_object());
    }
    const int code = report_refused(s.opt.file, file);
    nb_irfile_free(file);
    return code;
}

// The command line's ir send: the refused records are told after the
// button went out (the status then says that some were skipped), or before
// the reason it could not.
int ir_send(Session &s)
{
    Terminal events(s);
    const Result r = ops::ir_send(s, events);
    int refused = kOk;
    if (r.data.is_object()) {
        for (const auto &why : r.data["refused"])
            refused = report_skipped(s.opt.file, why.get_ref<const std::string &>().c_str());
    }
    if (!r.ok())
        return report(r);
    const std::string &name = r.data.at("sent").get_ref<const std::string &>();
    if (s.opt.json)
        s.emit(Json().begin_object().key("sent").string(name).end_object());
    else if (!s.opt.quiet)
        std::fprintf(s.out(), "Sent %s\n", name.c_str());
    return refused;
}

// Decodes one capture's durations.
std::vector<nb_ir_frame> decode_capture(const ir_packet &ir)
{
    const size_t len = std::min<size_t>(ir.len, NB_IR_PACKET_MAX);
    std::vector<uint32_t> d(ir.buf, ir.buf + len);
    std::vector<nb_ir_frame> frames(len);
    const int n = nb_ir_decode(d.data(), d.size(), frames.data(), frames.size());
    frames.resize(static_cast<size_t>(std::clamp<int>(n, 0, static_cast<int>(len))));
    return frames;
}

}  // namespace

void define_decode(CLI::App &c, Options &o)
{
    c.add_option("FILE", o.file, "Timings in microseconds (default: standard input): +mark -space, or "
                                 "unsigned values alternating from a mark");
}

void define_encode(CLI::App &c, Options &o)
{
    c.add_option("PROTOCOL", o.ir_protocol, "Protocol: " + protocol_list())->required();
    c.add_option("ADDRESS", o.ir_address, "Address, hex with 0x or decimal")->required();
    c.add_option("COMMAND", o.ir_command, "Command, hex with 0x or decimal")->required();
    c.add_option("--repeat", o.ir_repeat, "Repeat frames after the frame")
        ->transform(number_in(0, kMaxRepeats))
        ->capture_default_str();
    c.add_flag("--pronto", o.pronto,
               "Print a Pronto code: the frame once, then the repeat sequence a held button sends (--repeat "
               "does not change it)");
}

void define_send(CLI::App &c, Options &o)
{
    c.add_option("PROTOCOL", o.ir_protocol, "Protocol: " + protocol_list())->required();
    c.add_option("ADDRESS", o.ir_address, "Address, hex with 0x or decimal")->required();
    c.add_option("COMMAND", o.ir_command, "Command, hex with 0x or decimal")->required();
    c.add_option("--repeat", o.ir_repeat, "Repeat frames after the frame (SIRC sends at least 2, Pioneer 1)")
        ->transform(number_in(0, kMaxRepeats))
        ->capture_default_str();
}

void define_ir(CLI::App &c, Options &o)
{
    c.require_subcommand(1);
    // Listing and converting files needs no receiver.
    auto offline = [&c, &o](const char *name, const std::string &help, const char *file_help) {
        CLI::App *sub = c.add_subcommand(name, help);
        sub->add_option("FILE", o.file, file_help)->required();
        sub->callback([&o, name] {
            o.offline = true;
            o.ir_action = name;
        });
        return sub;
    };
    offline("list", "List the buttons of an .ir or lircd.conf file; a button the file gets wrong is reported with "
                    "its line and skipped (exit status 1)",
            ".ir or lircd.conf file");
    offline("import", "Convert the remotes of a lircd.conf file to .ir files, one a remote named after it: parsed "
                      "buttons where a code is a known protocol's frame, raw timings otherwise",
            "lircd.conf file")
        ->add_option("-o,--output", o.out_dir, "Directory of the .ir files (default: the current one)")
        ->type_name("DIR");
    offline("export", "Print an .ir file as a lircd.conf remote (raw codes) named after the file", ".ir file");
    CLI::App *send = c.add_subcommand("send", "Transmit one button of an .ir or lircd.conf file (REMOTE/BUTTON "
                                              "when it holds several remotes; other buttons the file gets wrong "
                                              "are reported and make the exit status 1)");
    send->add_option("FILE", o.file, ".ir or lircd.conf file")->required();
    send->add_option("NAME", o.button, "Button name")->required();
    send->add_option("--repeat", o.ir_repeat, "Repeats after the button's signal")
        ->transform(number_in(0, kMaxRepeats))
        ->capture_default_str();
}

void define_capture_decode(CLI::App &c, Options &o)
{
    c.add_flag("--decode", o.decode, "Print decoded frames (PROTOCOL address=... command=...) instead of "
                                     "durations; -v prints the durations too");
    auto *save = c.add_option("--save", o.save_file, "Append each capture to this .ir file as a raw button "
                                                     "(and as a parsed one when it decodes); the file is "
                                                     "rewritten as a whole and replaced, never left half-written, "
                                                     "and checked before the capture")
                     ->type_name("FILE");
    auto *name = c.add_option("--name", o.save_name, "Button name for --save (printable UTF-8 text)")
                     ->type_name("NAME")
                     ->check(
                         [](const std::string &text) -> std::string {
                             nb_irfile *scratch = nb_irfile_new();
                             nb_ir_signal sig{};
                             sig.name = text.c_str();
                             sig.type = NB_IR_SIGNAL_PARSED;
                             const int rc = scratch ? nb_irfile_add(scratch, &sig) : 0;
                             nb_irfile_free(scratch);
                             return rc == NB_IRPROTO_EINVAL ? "not a button name: it must be printable UTF-8 "
                                                              "text, not empty"
                                                            : "";
                         },
                         "NAME");
    save->needs(name);
    name->needs(save);
}

// The timings of decode's input, token by token as they arrive, never
// more than one token held: a file or device with no line end (/dev/zero)
// ends at the first token too long to be a duration.
class TimingReader {
public:
    explicit TimingReader(int fd) : fd_(fd) {}

    enum Result { kToken, kEnd, kTooLong, kError };

    // The next token in tok (blanks, commas and line ends separate them);
    // line: the line it is on; first: whether it is the line's first.
    Result next(std::string_view &tok, unsigned &line, bool &first)
    {
        size_t len = 0;
        for (;;) {
            if (pos_ == got_) {
                if (!fill())
                    return error_ ? kError : len ? token(tok, len, line, first) : kEnd;
            }
            const char c = buf_[pos_++];
            if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
                if (len)
                    return token(tok, len, line, first, c == '\n');
                if (c == '\n')
                    new_line();
                continue;
            }
            if (len == kMaxToken) {
                line = line_;
                return kTooLong;
            }
            tok_[len++] = c;
        }
    }

    // Standard output waits for nothing: what was decoded is written before
    // a read that may block.
    std::function<void()> before_read;

private:
    // The longest token read: a duration is at most 10 digits and a sign.
    static constexpr size_t kMaxToken = 32;

    Result token(std::string_view &tok, size_t len, unsigned &line, bool &first, bool ends_line = false)
    {
        tok = std::string_view(tok_, len);
        line = line_;
        first = first_;
        first_ = false;
        if (ends_line)
            new_line();
        return kToken;
    }

    void new_line()
    {
        ++line_;
        first_ = true;
    }

    bool fill()
    {
        if (eof_)
            return false;
        if (before_read)
            before_read();
        for (;;) {
            const ssize_t n = ::read(fd_, buf_, sizeof buf_);
            if (n < 0 && errno == EINTR)
                continue;
            error_ = n < 0;
            eof_ = n <= 0;
            got_ = n > 0 ? static_cast<size_t>(n) : 0;
            pos_ = 0;
            return n > 0;
        }
    }

    int fd_;
    char buf_[65536];
    size_t pos_ = 0, got_ = 0;
    char tok_[kMaxToken];
    unsigned line_ = 1;
    bool first_ = true;
    bool error_ = false;
    bool eof_ = false;
};

int cmd_decode(Session &s)
{
    const bool from_file = !s.opt.file.empty() && s.opt.file != "-";
    const char *source = from_file ? s.opt.file.c_str() : "standard input";
    const int fd = from_file ? ::open(s.opt.file.c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
    if (fd < 0)
        return fail(kFailed, "cannot read %s: %s", source, std::strerror(errno));
    struct Out {
        Session *s;
        Json json;
    } out{&s, {}};
    out.json.begin_object().key("frames").begin_array();
    // Frames go out through the stream's buffer, flushed before each read
    // of the input: one write per piece of input, not one per frame.
    nb_ir_decoder *dec = nb_ir_decoder_new(
        [](const nb_ir_frame *f, void *u) {
            auto *o = static_cast<Out *>(u);
            if (o->s->opt.json)
                frame_json(o->json, *f);
            else
                std::fprintf(o->s->out(), "%s\n", frame_text(*f).c_str());
        },
        &out);
    if (!dec) {
        if (from_file)
            ::close(fd);
        return fail(kFailed, "out of memory");
    }

    TimingReader in(fd);
    in.before_read = [&s] { std::fflush(s.out()); };
    bool have_prev = false, prev_mark = false;
    int code = kOk;
    for (;;) {
        std::string_view tok;
        unsigned line_no = 0;
        bool first_on_line = false;
        const TimingReader::Result r = in.next(tok, line_no, first_on_line);
        if (r == TimingReader::kEnd)
            break;
        if (r == TimingReader::kError) {
            code = fail(kFailed, "cannot read %s: %s", source, std::strerror(errno));
            break;
        }
        if (r == TimingReader::kTooLong) {
            code = fail(kFailed, "line %u: not a duration in microseconds: more than 32 characters without a "
                                 "blank, comma or line end", line_no);
            break;
        }
        const bool sign = tok[0] == '+' || tok[0] == '-';
        const std::string_view digits = tok.substr(sign ? 1 : 0);
        uint32_t v = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || res.ec != std::errc() ||
            res.ptr != digits.data() + digits.size()) {
            code = fail(kFailed, "line %u: not a duration in microseconds: \"%s\"", line_no,
                        printable(tok).c_str());
            break;
        }
        const bool mark = sign ? tok[0] == '+' : !(have_prev && prev_mark);
        if (first_on_line && have_prev && mark && prev_mark)
            nb_ir_decoder_feed(dec, 0, kBetweenCaptures);
        nb_ir_decoder_feed(dec, mark, v);
        have_prev = true;
        prev_mark = mark;
    }
    if (from_file)
        ::close(fd);
    nb_ir_decoder_flush(dec);
    nb_ir_decoder_free(dec);
    if (s.opt.json && code == kOk)
        s.emit(out.json.end_array().end_object());
    std::fflush(s.out());
    return code;
}

int cmd_encode(Session &s)
{
    nb_ir_frame f;
    if (Result r = frame_of_args(s.opt, f); !r.ok())
        return report(r);
    std::string text;
    if (s.opt.pronto) {
        std::vector<uint16_t> words(static_cast<size_t>(nb_ir_encode_pronto(&f, nullptr, 0)));
        nb_ir_encode_pronto(&f, words.data(), words.size());
        char w[8];
        for (size_t i = 0; i < words.size(); ++i) {
            std::snprintf(w, sizeof w, "%s%04X", i ? " " : "", unsigned{words[i]});
            text += w;
        }
        if (s.opt.json) {
            s.emit(Json().begin_object().key("pronto").string(text).end_object());
            return kOk;
        }
    } else {
        const unsigned repeats = static_cast<unsigned>(s.opt.ir_repeat);
        std::vector<uint32_t> d(static_cast<size_t>(nb_ir_encode(&f, repeats, nullptr, 0)));
        nb_ir_encode(&f, repeats, d.data(), d.size());
        if (s.opt.json) {
            Json j;
            j.begin_object().key("durations").begin_array();
            for (uint32_t v : d)
                j.number(v);
            s.emit(j.end_array().end_object());
            return kOk;
        }
        char w[16];
        for (size_t i = 0; i < d.size(); ++i) {
            std::snprintf(w, sizeof w, "%s%c%u", i ? " " : "", i % 2 ? '-' : '+', unsigned{d[i]});
            text += w;
        }
    }
    std::fprintf(s.out(), "%s\n", text.c_str());
    return kOk;
}

Result ops::ir_send(Session &s, Events &)
{
    std::string error;
    nb_irfile *file = load_code_file(s.opt.file, error);
    if (!file)
        return failure(kFailed, "%s: %s", s.opt.file.c_str(), error.c_str());
    wire::Json refused = wire::Json::array();
    for (size_t i = 0; const char *why = nb_irfile_refused(file, i); ++i)
        refused.push_back(why);
    Result r;
    const nb_ir_signal *sig = nb_irfile_find(file, s.opt.button.c_str());
    if (!sig) {
        // The records skipped may be why the button is not there.
        r = failure(kUsage, "no button \"%s\" in %s (see 'norba ir list %s')", s.opt.button.c_str(),
                    s.opt.file.c_str(), s.opt.file.c_str());
        r.data = {{"refused", std::move(refused)}};
    } else if (!s.rx.supports(slot::transmit))
        // The command table opened the receiver, without knowing that ir
        // send transmits.
        r = library_result(s.rx, -12, "ir send");
    else if (r = sig->type == NB_IR_SIGNAL_RAW ? norbacli::send_raw(s.rx, *sig, s.opt.ir_repeat)
                                               : send_frame(s.rx, sig->frame, s.opt.ir_repeat);
             r.ok())
        r = success({{"sent", sig->name}, {"refused", std::move(refused)}});
    nb_irfile_free(file);
    return r;
}

Result ops::send(Session &s, Events &)
{
    nb_ir_frame f;
    if (Result r = frame_of_args(s.opt, f); !r.ok())
        return r;
    if (Result r = send_frame(s.rx, f, s.opt.ir_repeat); !r.ok())
        return r;
    publish({{"event", "sent"}, {"protocol", nb_irproto_name(f.protocol)}, {"address", f.address},
             {"command", f.command}});
    wire::Json frame{{"protocol", nb_irproto_name(f.protocol)}, {"address", f.address}, {"command", f.command}};
    return success({{"sent", wire::Json::array({frame})}});
}

namespace {

void text_send(Session &s, const wire::Json &d)
{
    if (s.opt.quiet)
        return;
    const wire::Json &sent = d.at("sent").at(0);
    nb_ir_frame f{};
    f.protocol = protocol_of(sent.at("protocol").get<std::string>());
    f.address = sent.at("address").get<uint32_t>();
    f.command = sent.at("command").get<uint32_t>();
    std::fprintf(s.out(), "Sent %s\n", frame_text(f).c_str());
}

}  // namespace

int cmd_send(Session &s)
{
    return run_operation(s, ops::send, text_send);
}

int cmd_ir(Session &s)
{
    if (s.opt.ir_action == "import")
        return ir_import(s);
    if (s.opt.ir_action == "export")
        return ir_export(s);
    return s.opt.offline ? ir_list(s) : ir_send(s);
}

wire::Json capture_frames(const ir_packet &ir)
{
    wire::Json frames = wire::Json::array();
    for (const auto &f : decode_capture(ir))
        frames.push_back({{"protocol", nb_irproto_name(f.protocol)}, {"address", f.address},
                          {"command", f.command}, {"repeat", f.repeat != 0}});
    return frames;
}

void publish_capture(const ir_packet &ir)
{
    const size_t len = std::min<size_t>(ir.len, NB_IR_PACKET_MAX);
    wire::Json e{{"event", "capture"}, {"elapsed", ir.elapsed}};
    e["durations"] = std::vector<unsigned>(ir.buf, ir.buf + len);
    e["frames"] = capture_frames(ir);
    publish(e);
}

void print_capture_frames(Session &s, const ir_packet &ir)
{
    for (const auto &f : decode_capture(ir))
        std::fprintf(s.out(), "%s\n", frame_text(f).c_str());
    std::fflush(s.out());
}

Result check_save_destination(const std::string &path)
{
    if (path.empty())
        return success(nullptr);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Judged without opening it: opening a FIFO waits for a writer.
        if (!S_ISREG(st.st_mode))
            return failure(kFailed, "cannot save to %s: not a regular file", path.c_str());
        if (st.st_size > 0) {
            char err[512] = "";
            nb_irfile *file = nb_irfile_load(path.c_str(), err, sizeof err);
            if (!file)
                return failure(kFailed, "cannot save to %s: %s", path.c_str(), err);
            nb_irfile_free(file);
        }
    } else if (errno != ENOENT) {
        return failure(kFailed, "cannot save to %s: %s", path.c_str(), std::strerror(errno));
    }
    // The file is replaced by a new one beside it: its folder must take it.
    const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return failure(kFailed, "cannot save to %s: %s", path.c_str(), std::strerror(errno));
    return success(nullptr);
}

Result save_capture(const Options &o, const ir_packet &ir, Events &events)
{
    const size_t len = std::min<size_t>(ir.len, NB_IR_PACKET_MAX);
    if (len == 0)
        return success(nullptr);
    const std::vector<uint32_t> data(ir.buf, ir.buf + len);
    char err[512] = "";
    // The parsed record comes first, so that ir send finds the clean signal
    // under the name; the raw one keeps what was heard.
    for (const auto &f : decode_capture(ir)) {
        if (f.repeat)
            continue;
        nb_ir_signal parsed{};
        parsed.name = o.save_name.c_str();
        parsed.type = NB_IR_SIGNAL_PARSED;
        parsed.frame = f;
        if (nb_irfile_append(o.save_file.c_str(), &parsed, err, sizeof err) < 0)
            return failure(kFailed, "cannot save to %s: %s", o.save_file.c_str(), err);
        break;
    }
    nb_ir_signal raw{};
    raw.name = o.save_name.c_str();
    raw.type = NB_IR_SIGNAL_RAW;
    raw.frequency = kCaptureFrequency;
    raw.duty_cycle = kCaptureDutyCycle;
    raw.data = data.data();
    raw.len = data.size();
    if (int rc = nb_irfile_append(o.save_file.c_str(), &raw, err, sizeof err); rc < 0)
        return failure(rc == NB_IRPROTO_EINVAL ? kUsage : kFailed, "cannot save to %s: %s", o.save_file.c_str(),
                       err);
    events.note("Saved \"" + o.save_name + "\" to " + o.save_file);
    return success(nullptr);
}

}  // namespace norbacli
