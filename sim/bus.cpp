// The bus of the virtual receiver and the test interface over it.
#include "bus.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nbsim {

namespace {
// The log keeps the most recent transfers only, so that a long benchmark
// does not grow it without bound.
constexpr size_t kLogLimit = 8192;
}  // namespace

Bus &Bus::get()
{
    static Bus bus;
    return bus;
}

Bus::Bus()
{
    if (const char *path = std::getenv("NORBA_SIM_STATE"); path && *path)
        state_path_ = path;
    load_state();
}

void Bus::load_state()
{
    if (!state_path_.empty()) {
        std::ifstream in(state_path_);
        if (in) {
            for (auto &m : parse_state(in))
                slots_.push_back(Slot{next_id_++, std::move(m)});
            return;
        }
    }
    const char *names = std::getenv("NORBA_SIM_PLUG");
    if (!names)
        return;
    std::stringstream list(names);
    std::string name;
    while (std::getline(list, name, ',')) {
        if (auto m = make_model(name))
            slots_.push_back(Slot{next_id_++, std::move(m)});
        else
            std::fprintf(stderr, "norba_sim: unknown model \"%s\"\n", name.c_str());
    }
    persist();
}

Model *Bus::plug(std::unique_ptr<Model> model)
{
    if (!model)
        return nullptr;
    Model *raw = model.get();
    slots_.push_back(Slot{next_id_++, std::move(model)});
    persist();
    return raw;
}

void Bus::unplug(int id)
{
    std::erase_if(slots_, [id](const Slot &s) { return s.id == id; });
    persist();
}

Slot *Bus::find(int id)
{
    auto it = std::find_if(slots_.begin(), slots_.end(), [id](const Slot &s) { return s.id == id; });
    return it == slots_.end() ? nullptr : &*it;
}

Slot *Bus::find(const Model *model)
{
    auto it = std::find_if(slots_.begin(), slots_.end(), [model](const Slot &s) { return s.model.get() == model; });
    return it == slots_.end() ? nullptr : &*it;
}

Model *Bus::replace(int id, std::unique_ptr<Model> next)
{
    Slot *s = find(id);
    if (!s)
        return nullptr;
    Model *raw = next.get();
    if (next) {
        s->id = next_id_++;
        s->model = std::move(next);
    } else {
        unplug(id);
    }
    persist();
    return raw;
}

void Bus::settle(int id)
{
    Slot *s = find(id);
    if (s && s->model->vanish) {
        unplug(id);
        return;
    }
    if (s && s->model->reenumerate_as) {
        replace(id, std::move(s->model->reenumerate_as));
        return;
    }
    persist();
}

void Bus::record(Transfer t)
{
    if (log.size() >= kLogLimit)
        log.erase(log.begin(), log.begin() + kLogLimit / 2);
    log.push_back(std::move(t));
}

void Bus::persist() const
{
    if (state_path_.empty())
        return;
    // Written beside the target and renamed over it, so that a reader never
    // sees half a file.
    const std::string tmp = state_path_ + ".tmp." + std::to_string(getpid());
    bool written;
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << serialize_state(slots_);
        written = static_cast<bool>(out.flush());
    }
    if (written && std::rename(tmp.c_str(), state_path_.c_str()) == 0)
        return;
    std::remove(tmp.c_str());
    // Said once: every later exchange would fail the same way.
    static bool warned = false;
    if (!warned) {
        warned = true;
        std::fprintf(stderr, "norba_sim: cannot write the state file %s\n", state_path_.c_str());
    }
}

// ---- test interface

Model *plug(std::unique_ptr<Model> model)
{
    return Bus::get().plug(std::move(model));
}

Model *plug(std::string_view name)
{
    return Bus::get().plug(make_model(name));
}

void unplug(Model *model)
{
    if (Slot *s = Bus::get().find(model))
        Bus::get().unplug(s->id);
}

void unplug_all()
{
    Bus::get().slots().clear();
    Bus::get().persist();
}

std::vector<Model *> plugged()
{
    std::vector<Model *> out;
    for (auto &s : Bus::get().slots())
        out.push_back(s.model.get());
    return out;
}

Model *reenumerate(Model *model, std::unique_ptr<Model> next)
{
    Slot *s = Bus::get().find(model);
    return s ? Bus::get().replace(s->id, std::move(next)) : nullptr;
}

void inject(Model *model, Fault fault, int code)
{
    model->fault = fault;
    model->fault_code = code;
}

BusFaults &bus_faults()
{
    return Bus::get().faults;
}

const std::vector<Transfer> &transfers()
{
    return Bus::get().log;
}

void clear_transfers()
{
    Bus::get().log.clear();
}

std::vector<Bytes> output_reports()
{
    std::vector<Bytes> out;
    for (const auto &t : Bus::get().log)
        if (t.kind == Transfer::Kind::OutputReport)
            out.push_back(t.bytes);
    return out;
}

std::vector<Transfer> control_transfers()
{
    std::vector<Transfer> out;
    for (const auto &t : Bus::get().log)
        if (t.kind == Transfer::Kind::Control)
            out.push_back(t);
    return out;
}

Counters counters()
{
    return Bus::get().counters;
}

void reset()
{
    unplug_all();
    clear_transfers();
    Bus::get().faults = BusFaults{};
}

}  // namespace nbsim
