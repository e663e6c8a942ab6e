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

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver1_init(void)
{
    using namespace legacy;
    // Generation 1 is generation 2 but for the slots below.
    nb_iface_t *t = nb_fw_ver2_init();
    if (!t)
        return nullptr;
    t->nb_set_record_api = nb_ver1_set_record_api;
    t->nb_set_interrupt = nb_ver1_set_interrupt;
    t->nb_get_state = nb_ver1_get_state;
    t->nb_save_config = [](const char *loc) { return save_config(loc, "File (NULL) is invalid\n"); };
    // Generation 1 neither flushes nor pauses on its way to the bootloader.
    t->nb_device_set_dfu = [] { return set_dfu(false); };
    t->nb_delete_index = nullptr;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
