/*
 * Serves the single-value settings and the button deletion of older receivers. One table,
 * kValueSettings, ties each setting's name and range to the library calls that read and write it
 * and to a test for their presence; lookup, get, set, listing and the info rows work from its
 * rows. Values travel as plain ints, where a negative one is a library error code. Deleting keeps
 * a fixed order: support, key and index checks first, then a backup, then the change to the
 * receiver.
 */
#include "legacy.h"

#include <norba/fw4.h>

#include "args.h"
#include "commands.h"
#include "operations.h"

namespace norbacli {

namespace {

// True when both function pointers are present in the library's table, so a setting that can be
// read but not written counts as absent. Get and Set are template arguments, which leaves the
// lambda without captures.
template <int (*nb_iface_t::*Get)(void), int (*nb_iface_t::*Set)(int)>
constexpr Supports both = [](const nb_iface_t &t) { return t.*Get != nullptr && t.*Set != nullptr; };

// Noise cancellation takes levels 0 to 3 in the library but keeps only
// their lowest bit: offered as on/off.
constexpr ValueSetting kValueSettings[] = {
    {"sensitivity", 3, false, both<&nb_iface_t::nb_get_sensitivity, &nb_iface_t::nb_set_sensitivity>,
     nb_get_sensitivity, nb_set_sensitivity},
    {"interkey-delay", 7, false, both<&nb_iface_t::nb_get_interkey_delay, &nb_iface_t::nb_set_interkey_delay>,
     nb_get_interkey_delay, nb_set_interkey_delay},
    {"noise-cancel", 1, true, both<&nb_iface_t::nb_get_noise_cancel, &nb_iface_t::nb_set_noise_cancel>,
     nb_get_noise_cancel, nb_set_noise_cancel},
    {"sleep-detect", 1, true, both<&nb_iface_t::nb_get_sleep_detect, &nb_iface_t::nb_set_sleep_detect>,
     nb_get_sleep_detect, nb_set_sleep_detect},
    {"builtin-profiles", 1, true,
     both<&nb_iface_t::nb_get_builtin_profile_support, &nb_iface_t::nb_set_builtin_profile_support>,
     nb_get_builtin_profile_support, nb_set_builtin_profile_support},
    {"sequence-modifiers", 1, true,
     both<&nb_iface_t::nb_get_sequence_modifiers, &nb_iface_t::nb_set_sequence_modifiers>,
     nb_get_sequence_modifiers, nb_set_sequence_modifiers},
};

std::string range_of(const ValueSetting &st)
{
    return st.on_off ? "on|off" : "0-" + std::to_string(st.max);
}

// Reads one value setting: its value, or a failure.
Result read_value(const Receiver &rx, const ValueSetting &st, int &value)
{
    // The getter returns a value or an error code in the same int: 0 and up is a value, so off (0)
    // is a success, and a negative code goes to library_result.
    value = st.get();
    if (value >= 0)
        return success(nullptr);
    return library_result(rx, value, (std::string("reading ") + st.name).c_str());
}

// Gives get, list and set one shape for a setting: sensitivity at 2 becomes {"name":
// "sensitivity", "value": 2}, noise-cancel at 1 becomes {"name": "noise-cancel", "on": true}.
wire::Json value_entry(const ValueSetting &st, int value)
{
    wire::Json e{{"name", st.name}};
    if (st.on_off)
        e["on"] = value != 0;
    else
        e["value"] = value;
    return e;
}

}  // namespace

const ValueSetting *find_value_setting(const std::string &name)
{
    return row_named(kValueSettings, name);
}

std::string value_setting_names(const Session &s)
{
    std::string names;
    for (const auto &st : kValueSettings) {
        // The separator depends on the text so far, not on the row's place, so a skipped first row
        // leaves no leading comma.
        if (s.rx.supports(st.supports))
            names += (names.empty() ? "" : ", ") + std::string(st.name) + " " + range_of(st);
    }
    return names;
}

std::span<const ValueSetting> value_settings()
{
    return kValueSettings;
}

Result get_value_setting(Session &s, const ValueSetting &st, Events &events)
{
    int value = 0;
    if (Result r = read_value(s.rx, st, value); !r.ok())
        return r;
    const wire::Json entry = value_entry(st, value);
    events.listed(entry);
    return success({{"settings", wire::Json::array({entry})}});
}

Result list_value_settings(Session &s, wire::Json &settings, Events &events)
{
    for (const auto &st : kValueSettings) {
        if (!s.rx.supports(st.supports))
            continue;
        int value = 0;
        // One failed read ends the listing; entries told before it stay told and stay in settings.
        if (Result r = read_value(s.rx, st, value); !r.ok())
            return r;
        settings.push_back(value_entry(st, value));
        events.listed(settings.back());
    }
    return success(nullptr);
}

Result set_value_setting(Session &s, const ValueSetting &st, const std::vector<std::string> &words)
{
    if (words.size() != 2)
        return failure(kUsage, "set %s takes one value (%s), e.g. 'norba set %s %s'", st.name, range_of(st).c_str(),
                       st.name, st.on_off ? "on" : "2");
    long value = 0;
    bool valid = false;
    if (st.on_off) {
        // Exactly four spellings count. The line below turns anything but on and 1 into 0, so
        // valid has to be looked at before value is used.
        valid = words[1] == "on" || words[1] == "off" || words[1] == "1" || words[1] == "0";
        value = words[1] == "on" || words[1] == "1";
    } else {
        // Bounds the number by the row's max, so the cast to int further down loses nothing.
        valid = parse_number(words[1], 0, st.max, value);
    }
    if (!valid)
        return failure(kUsage, "not a value of %s: \"%s\" (use %s)", st.name, words[1].c_str(),
                       st.on_off ? "on or off" : ("0 to " + std::to_string(st.max)).c_str());
    const int rc = st.set(static_cast<int>(value));
    if (rc < 0)
        return library_result(s.rx, rc, (std::string("setting ") + st.name).c_str());
    // Reports the value asked for; it is not read back from the receiver.
    return success({{"settings", wire::Json::array({value_entry(st, static_cast<int>(value))})}});
}

void legacy_info(Session &s, wire::Json &info)
{
    if (s.rx.supports([](const nb_iface_t &t) { return t.nb_product_type != nullptr; })) {
        const int product = nb_product_type();
        info["variant"] = product == NB_PRODUCT_MARVOX     ? "marvox edition"
                          : product == NB_PRODUCT_STANDARD ? "standard"
                                                           : "unknown";
    }
    if (s.rx.supports([](const nb_iface_t &t) { return t.nb_keys_recorded && t.nb_keys_remaining; })) {
        const int recorded = nb_keys_recorded();
        const int remaining = nb_keys_remaining();
        if (recorded >= 0 && remaining >= 0) {
            info["buttons_recorded"] = recorded;
            info["buttons_remaining"] = remaining;
        } else {
            // The receiver's memory is not plausible: say so instead.
            info["buttons"] = "unreadable: run 'norba format'";
        }
    }
    for (const auto &st : kValueSettings) {
        if (!s.rx.supports(st.supports))
            continue;
        // A setting that fails to read is left out, where list_value_settings would stop with the
        // error: info still shows the rest.
        const int value = st.get();
        if (value < 0)
            continue;
        if (st.on_off)
            info[st.name] = value != 0;
        else
            info[st.name] = value;
    }
}

Result check_legacy_config(const std::string &file, const std::vector<unsigned char> &data)
{
    // The receiver's memory: a 5-byte header, at most 1023 bytes in use.
    constexpr size_t kHeader = 5, kMaxSize = 1023;
    // The log level outlives this call, so it is saved, set to 0 for the check and restored before
    // either return.
    const int level = get_loglevel();
    set_loglevel(0);
    const bool size_matches = valid_v1_config(const_cast<unsigned char *>(data.data()), data.size()) == 1;
    set_loglevel(level);
    if (!size_matches || data.size() < kHeader || data.size() > kMaxSize)
        return failure(kFailed, "not a valid configuration file: %s is not an older receiver's key list (its size "
                                "field must give its length, 5 to 1023 bytes)", file.c_str());
    return success(nullptr);
}

Result ops::delete_stored(Session &s, Events &events)
{
    const auto &o = s.opt;
    const bool by_key = !o.key.empty();
    // A key, when given, wins over an index and decides which support test applies.
    if (!s.rx.supports(by_key ? slot::delete_key : slot::delete_index))
        return library_result(s.rx, -12, by_key ? "deleting by key" : "deleting by index");
    // Looked up in the receiver's own key table up front, so a misspelt key costs no backup.
    if (by_key && !known_key(o.key, key_table_of(s.rx)))
        return unknown_key(o.key);
    // An index past the stored buttons is refused before a backup is taken.
    if (!by_key) {
        // With 5 buttons recorded the indexes are 0 to 4, so 5 is refused. A negative count says
        // nothing about the index; then nb_delete_index below decides.
        const int recorded = nb_keys_recorded();
        if (recorded >= 0 && o.index >= recorded)
            return failure(kFailed, "no button at index %d: the receiver holds %d (see 'norba keys')", o.index,
                           recorded);
    }
    // Its result is also the command's: the deletion adds "deleted" to the data that already holds
    // "backup".
    Result backup = backup_configuration(s, events);
    if (!backup.ok())
        return backup;
    events.hold_config_write(backup.data["backup"].get<std::string>());
    if (by_key) {
        const int rc = nb_delete_buttons(o.key.c_str());
        // The library can still refuse a key that passed known_key; that gets the same unknown-key
        // answer, now with the code.
        if (rc == -8)
            return unknown_key(o.key, rc);
        if (rc < 0)
            return library_result(s.rx, rc, "deleting");
        // The receiver answers with the state the deletion ends in, the
        // states of a button wait.
        if (rc == NB_IR_STATE_NOT_FOUND)
            return failure(kFailed, "no button is recorded for %s (see 'norba keys')", o.key.c_str());
        backup.data["deleted"] = o.key;
    } else {
        const int rc = nb_delete_index(o.index);
        if (rc == -1)
            return library_failure(kFailed, rc, "no button at index %d (see 'norba keys'), or the receiver's memory "
                                                "is not plausible", o.index);
        if (rc < 0)
            return library_result(s.rx, rc, "deleting");
        backup.data["deleted"] = o.index;
    }
    return backup;
}

}  // namespace norbacli
