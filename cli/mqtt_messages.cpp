/*
 * Turns text and JSON from an MQTT broker into requests for the local API, and receiver data into
 * the messages published back. A command payload enters through command_request(), which picks one
 * of three forms and hands timings or a named file to its own helper; parsing functions return
 * nullopt and fill error when they refuse something. load_buttons() lists what the codes directory
 * offers, discovery() turns that list into press payloads, and such a payload later comes back
 * through command_request() to file_request(). The directory is read afresh on both paths, so a
 * button that was announced can still be refused when pressed.
 */
#include "mqtt_messages.h"

#include <norba/irproto.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "ir.h"

namespace norbacli::mqtt {

namespace {

// %XX escapes decoded; false on a broken escape.
bool percent_decode(std::string_view in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // The two characters after the % must exist and both be hex digits. The length test comes
        // first because from_chars reads them unchecked; comparing its end pointer refuses "%4g",
        // where it stops after one digit. "%40" gives '@'.
        unsigned byte = 0;
        const char *digits = in.data() + i + 1;
        if (i + 2 >= in.size() || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2)
            return false;
        out += static_cast<char>(byte);
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

// An integer field of a command: absent gives fallback; present, it must be
// a whole number within [lo, hi].
bool integer_field(const wire::Json &m, const char *key, long long lo, long long hi, long long fallback,
                   long long &value, std::string &error)
{
    const auto it = m.find(key);
    if (it == m.end()) {
        value = fallback;
        return true;
    }
    // JSON integers may be unsigned and exceed long long, so anything above 2^62 is refused before
    // the signed conversion below could wrap it to a negative number. A float such as 3.0 is
    // refused too.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<unsigned long long>() > 1ull << 62)) {
        error = std::string("\"") + key + "\" is not a whole number";
        return false;
    }
    value = it->get<long long>();
    if (value < lo || value > hi) {
        error = std::string("\"") + key + "\" " + std::to_string(value) + " is outside " + std::to_string(lo) + " to " +
                std::to_string(hi);
        return false;
    }
    return true;
}

// Checks the signed timings one by one, stores them as plain magnitudes, and has the library turn
// them into Pronto words, which go into the request as text. The signs serve only for checking:
// after that, the position alone tells mark from space.
std::optional<wire::Json> emitter_request(const wire::Json &m, std::string &error)
{
    const auto t = m.find("timings");
    if (t == m.end() || !t->is_array() || t->empty()) {
        error = "\"timings\" is missing or not a list of durations";
        return std::nullopt;
    }
    if (t->size() > kMaxTimings) {
        error = "\"timings\" holds " + std::to_string(t->size()) + " durations: the receiver sends at most " +
                std::to_string(kMaxTimings) + " in one sequence, its final space included";
        return std::nullopt;
    }
    std::vector<uint32_t> durations;
    for (size_t i = 0; i < t->size(); ++i) {
        const wire::Json &v = (*t)[i];
        const std::string at = "timing " + std::to_string(i + 1);
        if (!v.is_number_integer()) {
            error = at + " is not a whole number of microseconds";
            return std::nullopt;
        }
        // An unsigned value too large for long long is replaced by 65536, one above the limit, so
        // the tests below refuse it instead of seeing a wrapped number.
        const long long d = v.is_number_unsigned() && v.get<unsigned long long>() > 1ull << 62 ? kMaxDuration + 1
                                                                                                : v.get<long long>();
        // Marks (carrier on) are positive, spaces negative, starting with a
        // mark.
        const bool mark = i % 2 == 0;
        // Even indexes are marks and odd ones spaces, so 9000, -4500, 560 passes while 9000, 4500
        // stops at timing 2. Zero is refused on its own because it has no sign to check.
        if (d == 0 || (d > 0) != mark) {
            error = at + (d == 0 ? " is 0" : mark ? " should be a mark (positive)" : " should be a space (negative)") +
                    ": timings alternate, starting with a positive mark";
            return std::nullopt;
        }
        if (d > kMaxDuration || d < -kMaxDuration) {
            error = at + " " + std::to_string(d) + " is longer than " + std::to_string(kMaxDuration) + " µs";
            return std::nullopt;
        }
        // Negating is harmless only after the range test: by now d lies within -65535 to 65535 and
        // its magnitude fits the unsigned type.
        durations.push_back(static_cast<uint32_t>(d < 0 ? -d : d));
    }
    long long carrier = 0, repeats = 0;
    if (!integer_field(m, "modulation", kMinCarrier, kMaxCarrier, kDefaultCarrier, carrier, error) ||
        !integer_field(m, "repeat_count", 0, kMaxRepeatCount, 0, repeats, error))
        return std::nullopt;
    uint16_t words[4 + kMaxTimings + 2];
    const int n = nb_ir_raw_to_pronto(durations.data(), durations.size(), static_cast<uint32_t>(carrier), words,
                                      std::size(words));
    // A negative result or a count above the array's size is refused here, before the loop below
    // reads words[0] to words[n - 1].
    if (n < 0 || static_cast<size_t>(n) > std::size(words)) {
        error = "the timings do not fit a Pronto code at " + std::to_string(carrier) + " Hz";
        return std::nullopt;
    }
    std::string code;
    // Room for a space, four hex digits and the terminator. The words come out as "0000 006D ...",
    // with no space before the first.
    char w[8];
    for (int i = 0; i < n; ++i) {
        std::snprintf(w, sizeof w, "%s%04X", i ? " " : "", unsigned{words[i]});
        code += w;
    }
    return wire::Json{{"op", "send-pronto"}, {"code", code}, {"repeat", repeats}};
}

// Checks the names, reads the file once, confirms that it parses and has the button, then sends
// those same bytes along in the request. The caller must already know that m has "file", since f
// is dereferenced without a test.
std::optional<wire::Json> file_request(const wire::Json &m, const std::string &codes_dir, std::string &error)
{
    const auto f = m.find("file"), b = m.find("button");
    if (!f->is_string() || b == m.end() || !b->is_string()) {
        error = "\"file\" and \"button\" name a button of a .ir file: both strings";
        return std::nullopt;
    }
    const std::string name = f->get<std::string>(), button = b->get<std::string>();
    // The name is appended to codes_dir as it stands, so a separator or ".." would lead out of
    // that directory. An embedded NUL would cut the path short at c_str() and open a different
    // name from the one checked.
    if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        error = "\"file\" names a file directly in the codes directory (no '/', not '..')";
        return std::nullopt;
    }
    long long repeats = 0;
    if (!integer_field(m, "repeat", 0, kMaxRepeatCount, 0, repeats, error))
        return std::nullopt;
    // Opened without following a link, and read only when it is a regular
    // file of a size the API carries.
    const std::string path = codes_dir + "/" + name;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type and size are
    // then taken from the descriptor, not the path, so they describe the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > wire::kMaxFileBytes) {
        // The descriptor may be open although a later check failed, so it is closed on this path
        // as well. A missing file, a link and an oversized file all give the same message.
        if (fd >= 0)
            ::close(fd);
        error = "no .ir file \"" + name + "\" in the codes directory";
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    // A failed read gives -1 and a file that shrank gives fewer bytes; both differ from the size
    // and are refused rather than parsed half empty.
    if (got != st.st_size) {
        error = "cannot read \"" + name + "\" in the codes directory";
        return std::nullopt;
    }
    char why[256] = "";
    nb_irfile *file = nb_irfile_parse(text.data(), text.size(), why, sizeof why);
    if (!file) {
        error = "\"" + name + "\" is not a .ir file: " + why;
        return std::nullopt;
    }
    // The parsed file only answers whether the button exists. It is freed before the result is
    // tested, so both outcomes release it.
    const bool found = nb_irfile_find(file, button.c_str()) != nullptr;
    nb_irfile_free(file);
    if (!found) {
        error = "\"" + name + "\" has no button \"" + button + "\"";
        return std::nullopt;
    }
    // The command line names the file and "files" carries its content in base64, as an array of
    // one object. The repeat count becomes a string because argv holds strings.
    return wire::Json{{"op", "run"},
                      {"argv", {"--json", "ir", "send", name, button, "--repeat", std::to_string(repeats)}},
                      {"files", {{{"name", name}, {"data", wire::base64_encode(text)}}}}};
}

}  // namespace

