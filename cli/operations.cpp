#include "operations.h"

#include <norba/fw4.h>
#include <norba/translate.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "files.h"
#include "interrupt.h"
#include "ir.h"
#include "legacy.h"
#include "service.h"
#include "virtual.h"

namespace norbacli {

Result success(wire::Json data)
{
    Result r;
    r.data = std::move(data);
    return r;
}

namespace {

__attribute__((format(printf, 3, 0))) Result failed(int status, int result, const char *fmt, va_list ap)
{
    Result r;
    r.status = status;
    r.result = result;
    r.message = vformat(fmt, ap);
    return r;
}

}  // namespace

Result failure(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Result r = failed(status, 0, fmt, ap);
    va_end(ap);
    return r;
}

Result library_failure(int status, int result, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Result r = failed(status, result, fmt, ap);
    va_end(ap);
    return r;
}

std::string strprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    return text;
}

Result send_failed(const Receiver &rx, int rc)
{
    if (rc == -2)
        return library_failure(kFailed, rc, "the receiver is still sending: try again, or stop it with 'norba "
                                            "stop-send'");
    if (rc == -19 || rc == -12)
        return library_result(rx, rc, "sending");
    return library_failure(kFailed, rc, "the receiver did not take the signal; run with -vv for the library's log");
}

Result library_result(const Receiver &rx, int rc, const char *what)
{
    switch (rc) {
    case -12:
        if (rx.state == NB_FW_STATE_BOOTLOADER)
            return library_failure(kUnsupported, rc, "not supported by %s: the receiver is in its bootloader, run "
                                                     "'norba leave-bootloader' first", rx.describe().c_str());
        return library_failure(kUnsupported, rc, "not supported by %s", rx.describe().c_str());
    case -19:
        return library_failure(kNoReceiver, rc, "the receiver went away: is it still plugged in?");
    default:
        return library_failure(kFailed, rc, "%s failed (error %d); run with -vv for the library's log", what, rc);
    }
}

Result query_result(const Receiver &rx, int rc, const char *what, Supports slot)
{
    if (rc == -12 && rx.supports(slot))
        return library_failure(kFailed, rc, "%s failed: the receiver did not answer", what);
    return library_result(rx, rc, what);
}

// ---- what info lists, and the settings

namespace {

// What the receiver can do, as listed by `info`: a command and the slot it
// needs.
struct Feature {
    const char *name;
    Supports supports;
};
constexpr Feature kFeatures[] = {
    {"record", slot::record},
    {"record --long", slot::record_long},
    {"record --macro", slot::record_macro},
    {"record-toggle", slot::record_toggle},
    {"delete", slot::del},
    {"delete --key", slot::delete_key},
    {"delete --index", slot::delete_index},
    {"keys", slot::display},
    {"format", slot::format},
    {"save", slot::save},
    {"load", slot::load},
    {"normalize", slot::normalize},
    {"rom-table", slot::rom_table},
    {"debug-pipe", slot::debug_pipe},
    {"send-raw", slot::transmit},
    {"send-pronto", slot::transmit},
    {"stop-send", slot::transmit_kill},
    {"capture", slot::capture},
    {"log", slot::log},
    {"selftest", slot::selftest},
    {"dfu", slot::dfu},
    {"leave-bootloader", slot::leave_bootloader},
    {"firmware upload", slot::firmware_upload},
};

// A setting that `get` and `set` reach: one on/off value per index.
struct Setting {
    const char *name;
    int last;  // indexes 0..last
    Supports supports;
    int (*get)(uint32_t index);
    int (*set)(uint32_t index, uint8_t on);
};
constexpr Setting kSettings[] = {
    {"rom-table", NB_ROM_TABLES - 1, slot::rom_table, nb_get_rom_table, nb_enable_rom_table},
    {"debug-pipe", 32, slot::debug_pipe, nb_get_debug_pipe, nb_set_debug_pipe},
};

bool parse_on_off(const std::string &text, uint8_t &on)
{
    if (text == "on" || text == "1") {
        on = 1;
        return true;
    }
    if (text == "off" || text == "0") {
        on = 0;
        return true;
    }
    return false;
}

const Setting *find_setting(const std::string &name)
{
    return row_named(kSettings, name);
}

std::string setting_names(const Session &s)
{
    std::string names;
    for (const auto &st : kSettings) {
        if (s.rx.supports(st.supports))
            names += (names.empty() ? "" : ", ") + std::string(st.name) + " N";
    }
    const std::string values = value_setting_names(s);
    if (!values.empty())
        names += (names.empty() ? "" : ", ") + values;
    return names.empty() ? "none" : names;
}

// A setting name the receiver does not have. A setting of other receivers
// is one the library refuses here as unsupported (-12).
Result unknown_setting(const Session &s, const std::string &name)
{
    const bool elsewhere = find_setting(name) || find_value_setting(name);
    return library_failure(kUsage, elsewhere ? -12 : 0, "unknown setting \"%s\": %s has %s", name.c_str(),
                           s.rx.describe().c_str(), setting_names(s).c_str());
}

}  // namespace

