// Key tables of the two translator generations: the row type, the keyboard
// rows both tables begin with, and the lookups and printers over a table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <norba/translate.h>

#include "libutil/endian.h"

namespace norba {

constexpr std::size_t kKeyNameMax = 24;
constexpr uint8_t kNamedRowAscii = '0';

// One row of a key table. Version 1 ignores report_id.
struct key_table {
    char opt[kKeyNameMax + 1];  // key name; "-" marks a character row
    uint8_t ascii;              // a character row's character; '0' in named rows
    uint8_t report_id;
    uint8_t key_mod;
    uint8_t usb_hid;
};

using key_rows = std::span<const key_table>;

// A character row (report 1).
constexpr key_table chr(char c, uint8_t mod, uint8_t usage)
{
    return {"-", static_cast<uint8_t>(c), NB_REPORT_KEYBOARD, mod, usage};
}

// A named row; the name's length is checked at compile time.
template <std::size_t N>
    requires(N >= 2 && N <= kKeyNameMax + 1)
constexpr key_table key(const char (&name)[N], uint8_t report_id, uint8_t mod, uint8_t usage)
{
    key_table row{};
    for (std::size_t i = 0; i < N; ++i)
        row.opt[i] = name[i];
    row.ascii = kNamedRowAscii;
    row.report_id = report_id;
    row.key_mod = mod;
    row.usb_hid = usage;
    return row;
}

// A named keyboard key without modifier.
template <std::size_t N>
constexpr key_table key(const char (&name)[N], uint8_t usage)
{
    return key(name, NB_REPORT_KEYBOARD, 0x00, usage);
}


// A version-1 row: no report id; the usage may be a pseudo-usage.
template <std::size_t N>
constexpr key_table key(const char (&name)[N], uint8_t mod, uint8_t usage)
{
    return key(name, NB_REPORT_NONE, mod, usage);
}

// Rows 0 to 124 of both tables.
constexpr std::array<key_table, 125> kKeyboardRows{{
    // Characters, in code order with the letters between '@' and '['; mod 0x02
    // is left shift.
    //  char mod   usage
    chr('!', 0x02, 0x1E),  //   0
    chr('"', 0x02, 0x34),
    chr('#', 0x02, 0x20),
    chr('$', 0x02, 0x21),
    chr('%', 0x02, 0x22),
    chr('&', 0x02, 0x24),
    chr('\'', 0x00, 0x34),
    chr('(', 0x02, 0x27),
    chr(')', 0x02, 0x26),
    chr('*', 0x02, 0x25),
    chr('+', 0x02, 0x2E),  //  10
    chr(',', 0x00, 0x36),
    chr('-', 0x00, 0x2D),
    chr('.', 0x00, 0x37),
    chr('/', 0x00, 0x38),
    chr('0', 0x00, 0x27),
    chr('1', 0x00, 0x1E),
    chr('2', 0x00, 0x1F),
    chr('3', 0x00, 0x20),
    chr('4', 0x00, 0x21),
    chr('5', 0x00, 0x22),  //  20
    chr('6', 0x00, 0x23),
    chr('7', 0x00, 0x24),
    chr('8', 0x00, 0x25),
    chr('9', 0x00, 0x26),
    chr(':', 0x02, 0x33),
    chr(';', 0x00, 0x33),
    chr('<', 0x02, 0x36),
    chr('=', 0x00, 0x2E),
    chr('>', 0x02, 0x37),
    chr('?', 0x02, 0x38),  //  30
    chr('@', 0x02, 0x1F),
    chr('A', 0x02, 0x04),
    chr('B', 0x02, 0x05),
    chr('C', 0x02, 0x06),
    chr('D', 0x02, 0x07),
    chr('E', 0x02, 0x08),
    chr('F', 0x02, 0x09),
    chr('G', 0x02, 0x0A),
    chr('H', 0x02, 0x0B),
    chr('I', 0x02, 0x0C),  //  40
    chr('J', 0x02, 0x0D),
    chr('L', 0x02, 0x0F),  // K is a late row
    chr('M', 0x02, 0x10),
    chr('N', 0x02, 0x11),
    chr('O', 0x02, 0x12),
    chr('P', 0x02, 0x13),
    chr('Q', 0x02, 0x14),
    chr('R', 0x02, 0x15),
    chr('S', 0x02, 0x16),
    chr('T', 0x02, 0x17),  //  50
    chr('U', 0x02, 0x18),
    chr('V', 0x02, 0x19),
    chr('W', 0x02, 0x1A),
    chr('X', 0x02, 0x1B),
    chr('Y', 0x02, 0x1C),
    chr('Z', 0x02, 0x1D),
    chr('a', 0x00, 0x04),
    chr('b', 0x00, 0x05),
    chr('c', 0x00, 0x06),
    chr('d', 0x00, 0x07),  //  60
    chr('e', 0x00, 0x08),
    chr('f', 0x00, 0x09),
    chr('g', 0x00, 0x0A),
    chr('h', 0x00, 0x0B),
    chr('i', 0x00, 0x0C),
    chr('j', 0x00, 0x0D),
    chr('l', 0x00, 0x0F),  // k is a late row
    chr('m', 0x00, 0x10),
    chr('n', 0x00, 0x11),
    chr('o', 0x00, 0x12),  //  70
    chr('p', 0x00, 0x13),
    chr('q', 0x00, 0x14),
    chr('r', 0x00, 0x15),
    chr('s', 0x00, 0x16),
    chr('t', 0x00, 0x17),
    chr('u', 0x00, 0x18),
    chr('v', 0x00, 0x19),
    chr('w', 0x00, 0x1A),
    chr('x', 0x00, 0x1B),
    chr('y', 0x00, 0x1C),  //  80
    chr('z', 0x00, 0x1D),
    chr('[', 0x00, 0x2F),
    chr('\\', 0x00, 0x31),
    chr(']', 0x00, 0x30),
    chr('^', 0x02, 0x23),
    chr('_', 0x02, 0x2D),
    chr('`', 0x00, 0x35),
    chr('{', 0x02, 0x30),
    chr('|', 0x02, 0x31),
    chr('}', 0x02, 0x2F),  //  90; '~' is a late row

    // Named keyboard keys, no modifier.
    //  name          usage
    key("return", 0x28),  //  91
    key("escape", 0x29),
    key("delete", 0x4C),
    key("backspace", 0x2A),
    key("tab", 0x2B),
    key("space", 0x2C),
    key("F1", 0x3A),
    key("F2", 0x3B),
    key("F3", 0x3C),
    key("F4", 0x3D),  // 100
    key("F5", 0x3E),
    key("F6", 0x3F),
    key("F7", 0x40),
    key("F8", 0x41),
    key("F9", 0x42),
    key("F10", 0x43),
    key("F11", 0x44),
    key("F12", 0x45),
    key("print_screen", 0x46),
    key("scroll", 0x47),  // 110
    key("pause", 0x48),
    key("insert", 0x49),
    key("home", 0x4A),
    key("pageup", 0x4B),
    key("end", 0x4D),
    key("pagedown", 0x4E),
    key("right", 0x4F),
    key("left", 0x50),
    key("down", 0x51),
    key("up", 0x52),  // 120
    key("enter", 0x58),
    key("apostrophe", 0x34),
    key("power", 0xFE),  // the receiver's own codes, not keyboard usages
    key("wake", 0xFF),
}};

// The characters missing from rows 0 to 124, appended at the end of both
// tables so that every earlier row keeps its number and every lookup that
// stops at the first match finds what it found before.
constexpr std::array<key_table, 3> kLateCharRows{{
    //  char mod   usage
    chr('K', 0x02, 0x0E),
    chr('k', 0x00, 0x0E),
    chr('~', 0x02, 0x35),
}};

// Rows 0 to 124, a version's own rows, then the late character rows.
template <std::size_t M>
constexpr std::array<key_table, kKeyboardRows.size() + M + kLateCharRows.size()> with_keyboard_rows(
    const std::array<key_table, M> &own)
{
    std::array<key_table, kKeyboardRows.size() + M + kLateCharRows.size()> rows{};
    std::size_t n = 0;
    for (const key_table &row : kKeyboardRows)
        rows[n++] = row;
    for (const key_table &row : own)
        rows[n++] = row;
    for (const key_table &row : kLateCharRows)
        rows[n++] = row;
    return rows;
}

constexpr bool is_char_row(const key_table &row)
{
    return row.opt[0] == '-' && row.opt[1] == '\0';
}

// Reads word up to its first difference from the row's name, so never more
// than kKeyNameMax + 1 bytes of it.
constexpr bool has_name(const key_table &row, const char *word)
{
    for (std::size_t i = 0; i <= kKeyNameMax; ++i) {
        if (row.opt[i] != word[i])
            return false;
        if (row.opt[i] == '\0')
            return true;
    }
    return false;
}

// First character row of c, or null.
constexpr const key_table *find_char(key_rows rows, int c)
{
    for (const key_table &row : rows)
        if (is_char_row(row) && row.ascii == c)
            return &row;
    return nullptr;
}

// First named row called word, or null; the "-" marker is not a name.
constexpr const key_table *find_name(key_rows rows, const char *word)
{
    if (!word)
        return nullptr;
    for (const key_table &row : rows)
        if (!is_char_row(row) && has_name(row, word))
            return &row;
    return nullptr;
}

// The row that produced a stored key, or null. Keyboard keys (report 1,
// and every version-1 key) match on modifier and usage whatever the row's
// report; other reports match on report and modifier only.
constexpr const key_table *search_table(key_rows rows, uint8_t report_id, uint8_t mod, uint8_t key)
{
    for (const key_table &row : rows) {
        if (report_id == NB_REPORT_KEYBOARD ? row.key_mod == mod && row.usb_hid == key
                                            : row.report_id == report_id && row.key_mod == mod)
            return &row;
    }
    return nullptr;
}

// First keyboard row carrying usage, or null. Only rows 0 to 124 and the
// late character rows hold keyboard usages; the rows between carry
// pseudo-usages or parts of other reports' codes.
constexpr const key_table *search_table_key(uint8_t usage)
{
    for (const key_table &row : kKeyboardRows)
        if (row.usb_hid == usage)
            return &row;
    for (const key_table &row : kLateCharRows)
        if (row.usb_hid == usage)
            return &row;
    return nullptr;
}

// Row numbers of the first occurrence of every name, in table order.
template <std::size_t N>
struct name_index {
    std::array<uint8_t, N> row{};
    std::size_t count = 0;
};

template <std::size_t N>
constexpr name_index<N> distinct_names(const std::array<key_table, N> &rows)
{
    static_assert(N <= 256, "row numbers are stored as bytes");
    name_index<N> names;
    for (std::size_t i = 0; i < N; ++i)
        if (!is_char_row(rows[i]) && find_name(rows, rows[i].opt) == &rows[i])
            names.row[names.count++] = static_cast<uint8_t>(i);
    return names;
}

// Checks a table at compile time: names fit and end in NUL, named rows
// carry '0', no name is the character-row marker by accident.
template <std::size_t N>
constexpr bool well_formed(const std::array<key_table, N> &rows)
{
    for (const key_table &row : rows) {
        if (row.opt[kKeyNameMax] != '\0' || row.opt[0] == '\0')
            return false;
        if (!is_char_row(row) && row.ascii != kNamedRowAscii)
            return false;
    }
    return true;
}

// A table with the distinct names of its rows, for listing.
struct key_set {
    key_rows rows;
    std::span<const uint8_t> names;
};

// Defined beside each table (translate_v1, translate_v2).
const key_set &key_set_v1();
const key_set &key_set_v2();

// Printing shared by both generations, all on standard output.

// Name of mod when it is exactly one modifier bit, no line break; nothing
// for any other value.
void print_modifier(uint8_t mod);

// Names of the bits set in mod, bit 0 first, joined by "+".
void print_modifiers(uint8_t mod);

// The key column of a stored key whose row was found: the character of a
// character row, else the name, after sep and with a line break.
void print_row(const key_table &row, const char *sep);

// The key column of a stored key whose (modifier, usage) has no row: the
// modifier names, sep, then the first keyboard row of usage (its character,
// or its name), left-aligned in width, and a line break.
void print_unlisted(uint8_t mod, uint8_t usage, const char *sep, int width);

// The usage text of the translators.
void print_usage();

}  // namespace norba
