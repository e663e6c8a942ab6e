// The state file: the plugged models with their identity, version and
// memory, one block per model, so that separate processes see one bus.
//
//   norba-sim-state 1
//   model fw4.10
//   version 4 10 0 0 app
//   usb 20a0 0006 hid 0100
//   interfaces 0 2
//   access 1 1 1
//   manufacturer norba
//   product IR receiver
//   serial NB0001
//   mem config 0a0b0c...
//   end
#include <charconv>
#include <cstdio>
#include <sstream>

#include "bus.h"

namespace nbsim {

namespace {

// Turns the list of plugged models into text and back. serialize_state() writes the magic line and
// then one block per model, in slot order; parse_state() walks the text line by line, building one
// model at a time through make_model() and handing it to the result at its end line. Identity and
// memory are collected beside the model and applied together at that point, after which the model
// must give back the same name and memory it was described with. One bad line refuses the whole
// text, so a caller gets either the full list or an error naming the line, not part of a bus.
constexpr const char *kMagic = "norba-sim-state 1";

// Grows the string once and fills it by index, two lowercase digits per byte with the high half
// first: 0x0a becomes "0a".
void append_hex(std::string &out, const Bytes &b)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    size_t at = out.size();
    out.resize(at + 2 * b.size());
    for (uint8_t v : b) {
        out[at++] = kDigits[v >> 4];
        out[at++] = kDigits[v & 0xF];
    }
}

// The -1 for a character that is no hex digit lets unhex() tell it from the digit 0. Capitals are
// read too, though append_hex() writes none.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An odd number of digits is refused, and empty text gives an empty area. On a bad digit, out
// keeps the bytes decoded so far, so it is usable only when the result is true.
bool unhex(const std::string &s, Bytes &out)
{
    if (s.size() % 2)
        return false;
    out.clear();
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Text after the keyword and its blank.
std::string rest(const std::string &line, size_t keyword_len)
{
    // Cuts at a fixed offset instead of reading words, so blanks inside the text survive: "product
    // IR receiver" with length 7 gives "IR receiver". A line with the keyword alone, or with just
    // its blank, gives an empty string.
    return line.size() > keyword_len + 1 ? line.substr(keyword_len + 1) : std::string();
}

}  // namespace

std::string serialize_state(const std::vector<Slot> &slots)
{
    // Built by appending: it runs after every exchange, to tell whether the
    // state changed.
    std::string out;
    out.reserve(4096);
    out.append(kMagic).append("\n");
    auto line = [&out](std::string_view keyword, const std::string &text) {
        out.append(keyword).append(" ").append(text).append("\n");
    };
    for (const auto &s : slots) {
        const Model &m = *s.model;
        const Identity id = m.identity();
        char buf[96];
        line("model", m.name());
        // The casts match the arguments to %u and %lu whatever type uint32_t is on the platform.
        // The longest result is 28 characters (three numbers of 5 digits, one of 10, three
        // blanks), well within buf.
        std::snprintf(buf, sizeof buf, "%u %u %u %lu", unsigned{m.version.major}, unsigned{m.version.minor},
                      unsigned{m.version.patch}, static_cast<unsigned long>(m.version.scm_hash));
        line("version", buf + (" " + m.version.type));
        std::snprintf(buf, sizeof buf, "%04x %04x %s %04x", id.vid, id.pid, id.hid ? "hid" : "ctrl", id.release);
        line("usb", buf);
        out += "interfaces";
        for (int i : id.hid_interfaces)
            out.append(" ").append(std::to_string(i));
        out += '\n';
        std::snprintf(buf, sizeof buf, "%d %d %d", int{id.strings_readable}, int{id.openable}, int{id.claimable});
        line("access", buf);
        line("manufacturer", id.manufacturer);
        line("product", id.product);
        line("serial", id.serial);
        // An empty area is a line of the key alone.
        for (const auto &[key, bytes] : m.save()) {
            out.append("mem ").append(key);
            if (!bytes.empty()) {
                out += ' ';
                append_hex(out, bytes);
            }
            out += '\n';
        }
        out += "end\n";
    }
    return out;
}

StateParse parse_state(std::string_view text)
{
    StateParse r;
    std::unique_ptr<Model> m;
    std::string model_name;
    Identity id;
    std::map<std::string, Bytes> mem;
    // Where each memory area and the version were read, to name the line
    // that the model did not take.
    std::map<std::string, size_t> mem_line;
    size_t version_line = 0;
    size_t number = 0;
    // Drops the models already finished, so an error does not come with half a bus. It captures
    // number by reference: a check that fails later than the line at fault sets number back first.
    auto refuse = [&r, &number](const std::string &why) {
        r.models.clear();
        r.error = "line " + std::to_string(number) + ": " + why;
        return std::move(r);
    };
    // Every word of a line is read whole; anything left over is a fault.
    auto ends = [](std::istringstream &words) {
        std::string extra;
        // The fail() test must come first: on a stream that has already failed, reading another
        // word fails too and would pass for a clean end of line.
        return !words.fail() && !(words >> extra);
    };
    size_t pos = 0;
    while (pos < text.size()) {
        ++number;
        const size_t eol = text.find('\n', pos);
        // The writer ends each line with a newline, so a last line without one means the text was
        // cut.
        if (eol == std::string_view::npos)
            return refuse("cut short: no line end");
        const std::string line(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.size() > kMaxStateLine)
            return refuse("longer than " + std::to_string(kMaxStateLine) + " bytes");
        if (number == 1) {
            if (line != kMagic)
                return refuse("not a state file (expected \"" + std::string(kMagic) + "\")");
            continue;
        }
        std::istringstream words(line);
        std::string kw;
        words >> kw;
        if (kw.empty())
            return refuse("empty line");
        if (kw == "model") {
            if (m)
                return refuse("model " + m->name() + " has no end line");
            model_name = rest(line, kw.size());
            m = make_model(model_name);
            if (!m)
                return refuse("unknown model \"" + model_name + "\"");
            // Starts from the identity the factory gave, so a line missing from the block leaves
            // that default in place. The copy goes back into the model at the end line.
            id = m->identity();
            mem.clear();
            mem_line.clear();
            version_line = 0;
            continue;
        }
        if (!m)
            return refuse("\"" + kw + "\" outside a model block");
        if (kw == "version") {
            unsigned long major = 0, minor = 0, patch = 0, hash = 0;
            words >> major >> minor >> patch >> hash;
            // The numbers are read into wider variables and checked before the casts below, which
            // would otherwise wrap silently: 65536 would become 0.
            if (words.fail() || major > 0xFFFF || minor > 0xFFFF || patch > 0xFFFF || hash > 0xFFFFFFFFul)
                return refuse("bad version");
            std::string type;
            // Takes the remainder of the line, so a type may contain blanks. With no type the read
            // fails and leaves the string empty, which is accepted.
            std::getline(words >> std::ws, type);
            m->version.major = static_cast<uint16_t>(major);
            m->version.minor = static_cast<uint16_t>(minor);
            m->version.patch = static_cast<uint16_t>(patch);
            m->version.scm_hash = static_cast<uint32_t>(hash);
            m->version.type = type;
            version_line = number;
        } else if (kw == "usb") {
            std::string kind;
            // Extraction into the 16-bit fields fails for a value above ffff, and ends() then
            // reports it.
            words >> std::hex >> id.vid >> id.pid >> kind >> id.release;
            if (!ends(words) || (kind != "hid" && kind != "ctrl"))
                return refuse("bad usb identity");
            id.hid = kind == "hid";
        } else if (kw == "interfaces") {
            id.hid_interfaces.clear();
            std::string word;
            while (words >> word) {
                int i = 0;
                auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), i);
                // The whole word must be consumed; "2x" parses as 2 but stops before the x and is
                // refused.
                if (ec != std::errc{} || end != word.data() + word.size())
                    return refuse("bad interface number \"" + word + "\"");
                id.hid_interfaces.push_back(i);
            }
        } else if (kw == "access") {
            // Without boolalpha a bool is read as 0 or 1; another number sets the fail state that
            // ends() tests.
            words >> id.strings_readable >> id.openable >> id.claimable;
            if (!ends(words))
                return refuse("bad access flags");
        } else if (kw == "manufacturer") {
            id.manufacturer = rest(line, kw.size());
        } else if (kw == "product") {
            id.product = rest(line, kw.size());
        } else if (kw == "serial") {
            id.serial = rest(line, kw.size());
        } else if (kw == "mem") {
            // An empty area has no digits.
            std::string key, hex_text;
            words >> key;
            // A missing second word sets the fail state, which ends() would take for an error.
            // Clearing it makes "mem config" a valid empty area, while a missing key keeps the
            // failure.
            if (words && !(words >> hex_text))
                words.clear();
            Bytes b;
            if (key.empty() || !ends(words) || !unhex(hex_text, b))
                return refuse("bad memory \"" + key + "\"");
            if (mem.count(key))
                return refuse("memory \"" + key + "\" given twice");
            mem[key] = std::move(b);
            mem_line[key] = number;
        } else if (kw == "end") {
            if (!ends(words))
                return refuse("bad end line");
            m->id = id;
            m->load(mem);
            // What this version would not write back is refused, not
            // dropped: a newer version's model, area or size would be
            // lost at the next write.
            if (m->name() != model_name) {
                // Points the error at the version line if the block had one, otherwise at the end
                // line.
                number = version_line ? version_line : number;
                return refuse("version " + std::to_string(m->version.major) + "." +
                              std::to_string(m->version.minor) + "." + std::to_string(m->version.patch) +
                              " is not that of model " + model_name);
            }
            // The check runs one way: an area read from the text must come back unchanged from
            // save(), but areas the model adds by itself are accepted.
            const std::map<std::string, Bytes> kept = m->save();
            for (const auto &[key, bytes] : mem) {
                auto it = kept.find(key);
                if (it == kept.end() || it->second != bytes) {
                    number = mem_line[key];
                    return refuse("memory \"" + key + "\" of " + std::to_string(bytes.size()) +
                                  " bytes is not one model " + model_name + " keeps");
                }
            }
            // Moving the model out leaves m null, which marks the block as closed: the next line
            // must be a model line, and the check after the loop passes.
            r.models.push_back(std::move(m));
        } else {
            return refuse("unknown keyword \"" + kw + "\"");
        }
    }
    if (number == 0)
        return refuse("empty file");
    // Catches a text cut exactly between two lines of a block, which the newline check cannot see.
    if (m)
        return refuse("cut short: model " + m->name() + " has no end line");
    return r;
}

}  // namespace nbsim
