// Generation-2 firmware driver, revision 2.0.
#include <norba/norba.h>

extern "C" nb_iface_t *nb_fw_ver2_init(void)
{
    return nullptr;  // driver not built yet: the receiver is reported as not supported
}
