// `.ir` code files: named buttons as `parsed` (protocol, address, command)
// or `raw` (carrier, duty cycle, durations) records. The reader checks every
// line and names the first one at fault; it never trusts a length or value.
#include <norba/irproto.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kSignalsType = "IR signals file";
constexpr const char *kLibraryType = "IR library file";
// Files larger than this are refused before they are read.
constexpr long kMaxFileBytes = 16L * 1024 * 1024;
constexpr uint32_t kMinFrequency = 10000;
constexpr uint32_t kMaxFrequency = 56000;

struct Record {
    std::string name;
    int type = NB_IR_SIGNAL_PARSED;
    nb_ir_frame frame{};
    uint32_t frequency = 0;
    double duty_cycle = 0;
    std::vector<uint32_t> data;
};

void message(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void message(char *err, size_t errlen, const char *fmt, ...)
{
    if (!err || errlen == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

bool printable(std::string_view s)
{
    for (char c : s) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// Four bytes "EE 87 00 00", least significant first, either case.
bool parse_bytes(std::string_view v, uint32_t &out)
{
    if (v.size() != 11)
        return false;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char *p = v.data() + 3 * i;
        if (i < 3 && p[2] != ' ')
            return false;
        uint32_t byte = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = p[j];
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
            byte = byte << 4 | d;
        }
        value |= byte << (8 * i);
    }
    out = value;
    return true;
}

bool parse_u32(std::string_view v, uint32_t &out)
{
    if (v.empty() || v[0] < '0' || v[0] > '9')
        return false;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

bool parse_duty(std::string_view v, double &out)
{
    if (v.empty() || !((v[0] >= '0' && v[0] <= '9') || v[0] == '.'))
        return false;
    double d = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || !(d > 0 && d <= 1))
        return false;
    out = d;
    return true;
}

// Why a signal cannot be stored, or null.
const char *invalid(const nb_ir_signal &s)
{
    if (!s.name || !*s.name || !printable(s.name))
        return "the name must be printable ASCII and not empty";
    if (s.type == NB_IR_SIGNAL_PARSED) {
        switch (nb_irproto_check(&s.frame)) {
        case 0: return nullptr;
        case NB_IRPROTO_EADDRESS: return "the address is too wide for the protocol";
        case NB_IRPROTO_ECOMMAND: return "the command is too wide for the protocol";
        default: return "unknown protocol";
        }
    }
    if (s.type != NB_IR_SIGNAL_RAW)
        return "the type is neither parsed nor raw";
    if (s.frequency < kMinFrequency || s.frequency > kMaxFrequency)
        return "the frequency is outside 10000..56000 Hz";
    if (!(s.duty_cycle > 0 && s.duty_cycle <= 1))
        return "the duty cycle is outside 0 < x <= 1";
    if (!s.data || s.len == 0 || s.len > NB_IRFILE_RAW_MAX)
        return "raw data must hold 1 to 1024 durations";
    for (size_t i = 0; i < s.len; ++i) {
        if (s.data[i] == 0)
            return "a duration of raw data is 0";
    }
    return nullptr;
}

void format_record(std::string &out, const Record &r)
{
    char line[64];
    out += "#\nname: ";
    out += r.name;
    out += '\n';
    if (r.type == NB_IR_SIGNAL_PARSED) {
        out += "type: parsed\nprotocol: ";
        out += nb_irproto_name(r.frame.protocol);
        for (int k = 0; k < 2; ++k) {
            const uint32_t v = k ? r.frame.command : r.frame.address;
            std::snprintf(line, sizeof line, "\n%s: %02X %02X %02X %02X", k ? "command" : "address", v & 0xFFu,
                          v >> 8 & 0xFFu, v >> 16 & 0xFFu, v >> 24);
            out += line;
        }
        out += '\n';
        return;
    }
    std::snprintf(line, sizeof line, "type: raw\nfrequency: %u\nduty_cycle: %f\ndata:", unsigned{r.frequency},
                  r.duty_cycle);
    out += line;
    for (uint32_t d : r.data) {
        std::snprintf(line, sizeof line, " %u", unsigned{d});
        out += line;
    }
    out += '\n';
}

std::string header(bool library)
{
    return std::string("Filetype: ") + (library ? kLibraryType : kSignalsType) + "\nVersion: 1\n";
}

bool read_file(const char *path, std::string &text, char *err, size_t errlen)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        message(err, errlen, "%s", std::strerror(errno));
        return false;
    }
    char buf[65536];
    size_t got;
    bool ok = true;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (text.size() + got > static_cast<size_t>(kMaxFileBytes)) {
            message(err, errlen, "larger than %ld bytes", kMaxFileBytes);
            ok = false;
            break;
        }
        text.append(buf, got);
    }
    if (ok && std::ferror(f)) {
        message(err, errlen, "%s", std::strerror(errno));
        ok = false;
    }
    std::fclose(f);
    return ok;
}

