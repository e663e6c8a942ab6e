// Generation-1 firmware driver.
#include <norba/norba.h>

extern "C" nb_iface_t *nb_fw_ver1_init(void)
{
    return nullptr;  // driver not built yet: the receiver is reported as not supported
}
