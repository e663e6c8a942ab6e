// Generation-4 configuration images: reading the receiver's image, files of
// both versions, converting version-1 files, writing an image back in the
// three forms of the revisions, display and timing normalization.
#include "libnorba/firmware/fw4.h"

#include <norba/crc.h>
#include <norba/file_opts.h>
#include <norba/gauge.h>
#include <norba/hexdump.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "liblog/logging.h"

namespace norba {

namespace {

constexpr size_t kMaxFileName = 300;
// "cfg1_write" header before the data bytes.
constexpr uint32_t kWriteHeader = offsetof(cfg1_write_t, data);
// A version-1 file: 2 length bytes, 3 unused, then 6-byte entries.
constexpr size_t kV1Header = 5;
constexpr size_t kV1Entry = 6;

constexpr uint32_t kConvertedRomTables = 0xFFFFFFFFu;
constexpr uint32_t kConvertedTiming = 0x0000000Fu;

// Bytes per "cfg1_read" in an exchange of length xlen (15 or 47).
constexpr uint32_t read_chunk(uint32_t xlen) { return xlen - 17; }
// Bytes per "cfg1_write" in an exchange of length xlen (15 or 47).
constexpr uint32_t write_chunk(uint32_t xlen) { return args_size(xlen) - kWriteHeader; }
static_assert(read_chunk(kXShort) == 15 && read_chunk(kXLong) == 47);
static_assert(write_chunk(kXShort) == 15 && write_chunk(kXLong) == NB_CFG1_WRITE_MAX);

// Owns a malloc'd buffer.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

uint32_t image_crc(const uint8_t *img, size_t len)
{
    if (len <= NB_CFG_CRC_OFFSET)
        return NB_CFG_CRC_START;
    return crc32_slow(img + NB_CFG_CRC_OFFSET, static_cast<uint32_t>(len - NB_CFG_CRC_OFFSET), NB_CFG_CRC_START);
}

// One "cfg1_read" of n bytes at addr: 0, or the exchange's negative result.
int read_image_range(uint32_t addr, uint32_t n, uint8_t *out, uint32_t xlen)
{
    Cmd c(xlen);
    if (n > args_size(c.xlen()))
        return -1;
    c.u32(offsetof(cfg1_read_t, addr), addr).u32(offsetof(cfg1_read_t, len), n);
    int ret = c.send("cfg1_read");
    if (ret < 0)
        return ret;
    std::memcpy(out, c.data(), n);
    return 0;
}

// The whole image, one byte per exchange through poke; the bar is drawn
// before each byte. -1 at the first failed byte.
int write_image_bytes(const uint8_t *img, size_t len, int (*poke)(uint32_t, uint32_t))
{
    for (size_t off = 0; off < len; ++off) {
        print_progress_bar(static_cast<float>(off + 1), static_cast<float>(len));
        if (poke(static_cast<uint32_t>(off), img[off]) < 0)
            return -1;
    }
    return 0;
}

// The whole image in "cfg1_write" chunks of exchanges of length xlen.
int write_image_chunks(const uint8_t *img, size_t len, uint32_t xlen)
{
    const uint32_t chunk = write_chunk(xlen);
    size_t n = 0;
    for (size_t off = 0; off < len; off += n) {
        n = std::min<size_t>(chunk, len - off);
        print_progress_bar(static_cast<float>(off + 1), static_cast<float>(len));
        LOGD("addr: %d\n", static_cast<int>(off));
        LOGD("copy: %d\n", static_cast<int>(n));
        hexdump(stdout, img + off, n);
        Cmd c(xlen);
        c.u32(offsetof(cfg1_write_t, addr), static_cast<uint32_t>(off)).u8(offsetof(cfg1_write_t, len),
                                                                            static_cast<uint8_t>(n));
        c.bytes(kWriteHeader, img + off, n);
        if (c.send("cfg1_write") < 0) {
            LOGE("invalid address you idiot\n");
            LOGE("failure loading config\n");
            return -1;
        }
    }
    if (len)
        print_progress_bar(static_cast<float>(len), static_cast<float>(len));
    return 0;
}

// Writes a whole image back byte by byte through the bound table and makes
// the receiver recompute its check value.
int _nb_load_buf(uint8_t *buf, ssize_t len)
{
    if (len < 0 || write_image_bytes(buf, static_cast<size_t>(len), nb_eeprom_poke) < 0)
        return -1;
    return nb_update_crc();
}

// Counts one timing value in nums/hits. The default value of converted
// patterns is not counted, nor is the bit pattern of the empty-slot marker,
// which the table could not tell from an empty slot.
void num(uint32_t value)
{
    const int v = static_cast<int>(value);
    if (value == NB_CFG_DEFAULT_TE || v == -1)
        return;
    for (int i = 0; i < NB_NORMALIZE_SLOTS; ++i) {
        if (nums[i] == v) {
            ++hits[i];
            return;
        }
        if (nums[i] == -1) {
            nums[i] = v;
            hits[i] = 1;
            return;
        }
    }
}

// The value seen most often; the first seen wins a tie. 0 when none.
int max_hits()
{
    int best = 0;
    for (int i = 0; i < NB_NORMALIZE_SLOTS && nums[i] != -1; ++i)
        best = std::max(best, hits[i]);
    for (int i = 0; i < NB_NORMALIZE_SLOTS && nums[i] != -1; ++i) {
        if (hits[i] == best)
            return nums[i];
    }
    return 0;
}

}  // namespace

uint32_t pattern_count(const uint8_t *img, size_t len)
{
    if (!img || len < NB_CFG_PATTERNS)
        return 0;
    const size_t fit = (len - NB_CFG_PATTERNS) / sizeof(ir_pattern_t);
    const uint32_t count = get_le32(img + offsetof(header_t, size));
    return count < fit ? count : static_cast<uint32_t>(fit);
}

// ---- saving

int save_config(const char *loc, uint32_t xlen)
{
    if (!loc) {
        LOGE("File (NULL) is invalid\n");
        return -6;
    }
    if (strnlen(loc, kMaxFileName + 1) > kMaxFileName) {
        LOGE("file name too long\n");
        return -6;
    }
    LOGD("saving file %s\n", loc);
    uint8_t *img = nullptr;
    int len = get_config(&img, static_cast<uint8_t>(xlen), 1);
    if (len < 0) {
        LOGE("couldn't get config\n");
        return -1;
    }
    ssize_t written = buf_to_file(loc, img, static_cast<size_t>(len), "wb");
    std::free(img);
    return written < 0 ? -6 : 0;
}

int nb_ver4_save_config(const char *loc)
{
    return save_config(loc, kXShort);
}

int nb_ver_save_config(const char *loc)
{
    return save_config(loc, kXLong);
}

// ---- loading

namespace {

// The check value covers the bytes, not their sense: an image's button count
// must describe exactly the patterns it holds, and the image must fit the
// largest configuration area, or the receiver would take patterns that are
// not there (or leave some out).
bool count_matches_length(const uint8_t *img, size_t len)
{
    if (len > NB_CFG_MAX_SIZE) {
        LOGE("invalid configuration file: %zu bytes, more than a receiver holds (%d)\n", len, NB_CFG_MAX_SIZE);
        return false;
    }
    const size_t count = len >= NB_CFG_PATTERNS ? get_le32(img + offsetof(header_t, size)) : 0;
    const size_t fit = len >= NB_CFG_PATTERNS ? (len - NB_CFG_PATTERNS) / sizeof(ir_pattern_t) : 0;
    if (len < NB_CFG_PATTERNS || NB_CFG_PATTERNS + count * sizeof(ir_pattern_t) != len) {
        LOGE("invalid configuration file: it says it holds %zu buttons, but its %zu bytes hold %zu\n", count, len,
             fit);
        return false;
    }
    return true;
}

}  // namespace

int load_config_file(const char *user_file, LoadForm form)
{
    unsigned char *raw = nullptr;
    ssize_t len = file_to_buf(user_file, &raw, "rb");
    if (len < 0) {
        LOGE("could not open file\n");
        return -6;
    }
    std::unique_ptr<unsigned char, FreeDeleter> img(raw);
    // Nothing reaches the receiver unless the file passed one of the checks.
    if (valid_v1_config(img.get(), static_cast<size_t>(len)) == 1) {
        ssize_t converted_len = 0;
        unsigned char *converted = convert_config(img.get(), static_cast<size_t>(len), &converted_len);
        if (!converted) {
            LOGE("could not convert config file\n");
            return -1;
        }
        img.reset(converted);
        len = converted_len;
    } else if (valid_v2_config(img.get(), static_cast<size_t>(len)) != 1) {
        LOGE("invalid configuration file\n");
        return -1;
    } else if (!count_matches_length(img.get(), static_cast<size_t>(len))) {
        return -1;
    }
    LOGD("dumping really the final configuration file\n");
    hexdump(stdout, img.get(), static_cast<size_t>(len));

    int ret;
    switch (form) {
    case LoadForm::BytePoke:
        ret = write_image_bytes(img.get(), static_cast<size_t>(len), nb_ver4_eeprom_poke);
        break;
    case LoadForm::Chunk15:
        ret = write_image_chunks(img.get(), static_cast<size_t>(len), kXShort);
        break;
    case LoadForm::Chunk47:
    default:
        ret = write_image_chunks(img.get(), static_cast<size_t>(len), kXLong);
        break;
    }
    return ret < 0 ? -1 : 0;
}

int nb_ver4_load_config(const char *user_file)
{
    return load_config_file(user_file, LoadForm::BytePoke);
}

int nb_ver4p3_load_config(const char *user_file)
{
    return load_config_file(user_file, LoadForm::Chunk15);
}

int nb_ver_load_config(const char *user_file)
{
    return load_config_file(user_file, LoadForm::Chunk47);
}

// ---- display and normalize

int nb_ver4_display_config(void)
{
    uint8_t *img = nullptr;
    int len = get_config(&img, kXShort, 0);
    if (len < 0) {
        LOGE("couldn't get config\n");
        return -1;
    }
    translate_mem_v2(img, static_cast<size_t>(len));
    std::free(img);
    return 0;
}

int _nb_normalize_config(void)
{
    uint8_t *raw = nullptr;
    int len = get_config(&raw, kXShort, 0);
    if (len < 0) {
        LOGE("couldn't get config\n");
        return -1;
    }
    std::unique_ptr<uint8_t, FreeDeleter> img(raw);
    std::fill(std::begin(nums), std::end(nums), -1);
    std::fill(std::begin(hits), std::end(hits), 0);

    const uint32_t count = pattern_count(img.get(), static_cast<size_t>(len));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t te = get_le32(img.get() + pattern_offset(i) + offsetof(ir_pattern_t, te));
        num(te);
        LOGD("i: %d\n", te);
    }
    // No counted value means no most common one: writing the empty marker
    // into every pattern would spoil the image, so it stays as it is.
    if (nums[0] == -1) {
        LOGD("no timing value to normalize\n");
        return 0;
    }
    const int common = max_hits();
    for (uint32_t i = 0; i < count; ++i)
        put_le32(img.get() + pattern_offset(i) + offsetof(ir_pattern_t, te), static_cast<uint32_t>(common));
    // A write that stops half way leaves the receiver with a partly
    // normalized image (and possibly a stale check value): that is a
    // failure, never a success.
    if (_nb_load_buf(img.get(), len) < 0) {
        LOGE("failure writing the normalized config\n");
        return -1;
    }
    LOGD("number most common: %d\n", common);
    return 0;
}

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
#pragma GCC visibility push(default)
extern "C" {

int nums[NB_NORMALIZE_SLOTS];
int hits[NB_NORMALIZE_SLOTS];

int get_config(uint8_t **config, uint8_t buf_size, uint8_t show_gauge)
{
    if (buf_size != kXShort && buf_size != kXLong) {
        LOGE("invalid buf size\n");
        return -1;
    }
    if (!config)
        return -1;
    Cmd c(buf_size);
    if (c.send("cfg1_size") < 0) {
        LOGE("command error\n");
        return -1;
    }
    const uint32_t len = c.get_u32(offsetof(cfg1_size_t, size));
    LOGD("config length: %d\n", len);
    // The length comes from the receiver: a value no image can have is
    // refused before anything is sized by it.
    if (len > NB_CFG_MAX_SIZE) {
        LOGE("config length %u is larger than %d bytes: not a configuration image\n", len, NB_CFG_MAX_SIZE);
        return -1;
    }
    auto *img = static_cast<uint8_t *>(std::malloc(len + 1));
    if (!img) {
        LOGE("could not allocate memory\n");
        return -5;
    }
    std::memset(img, 0xFF, len);
    img[len] = 0;

    const uint32_t chunk = read_chunk(buf_size);
    uint32_t n = 0;
    for (uint32_t addr = 0; addr < len; addr += n) {
        n = std::min(chunk, len - addr);
        LOGD("addr: %d\n", addr);
        LOGD("copy: %d\n", n);
        if (read_image_range(addr, n, img + addr, buf_size) < 0) {
            LOGE("invalid address you idiot\n");
            std::free(img);
            return -1;
        }
        if (show_gauge)
            print_progress_bar(static_cast<float>(addr), static_cast<float>(len));
    }
    if (show_gauge && len)
        print_progress_bar(static_cast<float>(len), static_cast<float>(len));
    hexdump(stdout, img, len);
    *config = img;
    return static_cast<int>(len);
}

int valid_v1_config(unsigned char *buf, size_t len)
{
    if (!buf || len < 2) {
        LOGD("size of file: %zu is too short for a size in file\n", len);
        return -1;
    }
    const unsigned in_file = static_cast<unsigned>(buf[0]) << 8 | buf[1];
    if (in_file != len) {
        LOGD("size of file: %zu does not match size in file: %d\n", len, in_file);
        return -1;
    }
    LOGI("found the first version of a config file\n");
    return 1;
}

int valid_v2_config(unsigned char *buf, size_t len)
{
    if (!buf || len < sizeof(header_t) || len - NB_CFG_CRC_OFFSET > UINT32_MAX ||
        get_le32(buf + offsetof(header_t, magic)) != NB_CFG_MAGIC) {
        LOGE("not a valid configuration\n");
        return -1;
    }
    const uint32_t calculated = image_crc(buf, len);
    const uint32_t stored = get_le32(buf + offsetof(header_t, crc));
    LOGD("Calculated CRC: 0x%08X\n", calculated);
    LOGD("Header CRC:     0x%08X\n", stored);
    if (calculated != stored) {
        LOGE("CRC mismatch. Calculated: 0x%08X != Header: 0x%08X\n", calculated, stored);
        return -1;
    }
    LOGI("found the second version of a config file\n");
    return 1;
}

unsigned char *convert_config(unsigned char *old, size_t len, ssize_t *l)
{
    if (!old || !l)
        return nullptr;
    if (len == kV1Header) {
        LOGE("configuration file is empty\n");
        return nullptr;
    }
    if (len < kV1Header || (len - kV1Header) % kV1Entry != 0) {
        LOGE("invalid configuration file: len %zu\n", len < kV1Header ? len : len - kV1Header);
        return nullptr;
    }
    const size_t keys = (len - kV1Header) / kV1Entry;
    LOGD("configuration has %d keys\n", static_cast<int>(keys));
    const size_t size = NB_CFG_PATTERNS + sizeof(ir_pattern_t) * keys;
    *l = static_cast<ssize_t>(size);
    LOGD("allocating %zd bytes for new config\n", static_cast<ssize_t>(size));
    auto *img = static_cast<unsigned char *>(std::malloc(size));
    if (!img) {
        LOGE("could not allocate memory\n");
        return nullptr;
    }
    // next and lp have no source in a version-1 file; they keep the fill
    // value 0xFF like the rest of a new image.
    std::memset(img, 0xFF, size);

    put_le32(img + NB_CFG_CRC_OFFSET + offsetof(settings_t, rom_table), kConvertedRomTables);
    put_le32(img + NB_CFG_CRC_OFFSET + offsetof(settings_t, timing), kConvertedTiming);
    put_le32(img + NB_CFG_CRC_OFFSET + offsetof(settings_t, general), 0);

    for (size_t i = 0; i < keys; ++i) {
        const unsigned char *entry = old + kV1Header + kV1Entry * i;
        unsigned char *p = img + pattern_offset(static_cast<uint32_t>(i));
        const uint8_t mod = entry[4];
        const uint8_t usage = entry[5];
        std::memcpy(p + offsetof(ir_pattern_t, hash), entry, 4);
        put_le32(p + offsetof(ir_pattern_t, te), NB_CFG_DEFAULT_TE);
        LOGD("hash: %X\n", get_le32(entry));
        LOGD("te: %X\n", NB_CFG_DEFAULT_TE);
        LOGD("mod: 0x%X\n", mod);
        LOGD("key: 0x%X\n", usage);
        const uint8_t report_id = report_id_for_usage(usage);
        uint8_t key = 0;
        if (report_id == NB_REPORT_KEYBOARD) {
            LOGD("report id: %d\n", NB_REPORT_KEYBOARD);
            key = usage;
        }
        LOGD("report id: %d\n", report_id);
        p[offsetof(ir_pattern_t, report_id)] = report_id;
        p[offsetof(ir_pattern_t, modifier)] = mod;
        p[offsetof(ir_pattern_t, key)] = key;
    }

    put_le32(img + offsetof(header_t, magic), NB_CFG_MAGIC);
    put_le16(img + offsetof(header_t, major), 1);
    put_le16(img + offsetof(header_t, minor), 0);
    put_le32(img + offsetof(header_t, size), static_cast<uint32_t>(keys));
    put_le32(img + offsetof(header_t, crc), image_crc(img, size));
    return img;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