std::vector<std::string> known_setting_names()
{
    std::vector<std::string> names;
    for (const auto &st : kSettings)
        names.emplace_back(st.name);
    return names;
}

// ---- key names and the button wait

bool known_key(const std::string &key, int table)
{
    if (key.size() == 1)
        return std::strchr(nb_key_chars(), key[0]) != nullptr && key[0] != '\0';
    const int n = nb_key_name_count(table);
    for (int i = 0; i < n; ++i) {
        if (const char *name = nb_key_name_at(table, i); name && key == name)
            return true;
    }
    return false;
}

int key_table_of(const Receiver &rx)
{
    return rx.major == 4 ? NB_KEYS_V2 : NB_KEYS_V1;
}

Result unknown_key(const std::string &key, int result)
{
    return library_failure(kUsage, result, "unknown key name \"%s\": run 'norba keynames' for the list of valid "
                                           "names", key.c_str());
}

namespace {

// wait_for_button's result when the receiver went back to its normal mode
// without the outcome of a record or delete.
constexpr int kWaitAbandoned = INT_MIN + 1;

// The result of a wait for a button press (record, delete, toggle).
Result wait_result(const Receiver &rx, int rc, const char *what, Supports slot)
{
    switch (rc) {
    case 0:
        return success(nullptr);
    case -17:
        return library_failure(kFailed, rc, "timed out waiting for a button press");
    case -4:
        return library_failure(kFailed, rc, "no space left on the receiver: delete a button or format it");
    case -5:
        return library_failure(kFailed, rc, "this button is already recorded: delete it first with 'norba delete'");
    case -6:
        return library_failure(kFailed, rc, "that button is not recorded on the receiver");
    case -7:
        // The interrupt wait of generation 1: no answer byte came.
        return library_failure(kFailed, rc, "the receiver did not report what became of the button press: check "
                                            "with 'norba keys'");
    case kWaitAbandoned:
        return failure(kFailed, "%s ended without a result: the receiver went back to its normal mode (was it "
                                "stopped from elsewhere?)", what);
    default:
        if (rc > 0)
            return failure(kFailed, "%s failed: the receiver reported the unexpected state %d", what, rc);
        return query_result(rx, rc, what, slot);
    }
}

constexpr Supports state_slots = [](const nb_iface_t &t) { return t.nb_get_state && t.nb_clear_state; };

// Whether the wait for a button can poll the receiver's state here, where a
// signal can end it. Generation 1 (firmware 0.x and 1.x) has no state
// request: its driver answers "normal mode" without asking, and the outcome
// arrives only on the interrupt endpoint, which the library's own wait
// reads.
bool answers_on_interrupt(const Receiver &rx)
{
    return rx.state == NB_FW_STATE_FIRMWARE && rx.major <= 1;
}

bool state_pollable(const Receiver &rx)
{
    return !answers_on_interrupt(rx) && rx.supports(state_slots);
}

// How long a button wait of seconds lasts, for the note that asks for the
// button: the interrupt wait has no time limit.
std::string wait_limit(const Receiver &rx, int seconds)
{
    if (answers_on_interrupt(rx))
        return "the receiver waits until one is pressed";
    return "waiting up to " + std::to_string(seconds) + " s";
}

// Poll interval of the button wait, the library's own.
constexpr int kStatePollMs = 100;
// wait_for_button's result when a signal ended the wait.
constexpr int kWaitInterrupted = INT_MIN;

// The receiver states that end a button wait, and the wait's result.
struct WaitOutcome {
    int state;
    int result;
};
constexpr WaitOutcome kWaitOutcomes[] = {
    {NB_IR_STATE_DONE, 0},
    {NB_IR_STATE_NO_SPACE, -4},
    {NB_IR_STATE_EXISTS, -5},
    {NB_IR_STATE_NOT_FOUND, -6},
};

// Seconds since it was made, on a clock that no change of the date moves.
class Stopwatch {
public:
    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The library's button wait, done here in steps a signal can end, for an
// operation started without it: polls the receiver's state while it records
// or deletes, for up to seconds. The library's results: 0, -4, -5, -6, an
// unexpected state as it is, a failed exchange, or -17 after the time-out,
// the receiver sent back to its normal mode; kWaitInterrupted on a signal.
// The normal mode ends a toggle; for a record or delete (outcome_expected)
// it means that nothing was recorded or deleted: kWaitAbandoned.
int wait_for_button(int seconds, bool outcome_expected)
{
    const Stopwatch watch;
    while (watch.seconds() < seconds) {
        if (interrupt::requested())
            return kWaitInterrupted;
        const int state = nb_get_state();
        if (state < 0)
            return interrupt::requested() ? kWaitInterrupted : state;
        if (state == STATE_PLAYBACK && outcome_expected)
            return kWaitAbandoned;
        if (state != STATE_RECORD && state != STATE_DELETE) {
            for (const auto &o : kWaitOutcomes) {
                if (o.state == state)
                    return o.result;
            }
            return state;
        }
        if (!interrupt::sleep_ms(kStatePollMs))
            return kWaitInterrupted;
    }
    nb_clear_state();
    return -17;
}

// Ends an operation that a signal interrupted: the receiver is sent back to
// its normal mode (no longer recording or deleting the next button).
Result stop_interrupted(const Receiver &rx)
{
    if (rx.supports(state_slots))
        nb_clear_state();
    return failure(interrupt::kInterrupted, "interrupted: the receiver is back in its normal mode");
}

// ---- configuration images and backups

bool exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The receiver's configuration image, read by the library; len < 0 is the
// library's failure.
struct Image {
    uint8_t *data = nullptr;
    int len = get_config(&data, 32, 0);
    Image() = default;
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image() { std::free(data); }
};

Result unreadable_image(int rc)
{
    return library_failure(kFailed, rc, "could not read the configuration from the receiver (error %d)", rc);
}

// Configuration files of every generation are far smaller: 64 KiB at most.
constexpr size_t kMaxConfigFile = 1u << 20;

uint32_t le32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Checks a configuration file before anything is backed up or written. For
// a generation-4 receiver, image is what will be written:
// the file's image, or the image a version-1 file converts to.
Result check_config_file(Session &s, const std::string &file, std::vector<unsigned char> &image)
{
    std::vector<unsigned char> data;
    // Refused here as the library's load refuses a file it cannot read.
    if (std::string why = read_input_file(file, kMaxConfigFile, data); !why.empty())
        return library_failure(kFailed, -6, "cannot read %s: %s", file.c_str(), why.c_str());
    if (data.empty())
        return failure(kFailed, "not a valid configuration file: %s is empty", file.c_str());
    if (!s.rx.generation4_firmware())
        return check_legacy_config(file, data);

    // The library's checks log every refusal; the one line below says it.
    const int level = get_loglevel();
    set_loglevel(0);
    bool valid = false;
    if (valid_v1_config(data.data(), data.size()) == 1) {
        ssize_t len = 0;
        unsigned char *converted = convert_config(data.data(), data.size(), &len);
        if (converted)
            image.assign(converted, converted + len);
        std::free(converted);
        set_loglevel(level);
        if (!converted)
            return failure(kFailed, "not a valid configuration file: %s is an older receiver's key list, but empty "
                                    "or cut short", file.c_str());
    } else {
        valid = valid_v2_config(data.data(), data.size()) == 1;
        set_loglevel(level);
        if (!valid) {
            const bool image_magic = data.size() >= sizeof(header_t) && le32(data.data()) == NB_CFG_MAGIC;
            if (image_magic)
                return failure(kFailed, "not a valid configuration file: check value mismatch");
            return failure(kFailed, "not a valid configuration file: %s is neither a saved configuration nor an "
                                    "older receiver's key list", file.c_str());
        }
        // The check value covers the bytes, not their sense: the button count
        // must describe exactly the buttons the file holds.
        const uint64_t count = data.size() >= sizeof(header_t) ? le32(data.data() + offsetof(header_t, size)) : 0;
        if (data.size() < NB_CFG_PATTERNS || NB_CFG_PATTERNS + count * sizeof(ir_pattern_t) != data.size())
            return failure(kFailed, "not a valid configuration file: %s says it holds %llu buttons, but its %zu "
                                    "bytes hold %zu", file.c_str(), static_cast<unsigned long long>(count),
                           data.size(), data.size() < NB_CFG_PATTERNS
                                            ? size_t{0}
                                            : (data.size() - NB_CFG_PATTERNS) / sizeof(ir_pattern_t));
        image = std::move(data);
    }
    // Generation-4 receivers do not tell the size of their configuration
    // area; no receiver reports an image larger than this.
    if (image.size() > NB_CFG_MAX_SIZE)
        return failure(kFailed, "%s is too large for the receiver: its image of %zu bytes exceeds the largest "
                                "configuration area (%d bytes)", file.c_str(), image.size(), NB_CFG_MAX_SIZE);
    return success(nullptr);
}

// Reads the receiver's configuration back after a load or normalize and
// compares it with the image meant; with crc_recomputed the receiver
// computed the check value itself, which is then checked instead of
// compared.
Result verify_config(const std::vector<unsigned char> &meant, bool crc_recomputed, const std::string &backup_path)
{
    const Image read;
    if (read.len < 0)
        return library_failure(kFailed, read.len, "could not read the configuration back to check it (error %d); "
                                                  "'norba load %s' restores the previous one", read.len,
                               backup_path.c_str());
    std::vector<unsigned char> got(read.data, read.data + read.len);
    bool same = got.size() == meant.size();
    if (same && crc_recomputed) {
        same = valid_v2_config(got.data(), got.size()) == 1 &&
               std::equal(got.begin(), got.begin() + offsetof(header_t, crc), meant.begin()) &&
               std::equal(got.begin() + sizeof(header_t), got.end(), meant.begin() + sizeof(header_t));
    } else if (same) {
        same = got == meant;
    }
    if (!same)
        return failure(kFailed, "the receiver's configuration does not match what was written: restore the "
                                "previous one with 'norba load %s'", backup_path.c_str());
    return success(nullptr);
}

// The image normalizing was meant to leave: the image before it (the
// backup) with every pattern's timing value set to the most common one the
// library counted in nums and hits (the first of equal counts), unchanged
// when it counted none. Empty when the backup cannot be read.
std::vector<unsigned char> normalized(const std::string &backup_path)
{
    std::vector<unsigned char> image;
    if (!read_input_file(backup_path, kMaxConfigFile, image).empty() || image.size() < NB_CFG_PATTERNS)
        return {};
    if (nums[0] == -1)
        return image;
    int best = 0;
    for (int i = 1; i < NB_NORMALIZE_SLOTS && nums[i] != -1; ++i) {
        if (hits[i] > hits[best])
            best = i;
    }
    const auto common = static_cast<uint32_t>(nums[best]);
    const size_t fit = (image.size() - NB_CFG_PATTERNS) / sizeof(ir_pattern_t);
    const size_t count = std::min<size_t>(le32(image.data() + offsetof(header_t, size)), fit);
    for (size_t i = 0; i < count; ++i) {
        uint8_t *te = image.data() + NB_CFG_PATTERNS + i * sizeof(ir_pattern_t) + offsetof(ir_pattern_t, te);
        for (int b = 0; b < 4; ++b)
            te[b] = static_cast<uint8_t>(common >> (8 * b));
    }
    return image;
}

// A stored key record and the key name or character it stands for.
struct NamedRecord {
    record_t rec;
    std::string name;
};

// Every character and key name of the generation-4 table with its record,
// in table order (the characters come first).
std::vector<NamedRecord> named_records()
{
    std::vector<NamedRecord> all;
    for (const char *c = nb_key_chars(); *c; ++c) {
        record_t r{};
        if (translate_v2(static_cast<unsigned char>(*c), &r) == 1)
            all.push_back({r, std::string(1, *c)});
    }
    const int n = nb_key_name_count(NB_KEYS_V2);
    for (int i = 0; i < n; ++i) {
        const char *name = nb_key_name_at(NB_KEYS_V2, i);
        if (!name)
            continue;
        std::string copy = name;
        record_t r{};
        if (translate_word_v2(copy.data(), &r) == 1)
            all.push_back({r, copy});
    }
    return all;
}

// The name of a stored record, matched as the library's key table display
// matches it: keyboard records by modifier and key, the others by report
// and modifier. Null when no row matches.
const char *record_name(const std::vector<NamedRecord> &table, const record_t &r)
{
    for (const auto &row : table) {
        bool match = r.report_id == NB_REPORT_KEYBOARD
                         ? row.rec.key == r.key && row.rec.modifier == r.modifier
                         : row.rec.report_id == r.report_id && row.rec.modifier == r.modifier;
        if (match)
            return row.name.c_str();
    }
    return nullptr;
}

}  // namespace

ConfigWriteGuard::ConfigWriteGuard(const std::string &backup_path)
    : forced_("\nStopped: the receiver's configuration is half written; restore it with 'norba load " + backup_path +
              "'.\n"),
      guard_(interrupt::Guard::Mode::Confirm,
             "\nStopping now leaves a half-written configuration on the receiver; the write goes on. Press "
             "Ctrl-C again to stop anyway.\n",
             forced_.c_str())
{
}

bool backup_place(bool virtual_mode, const std::string &virtual_state, std::string &dir, std::string &stem)
{
    if (virtual_mode) {
        dir = dir_name(virtual_state);
        stem = base_name(virtual_state);
        if (auto dot = stem.rfind(".state"); dot != std::string::npos && dot + 6 == stem.size())
            stem.erase(dot);
        stem += "-backup";
        return true;
    }
    dir = state_dir();
    stem = "backup";
    if (dir.empty())
        return false;
    dir += "/backups";
    return true;
}

// Saves the receiver's configuration to a new timestamped file before an
// operation replaces it. {"backup": path}.
Result backup_configuration(Session &s, Events &events)
{
    if (!s.rx.supports(slot::save))
        return failure(kUnsupported, "cannot back up the configuration first: saving is not supported by %s",
                       s.rx.describe().c_str());
    std::string dir, stem;
    if (!backup_place(s.virtual_mode, s.virtual_state, dir, stem))
        return failure(kFailed, "no place for backups: set HOME");
    if (!make_dirs(dir))
        return failure(kFailed, "cannot create %s: %s", dir.c_str(), std::strerror(errno));

    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string path = dir + "/" + stem + "-" + stamp + ".cfg";
    for (int n = 2; exists(path); ++n)
        path = dir + "/" + stem + "-" + stamp + "-" + std::to_string(n) + ".cfg";

    int rc = nb_save_config(path.c_str());
    if (rc < 0)
        return library_failure(kFailed, rc, "could not back up the configuration to %s (error %d): nothing was "
                                            "changed", path.c_str(), rc);
    events.backed_up(path);
    return success({{"backup", path}});
}

namespace ops {

// ---- receiver information

Result info(Session &s, Events &)
{
    const Receiver &rx = s.rx;
    auto text_of = [&](Supports has, char *(*get)(void)) -> wire::Json {
        if (!rx.supports(has))
            return nullptr;
        std::string text = printable(get());
        return text.empty() ? wire::Json() : wire::Json(text);
    };
    wire::Json sku = text_of([](const nb_iface_t &t) { return t.nb_get_sku != nullptr; }, nb_get_sku);
    wire::Json branch = text_of([](const nb_iface_t &t) { return t.nb_fw_branch != nullptr; }, nb_fw_branch);
    wire::Json dirty = text_of([](const nb_iface_t &t) { return t.nb_fw_dirty != nullptr; }, nb_fw_dirty);
    wire::Json build = text_of([](const nb_iface_t &t) { return t.nb_fw_config != nullptr; }, nb_fw_config);
    wire::Json hash;
    if (rx.supports([](const nb_iface_t &t) { return t.nb_fw_scm_hash != nullptr; })) {
        // Failures come back as small negative numbers in the unsigned result.
        uint32_t h = nb_fw_scm_hash();
        if (h < 0xFFFFFF00u) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08X", h);
            hash = buf;
        }
    }
    wire::Json j{{"state", rx.state_name()}, {"version", rx.version()}, {"sku", sku}, {"scm_hash", hash},
                 {"branch", branch}, {"dirty", dirty}, {"build_type", build}};
    legacy_info(s, j);
    // Whether the last upgrade was left unfinished, where the bootloader
    // keeps a mark of it; null when the receiver cannot tell.
    j["upgrade_unfinished"] = nullptr;
    if (rx.supports([](const nb_iface_t &t) { return t.nb_last_upgrade_attempt != nullptr; })) {
        if (const int unfinished = std::clamp(nb_last_upgrade_attempt(), -1, 1); unfinished >= 0)
            j["upgrade_unfinished"] = unfinished == 1;
    }
    wire::Json features = wire::Json::array();
    for (const auto &f : kFeatures) {
        if (rx.supports(f.supports))
            features.push_back(f.name);
    }
    j["supports"] = std::move(features);
    return success(std::move(j));
}

// ---- settings

Result get(Session &s, Events &events)
{
    const auto &w = s.opt.words;
    if (w.size() > 2)
        return failure(kUsage, "get takes a setting name and an index, e.g. 'norba get rom-table 2'");
    const Setting *only = nullptr;
    long index = -1;
    if (!w.empty()) {
        if (const ValueSetting *v = find_value_setting(w[0]); v && s.rx.supports(v->supports)) {
            if (w.size() != 1)
                return failure(kUsage, "%s has no index: 'norba get %s'", v->name, v->name);
            return get_value_setting(s, *v, events);
        }
        only = find_setting(w[0]);
        if (!only || !s.rx.supports(only->supports))
            return unknown_setting(s, w[0]);
        if (w.size() == 2 && !parse_number(w[1], 0, only->last, index))
            return failure(kUsage, "not an index of %s: \"%s\" (use 0 to %d)", only->name, w[1].c_str(),
                           only->last);
    }

    wire::Json settings = wire::Json::array();
    for (const auto &st : kSettings) {
        if ((only && only != &st) || !s.rx.supports(st.supports))
            continue;
        for (int i = 0; i <= st.last; ++i) {
            if (index >= 0 && i != index)
                continue;
            int v = st.get(static_cast<uint32_t>(i));
            if (v < 0) {
                std::string what = "reading " + std::string(st.name) + " " + std::to_string(i);
                return query_result(s.rx, v, what.c_str(), st.supports);
            }
            settings.push_back({{"name", st.name}, {"index", i}, {"on", v != 0}});
            events.listed(settings.back());
        }
    }
    if (!only) {
        if (Result r = list_value_settings(s, settings, events); !r.ok())
            return r;
    }
    return success({{"settings", settings}});
}

Result set(Session &s, Events &)
{
    const auto &w = s.opt.words;
    if (const ValueSetting *v = w.empty() ? nullptr : find_value_setting(w[0]); v && s.rx.supports(v->supports))
        return set_value_setting(s, *v, w);
    const Setting *st = w.empty() ? nullptr : find_setting(w[0]);
    if (st && s.rx.supports(st->supports) && w.size() != 3)
        return failure(kUsage, "set takes a setting name, an index and on or off, e.g. 'norba set rom-table 2 on'");
    if (!st || !s.rx.supports(st->supports))
        return unknown_setting(s, w.empty() ? "" : w[0]);
    long index = 0;
    if (!parse_number(w[1], 0, st->last, index))
        return failure(kUsage, "not an index of %s: \"%s\" (use 0 to %d)", st->name, w[1].c_str(), st->last);
    uint8_t on = 0;
    if (!parse_on_off(w[2], on))
        return failure(kUsage, "not a value of %s: \"%s\" (use on or off)", st->name, w[2].c_str());
    int rc = st->set(static_cast<uint32_t>(index), on);
    if (rc < 0) {
        std::string what = "setting " + std::string(st->name) + " " + std::to_string(index);
        return query_result(s.rx, rc, what.c_str(), st->supports);
    }
    return success({{"name", st->name}, {"index", index}, {"on", on != 0}});
}

// ---- recording

Result record(Session &s, Events &events)
{
    const auto &o = s.opt;
    Supports need = o.long_press ? slot::record_long : o.macro ? slot::record_macro : slot::record;
    if (!s.rx.supports(need))
        return library_result(s.rx, -12, "recording");
    if (!known_key(o.key, key_table_of(s.rx)))
        return unknown_key(o.key);

    const char *kind = o.long_press ? "long press" : o.macro ? "macro" : "plain";
    // The wait is done here, where a signal can end it, when the receiver's
    // state can be polled.
    const bool own_wait = o.wait > 0 && state_pollable(s.rx);
    if (own_wait)
        events.hold_signals();
    const int library_wait = own_wait ? 0 : o.wait;
    if (o.wait > 0)
        events.note(strprintf("Press the remote's button for %s now (%s)...", o.key.c_str(),
                           wait_limit(s.rx, o.wait).c_str()));
    int rc = o.long_press ? nb_set_record_lp(o.key.c_str(), library_wait)
             : o.macro    ? nb_set_record_macro(o.key.c_str(), library_wait)
                          : nb_set_record(o.key.c_str(), library_wait);
    if (rc == 0 && own_wait)
        rc = wait_for_button(o.wait, true);
    if (own_wait && interrupt::requested())
        return stop_interrupted(s.rx);
    if (rc == -8)
        return unknown_key(o.key, rc);
    if (Result r = wait_result(s.rx, rc, "recording", need); !r.ok())
        return r;
    if (o.wait > 0)
        publish({{"event", "learned"}, {"key", o.key}, {"mode", kind}});
    return success({{"key", o.key}, {"mode", kind}, {"waited", o.wait > 0}});
}

Result record_toggle(Session &s, Events &events)
{
    const bool own_wait = s.opt.wait > 0 && state_pollable(s.rx);
    if (own_wait)
        events.hold_signals();
    if (s.opt.wait > 0)
        events.note("Press the remote's button now (" + wait_limit(s.rx, s.opt.wait) + ")...");
    int rc = nb_record_toggle(own_wait ? 0 : s.opt.wait);
    if (rc == 0 && own_wait)
        rc = wait_for_button(s.opt.wait, false);
    if (own_wait && interrupt::requested())
        return stop_interrupted(s.rx);
    if (Result r = wait_result(s.rx, rc, "toggling recording", slot::record_toggle); !r.ok())
        return r;
    return success({{"toggled", true}});
}

Result del(Session &s, Events &events)
{
    // The wait is done here so that it lasts what the user asked for, and
    // where a signal can end it when the receiver's state can be polled.
    const bool own_wait = s.opt.wait > 0 && state_pollable(s.rx);
    if (own_wait)
        events.hold_signals();
    int rc = nb_set_delete(0);
    if (rc == 0 && s.opt.wait > 0) {
        events.note("Press the remote's button to forget now (" + wait_limit(s.rx, s.opt.wait) + ")...");
        rc = own_wait ? wait_for_button(s.opt.wait, true) : nb_set_interrupt(s.opt.wait);
    }
    if (own_wait && interrupt::requested())
        return stop_interrupted(s.rx);
    if (Result r = wait_result(s.rx, rc, "deleting", slot::del); !r.ok())
        return r;
    if (s.opt.wait > 0)
        publish({{"event", "deleted"}});
    return success({{"deleted", s.opt.wait > 0}});
}

// ---- IR transmission and capture

Result send_raw(Session &s, Events &)
{
    RawSignal sig = parse_durations(split_words(s.opt.words));
    if (!sig.error.empty())
        return failure(kUsage, "%s", sig.error.c_str());
    int rc = nb_transmit_raw(sig.durations.data(), static_cast<uint16_t>(sig.durations.size()),
                             static_cast<uint16_t>(s.opt.gap_ms), static_cast<uint8_t>(s.opt.repeat));
    if (rc == -2 || rc == -1)
        return send_failed(s.rx, rc);
    if (rc < 0)
        return query_result(s.rx, rc, "sending", slot::transmit);
    // A signal ends on a mark: the library drops a trailing space.
    const size_t given = sig.durations.size();
    const size_t sent = given % 2 == 0 ? given - 1 : given;
    publish({{"event", "sent"}, {"durations", sent}});
    return success({{"sent", sent}});
}

Result send_pronto(Session &s, Events &)
{
    ProntoCode code = parse_pronto(split_words(s.opt.words));
    if (!code.error.empty())
        return failure(kUsage, "%s", code.error.c_str());
    int rc = norba_send_pronto(code.words.data(), static_cast<uint32_t>(code.words.size()),
                               static_cast<uint8_t>(s.opt.repeat));
    // The receiver still sending says so as every transmission does.
    if (rc == -2)
        return send_failed(s.rx, rc);
    if (rc < 0)
        return library_failure(kFailed, rc, "the Pronto code cannot be sent: a sequence is too long for the "
                                            "receiver, or a duration exceeds 65535 microseconds");
    publish({{"event", "sent"}, {"pronto_words", code.words.size()}});
    return success({{"sent", code.words.size()}});
}

Result capture(Session &s, Events &events)
{
    if (Result r = check_save_destination(s.opt.save_file); !r.ok())
        return r;
    events.hold_signals();
    events.note(strprintf("Point a remote at the receiver and press a button (waiting up to %d s)...",
                       s.opt.timeout));
    wire::Json captures = wire::Json::array();
    // A failure after the first captures gives them with it.
    auto with_captures = [&captures](Result r) {
        r.data = {{"captures", captures}};
        return r;
    };
    ir_packet own{};
    ir_packet &ir = s.capture_begun ? *s.capture_begun : own;
    int got = 0;
    const Stopwatch watch;
    while (got < s.opt.count && watch.seconds() < s.opt.timeout) {
        if (interrupt::requested())
            return stop_interrupted(s.rx);
        int rc = nb_ir_packet_poll(&ir);
        if (rc < 0 && interrupt::requested())
            return stop_interrupted(s.rx);
        if (rc < 0)
            return with_captures(library_result(s.rx, rc, "capturing"));
        if (rc == 1) {
            publish_capture(ir);
            const size_t len = std::min<size_t>(ir.len, NB_IR_PACKET_MAX);
            wire::Json c{{"elapsed", ir.elapsed}};
            c["durations"] = std::vector<unsigned>(ir.buf, ir.buf + len);
            if (s.opt.decode)
                c["frames"] = capture_frames(ir);
            captures.push_back(std::move(c));
            events.captured(ir);
            ++got;
            const ir_packet heard = ir;
            ir = ir_packet{};
            if (!s.opt.save_file.empty()) {
                if (Result r = save_capture(s.opt, heard, events); !r.ok())
                    return with_captures(r);
            }
        } else {
            // An empty poll may come back at once; do not spin on it.
            interrupt::sleep_ms(10);
        }
    }
    if (got < s.opt.count)
        // The library's code for a wait that timed out.
        return with_captures(library_failure(kFailed, -17, "timed out waiting for an IR signal (%d of %d captured)",
                                             got, s.opt.count));
    return success({{"captures", captures}});
}


// ---- key tables

Result keys(Session &s, Events &)
{
    if (!s.rx.generation4_firmware())
        return failure(kUnsupported, "--json key tables are not supported by %s", s.rx.describe().c_str());
    const Image read;
    if (read.len < 0)
        return unreadable_image(read.len);
    const uint8_t *image = read.data;

    // The image is the receiver's: its pattern count is bounded by its length.
    const size_t total = static_cast<size_t>(read.len);
    size_t count = total >= NB_CFG_PATTERNS ? le32(image + offsetof(header_t, size)) : 0;
    count = std::min(count, total >= NB_CFG_PATTERNS ? (total - NB_CFG_PATTERNS) / sizeof(ir_pattern_t) : 0);
    const auto names = named_records();
    wire::Json list = wire::Json::array();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *p = image + NB_CFG_PATTERNS + i * sizeof(ir_pattern_t);
        record_t r{p[offsetof(ir_pattern_t, report_id)], p[offsetof(ir_pattern_t, modifier)],
                   p[offsetof(ir_pattern_t, key)]};
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08X", le32(p + offsetof(ir_pattern_t, hash)));
        const char *name = record_name(names, r);
        list.push_back({{"index", i},
                        {"hash", hash},
                        {"ik", le32(p + offsetof(ir_pattern_t, te))},
                        {"long_press", p[offsetof(ir_pattern_t, lp)]},
                        {"report_id", r.report_id},
                        {"modifier", r.modifier},
                        {"key", r.key},
                        {"name", name ? wire::Json(name) : wire::Json()}});
    }
    return success({{"count", count}, {"keys", list}});
}

