// Generation-4 mechanisms that revisions 4.2 to 4.10 share: the records of
// their commands, the chunked upload behind IR transmission and the wake
// signal, the transmit forms, the self-test's pattern search, recording by
// numbers with a mode, and the capture report reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnorba/firmware/fw4.h"

namespace norba {

// ---- command records (little-endian, packed)

// "getversion" result on the wire: three u16 and the u32 hash before the
// build type text (version_t of norba.h is the unpacked host form).
constexpr size_t kVersionTypeWire = 10;

// "irtranset": announces a transmission of len timing words.
struct ir_tran_set_t {
    int16_t len;
    uint16_t ik;  // inter-key gap, milliseconds
    uint8_t repeat;
} __attribute__((packed));
static_assert(sizeof(ir_tran_set_t) == 5 && offsetof(ir_tran_set_t, ik) == 2 &&
              offsetof(ir_tran_set_t, repeat) == 4);

// "versionx" result.
constexpr size_t kBuildTextSize = 13;
struct versionx_t {
    char branch[kBuildTextSize];
    char dirty[kBuildTextSize];
} __attribute__((packed));
static_assert(sizeof(versionx_t) == 26 && offsetof(versionx_t, dirty) == 13);

// "irhist" result.
struct ir_info_t {
    uint32_t last_hash;
} __attribute__((packed));
static_assert(sizeof(ir_info_t) == 4);

// "usb_if".
constexpr uint32_t kPartnerIface = 1;
struct norba_usb_t {
    uint32_t iface;
    uint8_t set;
} __attribute__((packed));
static_assert(sizeof(norba_usb_t) == 5 && offsetof(norba_usb_t, set) == 4);

// "qvset" argument and "qvget" result.
struct qv_settings_t {
    uint32_t enable;
    uint32_t rsvd0;
    uint32_t rsvd1;
    uint32_t rsvd2;
    uint8_t high_add;
    uint8_t low_add;
} __attribute__((packed));
static_assert(sizeof(qv_settings_t) == 18 && offsetof(qv_settings_t, high_add) == 16 &&
              offsetof(qv_settings_t, low_add) == 17);

// Head of a raw IR input report. sof 0 starts a capture, whose durations
// follow elapsed_time; any other sof continues one, with the durations
// from offsetof(sof) + 1 on.
constexpr uint8_t kIrReportId = 7;
struct ir_report_head_t {
    uint8_t report_id;
    uint16_t sof;
    uint16_t elapsed_time;
} __attribute__((packed));
static_assert(sizeof(ir_report_head_t) == 5 && offsetof(ir_report_head_t, sof) == 1 &&
              offsetof(ir_report_head_t, elapsed_time) == 3);

// ---- chunked upload

// Sends count 16-bit words, little-endian, as the arguments of successive
// cmd exchanges of length xlen (kXShort: 20 bytes a chunk, kXLong: 52),
// each chunk hex-dumped to standard output first. 0, or the negative result
// of the first chunk that failed; nothing is sent after it.
int upload_words(const char *cmd, const uint16_t *words, size_t count, uint32_t xlen);

// ---- IR transmission

// How a revision announces and sends a transmission.
struct TransmitForm {
    uint32_t xlen;      // kXShort or kXLong
    bool announce_gap;  // "irtranset" carries ik and repeat, not len only
    bool ik_from_us;    // an ik of 1000 or more is microseconds
    bool busy_check;    // a len of 0 echoed by "irtranset" means busy
};
inline constexpr TransmitForm kTransmit4p2{kXShort, false, false, false};
inline constexpr TransmitForm kTransmit4p7{kXLong, true, false, false};
inline constexpr TransmitForm kTransmit4p10{kXLong, true, true, true};

// The transmit slot: len words of buf (placeholder 0, then mark, space,
// ..., mark, as nb_transmit_raw normalises them; at most 256). 0; -12 when
// the announcement fails; -1 when a data chunk fails; -2 when the form
// checks for a transmission in progress and one is.
int transmit_raw(const TransmitForm &form, uint16_t *buf, uint16_t len, uint16_t ik, uint8_t repeat);

// 0 when one of the patterns of the image of len bytes has hash, else -1.
// The pattern count of the header is believed only as far as len allows.
int _nb_search_config(const uint8_t *buf, size_t len, uint32_t hash);

// ---- recording by numbers with a mode (4.4 on)

// How the key arguments are formed: 4.4 sends the key byte as given; 4.9
// sends 16-bit codes of reports 2 to 4 in the modifier and key bytes.
enum class KeyCodes { Usage, Code16 };

// Recording by numbers with a mode: 0 "record", 1 "record_m", 2
// "record_lp"; other modes -1 with nothing sent. A failed exchange -1;
// then the wait of wait seconds (0: none) through nb_set_interrupt.
int record_api_mode(KeyCodes codes, int mode, int modifier, int key, int wait);

// ---- capture (4.9 on)

// Takes one raw IR input report into the capture in p: 1 when the capture
// is complete, 0 when the report was used up without completing it. A
// capture longer than p->buf is complete with the durations that fit.
int packbuf(ir_packet *p, const uint8_t *report);

}  // namespace norba
