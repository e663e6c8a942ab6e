// Generation-2 firmware driver, revision 2.0: the control requests, the
// configuration memory and the operations generations 1 to 3 share.
#include "libnorba/firmware/legacy.h"

#include <norba/file_opts.h>
#include <norba/gauge.h>
#include <norba/hexdump.h>
#include <norba/translate.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "liblog/logging.h"
#include "libnorba/firmware/fw4.h"
#include "libutil/endian.h"

namespace norba::legacy {

namespace {

constexpr int kBadRequest = -LIBUSBERR;
constexpr int kBadArgument = -NB_EINVAL;
constexpr int kNoMemory = -NB_ENOMEM;
constexpr int kBadFile = -NB_EBADF;
constexpr size_t kMaxFileName = 300;
// Key names are copied into a word buffer of this size.
constexpr size_t kWordBuffer = 256;

constexpr Field kFields[] = {
    {Setting::Sensitivity, kSettingsByte, 4, 2, 3, false, "invalid sensitivity specified, range[0-3], def 3\n"},
    {Setting::InterkeyDelay, kSettingsByte, 0, 4, 7, false, "invalid interkey delay, range[0-7], def 6\n"},
    // Levels 0 to 3 are accepted; the receiver keeps the lowest bit.
    {Setting::NoiseCancel, kFlagsByte, 6, 1, 3, false, "invalid noise cancellation level, range[0-3]\n"},
    {Setting::BuiltinProfiles, kFlagsByte, 5, 1, 1, true, "invalid value, should be 1 or 0\n"},
    {Setting::SequenceModifiers, kFlagsByte, 4, 1, 1, true, "invalid value, should be 1 or 0\n"},
};

constexpr int kSleepBit = 7;

const Field &field_of(Setting s)
{
    for (const Field &f : kFields) {
        if (f.setting == s)
            return f;
    }
    return kFields[0];
}

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// Recording by numbers on generation 2 and 3: a consumer code above 0xFF is
// one of the browser keys, sent under the browser pseudo-usage.
struct BrowserCode {
    int consumer;
    int modifier;
};
constexpr BrowserCode kBrowserCodes[] = {{0x223, 0x20}, {0x224, 0x80}, {0x1B8, 0x10}};
constexpr int kConsumerUsage = 0x66;
constexpr int kBrowserUsage = 0x68;

// The key report of a character or key name; -8 after "Key does not exist"
// for an unknown key, without any request. A character's report is logged
// here, a word's by the caller after sending.
int fill_report_buffer(const char *user_input, int (&keyReport)[2], bool &is_word)
{
    keyReport[0] = keyReport[1] = 0;
    const size_t len = user_input ? strnlen(user_input, kWordBuffer) : 0;
    is_word = len != 1;
    int found = 0;
    if (user_input && len == 1) {
        found = translate_v1(static_cast<unsigned char>(user_input[0]), keyReport);
    } else if (user_input && len < kWordBuffer) {
        char word[kWordBuffer] = {};
        std::memcpy(word, user_input, len);
        found = translate_word_v1(word, keyReport) == 1;
    }
    if (found != 1) {
        LOGE("Key does not exist\n");
        return kBadArgument;
    }
    if (!is_word)
        LOGD("keyReport[0]=%d keyReport[1]=%d \n", keyReport[0], keyReport[1]);
    return 0;
}

int update_settings()
{
    return send(kReload, 0, 0) < 0 ? kBadRequest : 0;
}

// Reads n bytes from address 0 through the peek front; the progress bar,
// when asked for, after each byte. -16 at the first failure.
int read_memory(uint8_t *buf, int n, bool progress)
{
    for (int i = 0; i < n; ++i) {
        int b = nb_eeprom_peek(static_cast<uint32_t>(i));
        if (b < 0)
            return kBadRequest;
        buf[i] = static_cast<uint8_t>(b);
        if (progress)
            print_progress_bar(static_cast<float>(i + 1), static_cast<float>(n));
    }
    return 0;
}

// Writes n bytes from address 0 through the poke front, the progress bar
// before each byte. -16 at the first failure.
int write_memory(const uint8_t *buf, int n)
{
    for (int i = 0; i < n; ++i) {
        print_progress_bar(static_cast<float>(i + 1), static_cast<float>(n));
        if (nb_eeprom_poke(static_cast<uint32_t>(i), buf[i]) < 0)
            return kBadRequest;
    }
    return 0;
}

// The whole image (size bytes, in a buffer of size + 1) into buf.
int config_to_buf(Buffer &buf, int &size)
{
    size = get_size();
    if (size < 0) {
        LOGE("could not determine size\n");
        return size;
    }
    buf.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size) + 1)));
    if (!buf) {
        LOGE("could not allocate memory\n");
        return kNoMemory;
    }
    return read_memory(buf.get(), size, false);
}

