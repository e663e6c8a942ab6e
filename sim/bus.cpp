// The bus of the virtual receiver and the test interface over it.
#include "bus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nbsim {

namespace {
// The log keeps the most recent transfers only, so that a long benchmark
// does not grow it without bound.
constexpr size_t kLogLimit = 8192;

// For file systems without hard links.
bool copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && static_cast<bool>(out.flush());
}

// Writes text to a new file at path; the system's error text on failure.
std::string write_new_file(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::strerror(errno);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            close(fd);
            return std::strerror(err);
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0)
        return std::strerror(errno);
    return {};
}
}  // namespace

Bus &Bus::get()
{
    static Bus bus;
    return bus;
}

Bus::Bus()
{
    if (const char *path = std::getenv("NORBA_SIM_STATE"); path && *path) {
        state_path_ = path;
        lock_state();
    }
    // Read (or made and written) whole, under the lock.
    load_state();
    if (const char *only = std::getenv("NORBA_SIM_ONLY"); only && *only) {
        only_ = std::atoi(only);
        // The other receivers' processes read and write the file too.
        if (lock_fd_ >= 0)
            flock(lock_fd_, LOCK_UN);
        std::vector<Slot> mine;
        if (only_ >= 0 && only_ < static_cast<int>(slots_.size()))
            mine.push_back(std::move(slots_[static_cast<size_t>(only_)]));
        slots_ = std::move(mine);
        written_ = serialize_state(slots_);
    }
    // NORBA_SIM_VANISH_AFTER=N: the first receiver is pulled out at its
    // N-th exchange, as a receiver unplugged in the middle of a command.
    if (const char *after = std::getenv("NORBA_SIM_VANISH_AFTER"); after && *after && !slots_.empty())
        schedules[slots_.front().model.get()].vanish = static_cast<unsigned>(std::atoi(after));
    if (const char *ms = std::getenv("NORBA_SIM_REPLUG_AFTER"); ms && *ms)
        replug_ms_ = static_cast<unsigned>(std::atoi(ms));
}

void Bus::replug_if_due()
{
    if (replug_ && std::chrono::steady_clock::now() >= replug_at_)
        plug(std::move(replug_));
}

