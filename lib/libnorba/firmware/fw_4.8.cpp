// Firmware 4.8: partner wake settings and wake signal, and stopping a
// transmission.
#include "libnorba/firmware/fw4_ir.h"

#include "liblog/logging.h"

namespace norba {

namespace {

// The setter and getter share the offsets of qv_settings_t, so a change to that layout moves both
// directions together. A failed exchange becomes -12, whatever negative code send gave.
int _nb_qv_settings_set(uint32_t wake_en, uint8_t high_add, uint8_t low_add)
{
    Cmd c(kXLong);
    c.u32(offsetof(qv_settings_t, enable), wake_en)
        .u8(offsetof(qv_settings_t, high_add), high_add)
        .u8(offsetof(qv_settings_t, low_add), low_add);
    return c.send("qvset") < 0 ? -12 : 0;
}

int _nb_qv_settings_get(uint32_t *wake_en, uint8_t *high_add, uint8_t *low_add)
{
    Cmd c(kXLong);
    if (c.send("qvget") < 0)
        return -12;
    // The outputs are written only after the exchange succeeded, and a null pointer skips its
    // value.
    if (wake_en)
        *wake_en = c.get_u32(offsetof(qv_settings_t, enable));
    if (high_add)
        *high_add = c.get_u8(offsetof(qv_settings_t, high_add));
    if (low_add)
        *low_add = c.get_u8(offsetof(qv_settings_t, low_add));
    return 0;
}

int _nb_transmit_kill(void)
{
    Cmd c(kXLong);
    return c.send("irtranskil") < 0 ? -12 : 0;
}

int _nb_qv_wake_sig(uint16_t *buf, uint8_t len)
{
    // A null buffer passes with length 0: the length 0 is then announced and upload_words sends
    // nothing.
    if (!buf && len) {
        LOGE("invalid pointer to buffer\n");
        return -1;
    }
    Cmd c(kXLong);
    // The length goes out before the data and counts words, not bytes: a len of 3 is followed by 6
    // bytes from upload_words. If this exchange fails, no word is sent.
    c.u16(0, len);
    if (c.send("qvsetlen") < 0)
        return -12;
    if (upload_words("qvwakesig", buf, len, kXLong) < 0) {
        LOGE("error sending data, ceck device log\n");
        return -1;
    }
    return 0;
}

}  // namespace

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p8_init(void)
{
    nb_iface_t *t = nb_fw_ver4p7_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    // Only these four slots change; the other entries stay as the 4.7 table set them.
    t->nb_qv_settings_set = _nb_qv_settings_set;
    t->nb_qv_settings_get = _nb_qv_settings_get;
    t->nb_transmit_kill = _nb_transmit_kill;
    t->nb_qv_wake_sig = _nb_qv_wake_sig;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
