// Firmware 4.5: the 64-byte device log and configuration transfers, the
// hash of the last IR code seen, and the firmware's build texts.
#include "libnorba/firmware/fw4_ir.h"

#include "liblog/logging.h"

namespace norba {

namespace {

// Last build texts read; the text operations return them.
char nb_build_type[NB_VERSION_TYPE_SIZE];
char nb_build_branch[kBuildTextSize];
char nb_build_dirty[kBuildTextSize];

int nb_ver4p5_log(char *log)
{
    return device_log(log, kXLong);
}

int nb_get_last_hash(void)
{
    Cmd c;
    if (c.send("irhist") < 0) {
        LOGE("couldn't get previous ir info\n");
        return -1;
    }
    return static_cast<int>(c.get_u32(offsetof(ir_info_t, last_hash)));
}

// Reads branch and dirty marker; false (texts kept) when the exchange fails.
bool read_versionx()
{
    Cmd c(kXLong);
    if (c.send("versionx") < 0)
        return false;
    c.text(offsetof(versionx_t, branch), nb_build_branch, sizeof nb_build_branch, kBuildTextSize - 1);
    c.text(offsetof(versionx_t, dirty), nb_build_dirty, sizeof nb_build_dirty, kBuildTextSize - 1);
    return true;
}

char *_nb_fw_branch(void)
{
    return read_versionx() ? nb_build_branch : nullptr;
}

char *_nb_fw_dirty(void)
{
    return read_versionx() ? nb_build_dirty : nullptr;
}

char *_nb_fw_config(void)
{
    Cmd c;
    if (c.send("getversion") < 0)
        return nullptr;
    c.text(kVersionTypeWire, nb_build_type, sizeof nb_build_type, NB_VERSION_TYPE_SIZE - 1);
    return nb_build_type;
}

}  // namespace

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p5_init(void)
{
    nb_iface_t *t = nb_fw_ver4p4_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_log = nb_ver4p5_log;
    t->nb_load_config = nb_ver_load_config;
    t->nb_save_config = nb_ver_save_config;
    t->nb_last_hash = nb_get_last_hash;
    t->nb_fw_branch = _nb_fw_branch;
    t->nb_fw_config = _nb_fw_config;
    t->nb_fw_dirty = _nb_fw_dirty;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
