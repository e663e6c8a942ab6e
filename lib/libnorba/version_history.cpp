// The firmware release history: the two tables of releases and the
// selection of the releases between two versions.
#include <norba/semver.h>
#include <norba/version_history.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <new>

#include "liblog/logging.h"

#pragma GCC visibility push(default)
extern "C" {
// Builds a list of the firmware releases newer than a device's version, up to and including a
// comparison version. The two exported functions pick a release table and hand it to select, which
// parses each row, filters it and appends a new entry to this one global list. The list is
// circular with head as its sentinel, so an empty list is a head that points to itself, as
// initialised here. Each call first frees the entries of the previous one, so a returned list and
// its entries are valid only until the next call to either function.
ll_t head = {&head, &head};
}
#pragma GCC visibility pop

namespace norba {

namespace {

// select parses v for the comparison and passes both strings on to the list entry. A v that does
// not parse makes the whole selection fail.
struct ver_t {
    const char *v;
    const char *s;
};

// Firmware generation 3, receivers on the USB control transport. There
// was no 3.10.0.
constexpr ver_t ver1[] = {
    {"3.0.0", " - first release of the third hardware generation\n"},
    {"3.1.0", " - long-press buttons\n"},
    {"3.2.0", " - faster learning of repeating remotes\n"},
    {"3.3.0", " - sleep detection setting\n"},
    {"3.4.0", " - fix lost keys after a power cut\n"},
    {"3.5.0", " - noise cancellation levels\n"},
    {"3.6.0", " - inter-key delay setting\n"},
    {"3.7.0", " - sequence modifiers\n"},
    {"3.8.0", " - built-in profiles\n - fix wake from suspend\n"},
    {"3.9.0", " - firmware hash readable by the host\n"},
    {"3.11.0", " - better reception of weak signals\n"},
    {"3.12.0", " - fix duplicate key presses\n"},
};

// Firmware generation 4, receivers on HID.
constexpr ver_t ver2[] = {
    {"4.0.3", " - first release of the fourth hardware generation\n"},
    {"4.0.7", " - fix keys repeating after release\n"},
    {"4.0.9", " - fix stuck key syndrome\n"},
    {"4.0.10", " - configuration save and load\n"},
    {"4.0.16", " - fix configuration checksum on large images\n"},
    {"4.0.21", " - faster button learning\n"},
    {"4.0.24", " - fix missed presses of quick remotes\n"},
    {"4.1.0",
     " - macro buttons: one remote button sends a sequence of keys\n"
     " - long-press buttons: a second key for a held button\n"
     " - debug pipes can be named and switched one at a time\n"
     " - timing values of learned buttons can be normalized\n"
     " - consumer-control keys for media players\n"
     " - system-control keys: power, sleep and wake\n"
     " - faster start after the computer resumes\n"
     " - fix lost configuration after an interrupted save\n"},
    {"4.1.1", " - fix macro timing\n"},
    {"4.1.2", " - fix long press on some remotes\n"},
    {"4.1.4", " - browser keys\n"},
    {"4.1.5", " - fix wake from suspend on some computers\n"},
    {"4.2.1", " - ir transmitter support\n"},
    {"4.2.2", " - fix transmission of long signals\n"},
    {"4.3.0", " - built-in ROM tables\n"},
    {"4.4.0", " - raw IR capture\n"},
    {"4.4.1", " - fix capture of long signals\n"},
    {"4.4.2", " - fix capture time-out\n"},
    {"4.6.1", " - partner interface\n"},
    {"4.6.2", " - fix partner wake settings\n"},
    {"4.6.3", " - wake signal for the partner\n"},
    {"4.7.0", " - record toggle\n"},
    {"4.8.2", " - self test\n"},
    {"4.9.0", " - faster transmission\n"},
    {"4.9.1", " - fix transmission repeat count\n"},
    {"4.9.2", " - fix learning after a transmission\n"},
    {"4.9.6", " - fix stuck transmitter\n"},
    {"4.9.61", " - special build of 4.9.6 for the partner\n"},
    {"4.9.7", " - better reception near fluorescent lights\n"},
    {"4.9.8", " - fix learning of very short signals\n"},
    {"4.10.1", " - stop a transmission in progress\n"},
    {"4.10.2", " - fix busy answer during transmission\n"},
    {"4.10.3", " - fix capture after a stopped transmission\n"},
};
static_assert(std::size(ver1) == 12 && std::size(ver2) == 33);

// Relies on the sentinel linking to itself when empty; a zeroed head would not count as empty.
int list_empty(const ll_t *h)
{
    return h->next == h;
}

// Works on an empty list too, where prev and next are both the sentinel: its two links end up at
// n, and both links of n at the sentinel.
void __list_add(ll_t *n, ll_t *prev, ll_t *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}

void list_add_tail(ll_t *n, ll_t *h)
{
    __list_add(n, h->prev, h);
}

// Steps back from the embedded node to the entry that holds it. Must not be given the sentinel,
// which is a bare ll_t with no entry around it.
fw_ver_hist *entry_of(ll_t *n)
{
    return reinterpret_cast<fw_ver_hist *>(reinterpret_cast<char *>(n) - offsetof(fw_ver_hist, node));
}

// Unlinks the first entry before deleting it, since the links live inside the freed memory. The
// sentinel ends up pointing to itself again, ready for reuse. Entries must come from new.
void free_ver_hist(ll_t *h)
{
    while (!list_empty(h)) {
        ll_t *n = h->next;
        n->prev->next = n->next;
        n->next->prev = n->prev;
        delete entry_of(n);
    }
}

void printit(semver_t sem)
{
    std::printf("v%d.%d.%d\n", sem.major, sem.minor, sem.patch);
}

// Returns null on a parse or allocation failure, and an empty list when no release is in range,
// for example when dev is not older than comp. Entries linked before a failure stay on head until
// the next call clears them.
template <size_t N>
ll_t *select(const ver_t (&table)[N], semver_t dev, semver_t comp)
{
    if (!list_empty(&head)) {
        LOGI("list not empty, clearing\n");
        free_ver_hist(&head);
    }
    std::fputs("device: ", stdout);
    printit(dev);
    std::fputs("comp: ", stdout);
    printit(comp);
    for (const ver_t &row : table) {
        semver_t sem{};
        if (semver_parse(row.v, &sem) < 0) {
            semver_free(&sem);
            LOGE("semver parse failed\n");
            return nullptr;
        }
        // The lower bound is exclusive and the upper inclusive: dev 3.8.0 and comp 3.11.0 keep
        // 3.9.0 and 3.11.0. Parts compare as numbers, so 3.11.0 ranks above 3.9.0.
        const bool keep = semver_compare_version(sem, dev) > 0 && semver_compare_version(sem, comp) <= 0;
        if (keep) {
            std::fputs("list: ", stdout);
            printit(sem);
        }
        // Freed here once for kept and skipped rows alike, after the last use of sem.
        semver_free(&sem);
        if (!keep)
            continue;
        // The nothrow form turns a failed allocation into a null result, so no bad_alloc passes
        // through the extern "C" callers.
        auto *e = new (std::nothrow) fw_ver_hist{row.v, row.s, {}};
        if (!e) {
            LOGE("can't allocate memory\n");
            return nullptr;
        }
        // Appending keeps the order of the table; the list is not sorted by version.
        list_add_tail(&e->node, &head);
    }
    return &head;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// Does not check that the versions belong to this table: a dev of 4.x is above each row and gives
// an empty list.
struct list_head *nb_get_ver_hist_v1(semver_t dev, semver_t comp)
{
    return select(ver1, dev, comp);
}

// A dev of 3.x is below each row here, so the list then holds every release up to comp.
struct list_head *nb_get_ver_hist_v2(semver_t dev, semver_t comp)
{
    return select(ver2, dev, comp);
}

}  // extern "C"
#pragma GCC visibility pop

}  // namespace norba
