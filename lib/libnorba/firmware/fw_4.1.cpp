// Firmware 4.1: debug-pipe queries name their pipe; timing values can be
// normalized.
#include "libnorba/firmware/fw4.h"

#include "liblog/logging.h"

namespace norba {

namespace {

int nb_get_debug_pipe_v4p1(uint32_t pipe)
{
    return debug_pipe_exchange(0, pipe);
}

}  // namespace

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p1_init(void)
{
    nb_iface_t *t = nb_fw_ver4p0_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_set_debug_pipe = nb_set_debug_pipe_v4;
    t->nb_get_debug_pipe = nb_get_debug_pipe_v4p1;
    t->nb_normalize_config = _nb_normalize_config;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