Result print_keys(Session &s, Events &)
{
    if (!s.rx.generation4_firmware()) {
        int rc = s.console.library_to_user([] { return nb_display_config(); });
        return rc < 0 ? library_result(s.rx, rc, "reading the key table") : success(nullptr);
    }
    const Image read;
    if (read.len < 0)
        return unreadable_image(read.len);
    s.console.library_to_user([&] { return translate_mem_v2(read.data, static_cast<size_t>(read.len)); });
    return success(nullptr);
}

Result keynames(Session &s, Events &)
{
    const int table = s.opt.legacy_names ? NB_KEYS_V1 : NB_KEYS_V2;
    wire::Json names = wire::Json::array();
    const int n = nb_key_name_count(table);
    for (int i = 0; i < n; ++i) {
        if (const char *name = nb_key_name_at(table, i))
            names.push_back(name);
    }
    std::string letters, digits, punctuation;
    for (const char *c = nb_key_chars(); *c; ++c) {
        const auto u = static_cast<unsigned char>(*c);
        (std::isalpha(u) ? letters : std::isdigit(u) ? digits : punctuation) += *c;
    }
    wire::Json characters{{"letters", letters}, {"digits", digits}, {"punctuation", punctuation}};
    return success({{"names", names}, {"characters", characters}});
}

