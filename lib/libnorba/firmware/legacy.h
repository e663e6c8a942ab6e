// Shared internals of the firmware drivers of generations 1 to 3 (fw_1.0,
// fw_2.0, fw_2.1, fw_3.0, fw_3.9).
//
// These receivers answer vendor control requests on the USB control
// transport: mode switches, state, single bytes of the configuration memory
// (its EEPROM), a settings reload, reboot, bootloader entry and a source
// hash. Everything else is built here from byte reads and writes of that
// memory. Generation 1 differs in a few operations only (the button wait,
// recording by numbers, the state, bootloader entry); those take the
// difference as a parameter or have a generation-1 form in fw_1.0.
//
// Configuration memory (also the configuration file, from 0 to the size):
//   0..1   size, big-endian, header included: 5 when empty, at most 1023
//   2      bits 5..4 sensitivity, bits 3..0 inter-key delay
//   3      bit 7 sleep detection, bit 6 noise cancellation, bit 5 built-in
//          profiles off, bit 4 sequence modifiers off, bits 2..1 product
//          variant
//   4      not interpreted
//   5 + 6i button i: hash (u32 LE), modifier, usage
#pragma once

#include <norba/fw_legacy.h>
#include <norba/norba.h>

#include <cstddef>
#include <cstdint>

namespace norba::legacy {

// ---- control requests

struct Request {
    uint8_t type;      // bmRequestType: 0xC0 device, 0xC2 endpoint, both IN
    uint8_t request;   // bRequest
    uint16_t length;   // wLength of the data stage
    unsigned timeout;  // milliseconds
};

inline constexpr Request kNormalMode{0xC0, 0, 1, 5000};
inline constexpr Request kRecordByName{0xC0, 1, 0, 5000};
inline constexpr Request kRecordByNumbers{0xC0, 1, 1, 5000};
inline constexpr Request kDeleteMode{0xC0, 2, 1, 5000};  // wValue 1
inline constexpr Request kFormat{0xC0, 3, 1, 10000};
inline constexpr Request kDeleteKey{0xC0, 4, 2, 5000};
inline constexpr Request kState{0xC0, 5, 1, 5000};       // wValue 1
inline constexpr Request kClearState{0xC0, 6, 1, 5000};  // wValue 1
inline constexpr Request kSleepSwitch{0xC0, 7, 1, 5000};
inline constexpr Request kPeek{0xC2, 2, 1, 5000};
inline constexpr Request kPoke{0xC2, 3, 1, 5000};
inline constexpr Request kBootloader{0xC2, 5, 1, 5000};  // wValue 90
inline constexpr Request kReboot{0xC2, 6, 1, 5000};
inline constexpr Request kReload{0xC2, 7, 1, 5000};
inline constexpr Request kHash{0xC2, 12, 8, 5000};
inline constexpr Request kSku{0xC2, 13, 1, 5000};
inline constexpr uint16_t kBootloaderMagic = 90;

// Largest data stage of the requests above.
constexpr size_t kMaxAnswer = 8;

// One request on the open receiver: nb_send_msg's result (bytes transferred
// or negative). answer, when given, receives r.length bytes.
int send(const Request &r, uint16_t value, uint16_t index, uint8_t *answer = nullptr);

// ---- configuration memory

constexpr int kMemorySize = 1024;
constexpr int kMaxSize = 1023;     // largest plausible size
constexpr int kButtonsEnd = 1020;  // free space is counted up to here
constexpr int kSettingsByte = 2;
constexpr int kFlagsByte = 3;

typedef struct memory_header_t {
    uint8_t size_high;
    uint8_t size_low;
    uint8_t settings;  // sensitivity, inter-key delay
    uint8_t flags;     // sleep, noise, profiles, modifiers, variant
    uint8_t reserved;
} __attribute__((packed)) memory_header_t;

typedef struct button_t {
    uint8_t hash[4];  // little-endian
    uint8_t modifier;
    uint8_t usage;
} __attribute__((packed)) button_t;

static_assert(sizeof(memory_header_t) == 5 && offsetof(memory_header_t, settings) == kSettingsByte &&
                  offsetof(memory_header_t, flags) == kFlagsByte,
              "memory_header_t layout");
static_assert(sizeof(button_t) == 6 && offsetof(button_t, modifier) == 4 && offsetof(button_t, usage) == 5,
              "button_t layout");

constexpr int kHeaderSize = sizeof(memory_header_t);
constexpr int kButtonSize = sizeof(button_t);
constexpr int kMaxButtons = (kButtonsEnd - kHeaderSize) / kButtonSize;
static_assert(kMaxButtons == 169);

// The size from bytes 0 and 1: the size, a failed read's result, or -1
// after "something seems wrong, please format" when it exceeds 1023.
int get_size();

// ---- settings: one table of bit-fields

enum class Setting { Sensitivity, InterkeyDelay, NoiseCancel, BuiltinProfiles, SequenceModifiers };

struct Field {
    Setting setting;
    uint8_t byte;
    uint8_t shift;
    uint8_t width;
    int max;          // accepted values 0..max; stored: value & mask
    bool inverted;    // the bit says "off": 1 clears it, the getter answers 1 when clear
    const char *refusal;
};

// Refuses a value outside the field's range (-8), otherwise reads the
// byte, changes the field, writes the byte and reloads the settings.
int set_field(Setting s, int val);
// The field's value, or the failed read's result.
int get_field(Setting s);

// ---- single configuration bytes (internal: the tables' peek and poke
// slots; the exported driver functions are in <norba/fw_legacy.h>)

int nb_ver2_eeprom_peek(uint32_t address);
int nb_ver2_eeprom_poke(uint32_t address, uint32_t data);

// Saving; null_message is the line logged for a null file name.
int save_config(const char *loc, const char *null_message);
// Bootloader entry, judged by the missing answer; generation 2 on flushes
// standard output and pauses a second for the receiver to leave.
int set_dfu(bool pause);

}  // namespace norba::legacy
