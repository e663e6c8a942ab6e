// Version-1 key translation (firmware generations 1 to 3): a key is a
// keyboard usage and a modifier byte. Failures are reported on standard
// error directly, not through the logger.
#include <cstdio>

#include <norba/norba.h>
#include <norba/translate.h>

#include "libnorba/key_table.h"

namespace norba {
namespace {

// Pseudo-usages; the real code is in the modifier byte.
constexpr uint8_t CONSUMER = 0x66;
constexpr uint8_t SYSTEM = 0x67;
constexpr uint8_t BROWSER = 0x68;

constexpr auto key_table_p = with_keyboard_rows(std::array<key_table, 12>{{
    //  name             key_mod  usb_hid
    key("eject", 0xB8, CONSUMER),  // 125
    key("vol_up", 0xE9, CONSUMER),
    key("vol_down", 0xEA, CONSUMER),
    key("mute", 0xE2, CONSUMER),
    key("play/pause", 0xCD, CONSUMER),
    key("stop", 0xB7, CONSUMER),  // 130
    key("rewind", 0xB4, CONSUMER),
    key("fast_forward", 0xB3, CONSUMER),
    key("next_track", 0xB5, CONSUMER),
    key("prev_track", 0xB6, CONSUMER),
    key("suspend", 0x01, SYSTEM),  // 135
    key("browser_back", 0x80, BROWSER),
}});
static_assert(key_table_p.size() == 140);
static_assert(well_formed(key_table_p));

constexpr auto kNames = distinct_names(key_table_p);
constexpr key_set kKeys{key_table_p, std::span(kNames.row.data(), kNames.count)};

constexpr size_t kHeaderSize = 5;
// One stored key: hash (u32 LE), modifier, usage.
constexpr size_t kEntrySize = 6;
constexpr size_t kEntryMod = 4;
constexpr size_t kEntryUsage = 5;

// Fills the key report from a row, or clears it.
int fill(const key_table *row, int *keyReport)
{
    keyReport[0] = row ? row->usb_hid : 0;
    keyReport[1] = row ? row->key_mod : 0;
    return row != nullptr;
}

}  // namespace

const key_set &key_set_v1()
{
    return kKeys;
}

}  // namespace norba

extern "C" {

int translate_v1(int key, int *keyReport)
{
    if (!keyReport)
        return 0;
    if (norba::fill(norba::find_char(norba::key_table_p, key), keyReport))
        return 1;
    fprintf(stderr, "Not a valid keyboard key\n\n");
    norba::print_usage();
    return 0;
}

int translate_word_v1(char *word, int *keyReport)
{
    if (!keyReport)
        return NB_ERR_NOT_A_KEY;
    if (norba::fill(norba::find_name(norba::key_table_p, word), keyReport))
        return 1;
    fprintf(stderr, "Not a valid word: %s\n\n", word ? word : "");
    norba::print_usage();
    return NB_ERR_NOT_A_KEY;
}

int translate_mem_v1(uint8_t *buffer, size_t size)
{
    // Anything up to the bare header holds no key.
    if (!buffer || size <= norba::kHeaderSize) {
        printf("No Keys Found\n");
        return 0;
    }
    printf("\n");
    printf("Recorded Keys:\n");
    printf("Index  hash        key\n");
    printf("-----  ---------   ---\n");
    const size_t count = (size - norba::kHeaderSize) / norba::kEntrySize;
    for (size_t n = 0; n < count; ++n) {
        const uint8_t *entry = buffer + norba::kHeaderSize + n * norba::kEntrySize;
        const unsigned hash = norba::get_le32(entry);
        const uint8_t mod = entry[norba::kEntryMod];
        const uint8_t usage = entry[norba::kEntryUsage];
        if (const norba::key_table *row =
                norba::search_table(norba::key_table_p, NB_REPORT_KEYBOARD, mod, usage)) {
            printf("%5zu  %X   ", n, hash);
            norba::print_row(*row, " ");
        } else {
            printf("%5zu  %X    ", n, hash);
            norba::print_unlisted(mod, usage, " ", 0);
        }
    }
    return 0;
}

}
