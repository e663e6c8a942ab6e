// The IR commands of the virtual generation-4 receiver, added to every
// Gen4Model by revision.
#include "gen4_ir.h"
#include "wire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace nbsim {

namespace {

constexpr uint8_t kCaptureReportId = 7;
constexpr size_t kCaptureReportSize = 65;  // ID and 64 bytes
constexpr size_t kStartFirst = 5;          // ID, sof, elapsed
constexpr size_t kMoreFirst = 2;           // ID, first sof byte
constexpr uint16_t kMaxTransmitWords = 256;
// Raw IR capture reports come with revision 9.
constexpr int kFirstCaptureRevision = 9;
constexpr size_t kVersionxField = 13;
// The demo capture of auto-press mode: a remote's button held briefly, an
// NEC frame (address 0x04, command 0x08) and one repeat code. A looped-back
// transmission is reported after as many idle reads, with the same elapsed
// time.
constexpr int kAutoCaptureReads = 12;
constexpr uint16_t kCaptureElapsed = 0x0400;

std::vector<uint16_t> demo_capture()
{
    std::vector<uint16_t> d{9000, 4500};
    for (unsigned byte : {0x04u, 0xFBu, 0x08u, 0xF7u}) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            d.push_back(560);
            d.push_back(byte >> bit & 1u ? 1690 : 560);
        }
    }
    // The stop mark; the repeat code one 110 ms frame period after the
    // frame's start.
    d.insert(d.end(), {560, 42020, 9000, 2250, 560});
    return d;
}

// A capture as the receiver reports it: a starting report, continuing
// ones, and a 0 after the last duration.
void queue_capture(Gen4Model &m, uint16_t elapsed, const std::vector<uint16_t> &durations)
{
    size_t at = std::min(durations.size(), Gen4Ir::kStartDurations);
    m.queue_input(Gen4Ir::capture_start(elapsed, {durations.begin(), durations.begin() + static_cast<long>(at)}));
    // A report that the durations fill leaves no room for the closing 0.
    bool full = at == Gen4Ir::kStartDurations;
    while (full) {
        const size_t n = std::min(durations.size() - at, Gen4Ir::kMoreDurations);
        m.queue_input(Gen4Ir::capture_more({durations.begin() + static_cast<long>(at),
                                            durations.begin() + static_cast<long>(at + n)}));
        at += n;
        full = n == Gen4Ir::kMoreDurations;
    }
}

using Reply = CommandModel::Reply;

Reply refused()
{
    return Reply{0xFF, {}};
}

// The exchange length a revision uses for its transmit commands.
unsigned transmit_len(int revision)
{
    return revision >= 7 ? 64 : 32;
}

Bytes capture_report(size_t first, size_t room, const std::vector<uint16_t> &durations)
{
    Bytes r(kCaptureReportSize, 0);
    r[0] = kCaptureReportId;
    const size_t n = std::min(durations.size(), room);
    for (size_t i = 0; i < n; ++i)
        put16(r, first + 2 * i, durations[i]);
    return r;
}

std::vector<uint16_t> self_test_signal(std::initializer_list<uint16_t> tail)
{
    std::vector<uint16_t> s{0,   4900, 4900, 840, 1680, 840, 1680, 840, 1680, 840, 840,
                            840, 1680, 840,  1680, 840, 1680, 840, 6580, 840, 840, 840,
                            840, 840,  840,  840,  1680, 840, 840, 840, 840, 840, 840};
    s.insert(s.end(), tail);
    return s;
}

uint32_t signal_hash(const Gen4Ir &ir, const std::vector<uint16_t> &words)
{
    if (auto it = ir.known_signals.find(words); it != ir.known_signals.end())
        return it->second;
    Bytes bytes;
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    const uint32_t h = Gen4Model::crc32_slow(bytes, 0xFFFFFFFFu);
    // 0 and all ones are not hashes a pattern can carry.
    return h == 0 || h == 0xFFFFFFFFu ? 0x5A5A5A5Au : h;
}

// A transmission as its capture reports it: the durations after the
// placeholder, up to the first 0, which would end the capture.
std::vector<uint16_t> as_captured(const std::vector<uint16_t> &words)
{
    if (words.empty())
        return {};
    const auto end = std::find(words.begin() + 1, words.end(), uint16_t{0});
    return {words.begin() + 1, end};
}

// The receiver hears what it sent: the last hash follows, a pending record
// learns it as its button, and in loopback it waits as a capture.
void transmitted(Gen4Model &m, Gen4Ir &ir, const std::vector<uint16_t> &words)
{
    const uint32_t hash = signal_hash(ir, words);
    ir.last_hash = hash;
    if (ir.learn_own && m.state == Gen4Model::kRecord)
        m.press(Gen4Model::Press::Natural, hash);
    if (ir.loopback && m.revision() >= kFirstCaptureRevision && ir.looped.size() < Gen4Ir::kMaxLooped) {
        if (auto heard = as_captured(words); !heard.empty())
            ir.looped.push_back(std::move(heard));
    }
}

