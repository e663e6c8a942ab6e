// Bootloaders 1 and 2: one implementation of the control-request protocol
// both generations share. A generation differs in its device-information
// record, its page record and how a page is confirmed, how it finishes an
// upload and whether a failed preparation tries to leave; those details are
// the fields of Generation, filled by bl_1.0 and bl_2.0.
#pragma once

#include <norba/image.h>
#include <norba/norba.h>

#include <cstddef>
#include <cstdint>

namespace norba::blctrl {

// Request types: vendor, endpoint recipient, data from / to the receiver.
constexpr uint8_t kIn = 0xC2;
constexpr uint8_t kOut = 0x42;

// bRequest numbers both generations share.
constexpr uint8_t kReqDeviceInfo = 1;
constexpr uint8_t kReqReadByte = 2;
constexpr uint8_t kReqWriteByte = 3;
constexpr uint8_t kReqReboot = 6;
constexpr uint8_t kReqWritePage = 9;

constexpr unsigned kTimeoutMs = 5000;
constexpr unsigned kInfoTimeoutMs = 10000;
constexpr unsigned kNoTimeout = 0;  // page writes wait without limit

constexpr uint32_t kPageSize = 128;
// Flash the image can never use.
constexpr uint32_t kFlashReserve = 2048;
// The device-information request asks for this many bytes in both
// generations.
constexpr uint16_t kInfoRequestLength = 10;

// Settings bytes of the receiver's EEPROM.
constexpr uint32_t kSettingsUpgrade = 2;     // bit 7: an upgrade is under way
constexpr uint32_t kSettingsVariant = 3;     // bits 1-2: product variant
constexpr uint32_t kSettingsLeave = 4;       // 0x50 just before leaving
constexpr uint8_t kUpgradeMark = 0x80;
constexpr uint8_t kLeaveValue = 0x50;

// Device information of generation 1: a report ID before the two fields.
struct __attribute__((packed)) dev_info_bl_v1 {
    uint8_t report_id;
    uint16_t page_size;
    uint32_t flash_size;
};
static_assert(sizeof(dev_info_bl_v1) == 7);
static_assert(offsetof(dev_info_bl_v1, page_size) == 1 && offsetof(dev_info_bl_v1, flash_size) == 3);

// Device information of generation 2.
struct __attribute__((packed)) dev_info {
    uint16_t page_size;
    uint32_t flash_size;
};
static_assert(sizeof(dev_info) == 6);
static_assert(offsetof(dev_info, page_size) == 0 && offsetof(dev_info, flash_size) == 2);

// A page of generation 1: four bytes that are not significant, the page.
struct __attribute__((packed)) packet_bl_v1 {
    uint32_t dummy;
    uint8_t buf[kPageSize];
};
static_assert(sizeof(packet_bl_v1) == 132);
static_assert(offsetof(packet_bl_v1, buf) == 4);

// A page of generation 2: the page, its index and a CRC-8 over both.
struct __attribute__((packed)) packet {
    uint8_t buf[kPageSize];
    uint16_t page_index;
    uint8_t crc;
};
static_assert(sizeof(packet) == 131);
static_assert(offsetof(packet, page_index) == 128 && offsetof(packet, crc) == 130);

// Page status of generation 2.
struct __attribute__((packed)) packet_res {
    uint32_t page_index;
    uint8_t crc_err;
};
static_assert(sizeof(packet_res) == 5);
static_assert(offsetof(packet_res, crc_err) == 4);

// Flash geometry as the device information reports it.
struct Geometry {
    uint32_t page_size = 0;
    uint32_t flash_size = 0;
};

struct Generation {
    // Byte count of a complete device-information answer (7, 6) and the
    // offset of page_size in it (1, 0); flash_size follows page_size.
    int info_count;
    size_t info_offset;
    // Sends page number index (kPageSize bytes at page): 0, or -1.
    int (*send_page)(const uint8_t *page, uint32_t index);
    // Finishes a written upload and leaves the bootloader: 0, or -13.
    int (*post_boot)();
    // Most pages an image may have (0: no limit): generation 2 numbers
    // them in 16 bits, and a wrapped index would overwrite the first pages.
    uint32_t max_pages;
    // Generation 1 asks to leave after a failed preparation.
    bool leave_after_failed_prep;
    // Generation 2's page retry count, reset by each preparation; null for
    // generation 1.
    int *retry_cnt;
};

// The settings-byte slots: the byte (0..255) or -16; 0 or -16.
int eeprom_peek(uint32_t address);
int eeprom_poke(uint32_t address, uint32_t data);
// The reboot request: 0 or -16.
int reboot();
// The device-information request: the transfer's result (the byte count);
// the geometry when the answer was complete.
int get_dev_info(const Generation &g, Geometry *geo);
// The whole upload: prepare, write the pages, finish. 0 or -13.
int upload(const Generation &g, unsigned char *buf, size_t len, void *priv, nb_progress_cb p_bar);
// The rules an upload judges an image with, from the receiver's flash
// geometry (the device-information request only): 0, or -1 when the answer
// is incomplete or a geometry this protocol cannot write.
int image_rules(const Generation &g, nb_image_rules_t *rules);
// Bit 7 of settings byte 2: 1, 0, or -1 when it cannot be read.
int upgrade_mark();

}  // namespace norba::blctrl

// The rules nb_ver1_upload_fw / nb_ver2_upload_fw judge an image with,
// from the receiver's flash geometry (read with the device-information
// request; nothing is written). 0, or -13 when the geometry cannot be read
// or is not one the protocol can write. Internal: callers outside reach
// them through nb_image_rules_of_receiver.
extern "C" NB_INTERNAL int nb_ver1_image_rules(nb_image_rules_t *rules);
extern "C" NB_INTERNAL int nb_ver2_image_rules(nb_image_rules_t *rules);
