// Generation-1 firmware driver (firmware 0.x and 1.x): the generation-2
// requests and memory, but the outcome of a record or delete arrives as one
// byte on an interrupt endpoint, and there is no state request.
#include "libnorba/firmware/legacy.h"

#include <cstdlib>

#include "liblog/logging.h"

namespace norba {

namespace {

constexpr unsigned char kAnswerEndpoint = 0x83;
constexpr int kWaitFailed = -NB_EFAULT;  // -7, libusb's time-out number too

// Answer bytes of the interrupt endpoint and what the wait makes of them.
struct Outcome {
    uint8_t byte;
    int result;
    const char *message;  // level E; null for success
};
constexpr Outcome kOutcomes[] = {
    {0, 0, nullptr},
    {1, -4, "error: no space on device\n"},
    {2, -5, "error: button exists\n"},
    {3, -6, "error: key not found\n"},
};

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// The receiver answers once the button is handled, however long that
// takes: the wait has no time limit and `timeout` is not used.
int nb_ver1_set_interrupt(int timeout)
{
    (void)timeout;
    LOGD("Setting up Interrupt\n");
    unsigned char byte = 0;
    int transferred = 0;
    const int ret = nb_set_interrupt_ep(kAnswerEndpoint, &byte, 1, &transferred, 0);
    LOGD("Transferred %d bytes, Result: %X\n", transferred, byte);
    if (ret == -7) {
        nb_set_normal();
        return kWaitFailed;
    }
    // A transfer without its byte has no outcome to report.
    if (ret < 0 || transferred != 1)
        return kWaitFailed;
    for (const Outcome &o : kOutcomes) {
        if (o.byte != byte)
            continue;
        if (o.message)
            LOGE("%s", o.message);
        return o.result;
    }
    return byte;
}

int nb_ver1_set_record_api(int mode, int modifier, int key, int wait)
{
    (void)mode;
    if (legacy::send(legacy::kRecordByNumbers, static_cast<uint16_t>(key), static_cast<uint16_t>(modifier)) < 0)
        return -LIBUSBERR;
    return wait ? nb_set_interrupt(wait) : 0;
}

// Generation 1 has no state request: it always plays back as far as the
// host can tell.
int nb_ver1_get_state(void)
{
    return STATE_PLAYBACK;
}

int nb_ver1_save_config(const char *loc)
{
    return legacy::save_config(loc, "File (NULL) is invalid\n");
}

// Generation 1 neither flushes nor pauses on its way to the bootloader.
int nb_ver1_device_set_dfu(void)
{
    return legacy::set_dfu(false);
}

// ---- the operations generation 1 shares with generation 2

int nb_fw_ver1_reboot(void)
{
    return nb_fw_ver2_reboot();
}

int nb_ver1_set_delete(int wait)
{
    return nb_ver2_set_delete(wait);
}

int nb_ver1_set_record(const char *user_input, int wait)
{
    return nb_ver2_set_record(user_input, wait);
}

int nb_ver1_set_normal(void)
{
    return nb_ver2_set_normal();
}

int nb_ver1_delete_buttons(const char *user_input)
{
    return nb_ver2_delete_buttons(user_input);
}

int nb_ver1_clear_state(void)
{
    return nb_ver2_clear_state();
}

int nb_ver1_set_sleep_detect(int val)
{
    return nb_ver2_set_sleep_detect(val);
}

int nb_ver1_get_sleep_detect(void)
{
    return nb_ver2_get_sleep_detect();
}

int nb_ver1_set_noise_cancel(int val)
{
    return nb_ver2_set_noise_cancel(val);
}

int nb_ver1_get_noise_cancel(void)
{
    return nb_ver2_get_noise_cancel();
}

int nb_ver1_set_sensitivity(int val)
{
    return nb_ver2_set_sensitivity(val);
}

int nb_ver1_get_sensitivity(void)
{
    return nb_ver2_get_sensitivity();
}

int nb_ver1_set_interkey_delay(int val)
{
    return nb_ver2_set_interkey_delay(val);
}

int nb_ver1_get_interkey_delay(void)
{
    return nb_ver2_get_interkey_delay();
}

int nb_ver1_display_config(void)
{
    return nb_ver2_display_config();
}

int nb_ver1_format_config(void)
{
    return nb_ver2_format_config();
}

int nb_ver1_load_config(const char *user_file)
{
    return nb_ver2_load_config(user_file);
}

int nb_ver1_keys_recorded(void)
{
    return nb_ver2_keys_recorded();
}

int nb_ver1_keys_remaining(void)
{
    return nb_ver2_keys_remaining();
}

uint32_t nb_ver1_fw_scm_hash(void)
{
    return nb_ver2_fw_scm_hash();
}

nb_iface_t *nb_fw_ver1_init(void)
{
    auto *t = static_cast<nb_iface_t *>(std::calloc(1, sizeof(nb_iface_t)));
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_reboot = nb_fw_ver1_reboot;
    t->nb_set_delete = nb_ver1_set_delete;
    t->nb_set_record = nb_ver1_set_record;
    t->nb_set_record_api = nb_ver1_set_record_api;
    t->nb_set_normal = nb_ver1_set_normal;
    t->nb_set_interrupt = nb_ver1_set_interrupt;
    t->nb_delete_buttons = nb_ver1_delete_buttons;
    t->nb_get_state = nb_ver1_get_state;
    t->nb_clear_state = nb_ver1_clear_state;
    t->nb_set_sleep_detect = nb_ver1_set_sleep_detect;
    t->nb_get_sleep_detect = nb_ver1_get_sleep_detect;
    t->nb_set_noise_cancel = nb_ver1_set_noise_cancel;
    t->nb_get_noise_cancel = nb_ver1_get_noise_cancel;
    t->nb_set_sensitivity = nb_ver1_set_sensitivity;
    t->nb_get_sensitivity = nb_ver1_get_sensitivity;
    t->nb_set_interkey_delay = nb_ver1_set_interkey_delay;
    t->nb_get_interkey_delay = nb_ver1_get_interkey_delay;
    t->nb_display_config = nb_ver1_display_config;
    t->nb_format_config = nb_ver1_format_config;
    t->nb_save_config = nb_ver1_save_config;
    t->nb_load_config = nb_ver1_load_config;
    t->nb_keys_recorded = nb_ver1_keys_recorded;
    t->nb_keys_remaining = nb_ver1_keys_remaining;
    t->nb_device_set_dfu = nb_ver1_device_set_dfu;
    t->nb_fw_scm_hash = nb_ver1_fw_scm_hash;
    // The peek and poke slots are generation 2's: the same requests.
    t->nb_eeprom_peek = legacy::nb_ver2_eeprom_peek;
    t->nb_eeprom_poke = legacy::nb_ver2_eeprom_poke;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