// ---- configuration

Result format(Session &s, Events &events)
{
    Result backup = backup_configuration(s, events);
    if (!backup.ok())
        return backup;
    if (int rc = nb_format_config(); rc < 0)
        return library_result(s.rx, rc, "formatting");
    backup.data["formatted"] = true;
    return backup;
}

Result save(Session &s, Events &)
{
    const std::string &file = s.opt.file;
    int rc = nb_save_config(file.c_str());
    if (rc == -6)
        return library_failure(kFailed, rc, "cannot write %s", file.c_str());
    if (rc == -12)
        return library_result(s.rx, rc, "saving");
    if (rc < 0)
        return unreadable_image(rc);
    return success({{"saved", file}});
}

Result load(Session &s, Events &events)
{
    const std::string &file = s.opt.file;
    std::vector<unsigned char> image;
    if (Result r = check_config_file(s, file, image); !r.ok())
        return r;
    Result backup = backup_configuration(s, events);
    if (!backup.ok())
        return backup;
    const std::string path = backup.data["backup"];
    events.hold_config_write(path);
    int rc = nb_load_config(file.c_str());
    if (rc == -6)
        return library_failure(kFailed, rc, "cannot read %s", file.c_str());
    if (rc == -1)
        return library_failure(kFailed, rc, "loading %s failed; the backup %s restores the previous configuration",
                               file.c_str(), path.c_str());
    if (rc < 0)
        return library_result(s.rx, rc, "loading");
    if (!image.empty()) {
        if (Result r = verify_config(image, false, path); !r.ok())
            return r;
    }
    backup.data["loaded"] = file;
    return backup;
}

