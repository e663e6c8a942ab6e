// The bus of the virtual receiver: the plugged models, the transfer log and
// the state file. Shared by the fronts; not part of the test interface.
#pragma once

#include <chrono>
#include <istream>
#include <map>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "models/model.h"
#include "sim.h"

namespace nbsim {

// One plugged model. The id names the device on the bus; a model that
// re-enumerates comes back under a new id, so handles that refer to the old
// one are dead.
struct Slot {
    int id = 0;
    std::unique_ptr<Model> model;
};

class Bus {
public:
    static Bus &get();

    Model *plug(std::unique_ptr<Model> model);
    void unplug(int id);
    Slot *find(int id);
    Slot *find(const Model *model);
    std::vector<Slot> &slots() { return slots_; }
    // The plugged models as an enumeration of the bus finds them: a receiver
    // due back (NORBA_SIM_REPLUG_AFTER) is put back first.
    std::vector<Slot> &enumerate()
    {
        replug_if_due();
        return slots_;
    }

    // After an exchange with a device: carries out the re-enumeration its
    // model asked for and writes the state file. False when the state could
    // not be written: the front fails the exchange then.
    bool settle(int id);
    Model *replace(int id, std::unique_ptr<Model> next);

    void record(Transfer t);
    std::vector<Transfer> log;
    BusFaults faults;
    Counters counters;

    // Called by a front before it hands an exchange to a model: counts it
    // and applies what is scheduled for it. False when the model vanished
    // at this exchange (the slot is gone then), or when the state could not
    // be written (write_error()).
    bool exchange_begins(int id);
    // Counted exchanges and their schedule, per model.
    struct Schedule {
        unsigned count = 0;
        std::map<unsigned, std::pair<Fault, int>> faults;
        unsigned vanish = 0;
    };
    std::map<const Model *, Schedule> schedules;
    // Models that vanished, kept for inspection until reset().
    std::vector<std::unique_ptr<Model>> vanished;
    Latency latency;
    double modelled_ms = 0;
    // Adds frames of bus time when the latency model is on.
    void account_frames(double frames)
    {
        if (latency.enabled)
            modelled_ms += frames * latency.frame_ms;
    }
    void account_wait(double ms)
    {
        if (latency.enabled)
            modelled_ms += ms;
    }

    // Writes the state file when one is configured, was not refused and
    // the state changed since it was last read or written.
    void persist();
    // Why the state file was refused; empty when it was not.
    const std::string &state_error() const { return state_error_; }
    // Why writing the state file failed; empty while every write succeeded.
    const std::string &write_error() const { return write_error_; }

private:
    Bus();
    void lock_state();
    void load_state();
    // Reads and parses the state file; false when it does not exist.
    bool read_state();

    std::vector<Slot> slots_;
    int next_id_ = 1;
    std::string state_path_;
    std::string state_error_;  // non-empty: refused, never written
    std::string write_error_;  // non-empty: a write failed, none is tried again
    std::string written_;      // the text the state file holds
    // NORBA_SIM_ONLY=N: this process serves the N-th receiver of the state
    // file (from 0) and leaves the others to other processes: the file is
    // locked only while it is read or its N-th section rewritten, and
    // written_ is that section's own text.
    int only_ = -1;
    int lock_fd_ = -1;
    void persist_only(std::string text);
    // NORBA_SIM_REPLUG_AFTER=MS: a receiver that vanished is put back on the
    // bus MS milliseconds later, as one pulled out and plugged in again.
    unsigned replug_ms_ = 0;
    std::unique_ptr<Model> replug_;
    std::chrono::steady_clock::time_point replug_at_;
    void replug_if_due();
};

// Bounds of a state file: far above what any model saves (a configuration
// image of 64 KiB is a line of 128 KiB), far below what could hurt.
constexpr size_t kMaxStateFile = 16u << 20;
constexpr size_t kMaxStateLine = 1u << 20;

// The models read back from a state file's text, or why the text is
// refused ("line N: ..."; then no models at all).
struct StateParse {
    std::vector<std::unique_ptr<Model>> models;
    std::string error;
};

// State file text of the plugged models, and the models read back from it.
std::string serialize_state(const std::vector<Slot> &slots);
StateParse parse_state(std::string_view text);

}  // namespace nbsim
