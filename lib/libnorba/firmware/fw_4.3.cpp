// Firmware 4.3: configuration files are written in 15-byte chunks.
#include "libnorba/firmware/fw4.h"

#include "liblog/logging.h"

namespace norba {
// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p3_init(void)
{
    nb_iface_t *t = nb_fw_ver4p2_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_load_config = nb_ver4p3_load_config;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
