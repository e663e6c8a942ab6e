// Generation-3 firmware driver, revision 3.9 and later.
#include <norba/norba.h>

extern "C" nb_iface_t *nb_fw_ver3p9_init(void)
{
    return nullptr;  // driver not built yet: the receiver is reported as not supported
}