std::string BrokerUrl::shown() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (user.empty() ? "" : user + "@") + (v6 ? "[" : "") + host +
           (v6 ? "]" : "") + ":" + std::to_string(port);
}

// Peels the text from the outside in: scheme, trailing slash, user part up to the '@', then host
// and port. Each step shortens rest, so the order matters.
std::optional<BrokerUrl> parse_url(std::string_view text, std::string &error)
{
    BrokerUrl u;
    std::string_view rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        u.tls = true;
        rest = text.substr(8);
    } else {
        error = "the broker's URL begins with mqtt:// or mqtts://";
        return std::nullopt;
    }
    // The first slash ends the URL, and only a single one at the very end is accepted. A slash
    // inside a password must therefore be written %2F.
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (slash + 1 != rest.size()) {
            error = "the broker's URL has no path: mqtt://[user[:password]@]host[:port]";
            return std::nullopt;
        }
        rest = rest.substr(0, slash);
    }
    // The last '@' separates user from host, so "a:p@q@h" gives host "h" and password "p@q".
    // Within the user part the first ':' splits, so a password may hold colons but a user needs
    // %3A.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view who = rest.substr(0, at);
        const auto colon = who.find(':');
        std::string password;
        if (!percent_decode(who.substr(0, colon), u.user) ||
            (colon != std::string_view::npos && !percent_decode(who.substr(colon + 1), password))) {
            error = "the broker's URL has a broken %-escape in its user or password";
            return std::nullopt;
        }
        // "user:@host" sets an empty password, while "user@host" leaves it unset.
        if (colon != std::string_view::npos)
            u.password = password;
        if (u.user.empty()) {
            error = "the broker's URL names a password without a user";
            return std::nullopt;
        }
        rest = rest.substr(at + 1);
    }
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "the broker's URL has an IPv6 address without its ']'";
            return std::nullopt;
        }
        // For "[::1]:1884" the host is "::1", and rest becomes ":1884". Dropping the bracketed
        // part also keeps the address's own colons out of the port test further down.
        u.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            error = "the broker's URL has something after its host";
            return std::nullopt;
        }
        port = rest.empty() ? std::string_view() : rest.substr(1);
    } else {
        const auto colon = rest.find(':');
        u.host = std::string(rest.substr(0, colon));
        port = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (u.host.empty()) {
        error = "the broker's URL names no host";
        return std::nullopt;
    }
    u.port = u.tls ? 8883 : 1883;
    // The search for ':' catches "host:", where a port was announced but left empty: value stays 0
    // and is refused instead of falling back to the default.
    if (!port.empty() || rest.find(':') != std::string_view::npos) {
        long value = 0;
        for (char c : port) {
            // Testing value before it grows keeps a long run of digits from overflowing. For
            // "999999" it is 99999 at the sixth digit, so the loop resets it to 0 and the range
            // test refuses it.
            if (c < '0' || c > '9' || value > 65535) {
                value = 0;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            error = "the broker's port is not 1 to 65535";
            return std::nullopt;
        }
        u.port = static_cast<int>(value);
    }
    return u;
}

// Works byte by byte, so a two-byte UTF-8 letter becomes "__". Different ids can merge, as "a:b"
// and "a_b" do. An empty id gives "_", which keeps the topic level from being empty.
std::string node_of(std::string_view id)
{
    std::string n;
    for (char c : id) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        n += keep ? c : '_';
    }
    return n.empty() ? "_" : n;
}