// The looped-back captures in the state file: for each, its count of
// durations and the durations, 16-bit little-endian words.
Bytes save_looped(const std::deque<std::vector<uint16_t>> &looped)
{
    Bytes out;
    auto word = [&out](uint16_t w) {
        out.push_back(static_cast<uint8_t>(w));
        out.push_back(static_cast<uint8_t>(w >> 8));
    };
    for (const auto &capture : looped) {
        word(static_cast<uint16_t>(capture.size()));
        for (uint16_t d : capture)
            word(d);
    }
    return out;
}

// The captures of save_looped's bytes; nothing unless every capture is one
// a transmission could leave (the state file check then refuses the area).
std::deque<std::vector<uint16_t>> load_looped(const Bytes &b)
{
    std::deque<std::vector<uint16_t>> looped;
    if (b.size() % 2)
        return {};
    for (size_t at = 0; at < b.size();) {
        const size_t n = le16(b, at);
        at += 2;
        if (n == 0 || n >= kMaxTransmitWords || looped.size() >= Gen4Ir::kMaxLooped || b.size() - at < 2 * n)
            return {};
        std::vector<uint16_t> capture(n);
        for (auto &d : capture) {
            d = le16(b, at);
            at += 2;
            if (d == 0)
                return {};
        }
        looped.push_back(std::move(capture));
    }
    return looped;
}

void add_ir_commands(Gen4Model &m)
{
    auto owned = std::make_shared<Gen4Ir>();
    owned->known_signals = Gen4Ir::self_test_signals();
    const char *loopback = std::getenv("NORBA_SIM_LOOPBACK");
    owned->loopback = loopback && std::strcmp(loopback, "1") == 0;
    m.ir = owned;
    // The model owns both the state and the handlers that use it.
    Gen4Ir *ir = owned.get();
    Gen4Model *model = &m;
    const int rev = m.revision();

    if (rev >= 2) {
        m.handle("irtranset", [ir, rev](std::span<const uint8_t> a, unsigned len) {
            if (len != transmit_len(rev))
                return refused();
            Reply r;
            if (rev >= 10)
                r.data.assign(2, 0);
            if (rev >= 10 && ir->busy)
                return r;  // length 0: still transmitting
            const auto words = static_cast<int16_t>(le16(a, 0));
            if (words <= 0 || words > kMaxTransmitWords)
                return refused();
            Gen4Ir::Transmission t;
            t.len = static_cast<uint16_t>(words);
            if (rev >= 7) {
                t.ik = le16(a, 2);
                t.repeat = a[4];
            }
            ir->transmissions.push_back(t);
            if (rev >= 10)
                put16(r.data, 0, t.len);
            return r;
        });
        m.handle("irtransraw", [ir, model, rev](std::span<const uint8_t> a, unsigned len) {
            if (len != transmit_len(rev) || ir->transmissions.empty() || !ir->transmissions.back().feed(a))
                return refused();
            const auto &t = ir->transmissions.back();
            if (t.complete())
                transmitted(*model, *ir, t.words);
            return Reply{};
        });
    }

    if (rev >= 4) {
        m.handle("record_lp", [model](std::span<const uint8_t> a, unsigned) {
            model->start_record(a[0], a[1], a[2], 1);
            return Reply{};
        });
        m.handle("record_m", [model](std::span<const uint8_t> a, unsigned) {
            model->start_record(a[0], a[1], a[2]);
            return Reply{};
        });
    }

    if (rev >= 5) {
        m.handle("versionx", [ir](std::span<const uint8_t>, unsigned) {
            Reply r;
            r.data.assign(2 * kVersionxField, 0);
            std::copy_n(ir->branch.begin(), std::min(ir->branch.size(), kVersionxField), r.data.begin());
            std::copy_n(ir->dirty.begin(), std::min(ir->dirty.size(), kVersionxField),
                        r.data.begin() + kVersionxField);
            return r;
        });
        m.handle("irhist", [ir](std::span<const uint8_t>, unsigned) {
            Reply r;
            r.data.assign(4, 0);
            put32(r.data, 0, ir->last_hash);
            return r;
        });
    }

    if (rev >= 6) {
        // Toggle: a pending record ends, otherwise one starts.
        m.handle("record_t", [model](std::span<const uint8_t>, unsigned) {
            if (model->state == Gen4Model::kRecord)
                model->press(Gen4Model::Press::Playback);
            else
                model->start_record(0, 0, 0);
            return Reply{};
        });
    }

    if (rev >= 8) {
        m.handle("irtranskil", [ir](std::span<const uint8_t>, unsigned) {
            ++ir->kills;
            ir->busy = false;
            return Reply{};
        });
        m.handle("qvset", [ir](std::span<const uint8_t> a, unsigned) {
            ir->wake_enable = le32(a, 0);
            ir->high_add = a[16];
            ir->low_add = a[17];
            return Reply{};
        });
        m.handle("qvget", [ir](std::span<const uint8_t>, unsigned) {
            Reply r;
            r.data.assign(18, 0);
            put32(r.data, 0, ir->wake_enable);
            r.data[16] = ir->high_add;
            r.data[17] = ir->low_add;
            return r;
        });
        m.handle("qvsetlen", [ir](std::span<const uint8_t> a, unsigned) {
            ir->wake_signal = Gen4Ir::Upload{};
            ir->wake_signal->len = le16(a, 0);
            return Reply{};
        });
        m.handle("qvwakesig", [ir](std::span<const uint8_t> a, unsigned) {
            if (!ir->wake_signal || !ir->wake_signal->feed(a))
                return refused();
            return Reply{};
        });
    }

    // In auto-press mode (the CLI's virtual mode) a remote is pressed now and
    // then: after kAutoCaptureReads reads that found nothing, a receiver with
    // raw capture reports a demo signal. The count lies above the reads of
    // the flushes at open and close, so only a host that polls for captures
    // gets one. Looped-back transmissions come first, in the same way, and
    // in loopback nothing else comes.
    if (rev >= kFirstCaptureRevision) {
        m.on_idle_read = [model, ir, idle = 0]() mutable {
            const bool demo = model->auto_press && !ir->loopback;
            if ((ir->looped.empty() && !demo) || ++idle < kAutoCaptureReads)
                return;
            idle = 0;
            if (ir->looped.empty()) {
                queue_capture(*model, kCaptureElapsed, demo_capture());
                return;
            }
            queue_capture(*model, kCaptureElapsed, ir->looped.front());
            ir->looped.pop_front();
        };
    }

    // Wake settings, the last hash and the looped-back captures survive in
    // the state file; the captures only while there are any, so that a
    // receiver without them writes what it always did.
    m.save_hooks.push_back([ir](std::map<std::string, Bytes> &mem) {
        Bytes qv(6, 0);
        put32(qv, 0, ir->wake_enable);
        qv[4] = ir->high_add;
        qv[5] = ir->low_add;
        mem["qv"] = std::move(qv);
        Bytes hist(4, 0);
        put32(hist, 0, ir->last_hash);
        mem["irhist"] = std::move(hist);
        if (!ir->looped.empty())
            mem["loopback"] = save_looped(ir->looped);
    });
    m.load_hooks.push_back([ir](const std::map<std::string, Bytes> &mem) {
        if (auto it = mem.find("qv"); it != mem.end() && it->second.size() == 6) {
            ir->wake_enable = le32(it->second, 0);
            ir->high_add = it->second[4];
            ir->low_add = it->second[5];
        }
        if (auto it = mem.find("irhist"); it != mem.end() && it->second.size() == 4)
            ir->last_hash = le32(it->second, 0);
        if (auto it = mem.find("loopback"); it != mem.end())
            ir->looped = load_looped(it->second);
    });
}

