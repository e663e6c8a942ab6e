#include "commands.h"

#include <norba/fw4.h>
#include <norba/translate.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "files.h"
#include "interrupt.h"
#include "ir.h"
#include "legacy.h"
#include "operations.h"
#include "render.h"
#include "service.h"
#include "virtual.h"

namespace norbacli {

namespace {

// ---- shared pieces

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

}  // namespace

namespace {

int query_failed(Session &s, int rc, const char *what, Supports slot)
{
    return report(query_result(s.rx, rc, what, slot));
}

bool exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Saves the receiver's configuration to a new timestamped file before a
// command replaces it: beside the virtual receiver's state file, or in the
// backups directory of the state directory for a real receiver.
int backup(Session &s, std::string &path, Json &json)
{
    if (!s.rx.supports(slot::save))
        return fail(kUnsupported, "cannot back up the configuration first: saving is not supported by %s",
                    s.rx.describe().c_str());
    std::string dir, stem;
    if (s.virtual_mode) {
        dir = dir_name(s.virtual_state);
        stem = base_name(s.virtual_state);
        if (auto dot = stem.rfind(".state"); dot != std::string::npos && dot + 6 == stem.size())
            stem.erase(dot);
        stem += "-backup";
    } else {
        dir = state_dir();
        if (dir.empty())
            return fail(kFailed, "no place for backups: set HOME");
        dir += "/backups";
        stem = "backup";
    }
    if (!make_dirs(dir))
        return fail(kFailed, "cannot create %s: %s", dir.c_str(), std::strerror(errno));

    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    path = dir + "/" + stem + "-" + stamp + ".cfg";
    for (int n = 2; exists(path); ++n)
        path = dir + "/" + stem + "-" + stamp + "-" + std::to_string(n) + ".cfg";

    int rc = nb_save_config(path.c_str());
    if (rc < 0)
        return fail(kFailed, "could not back up the configuration to %s (error %d): nothing was changed", path.c_str(),
                    rc);
    json.key("backup").string(path);
    if (!s.opt.json && !s.opt.quiet) {
        // Out before the destructive step, so that no interruption loses it.
        std::fprintf(s.out(), "Backup saved to %s\n", path.c_str());
        std::fflush(s.out());
    }
    return kOk;
}

// Configuration files of every generation are far smaller: 64 KiB at most.
constexpr size_t kMaxConfigFile = 1u << 20;

uint32_t le32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Checks a configuration file before anything is backed up or written; an
// exit status. For a generation-4 receiver, image is what will be written:
// the file's image, or the image a version-1 file converts to.
int check_config_file(Session &s, const std::string &file, std::vector<unsigned char> &image)
{
    std::vector<unsigned char> data;
    if (std::string why = read_input_file(file, kMaxConfigFile, data); !why.empty())
        return fail(kFailed, "cannot read %s: %s", file.c_str(), why.c_str());
    if (data.empty())
        return fail(kFailed, "not a valid configuration file: %s is empty", file.c_str());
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
            return fail(kFailed, "not a valid configuration file: %s is an older receiver's key list, but empty or "
                                 "cut short", file.c_str());
    } else {
        valid = valid_v2_config(data.data(), data.size()) == 1;
        set_loglevel(level);
        if (!valid) {
            const bool image_magic = data.size() >= sizeof(header_t) && le32(data.data()) == NB_CFG_MAGIC;
            if (image_magic)
                return fail(kFailed, "not a valid configuration file: check value mismatch");
            return fail(kFailed, "not a valid configuration file: %s is neither a saved configuration nor an older "
                                 "receiver's key list", file.c_str());
        }
        // The check value covers the bytes, not their sense: the button count
        // must describe exactly the buttons the file holds.
        const uint64_t count = data.size() >= sizeof(header_t) ? le32(data.data() + offsetof(header_t, size)) : 0;
        if (data.size() < NB_CFG_PATTERNS || NB_CFG_PATTERNS + count * sizeof(ir_pattern_t) != data.size())
            return fail(kFailed, "not a valid configuration file: %s says it holds %llu buttons, but its %zu bytes "
                                 "hold %zu", file.c_str(), static_cast<unsigned long long>(count), data.size(),
                        data.size() < NB_CFG_PATTERNS ? size_t{0}
                                                      : (data.size() - NB_CFG_PATTERNS) / sizeof(ir_pattern_t));
        image = std::move(data);
    }
    // Generation-4 receivers do not tell the size of their configuration
    // area; no receiver reports an image larger than this.
    if (image.size() > NB_CFG_MAX_SIZE)
        return fail(kFailed, "%s is too large for the receiver: its image of %zu bytes exceeds the largest "
                             "configuration area (%d bytes)", file.c_str(), image.size(), NB_CFG_MAX_SIZE);
    return kOk;
}

// Reads the receiver's configuration back after a load or normalize and
// compares it with the image meant; with crc_recomputed the receiver
// computed the check value itself, which is then checked instead of
// compared. An exit status.
int verify_config(const std::vector<unsigned char> &meant, bool crc_recomputed, const std::string &backup_path)
{
    uint8_t *raw = nullptr;
    int len = get_config(&raw, 32, 0);
    struct Free {
        uint8_t *p;
        ~Free() { std::free(p); }
    } owner{raw};
    if (len < 0)
        return fail(kFailed, "could not read the configuration back to check it (error %d); 'norba load %s' "
                             "restores the previous one", len, backup_path.c_str());
    std::vector<unsigned char> got(raw, raw + len);
    bool same = got.size() == meant.size();
    if (same && crc_recomputed) {
        same = valid_v2_config(got.data(), got.size()) == 1 &&
               std::equal(got.begin(), got.begin() + offsetof(header_t, crc), meant.begin()) &&
               std::equal(got.begin() + sizeof(header_t), got.end(), meant.begin() + sizeof(header_t));
    } else if (same) {
        same = got == meant;
    }
    if (!same)
        return fail(kFailed, "the receiver's configuration does not match what was written: restore the previous "
                             "one with 'norba load %s'", backup_path.c_str());
    return kOk;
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
    for (const auto &st : kSettings) {
        if (name == st.name)
            return &st;
    }
    return nullptr;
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

std::vector<std::string> known_setting_names()
{
    std::vector<std::string> names;
    for (const auto &st : kSettings)
        names.emplace_back(st.name);
    return names;
}

int backup_config(Session &s, std::string &path, Json &json)
{
    return backup(s, path, json);
}

// ---- receiver information

int cmd_info(Session &s)
{
    const Receiver &rx = s.rx;
    const bool boot = rx.state == NB_FW_STATE_BOOTLOADER;
    const std::string version = rx.version();

    auto text_of = [&](Supports has, char *(*get)(void)) -> std::string {
        if (!rx.supports(has))
            return {};
        return printable(get());
    };
    std::string sku = text_of([](const nb_iface_t &t) { return t.nb_get_sku != nullptr; }, nb_get_sku);
    std::string branch = text_of([](const nb_iface_t &t) { return t.nb_fw_branch != nullptr; }, nb_fw_branch);
    std::string dirty = text_of([](const nb_iface_t &t) { return t.nb_fw_dirty != nullptr; }, nb_fw_dirty);
    std::string build = text_of([](const nb_iface_t &t) { return t.nb_fw_config != nullptr; }, nb_fw_config);
    std::string hash;
    if (rx.supports([](const nb_iface_t &t) { return t.nb_fw_scm_hash != nullptr; })) {
        // Failures come back as small negative numbers in the unsigned result.
        uint32_t h = nb_fw_scm_hash();
        if (h < 0xFFFFFF00u) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08X", h);
            hash = buf;
        }
    }
    const std::vector<InfoRow> rows = legacy_info(s);
    // Whether the last upgrade was left unfinished, where the bootloader
    // keeps a mark of it: 1, 0, or -1 when the receiver cannot tell.
    int unfinished = -1;
    if (rx.supports([](const nb_iface_t &t) { return t.nb_last_upgrade_attempt != nullptr; }))
        unfinished = std::clamp(nb_last_upgrade_attempt(), -1, 1);
    std::vector<const char *> features;
    for (const auto &f : kFeatures) {
        if (rx.supports(f.supports))
            features.push_back(f.name);
    }

    if (s.opt.json) {
        Json j;
        auto opt_string = [&j](const char *k, const std::string &v) {
            j.key(k);
            v.empty() ? j.null() : j.string(v);
        };
        j.begin_object().key("state").string(boot ? "bootloader" : "firmware").key("version").string(version);
        opt_string("sku", sku);
        opt_string("scm_hash", hash);
        opt_string("branch", branch);
        opt_string("dirty", dirty);
        opt_string("build_type", build);
        for (const auto &r : rows) {
            if (r.key.empty())
                continue;
            j.key(r.key);
            if (r.kind == InfoRow::Number)
                j.number(r.number);
            else if (r.kind == InfoRow::Boolean)
                j.boolean(r.number != 0);
            else
                j.string(r.text);
        }
        j.key("upgrade_unfinished");
        unfinished < 0 ? j.null() : j.boolean(unfinished == 1);
        j.key("supports").begin_array();
        for (const char *f : features)
            j.string(f);
        j.end_array().end_object();
        s.emit(j);
        return kOk;
    }
    auto line = [&s](const char *label, const std::string &v) {
        std::fprintf(s.out(), "%-12s %s\n", label, v.empty() ? "-" : v.c_str());
    };
    line("State:", boot ? "bootloader" : "firmware");
    line("Version:", version);
    line("SKU:", sku);
    line("SCM hash:", hash);
    line("Branch:", branch);
    line("Dirty:", dirty);
    line("Build type:", build);
    for (const auto &r : rows) {
        if (!r.label.empty())
            line(r.label.c_str(), r.text);
    }
    if (unfinished >= 0)
        line("Upgrade:", unfinished ? "unfinished: write the image again with 'norba upgrade FILE'" : "complete");
    std::string list;
    for (const char *f : features)
        list += (list.empty() ? "" : ", ") + std::string(f);
    line("Supports:", list);
    return kOk;
}

// ---- key tables

int cmd_keys(Session &s)
{
    if (!s.rx.generation4_firmware()) {
        if (s.opt.json)
            return fail(kUnsupported, "--json key tables are not supported by %s", s.rx.describe().c_str());
        int rc = s.console.library_to_user([] { return nb_display_config(); });
        return rc < 0 ? fail_result(s, rc, "reading the key table") : kOk;
    }

    uint8_t *image = nullptr;
    int len = get_config(&image, 32, 0);
    if (len < 0)
        return fail(kFailed, "could not read the configuration from the receiver (error %d)", len);
    struct Free {
        uint8_t *p;
        ~Free() { std::free(p); }
    } owner{image};

    if (!s.opt.json) {
        s.console.library_to_user([&] { return translate_mem_v2(image, static_cast<size_t>(len)); });
        return kOk;
    }

    // The image is the receiver's: its pattern count is bounded by its length.
    const size_t total = static_cast<size_t>(len);
    size_t count = total >= NB_CFG_PATTERNS ? le32(image + offsetof(header_t, size)) : 0;
    count = std::min(count, total >= NB_CFG_PATTERNS ? (total - NB_CFG_PATTERNS) / sizeof(ir_pattern_t) : 0);
    const auto names = named_records();
    Json j;
    j.begin_object().key("count").number(static_cast<long long>(count)).key("keys").begin_array();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *p = image + NB_CFG_PATTERNS + i * sizeof(ir_pattern_t);
        record_t r{p[offsetof(ir_pattern_t, report_id)], p[offsetof(ir_pattern_t, modifier)],
                   p[offsetof(ir_pattern_t, key)]};
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08X", le32(p + offsetof(ir_pattern_t, hash)));
        j.begin_object()
            .key("index").number(static_cast<long long>(i))
            .key("hash").string(hash)
            .key("ik").number(le32(p + offsetof(ir_pattern_t, te)))
            .key("long_press").number(p[offsetof(ir_pattern_t, lp)])
            .key("report_id").number(r.report_id)
            .key("modifier").number(r.modifier)
            .key("key").number(r.key)
            .key("name").string(record_name(names, r))
            .end_object();
    }
    s.emit(j.end_array().end_object());
    return kOk;
}