// A directory that cannot be opened gives an empty list and no error. skipped restarts at 0, but
// unreadable is only appended to, so the caller's earlier entries stay.
std::vector<Button> load_buttons(const std::string &dir, size_t max, size_t &skipped,
                                 std::vector<std::string> &unreadable)
{
    skipped = 0;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // The length test leaves out a file called just ".ir", which would have no stem for a
            // button's name.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ir") == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    // readdir() promises no order. discovery() builds each button's key from its index, so without
    // sorting the keys could change between runs over the same files.
    std::sort(names.begin(), names.end());
    std::vector<Button> buttons;
    for (const auto &name : names) {
        struct stat st {};
        const std::string path = dir + "/" + name;
        // lstat() does not follow links, so a linked file is passed over here just as
        // file_request() would refuse to open it.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        char why[256] = "";
        nb_irfile *file = nb_irfile_load(path.c_str(), why, sizeof why);
        if (!file) {
            unreadable.push_back(name + ": " + why);
            continue;
        }
        // Goes on counting past the limit: with max 2 and five signals, two buttons are returned
        // and skipped is 3.
        for (size_t i = 0; i < nb_irfile_count(file); ++i) {
            if (buttons.size() < max)
                buttons.push_back({name, nb_irfile_signal(file, i)->name});
            else
                ++skipped;
        }
        nb_irfile_free(file);
    }
    return buttons;
}

