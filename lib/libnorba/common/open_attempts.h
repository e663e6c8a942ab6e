// The frame in which each transport looks for the receiver: its bootloader
// identity first, then its firmware identity.
#pragma once

#include <norba/norba.h>

#include "liblog/logging.h"

namespace norba {

// bootloader and firmware are the transport's two attempts, each called as
// attempt(iface, dev) and answering 1 or 2, or negative. fn names the
// exported function the messages are logged for.
template <typename Bootloader, typename Firmware>
int open_attempts(const char *fn, nb_iface_t **iface, dev_t **dev, Bootloader bootloader, Firmware firmware)
{
    NB_LOG_FN(4, "D", fn, "trying to open bootloader device\n");
    dev_t *before = *dev;
    int ret = bootloader(iface, dev);
    if (ret >= 0) {
        NB_LOG_FN(5, "V", fn, "bootloader found\n");
        return ret;
    }
    // A bootloader that answered without a usable version is released
    // before the firmware identity is tried.
    if (*dev != before) {
        dev_close(*dev);
        *dev = before;
    }
    NB_LOG_FN(4, "D", fn, "trying to open main device\n");
    ret = firmware(iface, dev);
    if (ret >= 0)
        NB_LOG_FN(5, "V", fn, "application found\n");
    else
        NB_LOG_FN(5, "V", fn, "no device found\n");
    return ret;
}

}  // namespace norba
