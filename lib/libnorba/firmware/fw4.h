// Shared internals of the generation-4 firmware drivers (fw_4.0 to fw_4.10).
//
// fw_4.0 holds the base operations and the configuration-image machinery;
// a later revision's initialiser calls the previous one and sets only the
// slots its revision changes, reusing the mechanisms declared here with its
// own parameters (exchange length, record command, file form).
//
// The names below are the 4.0 forms. A later revision whose operation keeps
// the name but changes its form gives its function a revision-qualified
// name (nb_get_debug_pipe_v4p1, nb_ver4p4_set_record_api, nb_ver4p5_log,
// ...) so that both forms can be linked into one library.
#pragma once

#include <norba/fw4.h>
#include <norba/norba.h>
#include <norba/translate.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libutil/endian.h"

namespace norba {

// ---- one command exchange

// Exchange lengths of the command protocol: 20 or 52 argument bytes.
constexpr uint32_t kXShort = 32;
constexpr uint32_t kXLong = 64;
constexpr uint32_t kCmdHeaderSize = 12;  // name and status before the data field
constexpr uint32_t args_size(uint32_t xlen) { return xlen - kCmdHeaderSize; }

// The buffer of one exchange of length 32 or 64: arguments are written from
// offset 0 (unset bytes stay zero), and after send() succeeds the same bytes
// hold the results. Offsets past the exchange's argument area are a
// programming error and are ignored on write / read as zero.
class Cmd {
public:
    explicit Cmd(uint32_t xlen = kXShort) : xlen_(xlen == kXLong ? kXLong : kXShort) {}

    Cmd &u8(size_t off, uint8_t v)
    {
        if (off < args_size(xlen_))
            buf_[off] = v;
        return *this;
    }
    Cmd &u16(size_t off, uint16_t v)
    {
        if (off + 2 <= args_size(xlen_))
            put_le16(buf_ + off, v);
        return *this;
    }
    Cmd &u32(size_t off, uint32_t v)
    {
        if (off + 4 <= args_size(xlen_))
            put_le32(buf_ + off, v);
        return *this;
    }
    // Copies n bytes to off; false (nothing copied) when they do not fit.
    bool bytes(size_t off, const uint8_t *src, size_t n)
    {
        if (off > args_size(xlen_) || n > args_size(xlen_) - off)
            return false;
        if (n)
            std::memcpy(buf_ + off, src, n);
        return true;
    }

    // _nb_send_msg on the open device: 0, or the exchange's negative result.
    int send(const char *name) { return _nb_send_msg(name, buf_, xlen_); }

    // Results: the exchange's data field (20 or 52 bytes, then zeros).
    uint8_t get_u8(size_t off) const { return off < args_size(xlen_) ? buf_[off] : 0; }
    uint16_t get_u16(size_t off) const { return off + 2 <= args_size(xlen_) ? get_le16(buf_ + off) : 0; }
    uint32_t get_u32(size_t off) const { return off + 4 <= args_size(xlen_) ? get_le32(buf_ + off) : 0; }
    const uint8_t *data() const { return buf_; }
    uint32_t xlen() const { return xlen_; }

