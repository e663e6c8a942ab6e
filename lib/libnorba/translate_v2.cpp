// Version-2 key translation (generation 4): a key is a three-byte record
// naming the report the receiver sends. Failures go through the logger.
#include <algorithm>
#include <cstddef>
#include <cstdio>

#include <norba/norba.h>
#include <norba/translate.h>

#include "liblog/logging.h"
#include "libnorba/firmware/fw4.h"
#include "libnorba/key_table.h"

namespace norba {
namespace {

// Turns a key character or key name into a record for generation 4 firmware, and prints recorded
// patterns with readable key names. Both directions use one compile-time table: translate_v2 and
// translate_word_v2 find a row and copy it into the caller's record through fill, while
// translate_mem_v2 goes from a stored report ID, modifier and key back to a row. key_set_v2
// exposes the same table together with its distinct names. The table is constant, so calls share
// no changing state here.
constexpr uint8_t CONSUMER = NB_REPORT_CONSUMER;
constexpr uint8_t SYSTEM = NB_REPORT_SYSTEM;
constexpr uint8_t BROWSER = NB_REPORT_BROWSER;

// Duplicates are kept on purpose: by name the first row wins, and rows 151
// to 154 are reached only by the display lookup of keyboard records.
constexpr auto key_table_p = with_keyboard_rows(std::array<key_table, 30>{{
    //  name              report_id key_mod usb_hid
    key("eject", CONSUMER, 0xB8, 0x00),  // 125
    key("vol_up", CONSUMER, 0xE9, 0x00),
    key("vol_down", CONSUMER, 0xEA, 0x00),
    key("mute", CONSUMER, 0xE2, 0x00),
    key("play/pause", CONSUMER, 0xCD, 0x00),
    key("stop", CONSUMER, 0xB7, 0x00),  // 130
    key("menu_pick", CONSUMER, 0x41, 0x00),
    key("menu_up", CONSUMER, 0x42, 0x00),
    key("menu_left", CONSUMER, 0x44, 0x00),
    key("menu_right", CONSUMER, 0x45, 0x00),
    key("menu_down", CONSUMER, 0x43, 0x00),  // 135
    key("media_select", CONSUMER, 0x43, 0x00),
    key("media_home", CONSUMER, 0x23, 0x02),
    key("media_back", CONSUMER, 0x24, 0x02),
    key("media_forward", CONSUMER, 0x25, 0x02),
    key("ac_search", CONSUMER, 0x21, 0x02),  // 140
    key("rewind", CONSUMER, 0xB4, 0x00),
    key("fast_forward", CONSUMER, 0xB3, 0x00),
    key("MOVIESEL1", CONSUMER, 0x01, 0xB8),
    key("next_track", CONSUMER, 0xB5, 0x00),
    key("prev_track", CONSUMER, 0xB6, 0x00),  // 145
    key("suspend", SYSTEM, 0x01, 0x00),
    key("browser_back", BROWSER, 0x80, 0x00),
    key("browser_fwd", BROWSER, 0x40, 0x00),
    key("browser_home", BROWSER, 0x20, 0x00),
    key("MOVIESEL1", BROWSER, 0x10, 0x00),  // 150
    key("browser_back", BROWSER, 0x80, 0x68),
    key("browser_fwd", BROWSER, 0x40, 0x68),
    key("browser_home", BROWSER, 0x20, 0x68),
    key("MOVIESEL1", BROWSER, 0x10, 0x68),
}});
// 30 rows listed above plus 128 from with_keyboard_rows; adding or removing a row means changing
// this count.
static_assert(key_table_p.size() == 158);
static_assert(well_formed(key_table_p));

constexpr auto kNames = distinct_names(key_table_p);
// The span points into kNames, so kNames needs static storage just as kKeys does.
constexpr key_set kKeys{key_table_p, std::span(kNames.row.data(), kNames.count)};

// Writes the record in both cases: a failed lookup leaves zeros instead of the caller's old
// contents, and the result 0 tells it from a match.
int fill(const key_table *row, record_t *r)
{
    *r = row ? record_t{row->report_id, row->key_mod, row->usb_hid} : record_t{};
    return row != nullptr;
}

}  // namespace

const key_set &key_set_v2()
{
    return kKeys;
}

}  // namespace norba

extern "C" {

// Returns 1 on success. Both failures give NB_ERR_NOT_A_KEY, whereas translate_v1 answers 0, so
// callers cannot share one failure test. A null record returns before anything is logged.
int translate_v2(int key, record_t *r)
{
    if (!r)
        return NB_ERR_NOT_A_KEY;
    if (norba::fill(norba::find_char(norba::key_table_p, key), r))
        return 1;
    LOGE("not a valid keyboard key: %c\n", key);
    norba::print_usage();
    return NB_ERR_NOT_A_KEY;
}

int translate_word_v2(char *word, record_t *r)
{
    if (!r)
        return NB_ERR_NOT_A_KEY;
    // With the first row winning, "browser_back" yields BROWSER, 0x80, 0x00 and not the later row
    // that ends in 0x68.
    if (norba::fill(norba::find_name(norba::key_table_p, word), r))
        return 1;
    // A null string for %s is undefined behaviour, hence the empty substitute.
    LOGE("not a valid keyboard key: %s\n", word ? word : "");
    norba::print_usage();
    return NB_ERR_NOT_A_KEY;
}

int translate_mem_v2(uint8_t *buffer, size_t size)
{
    printf("\n");
    printf("Recorded Keys:\n");
    printf("Index  hash       IK   ID  key\n");
    printf("-----  --------   ---  --  ------------\n");
    // A count of 0 leaves just the heading printed, and the result is still 0.
    const size_t count = norba::pattern_count(buffer, size);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *p = buffer + norba::pattern_offset(static_cast<uint32_t>(i));
        const uint8_t report_id = p[offsetof(ir_pattern_t, report_id)];
        const uint8_t mod = p[offsetof(ir_pattern_t, modifier)];
        const uint8_t key = p[offsetof(ir_pattern_t, key)];
        printf("%5zu  %08X   ", i, static_cast<unsigned>(norba::get_le32(p + offsetof(ir_pattern_t, hash))));
        printf("%03u  ", static_cast<unsigned>(norba::get_le32(p + offsetof(ir_pattern_t, te))));
        printf("%02d  ", report_id);
        if (const norba::key_table *row = norba::search_table(norba::key_table_p, report_id, mod, key))
            norba::print_row(*row, "");
        else if (report_id == NB_REPORT_CONSUMER)
            printf("0x%02X\n", key * 256 + mod);
        else
            norba::print_unlisted(mod, key, "", 2);
    }
    return 0;
}

}
