// Fault sweep over the long flows: each flow runs once to count its
// exchanges with the receiver, then once for every exchange k and every way
// an exchange can fail (an error answer, no answer, a short answer, the
// receiver vanishing), with exchange k failing. Every such run must end with
// a negative result, and leave the receiver's memory in the state the flow
// promises for a failure:
//   Unchanged    nothing written (reading flows, and writes that failed at
//                their first exchange);
//   Prefix       a write that stopped half way: the image written up to some
//                offset, the rest as before (a load or a normalize; the
//                check value field may be the old or the new one);
//   TestButtons  the self-test: the earlier buttons, plus some of the test
//                signals it recorded before the failure.
// A receiver left half written must take back the backup saved before the
// flow (what `norba load` and `norba normalize` do first) in one load.
// The sleeps of the library's button waits are skipped (virtual clock).
//
// A row is a receiver and a flow; upgrades and older receivers become rows
// of their own: a plug() that builds their model, a run() that calls their
// flow, a memory() that reads what the flow may change, and an After.
#include <norba/norba.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "case_printer.h"
#include "log_capture.h"
#include "models/gen4_model.h"
#include "sim.h"
#include "virtual_clock/virtual_clock.h"

namespace {

namespace fs = std::filesystem;
using nbsim::Bytes;
using nbsim::Fault;
using nbsim::Gen4Model;
using nbsim::Model;

enum class Failure { ErrorAnswer, NoAnswer, ShortAnswer, Vanish };
constexpr Failure kFailures[] = {Failure::ErrorAnswer, Failure::NoAnswer, Failure::ShortAnswer, Failure::Vanish};

const char *failure_name(Failure f)
{
    switch (f) {
    case Failure::ErrorAnswer: return "error answer";
    case Failure::NoAnswer: return "no answer";
    case Failure::ShortAnswer: return "short answer";
    case Failure::Vanish: return "receiver vanishes";
    }
    return "?";
}

enum class After { Unchanged, Prefix, TestButtons };

// Check value field of a generation-4 image.
constexpr size_t kCrcAt = 12;
constexpr size_t kCrcEnd = 16;
constexpr uint32_t kTestHashes[] = {0x880AE241u, 0x1761D726u, 0xE5B3988Eu};

struct Flow {
    const char *name;
    // Plugs the receiver, with what the flow needs, and returns it.
    std::function<Model *()> plug;
    // Runs the flow on the open receiver; dir is an empty scratch folder.
    std::function<int(const fs::path &dir)> run;
    // The receiver memory the flow may change.
    std::function<Bytes(Model &)> memory;
    After after;
};
NB_PRINT_CASE(Flow, c.name)

Gen4Model &gen4(Model &m)
{
    return static_cast<Gen4Model &>(m);
}

// A receiver with five buttons of mixed timing values.
Model *plug_gen4(int revision)
{
    auto *m = nbsim::plug_as(std::make_unique<Gen4Model>(revision));
    const uint32_t te[] = {100, 100, 200, 130, 300};
    for (uint32_t i = 0; i < 5; ++i)
        m->add_pattern({0x1000u + i, te[i], 0xFFFFFFFFu, 0, 1, 0, static_cast<uint8_t>(4 + i)});
    return m;
}

// A valid image of seven buttons, unlike the receiver's, as a file.
fs::path write_config(const fs::path &dir)
{
    Gen4Model source(10);
    for (uint32_t i = 0; i < 7; ++i)
        source.add_pattern({0x2000u + i, 150, 0xFFFFFFFFu, 0, 2, static_cast<uint8_t>(0xE9 + i), 0});
    const Bytes img = source.image();
    const fs::path file = dir / "new.cfg";
    FILE *f = std::fopen(file.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        std::fwrite(img.data(), 1, img.size(), f);
        std::fclose(f);
    }
    return file;
}

Bytes config_store(Model &m)
{
    return gen4(m).store;
}

int save(const fs::path &dir)
{
    const int r = nb_save_config((dir / "saved.cfg").c_str());
    // A failed save leaves no file behind.
    if (r < 0) {
        EXPECT_FALSE(fs::exists(dir / "saved.cfg"));
    }
    return r;
}

int load(const fs::path &dir)
{
    return nb_load_config(write_config(dir).c_str());
}

const Flow kFlows[] = {
    {"Save4_10", [] { return plug_gen4(10); }, save, config_store, After::Unchanged},
    {"Save4_2", [] { return plug_gen4(2); }, save, config_store, After::Unchanged},
    {"Load4_10", [] { return plug_gen4(10); }, load, config_store, After::Prefix},
    {"Load4_2", [] { return plug_gen4(2); }, load, config_store, After::Prefix},
    {"Normalize4_10", [] { return plug_gen4(10); }, [](const fs::path &) { return nb_normalize_config(); },
     config_store, After::Prefix},
    {"SelfTest4_10", [] { return plug_gen4(10); }, [](const fs::path &) { return nb_unit_test(); }, config_store,
     After::TestButtons},
    {"SelfTest4_2", [] { return plug_gen4(2); }, [](const fs::path &) { return nb_unit_test(); }, config_store,
     After::TestButtons},
};

// Empty when `now` is a state a failed run of the flow may leave.
std::string judge(After after, const Bytes &before, const Bytes &done, const Bytes &now)
{
    switch (after) {
    case After::Unchanged:
        return now == before ? "" : "the receiver's memory changed";
    case After::Prefix: {
        if (now.size() != before.size() || done.size() != before.size())
            return "the memory changed size";
        auto crc_field = [](size_t i) { return i >= kCrcAt && i < kCrcEnd; };
        // Written up to the first byte that differs from the new image; from
        // there on as before.
        size_t p = 0;
        while (p < now.size() && (crc_field(p) || now[p] == done[p]))
            ++p;
        for (size_t i = p; i < now.size(); ++i)
            if (!crc_field(i) && now[i] != before[i])
                return "not a prefix of the new image over the old one (byte " + std::to_string(i) + ")";
        // The check value field: each byte old or new (a byte-wise write may
        // stop inside it; normalizing rewrites it last).
        for (size_t i = kCrcAt; i < kCrcEnd; ++i)
            if (now[i] != before[i] && now[i] != done[i])
                return "the check value is neither the old nor the new one";
        return "";
    }
    case After::TestButtons: {
        Gen4Model was(10), is(10);
        was.store = before;
        is.store = now;
        std::set<uint32_t> allowed(std::begin(kTestHashes), std::end(kTestHashes));
        for (const auto &p : was.patterns())
            allowed.insert(p.hash);
        for (const auto &p : was.patterns())
            if (!is.find_pattern(p.hash))
                return "an earlier button was lost";
        for (const auto &p : is.patterns())
            if (!allowed.count(p.hash))
                return "a button that is no test signal appeared";
        return is.crc_ok() ? "" : "the image's check value is wrong";
    }
    }
    return "?";
}

// Sends standard output (the library's hex dumps and progress bars, a few
// hundred runs' worth) to /dev/null while it lives.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_ = -1;
};