    // Copies the text at off into out (out_size bytes, always terminated),
    // stopping at a NUL, at max_chars characters or at the end of the result
    // area, whichever comes first; a device text without NUL stays bounded.
    // Returns the number of characters copied.
    size_t text(size_t off, char *out, size_t out_size, size_t max_chars) const
    {
        if (!out || out_size == 0)
            return 0;
        size_t n = 0;
        while (n < max_chars && n + 1 < out_size && off + n < args_size(xlen_) && buf_[off + n] != 0) {
            out[n] = static_cast<char>(buf_[off + n]);
            ++n;
        }
        out[n] = '\0';
        return n;
    }

private:
    // 64 bytes for either length: the transport copies xlen result bytes.
    uint8_t buf_[kXLong] = {};
    uint32_t xlen_;
};

// ---- recording

// How a record command reports a failed exchange: recording by name passes
// the exchange's result through; recording by numbers logs "command error"
// and answers -1.
enum class RecordFail { PassThrough, CommandError };

// How the key record is logged: decimal ("mod: %d") or, for 16-bit codes,
// hexadecimal ("mod: 0x%02X").
enum class RecordLog { Decimal, Hex };

// Record command of each recording mode of nb_set_record_api (4.4 on);
// 4.0 knows mode 0 only.
inline constexpr const char *kRecordModeCmds[] = {"record", "record_m", "record_lp"};
constexpr int kRecordModes = static_cast<int>(sizeof kRecordModeCmds / sizeof kRecordModeCmds[0]);

// Report id of a version-1 usage: 0x66 consumer, 0x67 system, 0x68
// browser, anything else keyboard.
constexpr uint8_t report_id_for_usage(int key)
{
    return key == 0x66 ? NB_REPORT_CONSUMER
         : key == 0x67 ? NB_REPORT_SYSTEM
         : key == 0x68 ? NB_REPORT_BROWSER
                       : NB_REPORT_KEYBOARD;
}

// The record command for mode, or null after "unknown mode: %d" when mode
// is negative or not below modes (1 in 4.0, kRecordModes from 4.4).
const char *record_mode_cmd(int mode, int modes);

// Logs the record, sends cmd ("record", "record_lp", "record_m") with it
// and waits for the button. A failed exchange: see RecordFail.
int send_record(const char *cmd, record_t r, int wait, RecordFail fail, RecordLog log);

// Translates user_input (one character or a key name) and sends cmd with
// the record; an unknown key logs "Key does not exist" and answers -8
// without an exchange. The base of nb_ver4_set_record and its long-press
// and macro forms.
int record_by_name(const char *cmd, const char *user_input, int wait);

// 0 when wait is 0, otherwise nb_set_interrupt(wait).
int wait_for_button(int wait);

// ---- 4.0 operations (table slots)

int nb_ver4_set_record(const char *user_input, int wait);
int nb_ver4_set_record_api(int mode, int modifier, int key, int wait);  // 4.0 form: mode 0 only
int _nb_record_api_new(int report_id, int modifier, int key, int wait);
int nb_ver4_set_delete(int wait);
// Waits until the pending record or delete ends; timeout in seconds, 0 or
// above 100 (or negative) meaning 100. 0 stored/deleted, -4/-5/-6 the
// receiver's refusals, -17 time-out (after "clearstate"), a negative state
// read, or any other final state itself.
int nb_ver4_set_interrupt(int timeout);
int nb_ver4_get_state(void);
int nb_ver4_set_normal(void);
int nb_ver4_format(void);
int nb_ver4_set_boot_flag(void);
int nb_ver4p0_set_dfu(void);
int nb_ver4_eeprom_peek(uint32_t addr);
int nb_ver4_eeprom_poke(uint32_t addr, uint32_t data);
uint32_t nb_ver4_scm_hash(void);
int nb_ver4_log(char *log);  // 4.0 form: 32-byte exchange, log holds 21 bytes
char *nb_get_sku_gen4(void);
int nb_rom_table_enable(uint32_t table, uint8_t en);
int nb_get_rom_table_v4(uint32_t table);
int nb_set_debug_pipe_v4(uint32_t pipe, uint8_t en);
int nb_get_debug_pipe_v4(uint32_t pipe);  // 4.0 form: query without pipe number

// Device log of one exchange of length xlen: the text (at most
// args_size(xlen) characters, so log holds args_size(xlen) + 1 bytes) and
// its length, or -1 when the exchange failed or log is null.
int device_log(char *log, uint32_t xlen);

// "debug_pipe" with cmd (1 enable, 2 disable, 0 query) and pipe: -12 when
// the exchange fails, otherwise the first result byte.
int debug_pipe_exchange(uint8_t cmd, uint32_t pipe);

// Firmware header: one word (-1 after "invalid address you idiot"), and the
// first 256 bytes read word by word into a static buffer (failed words FF).
int nb_ver4_header_peek(uint32_t addr);
uint8_t *nb_get_header(void);

// The 12-byte settings block (image offset 16) into a new buffer *config of
// 13 bytes (the caller frees it): 12, -1 or -5. show_gauge has no effect.
int get_settings(uint8_t **config, uint8_t show_gauge);

// ---- configuration images (fw_4.0.config)

// How a file is written to the receiver.
enum class LoadForm {
    BytePoke,   // 4.0 to 4.2: "cfg1_poke" per byte
    Chunk15,    // 4.3, 4.4: "cfg1_write" of 15 bytes in 32-byte exchanges
    Chunk47,    // 4.5 on: "cfg1_write" of 47 bytes in 64-byte exchanges
};

// Reads the image with exchange length xlen and writes it to loc.
int save_config(const char *loc, uint32_t xlen);
// Reads, checks (and converts) the file user_file and writes it with form;
// a file that fails its check writes nothing.
int load_config_file(const char *user_file, LoadForm form);

int nb_ver4_save_config(const char *loc);       // 4.0 to 4.4
int nb_ver_save_config(const char *loc);        // 4.5 on
int nb_ver4_load_config(const char *user_file);  // 4.0 to 4.2
int nb_ver4p3_load_config(const char *user_file);  // 4.3, 4.4
int nb_ver_load_config(const char *user_file);  // 4.5 on
int nb_ver4_display_config(void);
int _nb_normalize_config(void);  // 4.1 on

// Patterns of an image of len bytes: the header's count, bounded by the
// patterns that fit in len (0 for a buffer shorter than the settings).
uint32_t pattern_count(const uint8_t *img, size_t len);
// Byte offset of pattern i.
constexpr size_t pattern_offset(uint32_t i) { return NB_CFG_PATTERNS + size_t{16} * i; }

}  // namespace norba