// Writes the image back for the size its bytes 0 and 1 hold.
int buf_to_config(const uint8_t *buf)
{
    return write_memory(buf, buf[0] << 8 | buf[1]);
}

int decrement_size(uint8_t *buf)
{
    const int size = (buf[0] << 8 | buf[1]) - kButtonSize;
    buf[0] = static_cast<uint8_t>(size >> 8);
    buf[1] = static_cast<uint8_t>(size);
    LOGI("new size: %d\n", size);
    return size;
}

// A one-byte answer: the byte, or -16 when the request failed or returned
// no byte.
int byte_answer(const Request &r, uint16_t value, uint16_t index)
{
    uint8_t answer[kMaxAnswer] = {};
    return send(r, value, index, answer) < 1 ? kBadRequest : answer[0];
}

}  // namespace

int send(const Request &r, uint16_t value, uint16_t index, uint8_t *answer)
{
    uint8_t buf[kMaxAnswer] = {};
    const int ret = nb_send_msg(r.type, r.request, value, index, buf, r.length, r.timeout);
    if (answer)
        std::memcpy(answer, buf, r.length);
    return ret;
}

int get_size()
{
    const int high = nb_eeprom_peek(0);
    if (high < 0) {
        LOGE("Error reading high byte of size\n");
        return high;
    }
    const int low = nb_eeprom_peek(1);
    if (low < 0) {
        LOGE("Error reading low byte of size\n");
        return low;
    }
    const int size = high * 256 + low;
    LOGD("sizeH: %d\n", high);
    LOGD("sizeL: %d\n", low);
    LOGD("size: %d\n", size);
    if (size > kMaxSize) {
        LOGE("something seems wrong, please format\n");
        return -1;
    }
    return size;
}

// ---- settings

int set_field(Setting s, int val)
{
    const Field &f = field_of(s);
    if (val < 0 || val > f.max) {
        LOGE("%s", f.refusal);
        return kBadArgument;
    }
    const int mask = (1 << f.width) - 1;
    const int stored = f.inverted ? (val & mask) ^ mask : val & mask;
    const int byte = nb_eeprom_peek(f.byte);
    if (byte < 0)
        return byte;
    const int updated = (byte & ~(mask << f.shift)) | stored << f.shift;
    const int ret = nb_eeprom_poke(f.byte, static_cast<uint32_t>(updated & 0xFF));
    if (ret < 0) {
        LOGE("failed to update settings\n");
        return ret;
    }
    return update_settings();
}

