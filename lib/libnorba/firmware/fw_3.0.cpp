// Generation-3 firmware driver, revisions 3.0 to 3.7.
#include <norba/norba.h>

extern "C" nb_iface_t *nb_fw_ver3p0_init(void)
{
    return nullptr;  // driver not built yet: the receiver is reported as not supported
}
