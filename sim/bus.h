// The bus of the virtual receiver: the plugged models, the transfer log and
// the state file. Shared by the fronts; not part of the test interface.
#pragma once

#include <istream>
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

    // After an exchange with a device: carries out the re-enumeration its
    // model asked for and writes the state file.
    void settle(int id);
    Model *replace(int id, std::unique_ptr<Model> next);

    void record(Transfer t);
    std::vector<Transfer> log;
    BusFaults faults;
    Counters counters;

    // Writes the state file when one is configured.
    void persist() const;

private:
    Bus();
    void load_state();

    std::vector<Slot> slots_;
    int next_id_ = 1;
    std::string state_path_;
};

// State file text of the plugged models, and the models read back from it.
std::string serialize_state(const std::vector<Slot> &slots);
std::vector<std::unique_ptr<Model>> parse_state(std::istream &in);

}  // namespace nbsim