int cmd_keynames(Session &s)
{
    const int table = s.opt.legacy_names ? NB_KEYS_V1 : NB_KEYS_V2;
    std::vector<std::string> names;
    const int n = nb_key_name_count(table);
    for (int i = 0; i < n; ++i) {
        if (const char *name = nb_key_name_at(table, i))
            names.emplace_back(name);
    }
    std::string letters, digits, punctuation;
    for (const char *c = nb_key_chars(); *c; ++c) {
        const auto u = static_cast<unsigned char>(*c);
        (std::isalpha(u) ? letters : std::isdigit(u) ? digits : punctuation) += *c;
    }

    if (s.opt.json) {
        Json j;
        j.begin_object().key("names").begin_array();
        for (const auto &name : names)
            j.string(name);
        j.end_array().key("characters").begin_object();
        j.key("letters").string(letters).key("digits").string(digits).key("punctuation").string(punctuation);
        s.emit(j.end_object().end_object());
        return kOk;
    }
    std::fprintf(s.out(), "Key names:\n");
    for (const auto &name : names)
        std::fprintf(s.out(), "  %s\n", name.c_str());
    std::fprintf(s.out(), "Single characters:\n  letters:     %s\n  digits:      %s\n  punctuation: %s\n",
                 letters.c_str(), digits.c_str(), punctuation.c_str());
    return kOk;
}