bool write_all(const char *path, const char *mode, const std::string &text)
{
    FILE *f = std::fopen(path, mode);
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

struct nb_irfile {
    bool library = false;
    // Deques keep the addresses of records and their views while growing.
    std::deque<Record> records;
    std::deque<nb_ir_signal> views;

    void add(Record r)
    {
        records.push_back(std::move(r));
        const Record &s = records.back();
        views.push_back(nb_ir_signal{s.name.c_str(), s.type, s.frame, s.frequency, s.duty_cycle, s.data.data(),
                                     s.data.size()});
    }

    std::string text() const
    {
        std::string out = header(library);
        for (const Record &r : records)
            format_record(out, r);
        return out;
    }
};

namespace {

// The line-by-line reader: the header, then records whose keys come in
// their fixed order.
class Reader {
public:
    Reader(nb_irfile &file, char *err, size_t errlen) : file_(file), err_(err), errlen_(errlen) {}

    bool parse(std::string_view text)
    {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++line_no_;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty() || line[0] == '#')
                continue;
            if (!take(line))
                return false;
        }
        if (step_ < kVersion)
            return fail_at(line_no_, "the file ends before its \"Filetype\" and \"Version\" lines");
        return finish_record(true);
    }

private:
    enum Step { kFiletype, kVersion, kName, kType, kProtocol, kAddress, kCommand, kFrequency, kDuty, kData };

    bool vfail(unsigned line, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)))
    {
        char what[256];
        std::vsnprintf(what, sizeof what, fmt, ap);
        message(err_, errlen_, "line %u: %s", line, what);
        return false;
    }
    bool fail_at(unsigned line, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, fmt);
        vfail(line, fmt, ap);
        va_end(ap);
        return false;
    }
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        vfail(line_no_, fmt, ap);
        va_end(ap);
        return false;
    }

    static const char *key_of(Step s)
    {
        static constexpr const char *kKeys[] = {"Filetype", "Version", "name",      "type",       "protocol",
                                                "address",  "command", "frequency", "duty_cycle", "data"};
        return kKeys[s];
    }

    // The record in progress is complete (or there is none).
    bool finish_record(bool at_end)
    {
        if (step_ == kName || step_ <= kVersion)
            return true;
        if (at_end)
            return fail_at(record_line_, "record \"%s\" ends before its \"%s\" line", rec_.name.c_str(),
                           key_of(step_));
        return fail("expected \"%s\", found the start of another record", key_of(step_));
    }

    bool take(std::string_view line)
    {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ' ')
            return fail("not a \"key: value\" line");
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        const std::string shown(key.substr(0, 40));

        if (key == "name" && step_ > kVersion) {
            if (!finish_record(false))
                return false;
            if (value.empty() || !printable(value))
                return fail("the name must be printable ASCII and not empty");
            rec_ = Record{};
            rec_.name = value;
            record_line_ = line_no_;
            step_ = kType;
            return true;
        }
        if (key != key_of(step_))
            return fail("expected \"%s\", found \"%s\"", key_of(step_), shown.c_str());

        switch (step_) {
        case kFiletype:
            if (value == kSignalsType || value == kLibraryType) {
                file_.library = value == kLibraryType;
                step_ = kVersion;
                return true;
            }
            return fail("unknown file type (\"%s\" or \"%s\" expected)", kSignalsType, kLibraryType);
        case kVersion:
            if (value != "1")
                return fail("unsupported version (1 expected)");
            step_ = kName;
            return true;
        case kName: return true;  // handled above
        case kType:
            if (value == "parsed") {
                rec_.type = NB_IR_SIGNAL_PARSED;
                step_ = kProtocol;
            } else if (value == "raw") {
                rec_.type = NB_IR_SIGNAL_RAW;
                step_ = kFrequency;
            } else {
                return fail("the type is neither \"parsed\" nor \"raw\"");
            }
            return true;
        case kProtocol: {
            const std::string name(value.substr(0, 64));
            rec_.frame.protocol = nb_irproto_by_name(name.c_str());
            if (rec_.frame.protocol < 0 || value.size() > 64)
                return fail("unknown protocol \"%s\"", name.c_str());
            step_ = kAddress;
            return true;
        }
        case kAddress:
        case kCommand: {
            uint32_t v = 0;
            const bool address = step_ == kAddress;
            if (!parse_bytes(value, v))
                return fail("the %s is not four hex bytes such as \"04 00 00 00\"", key_of(step_));
            const int protocol = rec_.frame.protocol;
            const uint32_t max = address ? nb_irproto_address_max(protocol) : nb_irproto_command_max(protocol);
            if (v > max)
                return fail("%s 0x%X is too wide for %s (0 to 0x%X)", key_of(step_), unsigned{v},
                            nb_irproto_name(protocol), unsigned{max});
            (address ? rec_.frame.address : rec_.frame.command) = v;
            if (address) {
                step_ = kCommand;
                return true;
            }
            return store();
        }
        case kFrequency:
            if (!parse_u32(value, rec_.frequency) || rec_.frequency < kMinFrequency ||
                rec_.frequency > kMaxFrequency)
                return fail("the frequency is not a whole number of Hz from 10000 to 56000");
            step_ = kDuty;
            return true;
        case kDuty:
            if (!parse_duty(value, rec_.duty_cycle))
                return fail("the duty cycle is not a decimal fraction above 0 and at most 1");
            step_ = kData;
            return true;
        case kData: {
            size_t pos = 0;
            while (pos < value.size()) {
                size_t end = value.find(' ', pos);
                if (end == std::string_view::npos)
                    end = value.size();
                if (end > pos) {
                    uint32_t d = 0;
                    if (rec_.data.size() == NB_IRFILE_RAW_MAX)
                        return fail("more than %d durations", NB_IRFILE_RAW_MAX);
                    if (!parse_u32(value.substr(pos, end - pos), d) || d == 0)
                        return fail("duration %zu is not a whole number of microseconds above 0",
                                    rec_.data.size() + 1);
                    rec_.data.push_back(d);
                }
                pos = end + 1;
            }
            if (rec_.data.empty())
                return fail("no durations");
            return store();
        }
        }
        return false;
    }

    bool store()
    {
        file_.add(std::move(rec_));
        rec_ = Record{};
        step_ = kName;
        return true;
    }

    nb_irfile &file_;
    char *err_;
    size_t errlen_;
    unsigned line_no_ = 0;
    unsigned record_line_ = 0;
    Step step_ = kFiletype;
    Record rec_;
};

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

nb_irfile *nb_irfile_new(void)
{
    return new (std::nothrow) nb_irfile;
}

void nb_irfile_free(nb_irfile *file)
{
    delete file;
}

nb_irfile *nb_irfile_parse(const char *text, size_t len, char *err, size_t errlen)
{
    if (!text && len) {
        message(err, errlen, "no text");
        return nullptr;
    }
    nb_irfile *file = nb_irfile_new();
    if (!file) {
        message(err, errlen, "out of memory");
        return nullptr;
    }
    try {
        Reader reader(*file, err, errlen);
        if (reader.parse(std::string_view(text ? text : "", len)))
            return file;
    } catch (const std::bad_alloc &) {
        message(err, errlen, "out of memory");
    }
    delete file;
    return nullptr;
}

nb_irfile *nb_irfile_load(const char *path, char *err, size_t errlen)
{
    if (!path) {
        message(err, errlen, "no file name");
        return nullptr;
    }
    std::string text;
    if (!read_file(path, text, err, errlen))
        return nullptr;
    return nb_irfile_parse(text.data(), text.size(), err, errlen);
}

size_t nb_irfile_count(const nb_irfile *file)
{
    return file ? file->views.size() : 0;
}

const nb_ir_signal *nb_irfile_signal(const nb_irfile *file, size_t index)
{
    return file && index < file->views.size() ? &file->views[index] : nullptr;
}