void Bus::lock_state()
{
    // A lock file beside the state, never replaced (the state file itself
    // is, at every write). Held until the process ends, so that a second
    // process on the same state waits and then reads what the first one
    // left instead of writing over it. Without a writable directory there
    // is nothing to lock: no write could succeed either.
    const std::string path = state_path_ + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    lock_fd_ = fd;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return;
    if (std::getenv("NORBA_SIM_ONLY")) {
        // Another receiver's process is rewriting the file: a short wait.
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        return;
    }
    std::fprintf(stderr, "norba_sim: waiting for another process using %s\n", state_path_.c_str());
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool Bus::read_state()
{
    // Non-blocking, so that a FIFO nobody writes does not hold the process.
    const int fd = open(state_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return false;
    auto refuse = [this](const std::string &why) {
        state_error_ = state_path_ + ": " + why;
        return true;
    };
    if (fd < 0)
        return refuse(std::strerror(errno));
    std::string text;
    {
        struct Close {
            int fd;
            ~Close() { close(fd); }
        } closer{fd};
        struct stat st {};
        if (fstat(fd, &st) != 0)
            return refuse(std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            return refuse("not a regular file");
        if (static_cast<unsigned long long>(st.st_size) > kMaxStateFile)
            return refuse("larger than " + std::to_string(kMaxStateFile) + " bytes");
        // Read to the size the file has, with room for one byte more: a
        // file that grew meanwhile is read on, up to one byte past the bound.
        text.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        for (;;) {
            if (got == text.size()) {
                if (text.size() > kMaxStateFile)
                    break;
                text.resize(std::min(text.size() * 2, kMaxStateFile + 1));
            }
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return refuse(std::strerror(errno));
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got > kMaxStateFile)
            return refuse("larger than " + std::to_string(kMaxStateFile) + " bytes");
        text.resize(got);
    }
    StateParse parsed = parse_state(text);
    if (!parsed.error.empty())
        return refuse(parsed.error);
    for (auto &m : parsed.models)
        slots_.push_back(Slot{next_id_++, std::move(m)});
    written_ = std::move(text);
    return true;
}

void Bus::load_state()
{
    // A state file that cannot be read whole is refused whole: the bus
    // stays empty and the file is never written, so nothing in it is lost.
    if (!state_path_.empty() && read_state())
        return;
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
    if (Slot *s = find(id))
        schedules.erase(s->model.get());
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
        schedules.erase(s->model.get());
        s->id = next_id_++;
        s->model = std::move(next);
    } else {
        unplug(id);
    }
    persist();
    return raw;
}

bool Bus::settle(int id)
{
    Slot *s = find(id);
    if (s && s->model->vanish)
        unplug(id);
    else if (s && s->model->reenumerate_as)
        replace(id, std::move(s->model->reenumerate_as));
    else
        persist();
    return write_error_.empty();
}

bool Bus::exchange_begins(int id)
{
    // What a receiver does after its state could not be kept would be lost
    // as well: it takes no more exchanges.
    if (!write_error_.empty())
        return false;
    Slot *s = find(id);
    if (!s)
        return false;
    auto it = schedules.find(s->model.get());
    if (it == schedules.end())
        return true;
    Schedule &sc = it->second;
    const unsigned k = ++sc.count;
    if (sc.vanish == k) {
        std::unique_ptr<Model> gone = std::move(s->model);
        schedules.erase(it);
        unplug(id);
        if (replug_ms_ && !replug_) {
            replug_ = std::move(gone);
            replug_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(replug_ms_);
        } else {
            vanished.push_back(std::move(gone));
        }
        return false;
    }
    if (auto f = sc.faults.find(k); f != sc.faults.end()) {
        s->model->fault = f->second.first;
        s->model->fault_code = f->second.second;
    }
    return true;
}

void Bus::record(Transfer t)
{
    if (log.size() >= kLogLimit)
        log.erase(log.begin(), log.begin() + kLogLimit / 2);
    log.push_back(std::move(t));
}

void Bus::persist()
{
    if (state_path_.empty() || !state_error_.empty() || !write_error_.empty())
        return;
    // Only a change is written: most exchanges only read.
    std::string text = serialize_state(slots_);
    if (text == written_)
        return;
    if (only_ >= 0)
        return persist_only(std::move(text));
    // Written beside the target and renamed over it, so that a reader never
    // sees half a file; the state it replaces stays behind as FILE.bak.
    const std::string tmp = state_path_ + ".tmp." + std::to_string(getpid());
    const std::string bak = state_path_ + ".bak";
    std::string why = write_new_file(tmp, text);
    if (why.empty()) {
        std::remove(bak.c_str());
        if (link(state_path_.c_str(), bak.c_str()) != 0 && errno != ENOENT && !copy_file(state_path_, bak))
            why = "cannot keep the previous state as " + bak;
    }
    if (why.empty() && std::rename(tmp.c_str(), state_path_.c_str()) != 0)
        why = std::strerror(errno);
    if (why.empty()) {
        written_ = std::move(text);
        return;
    }
    std::remove(tmp.c_str());
    // Said once: the receiver takes no exchange after this one.
    write_error_ = "cannot write the state file " + state_path_ + ": " + why;
    std::fprintf(stderr, "norba_sim: %s\n", write_error_.c_str());
}

void Bus::persist_only(std::string text)
{
    // The file as the other processes left it, with this receiver's section
    // put in place; a receiver that left the bus keeps its section.
    if (slots_.empty() || lock_fd_ < 0)
        return;
    while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::vector<Slot> all;
    {
        std::ifstream in(state_path_, std::ios::binary);
        std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        StateParse parsed = whole.size() <= kMaxStateFile ? parse_state(whole) : StateParse{};
        for (auto &m : parsed.models)
            all.push_back(Slot{0, std::move(m)});
    }
    if (only_ < static_cast<int>(all.size())) {
        std::swap(all[static_cast<size_t>(only_)].model, slots_[0].model);
        const std::string whole = serialize_state(all);
        std::swap(all[static_cast<size_t>(only_)].model, slots_[0].model);
        const std::string tmp = state_path_ + ".tmp." + std::to_string(getpid());
        std::string why = write_new_file(tmp, whole);
        if (why.empty() && std::rename(tmp.c_str(), state_path_.c_str()) != 0)
            why = std::strerror(errno);
        if (!why.empty()) {
            std::remove(tmp.c_str());
            write_error_ = "cannot write the state file " + state_path_ + ": " + why;
            std::fprintf(stderr, "norba_sim: %s\n", write_error_.c_str());
        }
    }
    flock(lock_fd_, LOCK_UN);
    if (write_error_.empty())
        written_ = std::move(text);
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

unsigned exchanges(const Model *model)
{
    auto &all = Bus::get().schedules;
    auto it = all.find(model);
    return it == all.end() ? 0 : it->second.count;
}

void fail_exchange(Model *model, unsigned k, Fault fault, int code)
{
    Bus::get().schedules[model].faults[k] = {fault, code};
}

void vanish_at(Model *model, unsigned k)
{
    Bus::get().schedules[model].vanish = k;
}

void schedule_clear()
{
    auto &all = Bus::get().schedules;
    for (auto &s : Bus::get().slots())
        all[s.model.get()] = Bus::Schedule{};
}

Latency &latency()
{
    return Bus::get().latency;
}

double modelled_ms()
{
    return Bus::get().modelled_ms;
}

void clear_modelled()
{
    Bus::get().modelled_ms = 0;
}

void account_ms(double ms)
{
    Bus::get().account_wait(ms);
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

std::string state_error()
{
    return Bus::get().state_error();
}

void reset()
{
    unplug_all();
    clear_transfers();
    Bus::get().faults = BusFaults{};
    Bus::get().schedules.clear();
    Bus::get().vanished.clear();
    Bus::get().latency = Latency{};
    Bus::get().modelled_ms = 0;
}

}  // namespace nbsim

extern "C" const char *nbsim_state_error(void)
{
    const std::string &e = nbsim::Bus::get().state_error();
    return e.empty() ? nullptr : e.c_str();
}

extern "C" const char *nbsim_state_write_error(void)
{
    const std::string &e = nbsim::Bus::get().write_error();
    return e.empty() ? nullptr : e.c_str();
}
