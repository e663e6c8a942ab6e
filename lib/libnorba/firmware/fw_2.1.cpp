// Generation-2 firmware driver, revisions 2.1 to 2.6: the built-in profiles
// can be switched off.
#include "libnorba/firmware/legacy.h"

#include "liblog/logging.h"

namespace norba {

#pragma GCC visibility push(default)
extern "C" {

int nb_ver2p1_set_builtin_profile_support(int val)
{
    return legacy::set_field(legacy::Setting::BuiltinProfiles, val);
}

int nb_ver2p1_get_builtin_profile_support(void)
{
    return legacy::get_field(legacy::Setting::BuiltinProfiles);
}

nb_iface_t *nb_fw_ver2p1_init(void)
{
    nb_iface_t *t = nb_fw_ver2_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_get_builtin_profile_support = nb_ver2p1_get_builtin_profile_support;
    t->nb_set_builtin_profile_support = nb_ver2p1_set_builtin_profile_support;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
