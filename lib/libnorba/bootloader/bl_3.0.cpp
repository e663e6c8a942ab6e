// Bootloader 3.0: fixed 64-byte pages, no product check, no SKU or log.
#include "libnorba/bootloader/bl3.h"

namespace norba::bl3 {

const Revision kBl30{
    .header_base = 0x4000,
    .dump_every_read = true,
    .fixed_page_size = 64,
    .reserve = {0, 0},
    .sku_rule = NB_SKU_NONE,
    .sku_source = SkuSource::None,
    .clear_boot_flag = false,
    .uncrypt = false,
    .has_log = false,
    .erase_log = {.erasing_flash = false, .erase_level = 4, .per_page = false, .success_level = 4},
};

}  // namespace norba::bl3

#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_bl_ver3_init(void)
{
    nb_iface_t *t = norba::bl3::make_table<norba::bl3::kBl30>();
    // The 3.0 table's upload is the exported nb_upload_fw itself, so a
    // program that replaces nb_upload_fw replaces the table's upload too.
    if (t)
        t->nb_upload_fw = nb_upload_fw;
    return t;
}

int nb_upload_fw(unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar)
{
    return norba::bl3::upload(norba::bl3::kBl30, buf, len, priv, p_bar);
}

}  // extern "C"
#pragma GCC visibility pop
