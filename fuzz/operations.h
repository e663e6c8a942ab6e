// The operations a fuzzed receiver is driven with: every front of the
// library that talks to a bound firmware driver, one picked per call from
// the fuzz input with its arguments. Shared by the fuzzed receivers.
#pragma once

#include <norba/crc.h>
#include <norba/fw4.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace nbfuzz {

// A valid image with two buttons, for loads.
inline const std::string &config_file()
{
    // Built on the first call and reused for the life of the process. The process ID in the name
    // keeps fuzzers running side by side from overwriting each other's file.
    static const std::string path = [] {
        std::vector<uint8_t> img(NB_CFG_PATTERNS + 2 * sizeof(ir_pattern_t), 0x11);
        // The last word is the button count and has to match the two patterns the image was sized
        // for. These three words fill bytes 0 to 11, and the checksum follows at 12.
        const uint32_t words[] = {NB_CFG_MAGIC, 0x00000002, 2};
        std::memcpy(img.data(), words, sizeof words);
        // Every byte from NB_CFG_CRC_OFFSET on must be final before this runs, since a later
        // change there would leave the stored checksum stale.
        const uint32_t crc = crc32_slow(img.data() + NB_CFG_CRC_OFFSET,
                                        static_cast<uint32_t>(img.size() - NB_CFG_CRC_OFFSET), NB_CFG_CRC_START);
        std::memcpy(img.data() + 12, &crc, 4);
        std::string p = "/tmp/norba-fuzz-receiver-" + std::to_string(getpid()) + ".cfg";
        FILE *f = std::fopen(p.c_str(), "wb");
        if (!f)
            std::abort();
        std::fwrite(img.data(), 1, img.size(), f);
        std::fclose(f);
        return p;
    }();
    return path;
}

// Ends in .save where config_file() ends in .cfg, so a configuration saved from the receiver never
// replaces the valid image that loads depend on.
inline const std::string &save_file()
{
    static const std::string path = "/tmp/norba-fuzz-receiver-" + std::to_string(getpid()) + ".save";
    return path;
}

inline void check_text(const char *s)
{
    // strnlen returns 4096 only when no terminator lies in the first 4096 bytes. A null pointer
    // passes as an acceptable answer.
    if (s && strnlen(s, 4096) == 4096)
        std::abort();
}

inline std::vector<uint16_t> words_of(Input &in)
{
    // One byte gives the count, so the list holds 0 to 255 words and may be empty.
    std::vector<uint16_t> w(in.u8());
    for (auto &x : w)
        x = in.u16();
    return w;
}

