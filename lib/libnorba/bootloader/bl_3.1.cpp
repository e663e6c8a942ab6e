// Bootloader 3.1 driver.
#include <norba/norba.h>

extern "C" nb_iface_t *nb_bl_ver3p1_init(void)
{
    return nullptr;  // driver not built yet: the receiver is reported as not supported
}
