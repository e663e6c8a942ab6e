// Bootloader 2 driver.
#include <norba/norba.h>

extern "C" nb_iface_t *nb_bl_ver2_init(void)
{
    return nullptr;  // driver not built yet: the receiver is reported as not supported
}
