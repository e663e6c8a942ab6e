/*
 * Parses version strings into a semver_t, then orders, matches, renders and bumps them.
 * semver_parse checks the characters, cuts off the build part at the first '+' and the pre-release
 * part at the first '-' before it, and hands the remaining numbers to semver_parse_version. The
 * two cut parts are heap copies that belong to the semver_t until semver_free releases them.
 * Comparison looks at the three numbers first and then at the text parts, which are split into
 * identifiers afresh on each call. Its results are exactly -1, 0 or 1, and the operator functions
 * rely on that.
 */
#include <norba/semver.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::array<bool, 256> make_valid_chars()
{
    std::array<bool, 256> t{};
    for (char c = '0'; c <= '9'; ++c)
        t[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'z'; ++c)
        t[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c)
        t[static_cast<unsigned char>(c)] = true;
    t['.'] = t['-'] = t['+'] = true;
    return t;
}
constexpr std::array<bool, 256> kValid = make_valid_chars();

bool is_valid_char(char c)
{
    // Plain char may be signed, so without the cast a byte above 127 would give an index outside
    // the table.
    return kValid[static_cast<unsigned char>(c)];
}

bool is_digits(std::string_view s)
{
    // An empty view never enters the loop and so counts as digits; parse_int turns it into 0.
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Decimal value of a slice of digits (empty gives 0); -1 for any other
// character or a value above NB_SEMVER_MAX_SAFE_INT. Any length is safe.
int parse_int(std::string_view s)
{
    if (!is_digits(s))
        return -1;
    int64_t value = 0;
    for (char c : s) {
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long number stops at the first excess, before value can
        // overflow. Leading zeros add nothing: "007" gives 7.
        if (value > NB_SEMVER_MAX_SAFE_INT)
            return -1;
    }
    return static_cast<int>(value);
}

// Calls fn(piece) for each non-empty piece of s between dots, in order,
// until fn returns false.
template <typename Fn>
void for_each_piece(std::string_view s, Fn &&fn)
{
    while (!s.empty()) {
        const std::size_t dot = s.find('.');
        // Without a dot, substr clamps npos and the piece is the whole rest. Empty pieces are
        // skipped: "1..2" yields "1" and "2".
        const std::string_view piece = s.substr(0, dot);
        if (!piece.empty() && !fn(piece))
            return;
        if (dot == std::string_view::npos)
            return;
        s.remove_prefix(dot + 1);
    }
}

char *dup_view(std::string_view s)
{
    // A view has no terminator of its own, hence the extra byte. The caller frees the copy; null
    // means the allocation failed.
    auto *copy = static_cast<char *>(malloc(s.size() + 1));
    if (copy) {
        memcpy(copy, s.data(), s.size());
        copy[s.size()] = '\0';
    }
    return copy;
}

int sign(int64_t v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// Orders two parsed parts: non-numeric identifiers first (none ranks above
// some; the shorter joined text ranks above, only lengths count), then the
// numeric ones (fewer rank above, else the first difference).
int compare_identifiers(const metadata_s &x, const metadata_s &y)
{
    if (x.meta || y.meta) {
        if (!x.meta)
            return 1;
        if (!y.meta)
            return -1;
        // The lengths are made signed before subtracting, since size_t would wrap. For x "rc" and
        // y "alpha" this is 5 - 2 = 3, so x ranks above with 1.
        const int by_length =
            sign(static_cast<int64_t>(strlen(y.meta)) - static_cast<int64_t>(strlen(x.meta)));
        if (by_length != 0)
            return by_length;
    }
    if (x.version_count != y.version_count)
        return x.version_count < y.version_count ? 1 : -1;
    // Reached with equal counts, so one index serves both. "rc.1" against "rc.2" ties on text and
    // count, then 1 < 2 gives -1.
    for (int i = 0; i < x.version_count; ++i)
        if (x.version[i] != y.version[i])
            return x.version[i] > y.version[i] ? 1 : -1;
    return 0;
}

// Orders two pre-release parts, or two build parts; a missing part ranks
// above a present one, and a part that cannot be parsed gives -1.
int compare_part(const char *x, const char *y)
{
    if (!x && !y)
        return 0;
    if (!y)
        return -1;
    if (!x)
        return 1;

    // Both start zeroed and a failed parse leaves meta null, so the two frees below hold even when
    // the second parse never ran.
    metadata_s xm{};
    metadata_s ym{};
    const bool parsed = semver_parse_prerelease(x, &xm) == 0 && semver_parse_prerelease(y, &ym) == 0;
    const int result = parsed ? compare_identifiers(xm, ym) : -1;
    free(xm.meta);
    free(ym.meta);
    return result;
}

int saturating_increment(int v)
{
    // Staying at the limit keeps a bumped number within the range that parse_int accepts.
    return v < NB_SEMVER_MAX_SAFE_INT ? v + 1 : v;
}

}  // namespace

extern "C" {

int semver_is_valid(const char *s)
{
    if (!s)
        return 0;
    // The scan stops one character past the limit, which is enough to tell a string that is too
    // long. An empty string passes as valid.
    const std::size_t len = strnlen(s, NB_SEMVER_MAX_SIZE + 1);
    if (len > NB_SEMVER_MAX_SIZE)
        return 0;
    for (std::size_t i = 0; i < len; ++i)
        if (!is_valid_char(s[i]))
            return 0;
    return 1;
}

// Stores up to three dotted numbers in order. Fields without a piece keep their old value, so
// "1.2" leaves patch alone, and empty pieces do not count: "1..3" puts 3 in minor. Numbers read
// before a bad piece stay stored although the result is -1.
int semver_parse_version(const char *str, semver_t *ver)
{
    if (!str || !ver)
        return -1;
    int *const fields[] = {&ver->major, &ver->minor, &ver->patch};
    int index = 0;
    int result = 0;
    for_each_piece(str, [&](std::string_view piece) {
        const int value = piece.size() > NB_SEMVER_SLICE_MAX ? -1 : parse_int(piece);
        if (value == -1) {
            result = -1;
            return false;
        }
        if (index < 3)
            *fields[index] = value;
        // A fourth piece is checked but not stored; later ones are ignored.
        return ++index < 4;
    });
    return result;
}

// Old text pointers in ver are overwritten, not freed. Once the text has been split, a failure
// still leaves the copies in ver for semver_free.
int semver_parse(const char *str, semver_t *ver)
{
    if (!ver || !semver_is_valid(str))
        return -1;
    std::string_view rest = str;

    // The '+' is looked for first because a build part may contain '-'. "1.2.3-rc.1+build-7" gives
    // metadata "build-7", then prerelease "rc.1", then the numbers "1.2.3".
    const std::size_t plus = rest.find('+');
    char *metadata = nullptr;
    if (plus != std::string_view::npos) {
        metadata = dup_view(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    const std::size_t minus = rest.find('-');
    char *prerelease = nullptr;
    if (minus != std::string_view::npos) {
        prerelease = dup_view(rest.substr(minus + 1));
        rest = rest.substr(0, minus);
    }
    ver->metadata = metadata;
    ver->prerelease = prerelease;
    // Tested only after both pointers are stored, so a copy that succeeded stays reachable when
    // the other one failed.
    if ((plus != std::string_view::npos && !metadata) ||
        (minus != std::string_view::npos && !prerelease))
        return -1;

    // rest is a view that may end in mid-string, while semver_parse_version needs a terminated
    // one. The length check in semver_is_valid makes it fit.
    char numbers[NB_SEMVER_MAX_SIZE + 1];
    memcpy(numbers, rest.data(), rest.size());
    numbers[rest.size()] = '\0';
    return semver_parse_version(numbers, ver);
}

// Sorts the identifiers of one part into numbers and joined text: "rc.1.x.2" gives version {1, 2}
// and meta "rc.x". meta stays null when there is no text, and the caller frees it.
int semver_parse_prerelease(const char *str, struct metadata_s *ver)
{
    if (!ver)
        return -1;
    *ver = metadata_s{};
    if (!str)
        return -1;
    const std::size_t len = strnlen(str, NB_SEMVER_SLICE_MAX + 1);
    if (len > NB_SEMVER_SLICE_MAX)
        return -1;

    // The joined identifiers are never longer than the part itself.
    char joined[NB_SEMVER_SLICE_MAX + 1];
    std::size_t joined_len = 0;
    int result = 0;
    for_each_piece(std::string_view(str, len), [&](std::string_view id) {
        if (is_digits(id)) {
            const int value = parse_int(id);
            // A numeric identifier that is no int cannot be ordered.
            if (value == -1 || ver->version_count >= NB_SEMVER_SLICE_MAX) {
                result = -1;
                return false;
            }
            ver->version[ver->version_count++] = value;
        } else {
            // The dot goes in only between text identifiers, so numbers dropped from the middle
            // leave no gap.
            if (joined_len > 0)
                joined[joined_len++] = '.';
            memcpy(joined + joined_len, id.data(), id.size());
            joined_len += id.size();
        }
        return true;
    });
    if (result != 0)
        return -1;
    if (joined_len > 0) {
        ver->meta = dup_view(std::string_view(joined, joined_len));
        if (!ver->meta)
            return -1;
    }
    return 0;
}

int semver_compare_version(semver_t x, semver_t y)
{
    if (x.major != y.major)
        return x.major > y.major ? 1 : -1;
    if (x.minor != y.minor)
        return x.minor > y.minor ? 1 : -1;
    if (x.patch != y.patch)
        return x.patch > y.patch ? 1 : -1;
    return 0;
}

int semver_compare_metadata(semver_t x, semver_t y)
{
    const int pre = compare_part(x.prerelease, y.prerelease);
    // Build parts decide when the pre-release parts tie or when both versions have a build part;
    // otherwise the pre-release order stands.
    if (pre == 0 || (x.metadata && y.metadata))
        return compare_part(x.metadata, y.metadata);
    return pre;
}

int semver_compare(semver_t x, semver_t y)
{
    const int numbers = semver_compare_version(x, y);
    return numbers != 0 ? numbers : semver_compare_metadata(x, y);
}

int semver_gt(semver_t x, semver_t y)
{
    return semver_compare(x, y) == 1;
}

int semver_lt(semver_t x, semver_t y)
{
    return semver_compare(x, y) == -1;
}

int semver_eq(semver_t x, semver_t y)
{
    return semver_compare(x, y) == 0;
}

int semver_neq(semver_t x, semver_t y)
{
    return semver_compare(x, y) != 0;
}

int semver_gte(semver_t x, semver_t y)
{
    return semver_compare(x, y) >= 0;
}

int semver_lte(semver_t x, semver_t y)
{
    return semver_compare(x, y) <= 0;
}

// With equal majors, minor counts only for major 0. Patch and the text parts are not looked at.
int semver_satisfies_caret(semver_t x, semver_t y)
{
    if (x.major != y.major)
        return 0;
    return x.major != 0 || x.minor >= y.minor;
}

int semver_satisfies_patch(semver_t x, semver_t y)
{
    return x.major == y.major && x.minor == y.minor;
}

// Picks the test from the first character of op; the second matters only after SYMBOL_GT or
// SYMBOL_LT, where SYMBOL_EQ adds equality. A null or unknown operator matches nothing.
int semver_satisfies(semver_t x, semver_t y, const char *op)
{
    if (!op)
        return 0;
    switch (op[0]) {
    case SYMBOL_CF:
        return semver_satisfies_caret(x, y);
    case SYMBOL_TF:
        return semver_satisfies_patch(x, y);
    case SYMBOL_EQ:
        return semver_eq(x, y);
    case SYMBOL_GT:
        return op[1] == SYMBOL_EQ ? semver_gte(x, y) : semver_gt(x, y);
    case SYMBOL_LT:
        return op[1] == SYMBOL_EQ ? semver_lte(x, y) : semver_lt(x, y);
    default:
        return 0;
    }
}

// Frees the two text parts but not the semver_t itself. Nulling the pointers makes a second call
// do nothing.
void semver_free(semver_t *x)
{
    if (!x)
        return;
    free(x->metadata);
    x->metadata = nullptr;
    free(x->prerelease);
    x->prerelease = nullptr;
}

// Appends to dest, which must already hold a terminated string and have room for the result: "v"
// becomes "v1.2.3-rc.1".
void semver_render(semver_t *x, char *dest)
{
    if (!x || !dest)
        return;
    // Every piece passes through a buffer of this size, which cuts a
    // pre-release or build part to 48 characters.
    char piece[NB_SEMVER_SLICE_MAX];
    snprintf(piece, sizeof piece, "%d.%d.%d", x->major, x->minor, x->patch);
    strcat(dest, piece);
    if (x->prerelease) {
        snprintf(piece, sizeof piece, "-%s", x->prerelease);
        strcat(dest, piece);
    }
    if (x->metadata) {
        snprintf(piece, sizeof piece, "+%s", x->metadata);
        strcat(dest, piece);
    }
}

// Only major changes; minor, patch and the text parts stay as they are.
void semver_bump(semver_t *x)
{
    if (x)
        x->major = saturating_increment(x->major);
}

void semver_bump_minor(semver_t *x)
{
    if (x)
        x->minor = saturating_increment(x->minor);
}

void semver_bump_patch(semver_t *x)
{
    if (x)
        x->patch = saturating_increment(x->patch);
}

// Removes invalid characters in place. A string over the size limit is left unchanged and gives
// -1.
int semver_clean(char *s)
{
    if (!s)
        return -1;
    const std::size_t len = strnlen(s, NB_SEMVER_MAX_SIZE + 1);
    if (len > NB_SEMVER_MAX_SIZE)
        return -1;
    std::size_t kept = 0;
    // kept never runs ahead of i, so a write cannot hit a character that is still to be read.
    for (std::size_t i = 0; i < len; ++i)
        if (is_valid_char(s[i]))
            s[kept++] = s[i];
    s[kept] = '\0';
    return 0;
}

// Joins the non-zero numbers as digits and adds the character codes of both text parts. 1.2.3 with
// pre-release "a" gives 123 + 97 = 220.
int semver_numeric(semver_t *x)
{
    if (!x)
        return -1;
    // Three ints need at most 33 characters.
    char digits[150];
    std::size_t used = 0;
    for (const int field : {x->major, x->minor, x->patch}) {
        if (field != 0)
            used += static_cast<std::size_t>(
                snprintf(digits + used, sizeof digits - used, "%d", field));
    }
    // Version 0.0.0 leaves no digits, and the empty view gives 0. A negative field brings in a '-'
    // and fails here, as does a joined number above the limit.
    const int number = parse_int(std::string_view(digits, used));
    if (number == -1)
        return -1;

    int64_t total = number;
    for (const char *part : {x->prerelease, x->metadata}) {
        if (!part)
            continue;
        for (const char *c = part; *c; ++c) {
            if (is_valid_char(*c))
                total += static_cast<unsigned char>(*c);
            if (total > NB_SEMVER_MAX_SAFE_INT)
                return -1;
        }
    }
    return static_cast<int>(total);
}

}
