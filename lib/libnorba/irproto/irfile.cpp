// `.ir` code files: named buttons as `parsed` (protocol, address, command)
// or `raw` (carrier, duty cycle, durations) records. The reader checks every
// line and names the first one at fault; it never trusts a length or value.
#include <norba/irproto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The reader compares the "Filetype" value with these texts exactly, and header() writes them
// back, so both directions change together.
constexpr const char *kSignalsType = "IR signals file";
constexpr const char *kLibraryType = "IR library file";
// Files larger than this are refused before they are read.
constexpr long kMaxFileBytes = 16L * 1024 * 1024;
// Both limits are inclusive. The refusal texts in invalid() and in the reader spell the numbers
// out, so they must change with these.
constexpr uint32_t kMinFrequency = 10000;
constexpr uint32_t kMaxFrequency = 56000;

// One stored button, which owns its text and durations. A parsed record uses frame and leaves the
// raw fields at zero; a raw record uses frequency, duty_cycle and data and leaves frame at its
// default.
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
    // Callers may pass no buffer; the fault is then told by the return value alone. A longer text
    // is cut to fit and still ends in a null.
    if (!err || errlen == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// A button name: printable text in UTF-8 (names such as "Temp 20°" are
// common), no control characters and no malformed or overlong sequences.
bool printable(std::string_view s)
{
    // Each round consumes one whole character. An empty text passes, so callers test for emptiness
    // themselves.
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                return false;
            ++i;
            continue;
        }
        size_t more;
        uint32_t cp;
        // The lead byte gives the number of continuation bytes and the top bits of the code point.
        // 0x80 to 0xBF cannot lead, 0xC0 and 0xC1 could only start overlong forms, and bytes above
        // 0xF4 would pass the end of Unicode.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // The lead byte and its continuation bytes must all lie inside the text: a 0xC2 as the
        // last byte leaves 1 byte where 2 are needed and is refused before s[i + k] is read.
        if (s.size() - i <= more)
            return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0u) != 0x80u)
                return false;
            // Each continuation byte adds six bits. The degree sign is C2 B0: cp starts as 0x02,
            // and 0x02 << 6 | 0x30 gives 0xB0.
            cp = cp << 6 | (cc & 0x3Fu);
        }
        // Overlong forms, surrogates, beyond Unicode, and the C1 controls.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F))
            return false;
        i += more + 1;
    }
    return true;
}

// Four bytes "EE 87 00 00", least significant first, either case.
bool parse_bytes(std::string_view v, uint32_t &out)
{
    // Eight digits and three single spaces make 11 characters; with the length fixed, the indexing
    // below stays inside the view.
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
        // The first byte lands in the lowest bits, so "EE 87 00 00" becomes 0x87EE.
        value |= byte << (8 * i);
    }
    out = value;
    return true;
}

// The whole text must be digits: "12x" stops short of the end, and 4294967296 overflows with an
// error code; both are refused.
bool parse_u32(std::string_view v, uint32_t &out)
{
    if (v.empty() || v[0] < '0' || v[0] > '9')
        return false;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

bool parse_duty(std::string_view v, double &out)
{
    // The first character is tested because from_chars would also take a minus sign, "inf" or
    // "nan".
    if (v.empty() || !((v[0] >= '0' && v[0] <= '9') || v[0] == '.'))
        return false;
    double d = 0;
    // The fixed format takes no exponent: "1e-1" is read as 1 with the rest left over, and the end
    // test then refuses it. out is written only when everything holds.
    auto r = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || !(d > 0 && d <= 1))
        return false;
    out = d;
    return true;
}

// Why a signal cannot be stored, or null.
const char *invalid(const nb_ir_signal &s)
{
    // The null and empty tests come first, since printable() needs a real string and accepts an
    // empty one.
    if (!s.name || !*s.name || !printable(s.name))
        return "the name must be printable UTF-8 text and not empty";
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
    // A zero duration is refused here as in the reader, so that a stored signal can be read back.
    for (size_t i = 0; i < s.len; ++i) {
        if (s.data[i] == 0)
            return "a duration of raw data is 0";
    }
    return nullptr;
}

