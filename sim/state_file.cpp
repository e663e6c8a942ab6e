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

constexpr const char *kMagic = "norba-sim-state 1";

std::string hex(const Bytes &b)
{
    std::string out;
    out.reserve(b.size() * 2);
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        out += two;
    }
    return out;
}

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
    return line.size() > keyword_len + 1 ? line.substr(keyword_len + 1) : std::string();
}

}  // namespace

std::string serialize_state(const std::vector<Slot> &slots)
{
    std::ostringstream out;
    out << kMagic << "\n";
    for (const auto &s : slots) {
        const Model &m = *s.model;
        const Identity id = m.identity();
        char usb[64];
        std::snprintf(usb, sizeof usb, "%04x %04x %s %04x", id.vid, id.pid, id.hid ? "hid" : "ctrl", id.release);
        out << "model " << m.name() << "\n";
        out << "version " << m.version.major << " " << m.version.minor << " " << m.version.patch << " "
            << m.version.scm_hash << " " << m.version.type << "\n";
        out << "usb " << usb << "\n";
        out << "interfaces";
        for (int i : id.hid_interfaces)
            out << " " << i;
        out << "\n";
        out << "access " << id.strings_readable << " " << id.openable << " " << id.claimable << "\n";
        out << "manufacturer " << id.manufacturer << "\n";
        out << "product " << id.product << "\n";
        out << "serial " << id.serial << "\n";
        for (const auto &[key, bytes] : m.save())
            out << "mem " << key << " " << hex(bytes) << "\n";
        out << "end\n";
    }
    return out.str();
}

StateParse parse_state(std::string_view text)
{
    StateParse r;
    std::unique_ptr<Model> m;
    Identity id;
    std::map<std::string, Bytes> mem;
    size_t number = 0;
    auto refuse = [&r, &number](const std::string &why) {
        r.models.clear();
        r.error = "line " + std::to_string(number) + ": " + why;
        return std::move(r);
    };
    // Every word of a line is read whole; anything left over is a fault.
    auto ends = [](std::istringstream &words) {
        std::string extra;
        return !words.fail() && !(words >> extra);
    };
    size_t pos = 0;
    while (pos < text.size()) {
        ++number;
        const size_t eol = text.find('\n', pos);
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
            m = make_model(rest(line, kw.size()));
            if (!m)
                return refuse("unknown model \"" + rest(line, kw.size()) + "\"");
            id = m->identity();
            mem.clear();
            continue;
        }
        if (!m)
            return refuse("\"" + kw + "\" outside a model block");
        if (kw == "version") {
            unsigned long major = 0, minor = 0, patch = 0, hash = 0;
            words >> major >> minor >> patch >> hash;
            if (words.fail() || major > 0xFFFF || minor > 0xFFFF || patch > 0xFFFF || hash > 0xFFFFFFFFul)
                return refuse("bad version");
            std::string type;
            std::getline(words >> std::ws, type);
            m->version.major = static_cast<uint16_t>(major);
            m->version.minor = static_cast<uint16_t>(minor);
            m->version.patch = static_cast<uint16_t>(patch);
            m->version.scm_hash = static_cast<uint32_t>(hash);
            m->version.type = type;
        } else if (kw == "usb") {
            std::string kind;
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
                if (ec != std::errc{} || end != word.data() + word.size())
                    return refuse("bad interface number \"" + word + "\"");
                id.hid_interfaces.push_back(i);
            }
        } else if (kw == "access") {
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
            std::string key, hex_text;
            words >> key >> hex_text;
            Bytes b;
            if (!ends(words) || !unhex(hex_text, b))
                return refuse("bad memory \"" + key + "\"");
            mem[key] = std::move(b);
        } else if (kw == "end") {
            if (!ends(words))
                return refuse("bad end line");
            m->id = id;
            m->load(mem);
            r.models.push_back(std::move(m));
        } else {
            return refuse("unknown keyword \"" + kw + "\"");
        }
    }
    if (number == 0)
        return refuse("empty file");
    if (m)
        return refuse("cut short: model " + m->name() + " has no end line");
    return r;
}

}  // namespace nbsim
