// Firmware 4.10: the gap is taken in milliseconds (microsecond values are
// converted) and a transmission in progress refuses a new one.
#include "libnorba/firmware/fw4_ir.h"

#include "liblog/logging.h"

namespace norba {

namespace {

int nb_ver4p10_transmit_raw(uint16_t *buf, uint16_t len, uint16_t ik, uint8_t repeat)
{
    return transmit_raw(kTransmit4p10, buf, len, ik, repeat);
}

}  // namespace

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p10_init(void)
{
    nb_iface_t *t = nb_fw_ver4p9_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_transmit_raw = nb_ver4p10_transmit_raw;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