// Writes the keys in the order the reader demands, since it refuses a record whose keys come in
// another. The leading "#" line only separates records; the reader skips it.
void format_record(std::string &out, const Record &r)
{
    // With the limits that invalid() and the reader enforce, the longest piece is the raw head: a
    // five-digit frequency and a duty cycle such as 0.330000 make 53 characters plus the null. A
    // longer piece would be cut without notice, so a new key here needs a new count.
    char line[64];
    out += "#\nname: ";
    out += r.name;
    out += '\n';
    if (r.type == NB_IR_SIGNAL_PARSED) {
        out += "type: parsed\nprotocol: ";
        out += nb_irproto_name(r.frame.protocol);
        for (int k = 0; k < 2; ++k) {
            const uint32_t v = k ? r.frame.command : r.frame.address;
            // The lowest byte is printed first, the inverse of parse_bytes: 0x87EE becomes "EE 87
            // 00 00". The shifts bind tighter than the masks.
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

// Appends to text, and on failure may leave there what was read so far; callers drop it then.
bool read_file(const char *path, std::string &text, char *err, size_t errlen)
{
    // Opened without blocking and judged before reading: a FIFO nobody
    // writes would block the open, a device such as /dev/zero never ends.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        message(err, errlen, "%s", std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = true;
    // The type is taken from the open descriptor, not from the path, so it describes the very file
    // that is read below.
    if (::fstat(fd, &st) != 0) {
        message(err, errlen, "%s", std::strerror(errno));
        ok = false;
    } else if (!S_ISREG(st.st_mode)) {
        message(err, errlen, "not a regular file");
        ok = false;
    }
    char buf[65536];
    while (ok) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            // A signal that interrupts the read is no failure; the read is tried again.
            if (errno == EINTR)
                continue;
            message(err, errlen, "%s", std::strerror(errno));
            ok = false;
        } else if (got == 0) {
            break;
        } else if (text.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxFileBytes)) {
            // The sum is tested before the append, so text never passes 16777216 bytes, and a file
            // of exactly that size is accepted.
            message(err, errlen, "larger than %ld bytes", kMaxFileBytes);
            ok = false;
        } else {
            text.append(buf, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return ok;
}

// Writes text as the whole file at path: into a new file beside it, which
// then replaces it, so that a full disk or a crash leaves the old file as it
// was. An existing file keeps its permissions; a symbolic link keeps
// pointing at it. errno tells why when false.
bool replace_file(const char *path, const std::string &text)
{
    // When realpath fails, as for a file that does not exist yet, the path is used as given.
    std::string target = path;
    if (char *real = ::realpath(path, nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // The temporary file lies in the target's own directory because rename cannot move a file
    // across file systems.
    std::string tmp = target + ".XXXXXX";
    // mkstemp replaces the X's in tmp with the name it chose, which rename and unlink need later.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return false;
    // The temporary file gets the old file's permissions before any text is written, since rename
    // puts this file, with its own mode, in the old one's place.
    bool ok = !exists || ::fchmod(fd, st.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        // A write may take only part of the text, so done advances by what was accepted and the
        // loop goes on from there.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        // A write that returns 0 sets no errno of its own, so one is supplied for the caller's
        // message.
        if (n == 0)
            errno = ENOSPC;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The text must reach the disk before the rename; otherwise a crash could leave the new name
    // on a file without its content.
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    // close stands first in the condition so that the descriptor is released even when an earlier
    // step failed. An error it reports also stops the rename.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int why = errno ? errno : saved;
        ::unlink(tmp.c_str());
        // Removing the temporary file may change errno, so the cause is put back afterwards.
        errno = why;
    }
    return ok;
}

}  // namespace

// The accepted records and, at the same index, the C view of each. The views point into the
// strings and vectors of records, so both lists must grow together and a copy of this object would
// hold views of the original's records.
struct nb_irfile {
    bool library = false;
    // The records the reader refused, each as "line N: why".
    std::deque<std::string> refused;
    // Deques keep the addresses of records and their views while growing.
    std::deque<Record> records;
    std::deque<nb_ir_signal> views;

    // Takes a record already checked by the reader or by nb_irfile_add; nothing is tested here.
    void add(Record r)
    {
        records.push_back(std::move(r));
        // The view is built from the record in its final place: a short name is usually kept
        // inside the string object itself, so a pointer taken before the move would not survive
        // it.
        const Record &s = records.back();
        views.push_back(nb_ir_signal{s.name.c_str(), s.type, s.frame, s.frequency, s.duty_cycle, s.data.data(),
                                     s.data.size()});
    }

    // Only accepted records are written. Saving a loaded file therefore drops its refused records
    // and its comments.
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

    // Returns true even when records were refused; false means that the file as a whole is
    // unusable. line_no_ also counts blank and comment lines, so the numbers match a text
    // editor's.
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
            // Files with CR LF line ends are accepted; left in place, the CR would become part of
            // the value.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty() || line[0] == '#')
                continue;
            if (take(line))
                continue;
            // A fault in the header refuses the file; one in a record
            // refuses that record, and the reader goes on at the next
            // "name" line.
            if (step_ <= kVersion)
                return false;
            refuse();
        }
        if (step_ < kVersion)
            return fail_at(line_no_, "the file ends before its \"Filetype\" and \"Version\" lines");
        if (!finish_record(true))
            refuse();
        return true;
    }

private:
    // step_ names the key expected next. The order matters: "up to kVersion" means still in the
    // header, and the values index the table in key_of, so a new step needs an entry there at the
    // same position.
    enum Step { kFiletype, kVersion, kName, kType, kProtocol, kAddress, kCommand, kFrequency, kDuty, kData, kSkip };

    // Each fault goes both to last_fault_, from which refuse() takes its text, and to the caller's
    // buffer, which may be absent. A later fault overwrites an earlier one in that buffer, so it
    // can hold a text although parse succeeds.
    bool vfail(unsigned line, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)))
    {
        char what[256];
        std::vsnprintf(what, sizeof what, fmt, ap);
        char text[300];
        std::snprintf(text, sizeof text, "line %u: %s", line, what);
        last_fault_ = text;
        message(err_, errlen_, "%s", text);
        return false;
    }

    // The record in progress is dropped, its fault kept; the lines up to
    // the next "name" line are skipped.
    void refuse()
    {
        // last_fault_ must belong to this refusal, so refuse() is called only after one of the
        // fail functions has run.
        file_.refused.push_back(last_fault_);
        rec_ = Record{};
        step_ = kSkip;
    }
    // The attribute counts the implicit this as argument 1, which makes fmt the third.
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
        // The last entry serves kSkip, where the next useful line is again a "name".
        static constexpr const char *kKeys[] = {"Filetype", "Version",   "name",       "type", "protocol", "address",
                                                "command",  "frequency", "duty_cycle", "data", "name"};
        return kKeys[s];
    }

    // The record in progress is complete (or there is none).
    bool finish_record(bool at_end)
    {
        if (step_ == kName || step_ == kSkip || step_ <= kVersion)
            return true;
        // At the end of the text the fault is reported at the record's own "name" line, as no
        // later line can be blamed.
        if (at_end)
            return fail_at(record_line_, "record \"%s\" ends before its \"%s\" line", rec_.name.c_str(),
                           key_of(step_));
        // A "name" line straight after "type: raw" finds step_ at kFrequency, so the text reads:
        // expected "frequency", found the start of another record.
        return fail("expected \"%s\", found the start of another record", key_of(step_));
    }

    bool take(std::string_view line)
    {
        // The first colon splits the line, so a value may hold more of them: "name: TV: on" gives
        // the name "TV: on". Exactly one space is taken off; further ones belong to the value.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ' ')
            return fail("not a \"key: value\" line");
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        // The key is cut to 40 characters for the message only; the comparisons use the whole key.
        const std::string shown(key.substr(0, 40));

        // "name" is tested before the expected key because it may come at any step after the
        // header: it ends a skipped stretch and cuts off an unfinished record.
        if (key == "name" && step_ > kVersion) {
            // An unfinished record before this line is refused; this line
            // starts the next.
            if (!finish_record(false))
                refuse();
            // The old record is cleared before the name is judged, so a bad name cannot leave
            // parts of its predecessor behind.
            rec_ = Record{};
            if (value.empty() || !printable(value))
                return fail("the name must be printable UTF-8 text and not empty");
            rec_.name = value;
            record_line_ = line_no_;
            step_ = kType;
            return true;
        }
        if (step_ == kSkip)
            return true;
        // Keys must come in their fixed order, so a repeated, missing or unknown key fails here.
        if (key != key_of(step_))
            return fail("expected \"%s\", found \"%s\"", key_of(step_), shown.c_str());

        switch (step_) {
        case kFiletype:
            if (value == kSignalsType || value == kLibraryType) {
                // Remembered so that text() writes the same file type back.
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
        case kName:
        case kSkip: return true;  // handled above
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
            // The lookup saw at most 64 characters, so the size is tested as well; otherwise a
            // longer value whose beginning is a known name would pass.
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
            // The limits depend on the protocol, which is known by now because its line must come
            // first. Where the limit is 0xFF, "00 01 00 00" is 0x100 and refused.
            const uint32_t max = address ? nb_irproto_address_max(protocol) : nb_irproto_command_max(protocol);
            if (v > max)
                return fail("%s 0x%X is too wide for %s (0 to 0x%X)", key_of(step_), unsigned{v},
                            nb_irproto_name(protocol), unsigned{max});
            (address ? rec_.frame.address : rec_.frame.command) = v;
            if (address) {
                step_ = kCommand;
                return true;
            }
            // The command is the last key of a parsed record, so the record is complete here.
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
                // Runs of spaces give empty pieces, which are skipped.
                if (end > pos) {
                    uint32_t d = 0;
                    // Tested before the next number is added, so the limit itself is allowed and
                    // one duration more refuses the record.
                    if (rec_.data.size() == NB_IRFILE_RAW_MAX)
                        return fail("more than %d durations", NB_IRFILE_RAW_MAX);
                    // The message counts from 1: in "9000 0" one duration is stored when the 0 is
                    // met, and duration 2 is named.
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

    // Hands over the finished record and waits for the next "name" line. Any other key after it,
    // such as a second "data", is a fault of its own and leaves the stored record in place.
    bool store()
    {
        file_.add(std::move(rec_));
        rec_ = Record{};
        step_ = kName;
        return true;
    }

    // The reader fills this object but does not own it; nb_irfile_parse deletes it when parsing
    // fails.
    nb_irfile &file_;
    char *err_;
    size_t errlen_;
    unsigned line_no_ = 0;
    unsigned record_line_ = 0;
    Step step_ = kFiletype;
    Record rec_;
    std::string last_fault_;
};

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

nb_irfile *nb_irfile_new(void)
{
    return new (std::nothrow) nb_irfile;
}

// Ends the life of every signal, name and text pointer obtained from the file. Null is allowed.
void nb_irfile_free(nb_irfile *file)
{
    delete file;
}

// The caller owns the result and releases it with nb_irfile_free. A non-null result may still lack
// records; nb_irfile_refused tells which and why. Empty text is refused for want of a header.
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
    // Running out of memory while records are read is turned into a null result here, so that this
    // exception does not pass into C callers.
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

// Walk the index up from 0 until null comes back. The texts belong to the file.
const char *nb_irfile_refused(const nb_irfile *file, size_t index)
{
    return file && index < file->refused.size() ? file->refused[index].c_str() : nullptr;
}

size_t nb_irfile_count(const nb_irfile *file)
{
    return file ? file->views.size() : 0;
}

// The pointer stays valid until the file is freed, also across later nb_irfile_add calls, since
// growing a deque at its end moves no element.
const nb_ir_signal *nb_irfile_signal(const nb_irfile *file, size_t index)
{
    return file && index < file->views.size() ? &file->views[index] : nullptr;
}

// Names are compared byte for byte, case included. Duplicates are allowed in a file, and the first
// one is found.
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

// Copies the name and durations, so the caller may release the signal afterwards.
int nb_irfile_add(nb_irfile *file, const nb_ir_signal *signal)
{
    if (!file || !signal)
        return NB_IRPROTO_EINVAL;
    if (invalid(*signal)) {
        const bool named = signal->name && *signal->name && printable(signal->name);
        const int rc = nb_irproto_check(&signal->frame);
        // The protocol check's own code is returned only when the name is good and the signal is
        // parsed, so that it is the real cause; everything else is NB_IRPROTO_EINVAL.
        return named && signal->type == NB_IR_SIGNAL_PARSED && rc < 0 ? rc : NB_IRPROTO_EINVAL;
    }
    Record r;
    r.name = signal->name;
    r.type = signal->type;
    // Only the fields of the signal's type are copied; what the caller left in the others is
    // neither checked nor kept.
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

// Returns the full length without the null, whatever fits, so a first call with no buffer gives
// the size to allocate. A new file formats to 37 bytes and needs 38; with len 10 the buffer gets
// "Filetype:" and the null.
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
    return replace_file(path, file->text()) ? 0 : NB_IRPROTO_EFILE;
}

int nb_irfile_append(const char *path, const nb_ir_signal *signal, char *err, size_t errlen)
{
    if (!path || !signal) {
        message(err, errlen, "no file or signal");
        return NB_IRPROTO_EINVAL;
    }
    // A file of one record serves to check and copy the signal before the path is touched.
    nb_irfile one;
    if (int rc = nb_irfile_add(&one, signal); rc < 0) {
        // The add failed on a non-null signal, so invalid() gives a reason here and not null.
        message(err, errlen, "the signal cannot be stored: %s", invalid(*signal));
        return rc;
    }
    // The file is written whole as a copy that replaces it, never appended
    // to in place: a failed write leaves it as it was.
    std::string text;
    struct stat st {};
    const bool exists = ::stat(path, &st) == 0;
    if (exists) {
        if (!read_file(path, text, err, errlen))
            return NB_IRPROTO_EFILE;
    }
    // A new file and an existing empty one both start with the signals header.
    if (text.empty()) {
        text = header(false);
    } else {
        // The parse only proves that the header is good, and its result is thrown away. The old
        // text itself is kept, so comments and even refused records survive an append.
        nb_irfile *parsed = nb_irfile_parse(text.data(), text.size(), err, errlen);
        if (!parsed)
            return NB_IRPROTO_EFORMAT;
        nb_irfile_free(parsed);
        // Without a final line end the new record's "#" would join the last line: "data: 9000
        // 4500" would become "data: 9000 4500#" and that record would be refused.
        if (text.back() != '\n')
            text += '\n';
    }
    format_record(text, one.records.front());
    if (!replace_file(path, text)) {
        message(err, errlen, "%s: %s", path, std::strerror(errno));
        return NB_IRPROTO_EFILE;
    }
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop
