/* The receiver's firmware release history: which releases lie between the
 * version a receiver runs and a version to compare with, with their notes.
 *
 * The result is one list owned by the library: each selection releases the
 * entries of the previous one and builds it anew; callers read it and
 * never free it. Walk it from head.next back to head; each node is the
 * `node` member of a struct fw_ver_hist (see NB_VER_HIST_ENTRY). */
#ifndef NORBA_VERSION_HISTORY_H
#define NORBA_VERSION_HISTORY_H

#include <stddef.h>

#include <norba/export.h>
#include <norba/semver.h>

NB_BEGIN_DECLS

/* A node of an intrusive, circular, doubly linked list; an empty list is a
 * head whose next and prev point to itself. */
struct list_head {
    struct list_head *next;
    struct list_head *prev;
};
typedef struct list_head ll_t;

/* One selected release; v and s point into the library's tables. */
struct fw_ver_hist {
    const char *v; /* "major.minor.patch" */
    const char *s; /* notes: lines beginning " - ", each ending in "\n" */
    ll_t node;
};

#define NB_VER_HIST_ENTRY(n) \
    ((const struct fw_ver_hist *)((const char *)(n) - offsetof(struct fw_ver_hist, node)))

/* The result list of the last selection. */
NB_EXPORT extern ll_t head;

/* Selects the releases r with dev < r <= comp (major, minor and patch
 * only) from the generation-3 table (v1) or the generation-4 table (v2), in
 * release order; prints the "device:", "comp:" and one "list:" line per
 * release on standard output. &head, or null on failure. */
NB_EXPORT struct list_head *nb_get_ver_hist_v1(semver_t dev, semver_t comp);
NB_EXPORT struct list_head *nb_get_ver_hist_v2(semver_t dev, semver_t comp);

/* The same for the open receiver: the generation-4 table when it was opened
 * over HID, else the generation-3 one. Null when no receiver is open, comp
 * is not a version ("v4.9.8" is not), or the receiver's version cannot be
 * read. */
NB_EXPORT struct list_head *nb_get_ver_hist(const char *comp);

/* Selects as nb_get_ver_hist does and prints each release's version and
 * notes on standard output: 0, -19 (no receiver), -1. */
NB_EXPORT int nb_print_ver_diff(const char *comp);

NB_END_DECLS

#endif