Result normalize(Session &s, Events &events)
{
    Result backup = backup_configuration(s, events);
    if (!backup.ok())
        return backup;
    const std::string path = backup.data["backup"];
    events.hold_config_write(path);
    int rc = nb_normalize_config();
    // -1: reading or writing the image failed; a write that stopped half
    // way leaves a partly normalized image, which the backup restores.
    if (rc == -1)
        return library_failure(kFailed, rc, "normalizing failed; the backup %s restores the previous configuration",
                               path.c_str());
    if (rc < 0)
        return library_result(s.rx, rc, "normalizing");
    if (s.rx.generation4_firmware()) {
        if (Result r = verify_config(normalized(path), true, path); !r.ok())
            return r;
    }
    backup.data["normalized"] = true;
    return backup;
}

// ---- device

Result log(Session &s, Events &)
{
    // Each call hands over the next piece of the receiver's log, up to 52
    // characters; the bound keeps a receiver that never ends from holding
    // the command forever.
    constexpr int kMaxPieces = 4096;
    std::string text;
    for (int i = 0; i < kMaxPieces; ++i) {
        char piece[64] = {};
        int rc = nb_log(piece);
        if (rc < 0)
            return query_result(s.rx, rc, "reading the log", slot::log);
        if (rc == 0)
            break;
        piece[sizeof piece - 1] = '\0';
        for (const char *p = piece; *p; ++p)
            text += (*p == '\n' || *p == '\t' || (*p >= 0x20 && *p < 0x7F)) ? *p : '?';
    }
    return success({{"log", text}});
}

