// Bootloader 3.2, the second stage: the application header sits at 0x6C00
// and the product check asks through the exported nb_get_sku.
#include "libnorba/bootloader/bl3.h"

namespace norba::bl3 {

const Revision kBl32{
    .header_base = 0x6C00,
    .dump_every_read = false,
    .fixed_page_size = 0,
    .reserve = {0x2C00, 8192},
    .sku_rule = NB_SKU_MATCH,
    .sku_source = SkuSource::Front,
    .clear_boot_flag = false,
    .uncrypt = true,
    .has_log = true,
    .erase_log = {.erasing_flash = true, .erase_level = 0, .per_page = true, .success_level = 3},
};

}  // namespace norba::bl3

#pragma GCC visibility push(default)
extern "C" nb_iface_t *nb_bl_ver3p2_init(void)
{
    return norba::bl3::make_table<norba::bl3::kBl32>();
}
#pragma GCC visibility pop
