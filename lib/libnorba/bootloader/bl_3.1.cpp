// Bootloader 3.1: takes only the second-stage loader.
#include "libnorba/bootloader/bl3.h"

namespace norba::bl3 {

// Under NB_SKU_STAGE2 upload checks the installed header but does not call sku(), so Own here only
// makes make_table fill the nb_get_sku slot.
const Revision kBl31{
    .header_base = 0x4000,
    .dump_every_read = true,
    .fixed_page_size = 0,
    .reserve = {8192, 0},
    .sku_rule = NB_SKU_STAGE2,
    .sku_source = SkuSource::Own,
    .clear_boot_flag = false,
    .uncrypt = true,
    .has_log = true,
    .erase_log = {.erasing_flash = true, .erase_level = 3, .per_page = true, .success_level = 3},
};

}  // namespace norba::bl3

#pragma GCC visibility push(default)
// Returns a table from calloc, or null when the allocation f.ails.
extern "C" nb_iface_t *nb_bl_ver3p1_init(void)
{
    return norba::bl3::make_table<norba::bl3::kBl31>();
}
#pragma GCC visibility pop