std::optional<wire::Json> command_request(std::string_view payload, bool emitter_only, const std::string &codes_dir,
                                          std::string &error)
{
    if (payload.size() > kMaxPayload) {
        error = "the message is longer than " + std::to_string(kMaxPayload) + " bytes";
        return std::nullopt;
    }
    // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
    // so meets the same refusal as a bare list or number.
    const wire::Json m = wire::Json::parse(payload, nullptr, false);
    if (!m.is_object()) {
        error = "the message is not a JSON object";
        return std::nullopt;
    }
    // The order decides when several forms are mixed: "timings" wins over "file", and "file" over
    // "protocol". With emitter_only the other forms are never tried, and a message without timings
    // gets the helper's error.
    if (emitter_only || m.contains("timings"))
        return emitter_request(m, error);
    if (m.contains("file"))
        return file_request(m, codes_dir, error);
    const auto p = m.find("protocol");
    if (p == m.end()) {
        error = "the message holds none of \"timings\", \"protocol\" or \"file\"";
        return std::nullopt;
    }
    if (!p->is_string()) {
        error = "\"protocol\" is not a protocol's name";
        return std::nullopt;
    }
    long long address = 0, command = 0, repeats = 0;
    // Presence is tested separately because integer_field() takes an absent field as its fallback,
    // which would quietly send address or command 0.
    if (!m.contains("address") || !m.contains("command")) {
        error = "a protocol's frame needs \"address\" and \"command\"";
        return std::nullopt;
    }
    if (!integer_field(m, "address", 0, UINT32_MAX, 0, address, error) ||
        !integer_field(m, "command", 0, UINT32_MAX, 0, command, error) ||
        !integer_field(m, "repeat", 0, kMaxRepeatCount, 0, repeats, error))
        return std::nullopt;
    return wire::Json{{"op", "send"}, {"protocol", *p}, {"address", address}, {"command", command},
                      {"repeat", repeats}};
}

// The prefix goes through node_of() because a '/' in it would add a topic level: "home/ir" with
// node "rx1" gives "<ha_prefix>/device/home_ir_rx1/config".
std::string discovery_topic(const std::string &ha_prefix, const Topics &t)
{
    return ha_prefix + "/device/" + node_of(t.prefix) + "_" + t.node + "/config";
}