int get_field(Setting s)
{
    const Field &f = field_of(s);
    const int byte = nb_eeprom_peek(f.byte);
    if (byte < 0)
        return byte;
    const int mask = (1 << f.width) - 1;
    const int value = byte >> f.shift & mask;
    return f.inverted ? value ^ mask : value;
}

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
#pragma GCC visibility push(default)
extern "C" {

int nb_ver2_set_noise_cancel(int val)
{
    return set_field(Setting::NoiseCancel, val);
}

int nb_ver2_get_noise_cancel(void)
{
    return get_field(Setting::NoiseCancel);
}

int nb_ver2_set_sensitivity(int val)
{
    return set_field(Setting::Sensitivity, val);
}

int nb_ver2_get_sensitivity(void)
{
    return get_field(Setting::Sensitivity);
}

int nb_ver2_set_interkey_delay(int val)
{
    return set_field(Setting::InterkeyDelay, val);
}

int nb_ver2_get_interkey_delay(void)
{
    return get_field(Setting::InterkeyDelay);
}

// Firmware 2.0 carries the switch but its table does not offer it.
int nb_ver2_set_builtin_profile_support(int val)
{
    return set_field(Setting::BuiltinProfiles, val);
}

int nb_ver2_get_builtin_profile_support(void)
{
    return get_field(Setting::BuiltinProfiles);
}

// Sleep detection is told to the running firmware by its own request, and
// the configuration byte is reached without the fronts.
int nb_ver2_set_sleep_detect(int val)
{
    if (val != 0 && val != 1) {
        LOGE("invalid argument\n");
        return kBadArgument;
    }
    const int byte = nb_ver2_eeprom_peek(kFlagsByte);
    if (byte < 0)
        return kBadRequest;
    const uint32_t updated = static_cast<uint32_t>((byte & 0x7F) | val << kSleepBit);
    if (nb_ver2_eeprom_poke(kFlagsByte, updated) < 0)
        return kBadRequest;
    return byte_answer(kSleepSwitch, static_cast<uint16_t>(val), 0);
}

int nb_ver2_get_sleep_detect(void)
{
    const int byte = nb_ver2_eeprom_peek(kFlagsByte);
    return byte < 0 ? kBadRequest : byte >> kSleepBit & 1;
}

}  // extern "C"
#pragma GCC visibility pop

// ---- single bytes and simple requests

int nb_ver2_eeprom_peek(uint32_t address)
{
    return byte_answer(kPeek, static_cast<uint16_t>(address), 0);
}

int nb_ver2_eeprom_poke(uint32_t address, uint32_t data)
{
    return send(kPoke, static_cast<uint16_t>(address), static_cast<uint16_t>(data)) < 0 ? kBadRequest : 0;
}

#pragma GCC visibility push(default)
extern "C" {

int nb_ver2_set_normal(void)
{
    return send(kNormalMode, 0, 0) < 0 ? kBadRequest : 0;
}

int nb_ver2_clear_state(void)
{
    return byte_answer(kClearState, 1, 0);
}

int nb_ver2_format_config(void)
{
    return send(kFormat, 0, 0) < 0 ? kBadRequest : 0;
}

int nb_fw_ver2_reboot(void)
{
    return send(kReboot, 0, 0) < 0 ? kBadRequest : 0;
}

uint32_t nb_ver2_fw_scm_hash(void)
{
    uint8_t answer[kMaxAnswer] = {};
    // The hash is the answer's first four bytes; a shorter answer has none.
    if (send(kHash, 0, 0, answer) < 4)
        return static_cast<uint32_t>(kBadRequest);
    return get_le32(answer);
}

}  // extern "C"
#pragma GCC visibility pop

