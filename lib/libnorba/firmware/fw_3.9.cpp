// Generation-3 firmware driver, revision 3.9 and later: the receiver names
// its SKU.
#include "libnorba/firmware/legacy.h"

#include <norba/hexdump.h>

#include <cstdio>

#include "liblog/logging.h"

namespace norba {

namespace {

// The SKU text of the last call; the caller reads it and does not free it.
char sku[16];

char *nb_get_sku_3p9(void)
{
    uint8_t answer[legacy::kMaxAnswer] = {};
    if (legacy::send(legacy::kSku, 0, 0, answer) < 1) {
        LOGE("message error\n");
        return nullptr;
    }
    LOGD("get sku buffer:\n");
    hexdump(stdout, answer, 1);
    if (answer[0] == 0) {
        LOGD("found brennic edition sku\n");
        std::snprintf(sku, sizeof sku, "%s", "norba-be");
    } else {
        LOGD("found norba sku\n");
        std::snprintf(sku, sizeof sku, "%s", "norba");
    }
    return sku;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver3p9_init(void)
{
    nb_iface_t *t = nb_fw_ver3p0_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_get_sku = nb_get_sku_3p9;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