class FaultSweep : public ::testing::TestWithParam<Flow> {
protected:
    void SetUp() override
    {
        nbsim::vclock::reset_counts();
        dir_ = fs::temp_directory_path() /
               ("norba-sweep-" + std::to_string(::getpid()) + "-" + GetParam().name);
        fs::remove_all(dir_);
    }
    void TearDown() override
    {
        nb_close_device();
        nbsim::reset();
        fs::remove_all(dir_);
        fs::remove(backup());
    }

    // Plugs and opens a fresh receiver, saves a backup of its configuration
    // as the command-line tool does before a load or a normalize, and starts
    // counting its exchanges.
    Model *fresh()
    {
        nb_close_device();
        nbsim::reset();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        Model *m = GetParam().plug();
        EXPECT_GT(nb_open_device(0x20A0, nullptr), 0);
        if (GetParam().after == After::Prefix) {
            EXPECT_EQ(nb_save_config(backup().c_str()), 0);
        }
        nbsim::schedule_clear();
        return m;
    }
    fs::path backup() const { return dir_.parent_path() / (dir_.filename().string() + ".backup"); }

    fs::path dir_;
    nbtest::LogCapture log_{5};
};

TEST_P(FaultSweep, EveryFailedExchangeFailsTheFlowAndLeavesADocumentedState)
{
    const Flow &flow = GetParam();
    auto quiet = std::make_unique<QuietStdout>();
    Model *m = fresh();
    const Bytes before = flow.memory(*m);
    const Bytes before_image = gen4(*m).image();
    const int first = flow.run(dir_);
    const unsigned count = nbsim::exchanges(m);
    const Bytes done = flow.memory(*m);
    quiet.reset();
    ASSERT_EQ(first, 0) << log_.text();
    ASSERT_GT(count, 0u);
    std::printf("[ SWEEP    ] %s: %u exchanges, %u failing runs\n", flow.name, count,
                count * static_cast<unsigned>(std::size(kFailures)));

    quiet = std::make_unique<QuietStdout>();
    for (Failure f : kFailures) {
        for (unsigned k = 1; k <= count; ++k) {
            m = fresh();
            switch (f) {
            case Failure::ErrorAnswer: nbsim::fail_exchange(m, k, Fault::StatusError); break;
            case Failure::NoAnswer: nbsim::fail_exchange(m, k, Fault::NoReply); break;
            case Failure::ShortAnswer: nbsim::fail_exchange(m, k, Fault::ShortReport); break;
            case Failure::Vanish: nbsim::vanish_at(m, k); break;
            }
            const int r = flow.run(dir_);
            // The model outlives a vanishing (the bus keeps it until reset).
            const std::string wrong = judge(flow.after, before, done, flow.memory(*m));
            // A receiver left half written takes its backup back whole.
            std::string restore;
            if (wrong.empty() && flow.after == After::Prefix && f != Failure::Vanish &&
                (nb_load_config(backup().c_str()) != 0 || gen4(*m).image() != before_image))
                restore = "loading the backup did not restore the configuration";
            if (r >= 0 || !wrong.empty() || !restore.empty()) {
                quiet.reset();
                ADD_FAILURE() << flow.name << ", exchange " << k << " of " << count << ", " << failure_name(f)
                              << ": result " << r << (wrong.empty() ? "" : "; ") << wrong << restore;
                return;  // one report per flow is enough
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, FaultSweep, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<Flow> &p) { return std::string(p.param.name); });

}  // namespace
