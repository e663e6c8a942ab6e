// Generation-2 firmware driver, revisions 2.1 to 2.6.
#include <norba/norba.h>

extern "C" nb_iface_t *nb_fw_ver2p1_init(void)
{
    return nullptr;  // driver not built yet: the receiver is reported as not supported
}
