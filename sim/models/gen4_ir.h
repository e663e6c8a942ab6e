// The IR side of the virtual generation-4 receiver (revisions 4.2 on):
// transmissions, the partner wake settings and signal, build texts, the
// last IR hash, the extra record commands, and raw IR capture reports.
//
// Every Gen4Model carries one Gen4Ir in its `ir` member; gen4_ir(m) reaches
// it. A transmission is recorded as the words received. While the receiver
// waits for a button to record, a completed transmission is learned as that
// button, as the real receiver hears its own transmitter: the three
// self-test signals get their fixed hashes, any other signal a hash of its
// words. Captures are input reports a test queues:
//     m->queue_input(Gen4Ir::capture_start(0x1234, {4900, 840, 1680, 0}));
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gen4_model.h"

namespace nbsim {

struct Gen4Ir {
    // Words uploaded in data exchanges after their count was announced.
    struct Upload {
        uint16_t len = 0;             // words announced
        std::vector<uint16_t> words;  // words received so far
        std::vector<size_t> chunks;   // bytes taken from each data exchange
        Bytes pending;                // a word's first byte, when a chunk split it
        bool complete() const { return words.size() >= len; }
        // Takes the bytes of one data exchange that still belong to the
        // upload; false when it was already complete.
        bool feed(std::span<const uint8_t> args);
    };

    // One "irtranset" and the "irtransraw" data that followed it.
    struct Transmission : Upload {
        uint16_t ik = 0;     // 4.7 on
        uint8_t repeat = 0;  // 4.7 on
    };
    std::vector<Transmission> transmissions;

    // 4.10: while set, "irtranset" answers a length of 0 and starts nothing.
    bool busy = false;
    // A completed transmission during a record is learned as the button.
    bool learn_own = true;
    // Hash of a learned signal (words with their leading placeholder).
    std::map<std::vector<uint16_t>, uint32_t> known_signals;
    // "irhist": hash of the last IR code seen.
    uint32_t last_hash = 0;
    int kills = 0;  // "irtranskil" count

    // Partner wake settings and the last wake signal ("qvsetlen" starts it).
    uint32_t wake_enable = 0;
    uint8_t high_add = 0;
    uint8_t low_add = 0;
    std::optional<Upload> wake_signal;

    // Loopback (the environment variable NORBA_SIM_LOOPBACK=1 when the
    // model was made): every completed transmission of a receiver with raw
    // capture reports becomes one of its captures, the words after the
    // placeholder as durations, up to a 0 (where a capture ends). They come
    // out in order, before auto-press mode's demo signal (which loopback
    // turns off), and survive in the state file, so that one process can
    // send and another one capture.
    bool loopback = false;
    std::deque<std::vector<uint16_t>> looped;
    // At most this many captures wait; a transmission beyond them is not
    // heard, as a receiver whose capture buffer is full drops what comes.
    static constexpr size_t kMaxLooped = 16;

    // "versionx" texts, sent in 13-byte fields (a 13-character text has no
    // terminating NUL).
    std::string branch = "main";
    std::string dirty = "clean";

    // Raw IR input reports (ID 7, 64 bytes; the rest of a report is zero).
    // A starting report has sof 0 and elapsed before its durations; a
    // continuing one a non-zero first sof byte, its durations from byte 2
    // on. Durations beyond what a report holds are dropped.
    static Bytes capture_start(uint16_t elapsed, const std::vector<uint16_t> &durations);
    static Bytes capture_more(const std::vector<uint16_t> &durations);
    static constexpr size_t kStartDurations = 30;
    static constexpr size_t kMoreDurations = 31;

    // The fixed hashes of the three self-test signals.
    static const std::map<std::vector<uint16_t>, uint32_t> &self_test_signals();
};

// The IR side of a model.
Gen4Ir &gen4_ir(Gen4Model &m);

}  // namespace nbsim
