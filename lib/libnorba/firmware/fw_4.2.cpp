// Firmware 4.2: raw IR transmission and the self-test built on it. The
// chunked upload and the transmit forms of later revisions live here too.
#include "libnorba/firmware/fw4_ir.h"

#include <norba/hexdump.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "liblog/logging.h"

namespace norba {

namespace {

// Self-test signals: placeholder 0, then mark, space, ..., mark. All three
// share their first 33 words.
constexpr uint16_t kTestHead[] = {0,   4900, 4900, 840, 1680, 840, 1680, 840, 1680, 840, 840,
                                  840, 1680, 840,  1680, 840, 1680, 840, 6580, 840, 840, 840,
                                  840, 840,  840,  840,  1680, 840, 840, 840, 840, 840, 840};
constexpr size_t kTestHeadLen = sizeof kTestHead / sizeof kTestHead[0];
static_assert(kTestHeadLen == 33);
constexpr size_t kTestMax = 42;

struct SelfTestSignal {
    const char *name;
    const char *record_error;  // logged when recording it fails
    std::array<uint16_t, kTestMax> words;
    uint16_t len;
    uint32_t hash;  // the pattern hash the receiver stores for it
};

template <size_t N>
constexpr SelfTestSignal test_signal(const char *name, const char *record_error, const uint16_t (&tail)[N],
                                     uint32_t hash)
{
    static_assert(kTestHeadLen + N <= kTestMax);
    SelfTestSignal s{name, record_error, {}, static_cast<uint16_t>(kTestHeadLen + N), hash};
    for (size_t i = 0; i < kTestHeadLen; i++)
        s.words[i] = kTestHead[i];
    for (size_t i = 0; i < N; i++)
        s.words[kTestHeadLen + i] = tail[i];
    return s;
}

constexpr uint16_t kTest0Tail[] = {1680, 840, 840, 840, 840, 840, 840};
constexpr uint16_t kTest1Tail[] = {1680, 1680, 1680, 1680, 840};
constexpr uint16_t kTest2Tail[] = {840, 840, 840, 840, 840, 840, 840, 840, 840};

constexpr SelfTestSignal kSelfTests[] = {
    test_signal("test0", "error recording test0\n", kTest0Tail, 0x880AE241),
    test_signal("test1", "error recording\n", kTest1Tail, 0x1761D726),
    test_signal("test2", "error recording\n", kTest2Tail, 0xE5B3988E),
};
static_assert(kSelfTests[0].len == 40 && kSelfTests[1].len == 38 && kSelfTests[2].len == 42);

// Gap of the self-test transmissions, in the transmit slot's unit
// (milliseconds).
constexpr uint16_t kSelfTestGapMs = 40;
// Seconds the receiver gets to record each of its own transmissions.
constexpr int kSelfTestWait = 1;

int nb_ver4p2_transmit_raw(uint16_t *buf, uint16_t len, uint16_t ik, uint8_t repeat)
{
    return transmit_raw(kTransmit4p2, buf, len, ik, repeat);
}

}  // namespace

int upload_words(const char *cmd, const uint16_t *words, size_t count, uint32_t xlen)
{
    const size_t total = count * 2;
    for (size_t off = 0; off < total;) {
        Cmd c(xlen);
        const size_t n = std::min<size_t>(args_size(c.xlen()), total - off);
        uint8_t bytes[kXLong];
        for (size_t i = 0; i < n; i++) {
            const uint16_t w = words[(off + i) / 2];
            bytes[i] = static_cast<uint8_t>((off + i) % 2 ? w >> 8 : w);
        }
        hexdump(stdout, bytes, n);
        c.bytes(0, bytes, n);
        const int ret = c.send(cmd);
        if (ret < 0)
            return ret;
        off += n;
    }
    return 0;
}

int transmit_raw(const TransmitForm &form, uint16_t *buf, uint16_t len, uint16_t ik, uint8_t repeat)
{
    if ((!buf && len) || len > NB_IR_PACKET_MAX) {
        LOGE("invalid transmit buffer of %d words\n", len);
        return -1;
    }
    if (form.ik_from_us && ik >= 1000) {
        const uint16_t ms = ik / 1000;
        LOGI("ik looks to be in us, converting to ms: %d -> %d\n", ik, ms);
        ik = ms;
    }

    Cmd set(form.xlen);
    set.u16(offsetof(ir_tran_set_t, len), len);
    if (form.announce_gap)
        set.u16(offsetof(ir_tran_set_t, ik), ik).u8(offsetof(ir_tran_set_t, repeat), repeat);
    if (set.send("irtranset") < 0)
        return -12;
    // The receiver echoes the length it accepted; 0 while it still sends.
    if (form.busy_check && set.get_u16(offsetof(ir_tran_set_t, len)) == 0) {
        LOGI("Transmission in progress\n");
        return -2;
    }
    if (upload_words("irtransraw", buf, len, form.xlen) < 0) {
        LOGE("error sending data, check device log\n");
        return -1;
    }
    return 0;
}

int _nb_search_config(const uint8_t *buf, size_t len, uint32_t hash)
{
    const uint32_t count = pattern_count(buf, len);
    for (uint32_t i = 0; i < count; i++) {
        if (get_le32(buf + pattern_offset(i) + offsetof(ir_pattern_t, hash)) == hash)
            return 0;
    }
    return -1;
}

namespace {

// The self-test: the receiver records three test signals it transmits
// itself; 0 when the image then holds their three hashes, else -1.
int _nb_unit_test(void)
{
    // Each signal goes through the fronts, so the bound revision's record
    // and transmit forms are the ones tested.
    // A record or transmit exchange that fails is a failed test too: the
    // receiver answered wrongly, even if it went on to learn the signal.
    for (const auto &t : kSelfTests) {
        std::array<uint16_t, kTestMax> words = t.words;
        if (nb_set_record_api(0, 0, 0, 0) < 0 || nb_transmit_raw(words.data(), t.len, kSelfTestGapMs, 1) < 0 ||
            nb_set_interrupt(kSelfTestWait) != 0) {
            LOGE("%s", t.record_error);
            return -1;
        }
    }

    uint8_t *config = nullptr;
    const int len = get_config(&config, kXShort, 0);
    if (len < 0) {
        LOGE("couldn't get config\n");
        return -1;
    }
    int ret = 0;
    for (const auto &t : kSelfTests) {
        if (_nb_search_config(config, static_cast<size_t>(len), t.hash) < 0) {
            LOGE("can't find hash: %s\n", t.name);
            ret = -1;
            break;
        }
    }
    std::free(config);
    return ret;
}

}  // namespace

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p2_init(void)
{
    nb_iface_t *t = nb_fw_ver4p1_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_transmit_raw = nb_ver4p2_transmit_raw;
    t->nb_unit_test = _nb_unit_test;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