// Takes two bytes, op and arg, on every call; a case that needs more arguments reads them from the
// input itself. The modulo matches the 32 cases, so no default is needed: op 37 lands on case 5
// and loads the configuration.
inline void operation(Input &in)
{
    static const char *const kKeys[] = {"a", "vol_up", "KEY_ENTER", "power", "nonsense", "1"};
    const uint8_t op = in.u8();
    const uint8_t arg = in.u8();
    char key[32];
    std::snprintf(key, sizeof key, "%s", kKeys[arg % std::size(kKeys)]);
    switch (op % 32) {
    case 0: (void)nb_get_state(); break;
    case 1: (void)nb_keys_recorded(); break;
    case 2: (void)nb_keys_remaining(); break;
    case 3: {
        uint8_t *cfg = nullptr;
        const int n = get_config(&cfg, arg & 1 ? 64 : 32, arg & 2);
        // On success the buffer belongs to the caller and is freed here. On failure the pointer
        // must still be null, which is why it is initialised that way.
        if (n >= 0)
            std::free(cfg);
        else if (cfg)
            std::abort();  // untouched on failure
        break;
    }
    case 4: (void)nb_save_config(save_file().c_str()); break;
    case 5: (void)nb_load_config(config_file().c_str()); break;
    case 6: (void)nb_normalize_config(); break;
    case 7: (void)nb_display_config(); break;
    case 8: (void)nb_set_record(key, arg % 3); break;
    case 9: (void)(arg & 1 ? nb_set_record_lp(key, arg % 3) : nb_set_record_macro(key, arg % 3)); break;
    case 10: (void)nb_set_delete(arg % 2); break;
    case 11: (void)nb_set_interrupt(arg % 3); break;
    case 12:
        // Even values read a setting and odd ones write it with the next input byte: arg 13 gives
        // 3, which sets noise cancelling.
        switch (arg % 10) {
        case 0: (void)nb_get_sensitivity(); break;
        case 1: (void)nb_set_sensitivity(in.u8()); break;
        case 2: (void)nb_get_noise_cancel(); break;
        case 3: (void)nb_set_noise_cancel(in.u8()); break;
        case 4: (void)nb_get_interkey_delay(); break;
        case 5: (void)nb_set_interkey_delay(in.u8()); break;
        case 6: (void)nb_get_sleep_detect(); break;
        case 7: (void)nb_set_sleep_detect(in.u8()); break;
        case 8: (void)nb_get_builtin_profile_support(); break;
        case 9: (void)nb_set_builtin_profile_support(in.u8()); break;
        }
        break;
    case 13:
        check_text(nb_get_sku());
        check_text(nb_fw_branch());
        check_text(nb_fw_config());
        check_text(nb_fw_dirty());
        check_text(nb_version_str());
        break;
    case 14: {
        char buf[512];
        (void)nb_log(buf);
        break;
    }
    case 15: (void)nb_last_hash(); (void)nb_fw_scm_hash(); break;
    case 16: (void)(arg & 1 ? nb_enable_rom_table(in.u8(), arg & 2) : nb_get_rom_table(in.u8())); break;
    case 17: (void)(arg & 1 ? nb_set_debug_pipe(in.u8(), arg & 2) : nb_get_debug_pipe(in.u8())); break;
    case 18: {
        uint32_t wake = 0;
        uint8_t hi = 0, lo = 0;
        (void)(arg & 1 ? nb_qv_settings_set(in.u32(), in.u8(), in.u8()) : nb_qv_settings_get(&wake, &hi, &lo));
        break;
    }
    case 19: {
        // The length always fits the uint8_t cast, because words_of() returns at most 255 words.
        auto w = words_of(in);
        (void)nb_qv_wake_sig(w.data(), static_cast<uint8_t>(w.size()));
        break;
    }
    case 20: {
        auto w = words_of(in);
        (void)nb_transmit_raw(w.data(), static_cast<uint16_t>(w.size()), in.u16(), in.u8());
        break;
    }
    case 21: {
        // A minimal Pronto code: four header words, then one burst pair for each of the two
        // sequences, 4 + 2 * (1 + 1) = 8 words. The carrier word 0x006D is 109, about 38 kHz.
        uint16_t code[] = {0x0000, 0x006D, 1, 1, 10, 40, 20, 80};
        (void)norba_send_pronto(code, 8, arg % 2);
        break;
    }
    case 22: {
        ir_packet ir{};
        (void)nb_ir_packet_poll(&ir);
        break;
    }
    case 23: (void)nb_unit_test(); break;
    case 24: (void)(arg & 1 ? nb_record_toggle(arg % 3) : nb_usb_iface_en(VELORIN, arg & 2)); break;
    case 25: (void)(arg & 1 ? nb_transmit_kill() : nb_ir_transmit_kill()); break;
    case 26: (void)(arg & 1 ? nb_eeprom_peek(in.u32()) : nb_eeprom_poke(in.u32(), in.u32())); break;
    case 27:
        switch (arg % 4) {
        case 0: (void)nb_format_config(); break;
        case 1: (void)nb_clear_state(); break;
        case 2: (void)nb_set_normal(); break;
        case 3: (void)nb_update_crc(); break;
        }
        break;
    case 28:
        (void)nb_last_upgrade_attempt();
        (void)nb_product_type();
        (void)nb_set_boot_flag();
        break;
    case 29: (void)nb_delete_buttons(key); break;
    case 30: (void)(arg & 1 ? nb_set_record_api(arg % 3, in.u8(), in.u8(), 0)
                            : nb_set_record_api_new(in.u8(), in.u8(), in.u8(), 0)); break;
    case 31: (void)nb_reboot(); break;
    }
}

}  // namespace nbfuzz