int set_dfu(bool pause)
{
    const int ret = send(kBootloader, kBootloaderMagic, 0);
    if (pause) {
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    // A receiver that jumps to its bootloader cannot answer: an answer means
    // it stayed.
    return ret > 0 ? kBadRequest : 0;
}

// ---- recording and deleting

#pragma GCC visibility push(default)
extern "C" {

int nb_ver2_set_record(const char *user_input, int wait)
{
    int keyReport[2];
    bool is_word = false;
    if (int ret = fill_report_buffer(user_input, keyReport, is_word); ret < 0)
        return ret;
    const int ret = send(kRecordByName, static_cast<uint16_t>(keyReport[0]), static_cast<uint16_t>(keyReport[1]));
    if (ret < 0)
        return ret;
    if (is_word)
        LOGD("keyReport[0]=%d, keyReport[1]=%d\n", keyReport[0], keyReport[1]);
    return wait ? nb_set_interrupt(wait) : 0;
}

int nb_ver2_set_delete(int wait)
{
    if (send(kDeleteMode, 1, 0) < 0)
        return kBadRequest;
    // Deleting waits the longest time once it waits at all.
    return wait ? nb_set_interrupt(0) : 0;
}

int nb_ver2_delete_buttons(const char *user_input)
{
    LOGD("deleting button: %s\n", user_input ? user_input : "(null)");
    int keyReport[2];
    bool is_word = false;
    if (int ret = fill_report_buffer(user_input, keyReport, is_word); ret < 0)
        return ret;
    uint8_t answer[kMaxAnswer] = {};
    if (send(kDeleteKey, static_cast<uint16_t>(keyReport[0]), static_cast<uint16_t>(keyReport[1]), answer) < 1)
        return kBadRequest;
    return answer[0];
}

// ---- counts, files and the key table

int nb_ver2_keys_recorded(void)
{
    const int size = get_size();
    return size < 0 ? size : (size - kHeaderSize) / kButtonSize;
}

int nb_ver2_keys_remaining(void)
{
    const int size = get_size();
    if (size < 0)
        return size;
    const int left = (kButtonsEnd - size) / kButtonSize;
    LOGD("Space left on device: %d\n", left);
    return left;
}

}  // extern "C"
#pragma GCC visibility pop

int save_config(const char *loc, const char *null_message)
{
    if (!loc) {
        LOGE("%s", null_message);
        return kBadFile;
    }
    if (std::strlen(loc) > kMaxFileName) {
        LOGE("file name too long\n");
        return kBadFile;
    }
    LOGD("saving file %s\n", loc);
    const int size = get_size();
    if (size < 0) {
        LOGE("could not determine size\n");
        return size;
    }
    Buffer buf(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size) + 1)));
    if (!buf) {
        LOGE("could not allocate memory\n");
        return kNoMemory;
    }
    if (int ret = read_memory(buf.get(), size, true); ret < 0)
        return ret;
    if (buf_to_file(loc, buf.get(), static_cast<size_t>(size), "wb") < 0)
        return kBadFile;
    return 0;
}

#pragma GCC visibility push(default)
extern "C" {

int nb_ver2_save_config(const char *loc)
{
    return save_config(loc, "file (NULL) is invalid\n");
}

// The file is checked whole before its first byte is written: a
// configuration holds its five header bytes at least, fits the memory's
// plausible size, and says its own length in its first two bytes. Anything
// else would make the receiver's size lie about its memory.
int nb_ver2_load_config(const char *user_file)
{
    unsigned char *raw = nullptr;
    const ssize_t len = file_to_buf(user_file, &raw, "rb");
    if (len < 0) {
        LOGE("could not open file\n");
        return kBadFile;
    }
    Buffer buf(raw);
    if (len < kHeaderSize || len > kMaxSize) {
        LOGE("not a configuration file: %zd bytes long, a configuration holds %d to %d\n", len, kHeaderSize,
             kMaxSize);
        return -1;
    }
    const int in_file = buf[0] << 8 | buf[1];
    if (in_file != len) {
        LOGE("not a configuration file: its size field says %d bytes, the file has %zd\n", in_file, len);
        return -1;
    }
    return write_memory(buf.get(), static_cast<int>(len));
}

int nb_ver2_display_config(void)
{
    const int size = get_size();
    if (size < 0) {
        LOGE("could not determine size\n");
        return size;
    }
    Buffer buf(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size) + 1)));
    if (!buf) {
        LOGE("malloc failed\n");
        return kNoMemory;
    }
    if (int ret = read_memory(buf.get(), size, false); ret < 0)
        return ret;
    translate_mem_v1(buf.get(), static_cast<size_t>(size));
    return 0;
}

// ---- operations of generation 2 and 3 only

int nb_ver2_get_state(void)
{
    return byte_answer(kState, 1, 0);
}

