// Generation-3 firmware driver, revisions 3.0 to 3.7: sequence modifiers can
// be switched off, and the receiver tells its product variant.
#include "libnorba/firmware/legacy.h"

#include <norba/bootloader_ctrl.h>

#include "liblog/logging.h"

namespace norba {

#pragma GCC visibility push(default)
extern "C" {

int nb_ver3p0_set_sequence_modifiers(int val)
{
    return legacy::set_field(legacy::Setting::SequenceModifiers, val);
}

int nb_ver3p0_get_sequence_modifiers(void)
{
    return legacy::get_field(legacy::Setting::SequenceModifiers);
}

nb_iface_t *nb_fw_ver3p0_init(void)
{
    nb_iface_t *t = nb_fw_ver2p1_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_set_sequence_modifiers = nb_ver3p0_set_sequence_modifiers;
    t->nb_get_sequence_modifiers = nb_ver3p0_get_sequence_modifiers;
    // The variant bits are read as bootloader 2 reads them.
    t->nb_product_type = nb_ver2_product_type;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