// ---- configuration

int cmd_format(Session &s)
{
    if (!s.opt.yes) {
        if (!can_ask(s))
            return fail(kUsage, "format erases every learned button: add --yes to confirm (there is no terminal to "
                                "ask)");
        if (!ask_user(s, "Erase every learned button of the receiver (a backup is saved first)?"))
            return fail(kFailed, "format cancelled: nothing was changed");
    }
    Json j;
    j.begin_object();
    std::string path;
    if (int code = backup(s, path, j); code != kOk)
        return code;
    if (int rc = nb_format_config(); rc < 0)
        return fail_result(s, rc, "formatting");
    if (s.opt.json)
        s.emit(j.key("formatted").boolean(true).end_object());
    else if (!s.opt.quiet)
        std::fprintf(s.out(), "Receiver formatted: every learned button is erased\n");
    return kOk;
}

int cmd_save(Session &s)
{
    int rc = nb_save_config(s.opt.file.c_str());
    if (rc == -6)
        return fail(kFailed, "cannot write %s", s.opt.file.c_str());
    if (rc < 0)
        return rc == -12 ? fail_result(s, rc, "saving")
                         : fail(kFailed, "could not read the configuration from the receiver (error %d)", rc);
    if (s.opt.json)
        s.emit(Json().begin_object().key("saved").string(s.opt.file).end_object());
    else if (!s.opt.quiet)
        std::fprintf(s.out(), "Configuration saved to %s\n", s.opt.file.c_str());
    return kOk;
}