int nb_ver2_set_record_api(int mode, int modifier, int key, int wait)
{
    (void)mode;
    if (key == kConsumerUsage && modifier > 0xFF) {
        bool mapped = false;
        for (const BrowserCode &c : kBrowserCodes) {
            if (c.consumer == modifier) {
                key = kBrowserUsage;
                modifier = c.modifier;
                mapped = true;
                break;
            }
        }
        // An unknown code goes out as it came (cut to 16 bits), under the
        // consumer usage.
        if (!mapped)
            LOGE("no match for: 0x%X\n", modifier);
    }
    if (send(kRecordByNumbers, static_cast<uint16_t>(key), static_cast<uint16_t>(modifier)) < 0)
        return kBadRequest;
    return wait ? nb_set_interrupt(wait) : 0;
}

int nb_ver2_delete_index(int index)
{
    LOGI("going to delete key at index: %d\n", index);
    const int size = get_size();
    if (size < 0) {
        LOGE("error getting size\n");
        return -1;
    }
    // The button must lie inside the size: a size read from the receiver
    // that does not hold it whole is not followed.
    if (index < 0 || index >= kMaxButtons || kHeaderSize + (index + 1) * kButtonSize > size) {
        LOGE("index invalid\n");
        return -1;
    }
    Buffer buf;
    int read_size = 0;
    if (int ret = config_to_buf(buf, read_size); ret < 0)
        return ret;
    // The size may have changed between the two reads.
    if (read_size != size) {
        LOGE("something seems wrong, please format\n");
        return -1;
    }
    LOGD("before\n");
    hexdump(stdout, buf.get(), static_cast<size_t>(size));
    const int from = kHeaderSize + (index + 1) * kButtonSize;
    std::memmove(buf.get() + from - kButtonSize, buf.get() + from, static_cast<size_t>(size - from));
    LOGD("after\n");
    hexdump(stdout, buf.get(), static_cast<size_t>(size));
    decrement_size(buf.get());
    return buf_to_config(buf.get()) < 0 ? kBadRequest : 0;
}

int nb_ver2_device_set_dfu(void)
{
    return set_dfu(true);
}

// The button wait of every polling receiver: 100 ms state polls, at most
// 100 s, the normal mode again after a time-out.
int nb_ver2_set_interrupt(int timeout)
{
    return nb_ver4_set_interrupt(timeout);
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba::legacy

namespace norba {

#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver2_init(void)
{
    using namespace legacy;
    auto *t = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_reboot = nb_fw_ver2_reboot;
    t->nb_set_delete = nb_ver2_set_delete;
    t->nb_set_record = nb_ver2_set_record;
    t->nb_set_record_api = nb_ver2_set_record_api;
    t->nb_set_normal = nb_ver2_set_normal;
    t->nb_set_interrupt = nb_ver2_set_interrupt;
    t->nb_delete_buttons = nb_ver2_delete_buttons;
    t->nb_set_noise_cancel = nb_ver2_set_noise_cancel;
    t->nb_get_noise_cancel = nb_ver2_get_noise_cancel;
    t->nb_set_sensitivity = nb_ver2_set_sensitivity;
    t->nb_get_sensitivity = nb_ver2_get_sensitivity;
    t->nb_set_interkey_delay = nb_ver2_set_interkey_delay;
    t->nb_get_interkey_delay = nb_ver2_get_interkey_delay;
    t->nb_set_sleep_detect = nb_ver2_set_sleep_detect;
    t->nb_get_sleep_detect = nb_ver2_get_sleep_detect;
    t->nb_get_state = nb_ver2_get_state;
    t->nb_clear_state = nb_ver2_clear_state;
    t->nb_display_config = nb_ver2_display_config;
    t->nb_format_config = nb_ver2_format_config;
    t->nb_save_config = nb_ver2_save_config;
    t->nb_load_config = nb_ver2_load_config;
    t->nb_keys_recorded = nb_ver2_keys_recorded;
    t->nb_keys_remaining = nb_ver2_keys_remaining;
    t->nb_device_set_dfu = nb_ver2_device_set_dfu;
    t->nb_delete_index = nb_ver2_delete_index;
    t->nb_eeprom_peek = nb_ver2_eeprom_peek;
    t->nb_eeprom_poke = nb_ver2_eeprom_poke;
    t->nb_fw_scm_hash = nb_ver2_fw_scm_hash;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