Result selftest(Session &s, Events &events)
{
    events.note("Running the self-test: the receiver records its own test signals...");
    int rc = nb_unit_test();
    if (rc == -1)
        return library_failure(kFailed, rc, "self-test failed: the receiver did not learn its own test signals");
    if (rc < 0)
        return library_result(s.rx, rc, "the self-test");
    return success({{"passed", true}});
}

Result dfu(Session &s, Events &)
{
    int rc = nb_device_set_dfu();
    if (rc == -1)
        return library_failure(kFailed, rc, "the receiver refused to restart into its bootloader");
    if (rc < 0)
        return library_result(s.rx, rc, "restarting into the bootloader");
    return success({{"bootloader", true}, {"already", rc == 1}});
}

Result leave_bootloader(Session &s, Events &)
{
    const bool already = s.rx.state == NB_FW_STATE_FIRMWARE;
    if (!already) {
        // Bootloader 1 has no way back to the firmware on request (its
        // leave operation refuses with -12): only a written image starts it.
        const int rc = s.rx.supports(slot::leave_bootloader) ? nb_leave_bootloader() : -EWRONGDEV;
        if (rc == -EWRONGDEV)
            return library_failure(kUnsupported, rc, "%s cannot start the receiver's firmware on request: write a "
                                                     "firmware image with 'norba upgrade FILE', which starts it",
                                   s.rx.describe().c_str());
        if (rc < 0)
            return library_result(s.rx, rc, "leaving the bootloader");
    }
    return success({{"firmware", true}, {"already", already}});
}

Result stop_send(Session &s, Events &)
{
    if (int rc = nb_transmit_kill(); rc < 0)
        return query_result(s.rx, rc, "stopping the transmission", slot::transmit_kill);
    return success({{"stopped", true}});
}

}  // namespace ops

}  // namespace norbacli
