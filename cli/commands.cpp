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

}  // namespace

namespace {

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

int backup_config(Session &s, std::string &path, Json &json)
{
    return backup(s, path, json);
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

}  // namespace norbacli
