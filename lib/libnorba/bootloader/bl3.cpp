// Bootloaders 3.0 to 3.3: the shared programming protocol. Every revision
// runs this code with its own row of data (bl3.h).
#include "libnorba/bootloader/bl3.h"

#include <norba/hexdump.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "liblog/logging.h"
#include "libnorba/bootloader/app_image.h"
#include "libnorba/bootloader/progress.h"
#include "libnorba/firmware/fw4.h"
#include "libutil/endian.h"

namespace norba::bl3 {

namespace {

constexpr uint32_t kHeaderWords = NB_APP_HEADER_READ / 4;
// The manufacturing-test mark is read at 0x4000 under every revision, also
// where the application header lies elsewhere.
constexpr uint32_t kTestedBase = 0x4000;
constexpr size_t kTestedBufSize = 1024;
constexpr size_t kLogSize = 20;
// Flash geometry a receiver may report: more pages than this is not a
// receiver of this family, and would make the erase loop run for hours.
constexpr uint64_t kMaxFlashPages = uint64_t{1} << 24;

// The last installed header read, and the SKU taken from it.
uint8_t g_header[NB_APP_HEADER_READ];
char g_sku[NB_APP_NAME_SIZE + 1];
// Failed reads since the upload began: what the upload judges the image by
// (the installed header, the test mark) must have been read, or nothing is
// erased.
unsigned g_failed_peeks = 0;

// A message whose level is a revision's data; 0: not written.
void log_level(int level, const char *fn, const char *text)
{
    if (level == 3)
        NB_LOG_FN(3, "I", fn, "%s", text);
    else if (level == 4)
        NB_LOG_FN(4, "D", fn, "%s", text);
}

int peek(uint32_t addr)
{
    Cmd c;
    c.u32(0, addr);
    if (c.send("peek") < 0) {
        LOGE("invalid address you idiot\n");
        ++g_failed_peeks;
        return -1;
    }
    return static_cast<int>(c.get_u32(0));
}

uint8_t *get_header(const Revision &r)
{
    for (uint32_t i = 0; i < kHeaderWords; ++i)
        put_le32(g_header + 4 * i, static_cast<uint32_t>(peek(r.header_base + 4 * i)));
    if (r.dump_every_read)
        hexdump(stdout, g_header, sizeof g_header);
    return g_header;
}

int valid_dev_image(const Revision &r)
{
    const uint8_t *h = get_header(r);
    if (get_le32(h) == NB_APP_SIGNATURE)
        return 0;
    LOGE("not a valid image on device\n");
    if (!r.dump_every_read)
        hexdump(stdout, g_header, sizeof g_header);
    return -1;
}

int dev_checked()
{
    uint8_t buf[kTestedBufSize];
    std::fill(buf, buf + sizeof buf, 0xFF);
    for (uint32_t i = 0; i < kHeaderWords; ++i)
        put_le32(buf + 4 * i, static_cast<uint32_t>(peek(kTestedBase + 4 * i)));
    return buf[NB_APP_V2_TESTED];
}

int get_flash_info(flash_desc_t *f)
{
    Cmd c;
    if (c.send("flash_info") < 0)
        return -1;
    f->bootloader_size_kb = c.get_u32(0);
    f->flash_size_kb = c.get_u32(4);
    f->page_size_b = c.get_u32(8);
    LOGV("Flash Info:\n");
    LOGV(" Flash Size %d kB\n", f->flash_size_kb);
    LOGV(" Bootloader Size %d kB\n", f->bootloader_size_kb);
    LOGV(" Page Size %d Bytes\n", f->page_size_b);
    return 0;
}

// Pages of the erase range. The reported geometry is checked first: a page
// size of 0, more reserved than there is flash, or an absurd flash size
// gives -1 (nothing is erased then).
int64_t erase_pages(const Revision &r, const flash_desc_t &f)
{
    const uint64_t p = f.page_size_b;
    if (p == 0)
        return -1;
    const uint64_t total = uint64_t{f.flash_size_kb} * 1024 / p;
    uint64_t taken = uint64_t{f.bootloader_size_kb} * 1024 / p;
    for (uint32_t bytes : r.reserve)
        taken += bytes / p;
    if (total > kMaxFlashPages || taken > total)
        return -1;
    return static_cast<int64_t>(total - taken);
}

int erase_flash(const Revision &r, uint32_t pages)
{
    if (r.erase_log.erasing_flash)
        LOGI("erasing flash\n");
    log_level(r.erase_log.erase_level, __func__, "Erase...");
    for (uint32_t page = 0; page < pages; page += 4) {
        if (r.erase_log.per_page)
            LOGI("Erasing Page: %d\n", page);
        Cmd c;
        c.u32(offsetof(erase_sector_t, addr), page);
        if (c.send("erasesec") < 0) {
            LOGE("erase sector failed\n");
            return -1;
        }
    }
    log_level(r.erase_log.success_level, __func__, "Success");
    return 0;
}

// A bootloader that still decrypts would turn a plain image into noise:
// a failed request fails the upload.
int disable_encryption()
{
    LOGI("disabling encryption\n");
    Cmd c;
    if (c.send("uncrypt") < 0) {
        LOGE("could not disable encryption\n");
        return -1;
    }
    return 0;
}

int page_write(const uint8_t *buf, uint16_t len)
{
    uint8_t page[128] = {};
    std::copy(buf, buf + std::min<size_t>(len, sizeof page), page);
    int rc = _nb_send_data(page, len);
    if (rc < 0)
        LOGE("%s error\n", "bootloader_page_write");
    return rc;
}

void log_mismatch(const char *image_name, const char *device)
{
    LOGE("invalid image, incorrect sku\n");
    LOGE("File                 Device\n");
    LOGE("----                 ------\n");
    LOGE("%-20s %s\n", image_name, device ? device : "");
}

// The lines that tell why an image was refused.
void log_refusal(int verdict, const uint8_t *buf, size_t len, uint32_t page, const char *device_sku)
{
    char name[NB_APP_NAME_SIZE + 1] = {};
    if (verdict >= NB_IMAGE_WRONG_SKU)
        image::bounded_text(buf + NB_APP_OFF_NAME, NB_APP_NAME_SIZE, name);
    switch (verdict) {
    case NB_IMAGE_EMPTY:
        LOGE("Invalid binary image\n");
        LOGE("Image: %zu\n", len);
        break;
    case NB_IMAGE_NO_SIGNATURE: LOGE("not a valid image\n"); break;
    case NB_IMAGE_UNSUPPORTED: LOGE("unsupported image\n"); break;
    case NB_IMAGE_SHORT:
        LOGE("image shorter than its header\n");
        LOGE("Image: %zu\n", len);
        break;
    case NB_IMAGE_PAGE_SIZE: LOGE("page size %u does not fit a data packet\n", page); break;
    case NB_IMAGE_UNALIGNED:
        LOGD("Pages must be aligned to %d byte boundaries\n", page);
        LOGE("Invalid binary image\n");
        LOGE("Image: %zu\n", len);
        break;
    case NB_IMAGE_TOO_LARGE:
        LOGE("image larger than the application flash\n");
        LOGE("Image: %zu\n", len);
        break;
    case NB_IMAGE_PAST_END:
        LOGE("image shorter than its header says (app_size or header_size past the end)\n");
        LOGE("Image: %zu\n", len);
        break;
    case NB_IMAGE_WRONG_SKU: log_mismatch(name, device_sku); break;
    case NB_IMAGE_NOT_STAGE2: log_mismatch(name, NB_STAGE2_NAME); break;
    case NB_IMAGE_STAGE2_SIZE:
        LOGE("looks like you have the wrong image budday\n");
        LOGE("header size != 0x2B00\n");
        break;
    default: break;
    }
}

}  // namespace

nb_iface_t *alloc_table()
{
    auto *t = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
    if (!t)
        LOGE("Could not allocate memory\n");
    return t;
}

int enter_app()
{
    LOGV("checking application image CRC\n");
    Cmd check;
    if (check.send("checkapp") < 0) {
        LOGE("Image CRC mismatched\n");
        return -1;
    }
    LOGV("sending enterapp command\n");
    {
        // The bootloader restarts while it answers.
        QuietSection quiet;
        Cmd enter;
        enter.send("enterapp");
    }
    return 0;
}

uint32_t scm_hash()
{
    Cmd c;
    if (c.send("getversion") < 0)
        return 1;
    char type[NB_VERSION_TYPE_SIZE + 1];
    c.text(10, type, sizeof type, NB_VERSION_TYPE_SIZE);
    LOGV("Version: %d.%d.%d 0x%X \n", c.get_u16(0), c.get_u16(2), c.get_u16(4), c.get_u32(6));
    LOGV("BUILD: %s\n", type);
    return c.get_u32(6);
}

int log_text(char *log)
{
    if (!log)
        return -1;
    log[0] = '\0';
    Cmd c;
    // A failed exchange leaves undefined bytes: it is not turned into text.
    if (int rc = c.send("get_log"); rc < 0)
        return rc;
    return static_cast<int>(c.text(0, log, kLogSize + 1, kLogSize));
}

char *sku(const Revision &r)
{
    const uint8_t *h = get_header(r);
    switch (image::installed_header(h, NB_APP_HEADER_READ, g_sku)) {
    case -1: LOGE("not a valid image\n"); return nullptr;
    case 1:
        std::printf("%s\n", g_sku);
        std::fflush(stdout);
        return g_sku;
    case 2: return g_sku;
    default: return nullptr;
    }
}

int image_rules(const Revision &r, nb_image_rules_t *rules, int64_t *erase_count)
{
    flash_desc_t f{};
    if (get_flash_info(&f) != 0) {
        LOGE("could not get flash information\n");
        return -1;
    }
    const int64_t pages = erase_pages(r, f);
    if (pages < 0) {
        LOGE("invalid flash geometry: %u kB flash, %u kB bootloader, %u byte pages\n", f.flash_size_kb,
             f.bootloader_size_kb, f.page_size_b);
        return -1;
    }
    const uint64_t capacity = static_cast<uint64_t>(pages) * f.page_size_b;
    *rules = nb_image_rules_t{};
    rules->page_size = r.fixed_page_size ? r.fixed_page_size : f.page_size_b;
    rules->max_page_size = NB_PAGE_MAX_HID;
    // An empty erase range would read as "unchecked": nothing fits it.
    rules->capacity = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(capacity, 1), UINT32_MAX));
    rules->header_required = 1;
    rules->sku_rule = NB_SKU_NONE;
    if (erase_count)
        *erase_count = pages;
    return 0;
}

