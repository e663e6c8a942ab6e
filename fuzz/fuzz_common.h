// Shared pieces of the fuzz targets: a quiet process, a reader over the
// fuzz input and a generation-4 receiver opened through the real library.
#pragma once

#include <norba/log.h>
#include <norba/norba.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "models/gen4_model.h"
#include "sim.h"
#include "virtual_clock/virtual_clock.h"

namespace nbfuzz {

// Once per process: every log level on (so every message is formatted) but
// written to /dev/null with the hex dumps and tables of standard output;
// sleeps skipped and clock spins cut short.
inline void quiet()
{
    static const bool done = [] {
        FILE *null = std::fopen("/dev/null", "w");
        if (!null || !std::freopen("/dev/null", "w", stdout))
            std::abort();
        for (auto &fd : logfds)
            fd = null;
        set_loglevel(5);
        nbsim::vclock::set_spin_step_us(1000);
        return true;
    }();
    (void)done;
}

// Reads the fuzz input front to back; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    size_t left() const { return n_; }
    uint8_t u8()
    {
        if (!n_)
            return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    // Up to n bytes, fewer at the end of the input.
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, n_);
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        n_ -= n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(n_); }

private:
    const uint8_t *p_;
    size_t n_;
};

// Closes whatever is open, empties the bus and opens a fresh receiver with
// firmware 4.revision; null (and nothing open) if it does not open.
inline nbsim::Gen4Model *open_gen4(int revision)
{
    nb_close_device();
    nbsim::reset();
    auto *m = nbsim::plug_as(std::make_unique<nbsim::Gen4Model>(revision));
    if (nb_open_device(0x20A0, nullptr) != NB_FW_STATE_FIRMWARE)
        std::abort();  // the plain model always opens
    return m;
}

}  // namespace nbfuzz
