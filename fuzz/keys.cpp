// Key names and characters through both translators, and stored key lists
// (version-1 key memory, generation-4 images) printed as tables.
#include <norba/translate.h>

#include <cstring>
#include <string>

#include "fuzz_common.h"

// Uses the first input byte as a character code and, when below 2, as the choice of name table.
// The remaining bytes serve twice: as a terminated word for the name translators and as a raw key
// list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    nbfuzz::Input in(data, size);
    const uint8_t c = in.u8();
    std::vector<uint8_t> rest = in.rest();

    std::vector<char> word(rest.begin(), rest.end());
    word.push_back('\0');
    int report[2] = {-1, -1};
    if (translate_word_v1(word.data(), report) == 1 && (report[0] < 0 || report[0] > 0xFF))
        std::abort();
    record_t r{};
    if (translate_word_v2(word.data(), &r) == 1 && (r.report_id < 1 || r.report_id > 4))
        std::abort();
    (void)translate_v1(c, report);
    (void)translate_v2(c, &r);
    (void)translate_v1(static_cast<int8_t>(c), report);
    (void)translate_v2(static_cast<int8_t>(c) * 1000, &r);

    translate_mem_v1(rest.data(), rest.size());
    translate_mem_v2(rest.data(), rest.size());
    if (c < 2) {
        // The index runs from -1 to n, so both ends just outside the table are tried: with n = 3,
        // a size of 4 gives 3, one past the last name.
        const int n = nb_key_name_count(c + 1);
        (void)nb_key_name_at(c + 1, static_cast<int>(rest.size()) % (n + 2) - 1);
    }
    return 0;
}