wire::Json discovery(const ReceiverInfo &rx, const Topics &t, const std::string &status_topic,
                     const std::vector<Button> &buttons)
{
    // Built the same way as the name in discovery_topic(); it identifies the device and starts
    // every component's unique_id, so changing it makes Home Assistant see new entities.
    const std::string uid = node_of(t.prefix) + "_" + t.node;
    wire::Json cmps = wire::Json::object();
    auto add = [&](const std::string &key, wire::Json c) {
        c["unique_id"] = uid + "_" + key;
        cmps[key] = std::move(c);
    };
    if (rx.transmits)
        add("emitter", {{"platform", "infrared"}, {"schema", "emitter"}, {"name", "IR emitter"},
                        {"command_topic", t.of("emitter")}, {"qos", 0}});
    if (rx.captures) {
        add("receiver", {{"platform", "infrared"}, {"schema", "receiver"}, {"name", "IR receiver"},
                         {"state_topic", t.of("received")}});
        // Home Assistant takes only event types announced here, so the list covers every protocol
        // the library names, whatever this receiver has seen so far.
        wire::Json types = wire::Json::array();
        for (int p = 0; p < NB_IRPROTO_COUNT; ++p)
            types.push_back(nb_irproto_name(p));
        add("frame", {{"platform", "event"}, {"name", "IR frame"}, {"state_topic", t.of("event")},
                      {"event_types", std::move(types)}});
    }
    add("firmware", {{"platform", "sensor"}, {"name", "Firmware"}, {"state_topic", t.of("firmware")},
                     {"entity_category", "diagnostic"}, {"icon", "mdi:chip"}});
    if (rx.transmits) {
        for (size_t i = 0; i < buttons.size(); ++i) {
            const Button &b = buttons[i];
            // Cutting three characters relies on load_buttons() having kept only names that end in
            // ".ir". File "tv.ir" with button "Vol+" in first place gets the key
            // "button_0_tv_Vol_" and the name "tv Vol+".
            const std::string stem = b.file.substr(0, b.file.size() - 3);
            // The button's place in the list keeps keys apart that the
            // identifier's characters would merge.
            add("button_" + std::to_string(i) + "_" + node_of(stem) + "_" + node_of(b.name),
                {{"platform", "button"},
                 {"name", stem + " " + b.name},
                 {"command_topic", t.of("send")},
                 {"payload_press", wire::line_of({{"file", b.file}, {"button", b.name}})},
                 {"qos", 0}});
        }
    }
    return {{"device",
             {{"identifiers", {uid}},
              {"name", "norba " + rx.id},
              {"manufacturer", "norba"},
              {"model", rx.model},
              {"serial_number", rx.id},
              {"sw_version", rx.version}}},
            {"origin", {{"name", "norba"}, {"sw_version", NORBA_CLI_VERSION}}},
            {"availability", {{{"topic", status_topic}}, {{"topic", t.of("availability")}}}},
            {"availability_mode", "all"},
            {"cmps", std::move(cmps)}};
}

// The capture's durations carry no sign, so position supplies it: 9000, 4500, 560 becomes 9000,
// -4500, 560. An entry that is no integer turns into 0 rather than being dropped, which would flip
// the signs of all that follow. Without durations the list is empty.
wire::Json received_message(const wire::Json &capture)
{
    wire::Json timings = wire::Json::array();
    const auto d = capture.find("durations");
    if (d != capture.end() && d->is_array()) {
        for (size_t i = 0; i < d->size(); ++i) {
            const long long v = (*d)[i].is_number_integer() ? (*d)[i].get<long long>() : 0;
            timings.push_back(i % 2 == 0 ? v : -v);
        }
    }
    // The receivers tell no carrier: a capture is reported at the 38 kHz of
    // most remotes.
    return {{"timings", std::move(timings)}, {"modulation", kDefaultCarrier}};
}

std::vector<wire::Json> frame_events(const wire::Json &capture)
{
    std::vector<wire::Json> events;
    const auto frames = capture.find("frames");
    if (frames == capture.end() || !frames->is_array())
        return events;
    for (const auto &f : *frames) {
        // The object test must come first, since value() throws on any other JSON type. A missing
        // protocol yields null, which is no string, and that frame is passed over while the rest
        // go on.
        if (!f.is_object() || !f.value("protocol", wire::Json()).is_string())
            continue;
        nb_ir_frame frame{};
        frame.protocol = nb_irproto_by_name(f["protocol"].get<std::string>().c_str());
        if (frame.protocol < 0)
            continue;
        // A field that is missing, negative or not a whole number reads as 0, so an odd frame
        // still produces an event.
        const auto number = [&f](const char *key) {
            const auto it = f.find(key);
            return it != f.end() && it->is_number_unsigned() ? it->get<uint32_t>() : 0u;
        };
        frame.address = number("address");
        frame.command = number("command");
        // Only a JSON true counts as a repeat; a missing field or the number 1 does not.
        frame.repeat = f.value("repeat", wire::Json()) == true ? 1 : 0;
        events.push_back({{"event_type", f["protocol"]},
                          {"protocol", f["protocol"]},
                          {"address", frame.address},
                          {"command", frame.command},
                          {"repeat", frame.repeat != 0},
                          {"frame", frame_text(frame)}});
    }
    return events;
}

}  // namespace norbacli::mqtt