int upload(const Revision &r, unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar)
{
    // The whole image is judged against the receiver before the first
    // erase: a refused image leaves the flash as it was.
    g_failed_peeks = 0;
    nb_image_rules_t rules{};
    int64_t erase_count = 0;
    if (image_rules(r, &rules, &erase_count) != 0)
        return -1;
    const uint32_t page = rules.page_size;
    rules.sku_rule = r.sku_rule;
    if (r.sku_rule != NB_SKU_NONE) {
        rules.installed_valid = valid_dev_image(r) == 0;
        if (rules.installed_valid && r.sku_rule == NB_SKU_MATCH)
            rules.installed_sku = r.sku_source == SkuSource::Front ? nb_get_sku() : sku(r);
        // Bytes that could not be read are not the receiver's product: a
        // receiver that stops answering is not judged as a wrong one.
        if (g_failed_peeks != 0) {
            LOGE("could not read the installed application: the receiver is not answering\n");
            return -1;
        }
    }
    const int verdict = nb_image_judge(buf, len, &rules);
    if (verdict != NB_IMAGE_OK) {
        log_refusal(verdict, buf, len, page, rules.installed_sku);
        if (verdict == NB_IMAGE_WRONG_SKU) {
            // The receiver goes back to its installed application.
            enter_app();
            return -EWRONGDEV;
        }
        return -1;
    }
    const uint32_t num_pages = static_cast<uint32_t>(len / page);

    const int checked_flag = dev_checked();
    LOGI("device check flag: %d\n", checked_flag);
    if (g_failed_peeks != 0) {
        LOGE("could not read the installed application\n");
        return -1;
    }

    if (erase_flash(r, static_cast<uint32_t>(erase_count)) != 0) {
        LOGE("could not erase device\n");
        return -1;
    }

    image::stamp(buf, len, static_cast<uint32_t>(std::time(nullptr)), static_cast<uint8_t>(checked_flag),
                 r.clear_boot_flag);
    if (get_le32(buf + NB_APP_OFF_VERSION) == 1) {
        image::print_info_v1(buf);
    } else {
        if (r.uncrypt && buf[offsetof(app_info_v2_t, encrypted)] == 0 && disable_encryption() != 0)
            return -1;
        image::print_info_v2(buf);
    }

    Cmd program;
    program.u32(offsetof(cmd_program_t, addr), 0).u32(offsetof(cmd_program_t, num_pages), num_pages);
    if (program.send("program") != 0) {
        LOGE("could not enable programming mode\n");
        return -1;
    }

    LOGV("Sending image\n");
    uint32_t page_index = 0;
    for (size_t offset = 0; offset < len; offset += page) {
        if (page_write(buf + offset, static_cast<uint16_t>(page)) != 0)
            break;
        print_progress(static_cast<int>(page_index), static_cast<int>(num_pages), priv, p_bar);
        ++page_index;
        LOGV("\rPages sent: %d/%d       ", page_index, num_pages);
        std::fflush(stdout);
    }
    print_progress(static_cast<int>(page_index), static_cast<int>(num_pages), priv, p_bar);
    std::printf("\n");
    std::fflush(stdout);

    if (page_index != num_pages) {
        LOGE("Could not upload entire image\n");
        return -1;
    }
    if (enter_app() != 0) {
        LOGE("failed to enter app\n");
        return -1;
    }
    return 0;
}

}  // namespace norba::bl3

#pragma GCC visibility push(default)
extern "C" int nb_ver3_leave_bootloader(void)
{
    norba::Cmd c;
    return c.send("enterapp");
}
#pragma GCC visibility pop
