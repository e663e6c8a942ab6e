// Firmware 4.9: 16-bit key codes when recording by numbers, and raw IR
// capture.
#include "libnorba/firmware/fw4_ir.h"

#include <norba/hexdump.h>

#include <cstdio>

#include "liblog/logging.h"

namespace norba {

namespace {

// A raw IR input report: its ID and 64 bytes.
constexpr uint32_t kIrReportRead = 65;
constexpr size_t kIrReportBytes = 64;

int nb_ver4p9_set_record_api(int mode, int modifier, int key, int wait)
{
    return record_api_mode(KeyCodes::Code16, mode, modifier, key, wait);
}

// Reads one raw IR report into the capture p: 0 when none arrived in the
// transport's read time-out.
int dev_poll(nb_iface_t *iface, ir_packet *p)
{
    uint8_t report[128] = {};
    report[0] = kIrReportId;
    const int ret = dev_read(iface ? iface->dev : nullptr, report, kIrReportRead);
    if (ret == NB_ERR_RECV)
        return 0;
    if (ret < 0)
        return ret;
    return packbuf(p, report);
}

int nb_ver4_ir_packet_poll(nb_iface_t *dev, ir_packet *p)
{
    if (!p) {
        LOGE("invalid pointer to buffer\n");
        return -1;
    }
    const int ret = dev_poll(dev, p);
    if (ret < 0) {
        LOGE("Device Closed, Watiing...\n");
        return -1;
    }
    return ret;
}

}  // namespace

int packbuf(ir_packet *p, const uint8_t *report)
{
    std::printf("\n");
    hexdump(stdout, report, kIrReportBytes);
    std::printf("\n");

    size_t start = offsetof(ir_report_head_t, sof) + 1;
    if (get_le16(report + offsetof(ir_report_head_t, sof)) == 0) {
        p->elapsed = get_le16(report + offsetof(ir_report_head_t, elapsed_time));
        p->len = 0;
        start = sizeof(ir_report_head_t);
    }
    for (size_t d = 0; d < kIrReportBytes - start; d += 2) {
        const uint16_t duration = get_le16(report + start + d);
        if (duration == 0 && p->len > 0)
            return 1;
        // A capture that outgrows the record ends where the record does.
        if (p->len >= NB_IR_PACKET_MAX)
            return 1;
        p->buf[p->len++] = duration;
    }
    return 0;
}

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p9_init(void)
{
    nb_iface_t *t = nb_fw_ver4p8_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_set_record_api = nb_ver4p9_set_record_api;
    t->nb_ir_packet_poll = nb_ver4_ir_packet_poll;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