int cmd_load(Session &s)
{
    std::vector<unsigned char> image;
    if (int code = check_config_file(s, s.opt.file, image); code != kOk)
        return code;
    Json j;
    j.begin_object();
    std::string path;
    if (int code = backup(s, path, j); code != kOk)
        return code;
    const ConfigWriteGuard guard(path);
    int rc = nb_load_config(s.opt.file.c_str());
    if (rc == -6)
        return fail(kFailed, "cannot read %s", s.opt.file.c_str());
    if (rc == -1)
        return fail(kFailed, "loading %s failed; the backup %s restores the previous configuration",
                    s.opt.file.c_str(), path.c_str());
    if (rc < 0)
        return fail_result(s, rc, "loading");
    if (!image.empty()) {
        if (int code = verify_config(image, false, path); code != kOk)
            return code;
    }
    if (s.opt.json)
        s.emit(j.key("loaded").string(s.opt.file).end_object());
    else if (!s.opt.quiet)
        std::fprintf(s.out(), "Configuration loaded from %s\n", s.opt.file.c_str());
    return kOk;
}

int cmd_normalize(Session &s)
{
    Json j;
    j.begin_object();
    std::string path;
    if (int code = backup(s, path, j); code != kOk)
        return code;
    const ConfigWriteGuard guard(path);
    int rc = nb_normalize_config();
    // -1: reading or writing the image failed; a write that stopped half
    // way leaves a partly normalized image, which the backup restores.
    if (rc == -1)
        return fail(kFailed, "normalizing failed; the backup %s restores the previous configuration", path.c_str());
    if (rc < 0)
        return fail_result(s, rc, "normalizing");
    if (s.rx.generation4_firmware()) {
        if (int code = verify_config(normalized(path), true, path); code != kOk)
            return code;
    }
    if (s.opt.json)
        s.emit(j.key("normalized").boolean(true).end_object());
    else if (!s.opt.quiet)
        std::fprintf(s.out(), "Timing values normalized\n");
    return kOk;
}