const bool registered = (register_gen4_extension(add_ir_commands), true);

}  // namespace

bool Gen4Ir::Upload::feed(std::span<const uint8_t> args)
{
    if (complete())
        return false;
    const size_t want = 2 * (size_t{len} - words.size()) - pending.size();
    const size_t n = std::min(want, args.size());
    chunks.push_back(n);
    for (size_t i = 0; i < n; ++i) {
        pending.push_back(args[i]);
        if (pending.size() == 2) {
            words.push_back(static_cast<uint16_t>(pending[0] | pending[1] << 8));
            pending.clear();
        }
    }
    return true;
}

Bytes Gen4Ir::capture_start(uint16_t elapsed, const std::vector<uint16_t> &durations)
{
    Bytes r = capture_report(kStartFirst, kStartDurations, durations);
    put16(r, 3, elapsed);
    return r;
}

Bytes Gen4Ir::capture_more(const std::vector<uint16_t> &durations)
{
    Bytes r = capture_report(kMoreFirst, kMoreDurations, durations);
    r[1] = 1;
    return r;
}

const std::map<std::vector<uint16_t>, uint32_t> &Gen4Ir::self_test_signals()
{
    static const std::map<std::vector<uint16_t>, uint32_t> signals{
        {self_test_signal({1680, 840, 840, 840, 840, 840, 840}), 0x880AE241u},
        {self_test_signal({1680, 1680, 1680, 1680, 840}), 0x1761D726u},
        {self_test_signal({840, 840, 840, 840, 840, 840, 840, 840, 840}), 0xE5B3988Eu},
    };
    return signals;
}

Gen4Ir &gen4_ir(Gen4Model &m)
{
    (void)registered;
    return *m.ir;
}

}  // namespace nbsim
