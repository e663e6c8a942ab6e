// Generation-4 base driver: the firmware 4.0 operations table and the
// operations every later revision builds on.
#include "libnorba/firmware/fw4.h"

#include <norba/hexdump.h>
#include <norba/timelib.h>

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "liblog/logging.h"

namespace norba {

namespace {

constexpr int kWaitMaxSeconds = 100;
constexpr auto kStatePoll = std::chrono::milliseconds(100);

// Settings block of the configuration image.
constexpr uint32_t kSettingsAddr = NB_CFG_CRC_OFFSET;
constexpr uint32_t kSettingsSize = sizeof(settings_t);

// Last firmware header read from the receiver, and the SKU taken from it.
uint8_t g_header[NB_APP_HEADER_READ];
char g_sku[NB_APP_NAME_SIZE + 1];
// Header words that could not be read since the last header read began.
unsigned g_failed_header_peeks = 0;

// Final states of a record or delete and what the wait answers for them.
struct WaitOutcome {
    int state;
    int result;
    const char *message;  // logged at level E; null for success
};
constexpr WaitOutcome kWaitOutcomes[] = {
    {NB_IR_STATE_DONE, 0, nullptr},
    {NB_IR_STATE_NO_SPACE, -4, "Error: no space left on device\n"},
    {NB_IR_STATE_EXISTS, -5, "Error: button already exists\n"},
    {NB_IR_STATE_NOT_FOUND, -6, "Error: key not found\n"},
};

// Commands whose reply carries nothing the caller needs.
void send_ignoring_result(const char *name)
{
    Cmd c;
    (void)c.send(name);
}

}  // namespace

// ---- recording

const char *record_mode_cmd(int mode, int modes)
{
    if (mode < 0 || mode >= modes || mode >= kRecordModes) {
        LOGE("unknown mode: %d\n", mode);
        return nullptr;
    }
    return kRecordModeCmds[mode];
}

int wait_for_button(int wait)
{
    return wait ? nb_set_interrupt(wait) : 0;
}

int send_record(const char *cmd, record_t r, int wait, RecordFail fail, RecordLog log)
{
    LOGD("r_id: %d\n", r.report_id);
    if (log == RecordLog::Hex) {
        LOGD("mod: 0x%02X\n", r.modifier);
        LOGD("key: 0x%02X\n", r.key);
    } else {
        LOGD("mod: %d\n", r.modifier);
        LOGD("key: %d\n", r.key);
    }
    Cmd c;
    c.u8(0, r.report_id).u8(1, r.modifier).u8(2, r.key);
    int ret = c.send(cmd);
    if (ret < 0) {
        if (fail == RecordFail::PassThrough)
            return ret;
        LOGE("command error\n");
        return -1;
    }
    return wait_for_button(wait);
}

int record_by_name(const char *cmd, const char *user_input, int wait)
{
    record_t r{};
    int found;
    if (user_input && user_input[0] != '\0' && user_input[1] == '\0')
        found = translate_v2(static_cast<unsigned char>(user_input[0]), &r);
    else
        found = translate_word_v2(const_cast<char *>(user_input), &r);
    if (found != 1) {
        LOGE("Key does not exist\n");
        return -8;
    }
    return send_record(cmd, r, wait, RecordFail::PassThrough, RecordLog::Decimal);
}

int nb_ver4_set_record(const char *user_input, int wait)
{
    return record_by_name("record", user_input, wait);
}

int nb_ver4_set_record_api(int mode, int modifier, int key, int wait)
{
    const char *cmd = record_mode_cmd(mode, 1);
    if (!cmd)
        return -1;
    record_t r{report_id_for_usage(key), static_cast<uint8_t>(modifier), static_cast<uint8_t>(key)};
    return send_record(cmd, r, wait, RecordFail::CommandError, RecordLog::Decimal);
}

int _nb_record_api_new(int report_id, int modifier, int key, int wait)
{
    record_t r{static_cast<uint8_t>(report_id), static_cast<uint8_t>(modifier), static_cast<uint8_t>(key)};
    return send_record("record", r, wait, RecordFail::CommandError, RecordLog::Decimal);
}

int nb_ver4_set_delete(int wait)
{
    send_ignoring_result("delete");
    // Deleting always waits the longest time once it waits at all.
    return wait ? nb_set_interrupt(0) : 0;
}

int nb_ver4_set_interrupt(int timeout)
{
    // A negative timeout is treated like 0: the longest wait.
    if (timeout <= 0 || timeout > kWaitMaxSeconds)
        timeout = kWaitMaxSeconds;
    const uint64_t limit_us = static_cast<uint64_t>(timeout) * 1000000u;
    timeval start{};
    gettimeofday(&start, nullptr);

    int state = STATE_RECORD;
    bool finished = false;
    while (!time_has_elapsed_us(&start, limit_us)) {
        state = nb_get_state();
        if (state < 0)
            return state;
        if (state != STATE_RECORD && state != STATE_DELETE) {
            finished = true;
            break;
        }
        std::this_thread::sleep_for(kStatePoll);
    }
    // A state read that ended the wait counts even if it came in just after
    // the deadline: the button was handled and must not be reported lost.
    if (!finished) {
        LOGE("timeout\n");
        nb_set_normal();
        return -ETIMEOUT;
    }
    for (const auto &o : kWaitOutcomes) {
        if (o.state != state)
            continue;
        if (o.message)
            LOGE("%s", o.message);
        return o.result;
    }
    LOGE("Unknown error, contact support: %d\n", state);
    return state;
}

// ---- state and simple commands

int nb_ver4_get_state(void)
{
    LOGV("getting state\n");
    Cmd c;
    if (c.send("ir_state") < 0)
        return -12;
    return c.get_u8(0);
}

int nb_ver4_set_normal(void)
{
    send_ignoring_result("clearstate");
    return 0;
}

int nb_ver4_format(void)
{
    send_ignoring_result("format");
    return 0;
}

int nb_ver4_set_boot_flag(void)
{
    send_ignoring_result("bflag");
    return 0;
}

int nb_ver4p0_set_dfu(void)
{
    LOGD("trying to reset the part\n");
    // The receiver detaches while it answers; its silence is expected.
    QuietSection quiet;
    send_ignoring_result("bflag_stay");
    send_ignoring_result("reset");
    return 0;
}

// ---- configuration store

int nb_ver4_eeprom_peek(uint32_t addr)
{
    Cmd c;
    c.u32(0, addr);
    if (c.send("cfg1_peek") < 0) {
        LOGE("invalid address you idiot\n");
        return -1;
    }
    return c.get_u8(0);
}

int nb_ver4_eeprom_poke(uint32_t addr, uint32_t data)
{
    Cmd c;
    c.u32(0, addr).u32(4, data);
    if (c.send("cfg1_poke") < 0) {
        LOGE("can't write to address\n");
        return -1;
    }
    return 0;
}

// ---- version, log, header

uint32_t nb_ver4_scm_hash(void)
{
    Cmd c;
    int ret = c.send("getversion");
    if (ret < 0)
        return static_cast<uint32_t>(ret);
    // version_t on the wire: three u16, the hash, then 9 bytes of text.
    char type[NB_VERSION_TYPE_SIZE + 1];
    c.text(10, type, sizeof type, NB_VERSION_TYPE_SIZE);
    uint32_t hash = c.get_u32(6);
    LOGV("Version: %d.%d.%d 0x%X \n", c.get_u16(0), c.get_u16(2), c.get_u16(4), hash);
    LOGV("BUILD: %s\n", type);
    return hash;
}

int device_log(char *log, uint32_t xlen)
{
    if (!log)
        return -1;
    log[0] = '\0';
    Cmd c(xlen);
    if (c.send("dmesg_pkv") < 0)
        return -1;
    return static_cast<int>(c.text(0, log, args_size(c.xlen()) + 1, args_size(c.xlen())));
}

int nb_ver4_log(char *log)
{
    if (!log)
        return -1;
    // 4.0 does not look at the exchange's result: a failed one is an empty log.
    int n = device_log(log, kXShort);
    return n < 0 ? 0 : n;
}

int nb_ver4_header_peek(uint32_t addr)
{
    Cmd c;
    c.u32(0, addr);
    if (c.send("h_peek") < 0) {
        LOGE("invalid address you idiot\n");
        ++g_failed_header_peeks;
        return -1;
    }
    uint32_t value = c.get_u32(4);
    LOGV("header value: %d : %d\n", addr, value);
    return static_cast<int>(value);
}

uint8_t *nb_get_header(void)
{
    g_failed_header_peeks = 0;
    for (uint32_t addr = 0; addr < NB_APP_HEADER_READ; addr += 4)
        put_le32(g_header + addr, static_cast<uint32_t>(nb_ver4_header_peek(addr)));
    hexdump(stdout, g_header, sizeof g_header);
    return g_header;
}

char *nb_get_sku_gen4(void)
{
    const uint8_t *h = nb_get_header();
    if (get_le32(h) != NB_APP_SIGNATURE) {
        std::printf("not a valid image\n");
        std::fflush(stdout);
        return nullptr;
    }
    // A word that could not be read holds 0xFF bytes, not the product: no
    // SKU rather than one made of unread bytes.
    if (g_failed_header_peeks != 0) {
        LOGE("could not read the installed header\n");
        return nullptr;
    }
    uint32_t version = get_le32(h + offsetof(app_info_v1_t, header_version));
    if (version != 1 && version != 2)
        return nullptr;
    // The name is copied out bounded to its field: a header that fills the
    // field without a NUL still yields a terminated text.
    const uint8_t *name = h + offsetof(app_info_v1_t, app_name);
    size_t n = 0;
    while (n < NB_APP_NAME_SIZE && name[n] != 0) {
        g_sku[n] = static_cast<char>(name[n]);
        ++n;
    }
    g_sku[n] = '\0';
    if (version == 1) {
        std::printf("%s\n", g_sku);
        std::fflush(stdout);
    }
    return g_sku;
}

// ---- debug pipes

int debug_pipe_exchange(uint8_t cmd, uint32_t pipe)
{
    Cmd c;
    c.u8(offsetof(log_pipe, cmd), cmd).u32(offsetof(log_pipe, pipe), pipe);
    if (c.send("debug_pipe") < 0)
        return -12;
    return c.get_u8(0);
}

int nb_set_debug_pipe_v4(uint32_t pipe, uint8_t en)
{
    if (pipe > 32) {
        LOGE("pipe: %d too high > 32\n", pipe);
        return -1;
    }
    int ret = debug_pipe_exchange(en ? 1 : 2, pipe);
    return ret < 0 ? ret : 0;
}

int nb_get_debug_pipe_v4(uint32_t pipe)
{
    // 4.0 queries without a pipe number.
    (void)pipe;
    return debug_pipe_exchange(0, 0);
}

// ---- settings and ROM tables

int get_settings(uint8_t **config, uint8_t show_gauge)
{
    (void)show_gauge;
    if (!config)
        return -1;
    LOGV("config length: %d\n", kSettingsSize);
    auto *buf = static_cast<uint8_t *>(std::malloc(kSettingsSize + 1));
    if (!buf) {
        LOGE("could not allocate memory\n");
        return -5;
    }
    std::memset(buf, 0xFF, kSettingsSize + 1);
    LOGV("addr: %d\n", kSettingsAddr);
    LOGV("copy: %d\n", kSettingsSize);
    Cmd c;
    c.u32(offsetof(cfg1_read_t, addr), kSettingsAddr).u32(offsetof(cfg1_read_t, len), kSettingsSize);
    if (c.send("cfg1_read") < 0) {
        LOGE("invalid address: %d\n", kSettingsAddr);
        std::free(buf);
        return -1;
    }
    std::memcpy(buf, c.data(), kSettingsSize);
    hexdump(stdout, buf, kSettingsSize);
    *config = buf;
    return kSettingsSize;
}

namespace {

// Reads the settings for a ROM-table operation; null after "couldn't get
// config". The caller frees the buffer.
uint8_t *settings_for_rom_table()
{
    uint8_t *s = nullptr;
    if (get_settings(&s, 0) < 0) {
        LOGE("couldn't get config\n");
        return nullptr;
    }
    return s;
}

bool valid_rom_table(uint32_t table)
{
    if (table < NB_ROM_TABLES)
        return true;
    LOGE("invalid or unsupported table: %d\n", table);
    return false;
}

}  // namespace

int nb_rom_table_enable(uint32_t table, uint8_t en)
{
    uint8_t *s = settings_for_rom_table();
    if (!s)
        return -1;
    if (!valid_rom_table(table)) {
        std::free(s);
        return -8;
    }
    uint32_t bits = get_le32(s + offsetof(settings_t, rom_table));
    bits = (bits & ~(1u << table)) | (static_cast<uint32_t>(en & 1u) << table);
    put_le32(s + offsetof(settings_t, rom_table), bits);
    hexdump(stdout, s, kSettingsSize);
    for (uint32_t i = 0; i < kSettingsSize; ++i) {
        if (nb_ver4_eeprom_poke(kSettingsAddr + i, s[i]) < 0) {
            std::free(s);
            return -1;
        }
    }
    std::free(s);
    nb_update_crc();
    return 0;
}

int nb_get_rom_table_v4(uint32_t table)
{
    uint8_t *s = settings_for_rom_table();
    if (!s)
        return -1;
    int ret = -8;
    if (valid_rom_table(table))
        ret = static_cast<int>((get_le32(s + offsetof(settings_t, rom_table)) >> table) & 1u);
    std::free(s);
    return ret;
}

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
#pragma GCC visibility push(default)
extern "C" {

int nb_update_crc(void)
{
    Cmd c;
    if (c.send("updatecrc") < 0) {
        LOGE("couldn't execute updatecrc command\n");
        return -1;
    }
    return 0;
}

nb_iface_t *nb_fw_ver4p0_init(void)
{
    auto *t = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_set_record = nb_ver4_set_record;
    t->nb_set_record_api = nb_ver4_set_record_api;
    t->nb_set_record_api_new = _nb_record_api_new;
    t->nb_set_delete = nb_ver4_set_delete;
    t->nb_set_interrupt = nb_ver4_set_interrupt;
    t->nb_get_state = nb_ver4_get_state;
    t->nb_set_normal = nb_ver4_set_normal;
    t->nb_clear_state = nb_ver4_set_normal;
    t->nb_format_config = nb_ver4_format;
    t->nb_set_boot_flag = nb_ver4_set_boot_flag;
    t->nb_device_set_dfu = nb_ver4p0_set_dfu;
    t->nb_eeprom_peek = nb_ver4_eeprom_peek;
    t->nb_eeprom_poke = nb_ver4_eeprom_poke;
    t->nb_fw_scm_hash = nb_ver4_scm_hash;
    t->nb_log = nb_ver4_log;
    t->nb_get_sku = nb_get_sku_gen4;
    t->nb_enable_rom_table = nb_rom_table_enable;
    t->nb_get_rom_table = nb_get_rom_table_v4;
    t->nb_set_debug_pipe = nb_set_debug_pipe_v4;
    t->nb_get_debug_pipe = nb_get_debug_pipe_v4;
    t->nb_save_config = nb_ver4_save_config;
    t->nb_load_config = nb_ver4_load_config;
    t->nb_display_config = nb_ver4_display_config;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
