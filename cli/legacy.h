// What the commands add for receivers of firmware generations 1 to 3: their
// settings (single values rather than indexed switches), the rows `info`
// shows for them, and deleting a stored button by key or by index.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "operations.h"
#include "session.h"

namespace norbacli {

// A setting with one value: a number in 0..max, or on/off.
struct ValueSetting {
    const char *name;
    int max;       // for on/off settings 1
    bool on_off;
    Supports supports;
    int (*get)(void);
    int (*set)(int);
};

// The row called name of a table of named rows (the settings), or null.
template <typename Row, size_t N>
const Row *row_named(const Row (&table)[N], const std::string &name)
{
    for (const auto &row : table) {
        if (name == row.name)
            return &row;
    }
    return nullptr;
}

// The value setting called name, or null.
const ValueSetting *find_value_setting(const std::string &name);
// "sensitivity 0-3, noise-cancel on|off, ..." for those the receiver has.
std::string value_setting_names(const Session &s);

// Every value setting, in table order.
std::span<const ValueSetting> value_settings();

// `get NAME` and `set NAME VALUE` of a value setting: {"settings": [one]}
// (get's told as listed).
Result get_value_setting(Session &s, const ValueSetting &st, Events &events);
Result set_value_setting(Session &s, const ValueSetting &st, const std::vector<std::string> &words);
// Adds every value setting the receiver has to `get`'s listing:
// {"name", "on"} or {"name", "value"}, each told as listed.
Result list_value_settings(Session &s, wire::Json &settings, Events &events);

// What `info` adds for the receiver where it has them: "variant",
// "buttons_recorded" and "buttons_remaining" (or "buttons" when its memory
// is not plausible), and each value setting by its name.
void legacy_info(Session &s, wire::Json &info);

// Checks a configuration file of an older receiver before anything is
// backed up or written: its first two bytes (big-endian) give its length,
// 5 to 1023 bytes.
Result check_legacy_config(const std::string &file, const std::vector<unsigned char> &data);

}  // namespace norbacli
