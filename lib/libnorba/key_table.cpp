// Printing shared by both key table generations, and the listing API.
#include "libnorba/key_table.h"

#include <algorithm>
#include <cstdio>

#include <norba/norba.h>

namespace norba {
namespace {

// Modifier names by bit number.
constexpr std::array<const char *, 8> kModifierNames{
    "left_ctrl",  "left_shift",  "left_alt",  "left_cmd",
    "right_ctrl", "right_shift", "right_alt", "right_cmd",
};

// The characters of the character rows in code order, NUL-terminated.
constexpr auto kKeyChars = [] {
    // One slot for each row of both tables plus one, so the characters can't fill the array; the
    // zeros left by the initialiser end the string.
    std::array<char, kKeyboardRows.size() + kLateCharRows.size() + 1> chars{};
    std::size_t n = 0;
    // Scanning by code rather than by row puts the late 'K', 'k' and '~' in their places among the
    // others. Code 0 is left out because it would end the string early.
    for (int c = 1; c < 0x80; ++c) {
        auto is_c = [c](const key_table &row) { return is_char_row(row) && row.ascii == c; };
        if (std::any_of(kKeyboardRows.begin(), kKeyboardRows.end(), is_c) ||
            std::any_of(kLateCharRows.begin(), kLateCharRows.end(), is_c))
            chars[n++] = static_cast<char>(c);
    }
    return chars;
}();

const key_set *key_set_of(int version)
{
    switch (version) {
    case NB_KEYS_V1:
        return &key_set_v1();
    case NB_KEYS_V2:
        return &key_set_v2();
    default:
        return nullptr;
    }
}

}  // namespace

void print_modifier(uint8_t mod)
{
    // Compares the whole value, not a masked bit: 0x02 prints left_shift, while 0x03 equals no
    // single bit and prints nothing.
    for (std::size_t bit = 0; bit < kModifierNames.size(); ++bit)
        if (mod == 1u << bit)
            printf("%s", kModifierNames[bit]);
}

// Mask 0x05 prints "left_ctrl+left_alt"; 0 prints nothing.
void print_modifiers(uint8_t mod)
{
    bool first = true;
    for (std::size_t bit = 0; bit < kModifierNames.size(); ++bit) {
        const uint8_t flag = static_cast<uint8_t>(1u << bit);
        if (!(mod & flag))
            continue;
        if (!first)
            printf("+");
        print_modifier(flag);
        first = false;
    }
}

void print_row(const key_table &row, const char *sep)
{
    // The marker has to be tested first, since a named row also has a character in ascii, the
    // filler '0'.
    if (is_char_row(row))
        printf("%s%c\n", sep, row.ascii);
    else
        printf("%s%s\n", sep, row.opt);
}

void print_unlisted(uint8_t mod, uint8_t usage, const char *sep, int width)
{
    print_modifiers(mod);
    // The search ignores mod and takes the first match in table order, so usage 0x1E gives '!'
    // from row 0, not '1'.
    const key_table *row = search_table_key(usage);
    if (!row)
        printf("%s%-*c\n", sep, width, '?');  // "?" when no keyboard row has the usage
    else if (is_char_row(*row))
        printf("%s%-*c\n", sep, width, row->ascii);
    else
        printf("%s%-*s\n", sep, width, row->opt);
}

void print_usage()
{
    printf("usage:\n");
    printf(" norba record 'word'");
    printf("Available Options:\t\n");
    printf("  escape, return, enter, escape, backspace, delete, \n"
           "  tab, space, F[1-12], printscreen, scroll, pause, \n"
           "  insert, home, pageup, pagedown, end, right, left, \n"
           "  down, up, wake, media keys:\n"
           "  eject, vol_up, vol_down, mute, play/pause, stop, \n"
           "  fastforward, rewind\n");
}

}  // namespace norba

using namespace norba;

extern "C" {

// Counts distinct names, not rows: character rows and repeated names are left out.
int nb_key_name_count(int version)
{
    const key_set *keys = key_set_of(version);
    return keys ? static_cast<int>(keys->names.size()) : NB_ERR_NOT_A_KEY;
}

const char *nb_key_name_at(int version, int i)
{
    const key_set *keys = key_set_of(version);
    if (!keys || i < 0 || static_cast<std::size_t>(i) >= keys->names.size())
        return nullptr;
    // Two steps: i picks an entry of names, which is itself a row number. The pointer returned
    // leads into that row, not to a copy.
    return keys->rows[keys->names[i]].opt;
}

const char *nb_key_chars(void)
{
    // Points to static storage, which the caller must not free.
    return kKeyChars.data();
}

}
