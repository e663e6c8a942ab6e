/* Semantic versions: major.minor.patch, an optional pre-release part after
 * "-" and an optional build part after "+".
 *
 * The three numbers compare as usual. Pre-release and build parts follow
 * this module's own ordering (see semver_compare_metadata), not the
 * precedence rules of the Semantic Versioning standard. */
#ifndef NORBA_SEMVER_H
#define NORBA_SEMVER_H

#include <norba/export.h>

NB_BEGIN_DECLS

/* Longest accepted version string. */
#define NB_SEMVER_MAX_SIZE 255
/* Largest accepted number. */
#define NB_SEMVER_MAX_SAFE_INT 2147483647
/* Longest number, identifier or compared pre-release/build part; also the
 * capacity of metadata_s.version. */
#define NB_SEMVER_SLICE_MAX 50

/* One version. Owns its two strings until semver_free. */
typedef struct semver_version_s {
    int major;
    int minor;
    int patch;
    char *metadata;   /* text after the first "+"; null when absent */
    char *prerelease; /* text after the first "-" before the "+"; null when absent */
} semver_t;

/* A pre-release or build part split into identifiers. */
struct metadata_s {
    char *meta;                            /* non-numeric identifiers joined with "."; null when none */
    int version[NB_SEMVER_SLICE_MAX];      /* numeric identifiers, in order */
    int version_count;
};

/* Range operators of semver_satisfies. */
enum operators {
    SYMBOL_GT = 0x3e, /* > */
    SYMBOL_LT = 0x3c, /* < */
    SYMBOL_EQ = 0x3d, /* = */
    SYMBOL_TF = 0x7e, /* ~ */
    SYMBOL_CF = 0x5e  /* ^ */
};

/* Parses str into ver, which the caller zeroes first: numbers str lacks stay
 * as they were, and the two string fields are overwritten, not freed.
 * Returns 0, or -1 when str is not valid (ver untouched) or a number is not a
 * number (what was set so far stays, strings included). */
NB_EXPORT int semver_parse(const char *str, semver_t *ver);

/* Parses "major.minor.patch" only; empty pieces between dots are skipped, a
 * fourth piece is checked but not stored, later pieces are ignored.
 * 0 or -1. */
NB_EXPORT int semver_parse_version(const char *str, semver_t *ver);

/* Clears ver and splits a pre-release or build part at ".": digit-only
 * identifiers go to version, others to meta. -1 when str is longer than 50
 * characters, a numeric identifier exceeds NB_SEMVER_MAX_SAFE_INT, or memory
 * runs out; meta, owned by the caller, is then null. */
NB_EXPORT int semver_parse_prerelease(const char *str, struct metadata_s *ver);

/* Comparisons: 1 when x ranks above y, -1 below, 0 level. */
NB_EXPORT int semver_compare_version(semver_t x, semver_t y);
/* Pre-release parts first; a version without a part ranks above one with
 * it; then non-numeric identifiers (the shorter joined text ranks above,
 * only lengths count), then numeric ones (fewer rank above, else the first
 * difference). Build parts decide when the pre-release parts are level, or
 * differ and both versions carry a build part. A part that cannot be parsed
 * compares as -1. */
NB_EXPORT int semver_compare_metadata(semver_t x, semver_t y);
NB_EXPORT int semver_compare(semver_t x, semver_t y);

NB_EXPORT int semver_gt(semver_t x, semver_t y);
NB_EXPORT int semver_lt(semver_t x, semver_t y);
NB_EXPORT int semver_eq(semver_t x, semver_t y);
NB_EXPORT int semver_neq(semver_t x, semver_t y);
NB_EXPORT int semver_gte(semver_t x, semver_t y);
NB_EXPORT int semver_lte(semver_t x, semver_t y);

/* 1 when x satisfies "op y": "^" caret, "~" patch, "=", ">=", ">", "<=", "<";
 * any other op (or null) gives 0. */
NB_EXPORT int semver_satisfies(semver_t x, semver_t y, const char *op);
/* Same major and, when major is 0, x.minor >= y.minor. */
NB_EXPORT int semver_satisfies_caret(semver_t x, semver_t y);
/* Same major and same minor. */
NB_EXPORT int semver_satisfies_patch(semver_t x, semver_t y);

/* Frees and clears the two strings; safe to call twice. */
NB_EXPORT void semver_free(semver_t *x);

/* Appends "major.minor.patch[-prerelease][+metadata]" to the terminated
 * string dest; each part is cut to its first 48 characters, so 134 bytes of
 * room beyond dest's text always suffice. */
NB_EXPORT void semver_render(semver_t *x, char *dest);

/* Add 1 to major, minor or patch; a field at NB_SEMVER_MAX_SAFE_INT stays. */
NB_EXPORT void semver_bump(semver_t *x);
NB_EXPORT void semver_bump_minor(semver_t *x);
NB_EXPORT void semver_bump_patch(semver_t *x);

/* 1 when s has at most 255 characters, all of 0-9 a-z A-Z . - +; else 0. */
NB_EXPORT int semver_is_valid(const char *s);

/* Removes every invalid character of s in place. 0, or -1 (s untouched)
 * when s is null or longer than 255 characters. */
NB_EXPORT int semver_clean(char *s);

/* The non-zero numbers' digits run together (2.15.7 -> 2157, 1.0.3 -> 13)
 * plus the character codes of the valid characters of prerelease and
 * metadata; -1 when a field is negative or the value exceeds
 * NB_SEMVER_MAX_SAFE_INT. */
NB_EXPORT int semver_numeric(semver_t *x);

NB_END_DECLS

#endif
