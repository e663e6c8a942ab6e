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

bool unhex(const std::string &s, Bytes &out)
{
    if (s.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1)
            return false;
        out.push_back(static_cast<uint8_t>(v));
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

std::vector<std::unique_ptr<Model>> parse_state(std::istream &in)
{
    std::vector<std::unique_ptr<Model>> models;
    std::string line;
    if (!std::getline(in, line) || line != kMagic) {
        std::fprintf(stderr, "norba_sim: not a state file\n");
        return models;
    }
    std::unique_ptr<Model> m;
    Identity id;
    std::map<std::string, Bytes> mem;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kw;
        words >> kw;
        if (kw == "model") {
            m = make_model(rest(line, kw.size()));
            if (!m)
                std::fprintf(stderr, "norba_sim: unknown model in state file: %s\n", line.c_str());
            else
                id = m->identity();
            mem.clear();
        } else if (!m) {
            continue;  // lines of a model nobody makes
        } else if (kw == "version") {
            unsigned major = 0, minor = 0, patch = 0;
            uint32_t hash = 0;
            words >> major >> minor >> patch >> hash;
            m->version.major = static_cast<uint16_t>(major);
            m->version.minor = static_cast<uint16_t>(minor);
            m->version.patch = static_cast<uint16_t>(patch);
            m->version.scm_hash = hash;
            std::string type;
            std::getline(words >> std::ws, type);
            m->version.type = type;
        } else if (kw == "usb") {
            std::string kind;
            words >> std::hex >> id.vid >> id.pid >> kind >> id.release;
            id.hid = kind == "hid";
        } else if (kw == "interfaces") {
            id.hid_interfaces.clear();
            for (int i; words >> i;)
                id.hid_interfaces.push_back(i);
        } else if (kw == "access") {
            words >> id.strings_readable >> id.openable >> id.claimable;
        } else if (kw == "manufacturer") {
            id.manufacturer = rest(line, kw.size());
        } else if (kw == "product") {
            id.product = rest(line, kw.size());
        } else if (kw == "serial") {
            id.serial = rest(line, kw.size());
        } else if (kw == "mem") {
            std::string key, text;
            words >> key >> text;
            Bytes b;
            if (unhex(text, b))
                mem[key] = std::move(b);
        } else if (kw == "end") {
            m->id = id;
            m->load(mem);
            models.push_back(std::move(m));
        }
    }
    return models;
}

}  // namespace nbsim
