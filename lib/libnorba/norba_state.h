// Process-wide state of the device API: one receiver at a time.
#pragma once

#include <norba/norba.h>

namespace norba {

struct ApiState {
    nb_iface_t *iface = nullptr;  // bound table; owned, freed at close
    dev_t *dev = nullptr;         // open transport device; owned, closed at close
    int fw_state = 0;             // 1 bootloader, 2 firmware, or the last open's failure
    float (*version)(dev_t *) = nullptr;
    int (*major_version)(dev_t *) = nullptr;
    int (*minor_version)(dev_t *) = nullptr;
    int (*patch_version)(dev_t *) = nullptr;
    int libusb_log_enable = 0;
};

ApiState &api();

}  // namespace norba
