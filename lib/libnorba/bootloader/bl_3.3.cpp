// Bootloader 3.3, the current one: product check and boot flag held.
#include "libnorba/bootloader/bl3.h"

namespace norba::bl3 {

// With NB_SKU_MATCH and Own, upload reads a valid installed header twice, in valid_dev_image and
// again in sku(), and dumps it both times.
const Revision kBl33{
    .header_base = 0x4000,
    .dump_every_read = true,
    .fixed_page_size = 0,
    .reserve = {8192, 0},
    .sku_rule = NB_SKU_MATCH,
    .sku_source = SkuSource::Own,
    .clear_boot_flag = true,
    .uncrypt = true,
    .has_log = true,
    .erase_log = {.erasing_flash = true, .erase_level = 3, .per_page = true, .success_level = 3},
};

}  // namespace norba::bl3

#pragma GCC visibility push(default)
extern "C" nb_iface_t *nb_bl_ver3p3_init(void)
{
    // The row is a template argument, so the table's lambdas capture nothing and convert to plain
    // function pointers.
    return norba::bl3::make_table<norba::bl3::kBl33>();
}
#pragma GCC visibility pop
