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
//                signals it recorded before the failure;
//   AppIntact    an upload: the installed application unchanged whenever
//                the failed exchange came before the first one that erases
//                or writes flash (any state after that).
// A receiver left half written must take back the backup saved before the
// flow (what `norba load` and `norba normalize` do first) in one load.
// The sleeps of the library's button waits are skipped (virtual clock).
//
// A row is a receiver and a flow; upgrades and older receivers become rows
// of their own: a plug() that builds their model, a run() that calls their
// flow, a memory() that reads what the flow may change, and an After.
#include <norba/bootloader_ctrl.h>
#include <norba/norba.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "case_printer.h"
#include "image_gen.h"
#include "log_capture.h"
#include "models/bl3_model.h"
#include "models/bl_ctrl_model.h"
#include "models/gen4_model.h"
#include "models/legacy_model.h"
#include "sim.h"
#include "virtual_clock/virtual_clock.h"

namespace {

namespace fs = std::filesystem;
using nbsim::Bl3Model;
using nbsim::Bytes;
using nbsim::CtrlBootloader;
using nbsim::Fault;
using nbsim::Gen4Model;
using nbsim::LegacyFirmware;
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

constexpr int kLibusbPipe = -9;

enum class After { Unchanged, Prefix, TestButtons, AppIntact };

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
    // Uploads: the number of the first exchange that erases or writes flash,
    // found in the bus log of a complete run (0: none).
    std::function<unsigned()> first_erase = nullptr;
    // The memory carries a generation-4 check value field.
    bool check_field = true;
    // A receiver of USB control requests: an error answer is a stalled
    // request; its model cannot cut an answer short.
    bool control = false;
    // The protocol retries a failed step (bootloader 2's pages): a run may
    // then succeed, and must end as the complete run did.
    bool retries = false;
    // The last request restarts the receiver, which breaks off its answer:
    // the library does not wait for one, so failing that exchange is no
    // failure of the flow (the upgrade sequence then waits for the firmware
    // in vain and fails).
    bool restarts_last = false;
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

// ---- older receivers (firmware 3.12)

LegacyFirmware &legacy(Model &m)
{
    return static_cast<LegacyFirmware &>(m);
}

Model *plug_legacy(uint32_t first_hash, int buttons)
{
    auto *m = nbsim::plug_as(std::make_unique<LegacyFirmware>(3, 12, false));
    for (int i = 0; i < buttons; ++i)
        m->add_button({first_hash + static_cast<uint32_t>(i), 0, static_cast<uint8_t>(4 + i)});
    return m;
}

// A configuration of seven other buttons, saved once from a receiver of its
// own before the sweep's receiver is plugged.
fs::path legacy_config_path()
{
    return fs::temp_directory_path() / ("norba-sweep-" + std::to_string(::getpid()) + "-legacy-new.cfg");
}

fs::path legacy_config()
{
    const fs::path file = legacy_config_path();
    if (!fs::exists(file)) {
        plug_legacy(0x3000, 7);
        EXPECT_GT(nb_open_device(0x20A0, nullptr), 0);
        EXPECT_EQ(nb_save_config(file.c_str()), 0);
        nb_close_device();
        nbsim::reset();
    }
    return file;
}

Bytes legacy_memory(Model &m)
{
    return legacy(m).memory;
}

// ---- uploads: an older application installed, a newer one uploaded

nb_iface_t *bl3_iface()
{
    return determine_iface(NB_FW_STATE_BOOTLOADER, 3, 3);
}

Bytes upload_image(uint16_t major, uint16_t minor, uint32_t length)
{
    nbsim::image::Recipe r;
    r.major = major;
    r.minor = minor;
    r.name = major == 4 ? "NB-IR4-STD" : "NB-IR3-STD";
    r.header_version = major == 4 ? 2 : 0;  // bootloaders 1 and 2 take images without a header
    r.length = length;
    return nbsim::image::make(r);
}

Model *plug_bl3()
{
    auto *m = nbsim::plug_as(std::make_unique<Bl3Model>(3));
    m->flash_kb = 32;  // a short erase: 16 KiB of application area
    m->install(upload_image(4, 9, 2048));
    return m;
}

int upload_bl3(const fs::path &)
{
    Bytes img = upload_image(4, 10, 4096);
    nb_iface_t *t = bl3_iface();
    const int r = t ? t->nb_upload_fw(img.data(), img.size(), nullptr, nullptr) : -1;
    std::free(t);
    return r;
}

Bytes bl3_app(Model &m)
{
    return static_cast<Bl3Model &>(m).flash;
}

// The first "erasesec" or "program" command sent.
unsigned bl3_first_erase()
{
    unsigned k = 0;
    for (const Bytes &r : nbsim::output_reports()) {
        ++k;
        if (r.size() >= 33 && (r[0] == 2 || r[0] == 6)) {
            const std::string name(reinterpret_cast<const char *>(&r[1]), strnlen(reinterpret_cast<const char *>(&r[1]), 12));
            if (name == "erasesec" || name == "program")
                return k;
        }
    }
    return 0;
}

Model *plug_bl2()
{
    auto *m = nbsim::plug_as(std::make_unique<CtrlBootloader>(2, 0));
    const Bytes old = upload_image(3, 9, 1024);
    std::copy(old.begin(), old.end(), m->flash.begin());
    return m;
}

int upload_bl2(const fs::path &)
{
    Bytes img = upload_image(3, 12, 2048);
    return nb_ver2_upload_fw(img.data(), img.size(), nullptr, nullptr);
}

Bytes bl2_app(Model &m)
{
    return static_cast<CtrlBootloader &>(m).flash;
}

// The first page write (vendor OUT request 9).
unsigned bl2_first_erase()
{
    unsigned k = 0;
    for (const nbsim::Transfer &t : nbsim::transfers()) {
        if (t.kind == nbsim::Transfer::Kind::InputReport || t.kind == nbsim::Transfer::Kind::OutputReport)
            continue;
        ++k;
        if (t.kind == nbsim::Transfer::Kind::Control && t.setup.bmRequestType == 0x42 && t.setup.bRequest == 9)
            return k;
    }
    return 0;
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
    {"Save3_12", [] { return plug_legacy(0x1000, 5); }, save, legacy_memory, After::Unchanged, nullptr, false, true},
    {"Load3_12",
     [] {
         legacy_config();
         return plug_legacy(0x1000, 5);
     },
     [](const fs::path &) { return nb_load_config(legacy_config().c_str()); }, legacy_memory, After::Prefix, nullptr,
     false, true},
    {"DeleteIndex3_12", [] { return plug_legacy(0x1000, 5); }, [](const fs::path &) { return nb_delete_index(2); },
     legacy_memory, After::Prefix, nullptr, false, true},
    {"UploadBl3_3", plug_bl3, upload_bl3, bl3_app, After::AppIntact, bl3_first_erase, false, false, false, true},
    {"UploadBl2_0", plug_bl2, upload_bl2, bl2_app, After::AppIntact, bl2_first_erase, false, true, true, true},
};

// Empty when `now` is a state a failed run of the flow may leave.
std::string judge(After after, const Bytes &before, const Bytes &done, const Bytes &now, bool check_field)
{
    switch (after) {
    case After::AppIntact:  // judged by the caller: it knows where the failure came
    case After::Unchanged:
        return now == before ? "" : "the receiver's memory changed";
    case After::Prefix: {
        if (now.size() != before.size() || done.size() != before.size())
            return "the memory changed size";
        auto crc_field = [&](size_t i) { return check_field && i >= kCrcAt && i < kCrcEnd; };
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
        for (size_t i = kCrcAt; check_field && i < kCrcEnd; ++i)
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
        fs::remove(legacy_config_path());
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
        nbsim::clear_transfers();
        return m;
    }
    fs::path backup() const { return dir_.parent_path() / (dir_.filename().string() + ".backup"); }

    fs::path dir_;
    nbtest::LogCapture log_{5};
};

// An older receiver's configuration: the bytes its size field (bytes 0
// and 1) holds; what lies past them is free memory.
bool same_config(const Bytes &now, const Bytes &before)
{
    if (before.size() < 2 || now.size() < 2)
        return now == before;
    const size_t n = std::min(before.size(), static_cast<size_t>(before[0] << 8 | before[1]));
    return now.size() >= n && std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(n), now.begin());
}

// True while the model is still the one on the bus (an upload that went
// through restarts the receiver as its firmware, and the model is gone).
bool on_bus(const Model *m)
{
    const auto all = nbsim::plugged();
    return std::find(all.begin(), all.end(), m) != all.end();
}

// Exchanges in the bus log: output reports, control and interrupt transfers.
unsigned logged_exchanges()
{
    unsigned n = 0;
    for (const nbsim::Transfer &t : nbsim::transfers())
        n += t.kind != nbsim::Transfer::Kind::InputReport;
    return n;
}

TEST_P(FaultSweep, EveryFailedExchangeFailsTheFlowAndLeavesADocumentedState)
{
    const Flow &flow = GetParam();
    auto quiet = std::make_unique<QuietStdout>();
    Model *m = fresh();
    const Bytes before = flow.memory(*m);
    const bool is_gen4 = dynamic_cast<Gen4Model *>(m) != nullptr;
    const Bytes before_image = is_gen4 ? gen4(*m).image() : Bytes{};
    const int first = flow.run(dir_);
    const bool stayed = on_bus(m);
    const unsigned count = stayed ? nbsim::exchanges(m) : logged_exchanges();
    const Bytes done = stayed ? flow.memory(*m) : Bytes{};
    const unsigned first_erase = flow.first_erase ? flow.first_erase() : 0;
    // What the receiver became after the complete run.
    const std::string became = stayed || nbsim::plugged().empty() ? "" : nbsim::plugged().front()->name();
    quiet.reset();
    ASSERT_EQ(first, 0) << log_.text();
    ASSERT_GT(count, 0u);
    if (flow.after == After::AppIntact) {
        ASSERT_GT(first_erase, 1u) << "the upload wrote nothing, or nothing came before its first erase";
    }

    quiet = std::make_unique<QuietStdout>();
    unsigned runs = 0;
    for (Failure f : kFailures) {
        if (flow.control && f == Failure::ShortAnswer)
            continue;
        for (unsigned k = 1; k <= count - (flow.restarts_last ? 1 : 0); ++k) {
            ++runs;
            m = fresh();
            switch (f) {
            case Failure::ErrorAnswer:
                if (flow.control)
                    nbsim::fail_exchange(m, k, Fault::TransferError, kLibusbPipe);
                else
                    nbsim::fail_exchange(m, k, Fault::StatusError);
                break;
            case Failure::NoAnswer: nbsim::fail_exchange(m, k, Fault::NoReply); break;
            case Failure::ShortAnswer: nbsim::fail_exchange(m, k, Fault::ShortReport); break;
            case Failure::Vanish: nbsim::vanish_at(m, k); break;
            }
            const int r = flow.run(dir_);
            // The model outlives a vanishing (the bus keeps it until reset);
            // a receiver that restarted as its firmware took the upload
            // through, past its first erase.
            const bool here = f == Failure::Vanish || on_bus(m);
            std::string wrong;
            const bool recovered = flow.retries && r == 0 && !here && nbsim::plugged().size() == 1 &&
                                   nbsim::plugged().front()->name() == became;
            if (flow.after == After::AppIntact) {
                // A receiver that restarted (into its installed application,
                // after a refusal) is judged by its result alone.
                if (k < first_erase && here && flow.memory(*m) != before)
                    wrong = "the installed application changed before the first erase";
            } else {
                wrong = judge(flow.after, before, done, flow.memory(*m), flow.check_field);
            }
            // A receiver left half written takes its backup back whole.
            std::string restore;
            if (wrong.empty() && flow.after == After::Prefix && f != Failure::Vanish &&
                (nb_load_config(backup().c_str()) != 0 ||
                 (is_gen4 ? gen4(*m).image() != before_image : !same_config(flow.memory(*m), before))))
                restore = "loading the backup did not restore the configuration";
            if ((r >= 0 && !recovered) || !wrong.empty() || !restore.empty()) {
                quiet.reset();
                ADD_FAILURE() << flow.name << ", exchange " << k << " of " << count << ", " << failure_name(f)
                              << ": result " << r << (wrong.empty() ? "" : "; ") << wrong << restore;
                return;  // one report per flow is enough
            }
        }
    }
    quiet.reset();
    std::printf("[ SWEEP    ] %s: %u exchanges, %u failing runs\n", flow.name, count, runs);
}

INSTANTIATE_TEST_SUITE_P(Flows, FaultSweep, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<Flow> &p) { return std::string(p.param.name); });

}  // namespace
