// Semantic-version strings: two versions and an operator, one per line,
// through parsing, every comparison, rendering, bumping and cleaning.
#include <norba/semver.h>

#include <cstring>
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (int i = 0; i < 3 && at <= text.size(); ++i) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        parts[i] = text.substr(at, nl - at);
        at = nl + 1;
    }
    // Each string in a buffer of its exact length.
    std::vector<char> a(parts[0].c_str(), parts[0].c_str() + parts[0].size() + 1);
    std::vector<char> b(parts[1].c_str(), parts[1].c_str() + parts[1].size() + 1);

    semver_t x{}, y{};
    const int rx = semver_parse(a.data(), &x);
    const int ry = semver_parse(b.data(), &y);
    if (rx == 0 && ry == 0) {
        const int c = semver_compare(x, y);
        // The comparisons agree with each other. (Antisymmetry does not
        // hold by design: a part that cannot be parsed ranks below in both
        // orders.)
        if (semver_eq(x, y) != (c == 0) || semver_gt(x, y) != (c > 0) || semver_lt(x, y) != (c < 0))
            std::abort();
        (void)semver_compare_version(x, y);
        (void)semver_compare_metadata(x, y);
        (void)semver_satisfies(x, y, parts[2].c_str());
        (void)semver_satisfies_caret(x, y);
        (void)semver_satisfies_patch(x, y);
        (void)semver_gte(x, y);
        (void)semver_lte(x, y);
        (void)semver_neq(x, y);
        (void)semver_numeric(&x);
        // The documented room: the text already there plus 134 bytes.
        std::vector<char> out(1 + 134, '\0');
        semver_render(&x, out.data());
        semver_bump(&x);
        semver_bump_minor(&x);
        semver_bump_patch(&y);
    }
    semver_free(&x);
    semver_free(&x);
    semver_free(&y);

    semver_t z{};
    (void)semver_parse_version(a.data(), &z);
    semver_free(&z);
    (void)semver_is_valid(a.data());
    (void)semver_clean(a.data());
    if (semver_is_valid(a.data()) != 1 && std::strlen(a.data()) <= 255)
        std::abort();  // a cleaned string is valid
    return 0;
}