// ---- settings

int cmd_get(Session &s)
{
    const auto &w = s.opt.words;
    if (w.size() > 2)
        return fail(kUsage, "get takes a setting name and an index, e.g. 'norba get rom-table 2'");
    const Setting *only = nullptr;
    long index = -1;
    if (!w.empty()) {
        if (const ValueSetting *v = find_value_setting(w[0]); v && s.rx.supports(v->supports)) {
            if (w.size() != 1)
                return fail(kUsage, "%s has no index: 'norba get %s'", v->name, v->name);
            return get_value_setting(s, *v);
        }
        only = find_setting(w[0]);
        if (!only || !s.rx.supports(only->supports))
            return fail(kUsage, "unknown setting \"%s\": %s has %s", w[0].c_str(), s.rx.describe().c_str(),
                        setting_names(s).c_str());
        if (w.size() == 2 && !parse_number(w[1], 0, only->last, index))
            return fail(kUsage, "not an index of %s: \"%s\" (use 0 to %d)", only->name, w[1].c_str(), only->last);
    }

    Json j;
    j.begin_object().key("settings").begin_array();
    for (const auto &st : kSettings) {
        if ((only && only != &st) || !s.rx.supports(st.supports))
            continue;
        for (int i = 0; i <= st.last; ++i) {
            if (index >= 0 && i != index)
                continue;
            int v = st.get(static_cast<uint32_t>(i));
            if (v < 0) {
                std::string what = "reading " + std::string(st.name) + " " + std::to_string(i);
                return query_failed(s, v, what.c_str(), st.supports);
            }
            if (s.opt.json)
                j.begin_object().key("name").string(st.name).key("index").number(i).key("on").boolean(v != 0)
                    .end_object();
            else
                std::fprintf(s.out(), "%s %d: %s\n", st.name, i, v ? "on" : "off");
        }
    }
    if (!only) {
        if (int code = list_value_settings(s, j); code != kOk)
            return code;
    }
    if (s.opt.json)
        s.emit(j.end_array().end_object());
    return kOk;
}

int cmd_set(Session &s)
{
    const auto &w = s.opt.words;
    if (const ValueSetting *v = w.empty() ? nullptr : find_value_setting(w[0]); v && s.rx.supports(v->supports))
        return set_value_setting(s, *v, w);
    const Setting *st = w.empty() ? nullptr : find_setting(w[0]);
    if (st && s.rx.supports(st->supports) && w.size() != 3)
        return fail(kUsage, "set takes a setting name, an index and on or off, e.g. 'norba set rom-table 2 on'");
    if (!st || !s.rx.supports(st->supports))
        return fail(kUsage, "unknown setting \"%s\": %s has %s", w.empty() ? "" : w[0].c_str(),
                    s.rx.describe().c_str(), setting_names(s).c_str());
    long index = 0;
    if (!parse_number(w[1], 0, st->last, index))
        return fail(kUsage, "not an index of %s: \"%s\" (use 0 to %d)", st->name, w[1].c_str(), st->last);
    uint8_t on = 0;
    if (!parse_on_off(w[2], on))
        return fail(kUsage, "not a value of %s: \"%s\" (use on or off)", st->name, w[2].c_str());
    int rc = st->set(static_cast<uint32_t>(index), on);
    if (rc < 0) {
        std::string what = "setting " + std::string(st->name) + " " + std::to_string(index);
        return query_failed(s, rc, what.c_str(), st->supports);
    }
    if (s.opt.json)
        s.emit(Json().begin_object().key("name").string(st->name).key("index").number(index).key("on")
                   .boolean(on).end_object());
    else if (!s.opt.quiet)
        std::fprintf(s.out(), "%s %ld: %s\n", st->name, index, on ? "on" : "off");
    return kOk;
}

}  // namespace norbacli