const nb_ir_signal *nb_irfile_find(const nb_irfile *file, const char *name)
{
    if (!file || !name)
        return nullptr;
    for (const nb_ir_signal &s : file->views) {
        if (std::strcmp(s.name, name) == 0)
            return &s;
    }
    return nullptr;
}

int nb_irfile_add(nb_irfile *file, const nb_ir_signal *signal)
{
    if (!file || !signal)
        return NB_IRPROTO_EINVAL;
    if (invalid(*signal)) {
        const bool named = signal->name && *signal->name && printable(signal->name);
        const int rc = nb_irproto_check(&signal->frame);
        return named && signal->type == NB_IR_SIGNAL_PARSED && rc < 0 ? rc : NB_IRPROTO_EINVAL;
    }
    Record r;
    r.name = signal->name;
    r.type = signal->type;
    if (r.type == NB_IR_SIGNAL_PARSED) {
        r.frame.protocol = signal->frame.protocol;
        r.frame.address = signal->frame.address;
        r.frame.command = signal->frame.command;
    } else {
        r.frequency = signal->frequency;
        r.duty_cycle = signal->duty_cycle;
        r.data.assign(signal->data, signal->data + signal->len);
    }
    file->add(std::move(r));
    return 0;
}

size_t nb_irfile_format(const nb_irfile *file, char *buf, size_t len)
{
    const std::string text = file ? file->text() : std::string();
    if (buf && len) {
        const size_t n = text.size() < len ? text.size() : len - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

int nb_irfile_save(const nb_irfile *file, const char *path)
{
    if (!file || !path)
        return NB_IRPROTO_EINVAL;
    return write_all(path, "wb", file->text()) ? 0 : NB_IRPROTO_EFILE;
}

int nb_irfile_append(const char *path, const nb_ir_signal *signal, char *err, size_t errlen)
{
    if (!path || !signal) {
        message(err, errlen, "no file or signal");
        return NB_IRPROTO_EINVAL;
    }
    nb_irfile one;
    if (int rc = nb_irfile_add(&one, signal); rc < 0) {
        message(err, errlen, "the signal cannot be stored: %s", invalid(*signal));
        return rc;
    }
    std::string text;
    struct stat st {};
    const bool exists = ::stat(path, &st) == 0 && st.st_size > 0;
    if (exists) {
        std::string old;
        if (!read_file(path, old, err, errlen))
            return NB_IRPROTO_EFILE;
        nb_irfile *parsed = nb_irfile_parse(old.data(), old.size(), err, errlen);
        if (!parsed)
            return NB_IRPROTO_EFORMAT;
        nb_irfile_free(parsed);
        if (old.back() != '\n')
            text += '\n';
    } else {
        text = header(false);
    }
    format_record(text, one.records.front());
    if (!write_all(path, exists ? "ab" : "wb", text)) {
        message(err, errlen, "%s: %s", path, std::strerror(errno));
        return NB_IRPROTO_EFILE;
    }
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop
