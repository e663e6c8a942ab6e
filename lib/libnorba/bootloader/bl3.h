// Bootloaders 3.0 to 3.3: one implementation of the command-packet
// programming protocol. What differs between the revisions is a row of
// data (Revision), defined in each revision's own file (bl_3.0 ... bl_3.3);
// the operations here take that row, and make_table builds the revision's
// operations table from it.
#pragma once

#include <norba/image.h>
#include <norba/norba.h>

#include <cstddef>
#include <cstdint>

namespace norba::bl3 {

// Arguments of "erasesec" and "program" (little-endian, from the first
// argument byte).
struct erase_sector_t {
    uint32_t addr;  // page number
} __attribute__((packed));
struct cmd_program_t {
    uint32_t addr;       // first page: always 0, the start of the application area
    uint32_t num_pages;
} __attribute__((packed));
static_assert(sizeof(erase_sector_t) == 4, "erase_sector_t is 4 bytes");
static_assert(sizeof(cmd_program_t) == 8 && offsetof(cmd_program_t, num_pages) == 4, "cmd_program_t layout");

// Where the installed header's SKU comes from under the product rule.
enum class SkuSource {
    None,   // no SKU operation (3.0)
    Own,    // the driver's own SKU operation (3.1, 3.3)
    Front,  // the exported nb_get_sku, reaching whatever slot is bound (3.2)
};

// Log levels of the erase messages; 0: the message is not written.
struct EraseLog {
    bool erasing_flash;  // I "erasing flash" first
    int erase_level;     // "Erase..." before the pages
    bool per_page;       // I "Erasing Page: %d"
    int success_level;   // "Success" after them
};

struct Revision {
    uint32_t header_base;      // installed application header: 0x4000, or 0x6C00 under 3.2
    bool dump_every_read;      // hex dump of every header read (3.2: only of a refused one)
    uint32_t fixed_page_size;  // 64 under 3.0; 0: the page size of "flash_info"
    // Bytes kept out of the erase range after the bootloader, each divided
    // by the page size on its own (8 KiB of settings; 0x2C00 of the
    // second-stage loader under 3.2).
    uint32_t reserve[2];
    nb_sku_rule_t sku_rule;
    SkuSource sku_source;
    bool clear_boot_flag;      // 3.3: boot_flag := 0 in the stamped image
    bool uncrypt;              // plain version-2 images send "uncrypt" first (3.1 on)
    bool has_log;              // "get_log" through nb_log (3.1 on)
    EraseLog erase_log;
};

// Revision rows, each defined in its revision's file.
extern const Revision kBl30;
extern const Revision kBl31;
extern const Revision kBl32;
extern const Revision kBl33;

// ---- the operations, shared by every revision

// The upload: judges the whole image before anything is erased, erases,
// stamps, programs page by page with progress, and starts the new
// application. 0; -12 on a product (SKU) mismatch (after restarting the
// installed application, 3.2 and 3.3); -1 on every other failure.
int upload(const Revision &r, unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar);
// The rules an image is judged with from the receiver's flash geometry
// ("flash_info" only; nothing is written), without the SKU rule; the erase
// range in pages into *erase_count when not null. 0, or -1 when the
// geometry cannot be read or is not one this protocol can erase.
int image_rules(const Revision &r, nb_image_rules_t *rules, int64_t *erase_count);
// "checkapp", then "enterapp" in a quiet section: 0, or -1 when the
// application fails the bootloader's check.
int enter_app();
// The bootloader's source revision hash; 1 when "getversion" fails.
uint32_t scm_hash();
// The bootloader's log text into log (21 bytes); its length, or the
// exchange's negative result (log then empty).
int log_text(char *log);
// The installed application's SKU (its app_name, bounded to the field), or
// null without a valid header.
char *sku(const Revision &r);
// A zero-filled table, or null after "Could not allocate memory".
nb_iface_t *alloc_table();

// The revision's operations table.
template <const Revision &R>
nb_iface_t *make_table()
{
    nb_iface_t *t = alloc_table();
    if (!t)
        return nullptr;
    t->nb_leave_bootloader = enter_app;
    t->nb_upload_fw = [](unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar) {
        return upload(R, buf, len, priv, p_bar);
    };
    t->nb_fw_scm_hash = scm_hash;
    if (R.has_log)
        t->nb_log = log_text;
    if (R.sku_source != SkuSource::None)
        t->nb_get_sku = [] { return sku(R); };
    t->nb_last_upgrade_attempt = nullptr;
    return t;
}

}  // namespace norba::bl3
