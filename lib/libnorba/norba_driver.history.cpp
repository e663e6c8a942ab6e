// The version history of the open receiver: its version against a version
// to compare with, from the table of its generation.
#include <norba/norba.h>
#include <norba/semver.h>
#include <norba/version_history.h>

#include <cstdio>

#include "liblog/logging.h"
#include "libnorba/norba_state.h"

namespace norba {

namespace {

// Steps shared by both entry points; rc gets -19 or -1 on failure.
ll_t *select_for_receiver(const char *comp, int *rc)
{
    if (!api().iface) {
        LOGE("pointer to handle is invalid\n");
        *rc = NB_ERR_NO_DEVICE;
        return nullptr;
    }
    *rc = -1;
    semver_t want{};
    if (!comp || semver_parse(comp, &want) < 0) {
        semver_free(&want);
        LOGE("semver parse failed\n");
        return nullptr;
    }
    semver_t dev{};
    dev.major = nb_major_version();
    if (dev.major >= 0)
        dev.minor = nb_minor_version();
    if (dev.major >= 0 && dev.minor >= 0)
        dev.patch = nb_patch_version();
    ll_t *list = nullptr;
    if (dev.major >= 0 && dev.minor >= 0 && dev.patch >= 0)
        list = api().version == transport_get_version ? nb_get_ver_hist_v2(dev, want)
                                                      : nb_get_ver_hist_v1(dev, want);
    semver_free(&want);
    if (list)
        *rc = 0;
    return list;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

struct list_head *nb_get_ver_hist(const char *comp)
{
    int rc = 0;
    return select_for_receiver(comp, &rc);
}

int nb_print_ver_diff(const char *comp)
{
    int rc = 0;
    ll_t *list = select_for_receiver(comp, &rc);
    if (!list)
        return rc;
    for (const ll_t *n = list->next; n != list; n = n->next) {
        const fw_ver_hist *e = NB_VER_HIST_ENTRY(n);
        std::printf("v%s\n", e->v);
        std::printf(" -%s", e->s);
        std::printf(" \n");
    }
    return 0;
}

}  // extern "C"
#pragma GCC visibility pop

}  // namespace norba
