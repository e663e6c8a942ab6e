// Firmware 4.6: the recording toggle and the partner USB interface.
#include "libnorba/firmware/fw4_ir.h"

#include "liblog/logging.h"

namespace norba {

namespace {

int _nb_set_record_toggle(int wait)
{
    Cmd c;
    const int ret = c.send("record_t");
    if (ret < 0)
        return ret;
    return wait_for_button(wait);
}

int _nb_usb_iface_en(usb_iface_type type, uint8_t en)
{
    if (type != VELORIN)
        return 0;
    Cmd c;
    c.u32(offsetof(norba_usb_t, iface), kPartnerIface).u8(offsetof(norba_usb_t, set), en);
    const int ret = c.send("usb_if");
    if (ret < 0) {
        LOGE("error enaling interface\n");
        return ret;
    }
    return 0;
}

}  // namespace

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p6_init(void)
{
    nb_iface_t *t = nb_fw_ver4p5_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_set_record_toggle = _nb_set_record_toggle;
    t->nb_usb_iface_en = _nb_usb_iface_en;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
