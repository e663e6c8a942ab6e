// The virtual receiver itself: model names, re-enumeration, and the state
// file shared between processes.
#include <gtest/gtest.h>

#include <norba/transport.h>
#include <norba/transport_hid.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "log_capture.h"
#include "models/gen4_model.h"
#include "sim.h"

// POSIX leaves it to the program to declare environ. run_child copies it to build the environment
// of the child process.
extern char **environ;

namespace {

using nbsim::Bytes;

// A model with memory, as the generation-specific models keep theirs: one
// "keys" area that the command "store" appends its first argument byte to.
class MemoryModel : public nbsim::HidFirmware {
public:
    // The handler captures this, so a model must stay at one address once built; the factories
    // below hand it out through a unique_ptr.
    MemoryModel(int major, int minor) : HidFirmware(major, minor)
    {
        // Reads args[0] without looking at the length, so "store" must carry at least one byte.
        // send() passes 32.
        on("store", [this](std::span<const uint8_t> args, unsigned) {
            keys.push_back(args[0]);
            return Reply{};
        });
    }
    // The state file names a model by this string and the factory parses it again, so the two must
    // agree: mem4.10 gives major 4 and minor 10, which print as "mem4.10".
    std::string name() const override { return "mem" + std::to_string(version.major) + "." + std::to_string(version.minor); }
    std::map<std::string, Bytes> save() const override { return {{"keys", keys}}; }
    void load(const std::map<std::string, Bytes> &mem) override
    {
        // A saved state without a "keys" area leaves the present keys as they are rather than
        // clearing them.
        if (auto it = mem.find("keys"); it != mem.end())
            keys = it->second;
    }
    Bytes keys;
};

// Runs during static initialization, before main and thus before any test. A child process
// therefore knows "mem" by the time a test there looks at the bus. The bool serves only to give
// the lambda a place to run.
const bool registered = [] {
    nbsim::register_model("mem", [](const nbsim::ModelName &n) -> std::unique_ptr<nbsim::Model> {
        return std::make_unique<MemoryModel>(n.major, n.minor);
    });
    return true;
}();

NB_DEV_T *open_hid(uint16_t pid)
{
    libhid_priv p{};
    p.VID = 0x20A0;
    p.PID = pid;
    p.iface = -1;
    nbtest::LogCapture quiet;
    return dev_open(DEVTYPE_HID, &p);
}

// Returns what dev_send_cmd returned, 0 when the command was answered. Its log and printed output
// are swallowed.
int send(NB_DEV_T *dev, const char *cmd, uint8_t arg = 0)
{
    // arg becomes the first byte, and the initializer zeroes the other 31.
    uint8_t data[32] = {arg};
    nbtest::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    // The result is kept in a variable because the capture has to end before the return; gtest
    // allows one stdout capture at a time.
    int ret = dev_send_cmd(dev, cmd, data, 32);
    ::testing::internal::GetCapturedStdout();
    return ret;
}

// Keeps the order of the bus, so comparing the result with a list checks positions as well as
// names.
std::vector<std::string> plugged_names()
{
    std::vector<std::string> names;
    for (auto *m : nbsim::plugged())
        names.push_back(m->name());
    return names;
}

// ---- names and the factory

TEST(SimModels, NamesBuildTheIdentities)
{
    struct Case {
        const char *name;
        uint16_t pid;
        bool hid;
    };
    // The majors 255 and 0 are still built and get the same product id as fw2.1. Only fw4.10 and
    // bl3.3 are expected to be HID devices.
    for (const Case &c : {Case{"fw4.10", 0x0006, true}, Case{"bl3.3", 0x0005, true}, Case{"bl2.1", 0x0002, false},
                          Case{"bl1.0", 0x0000, false}, Case{"fw2.1", 0x0001, false},
                          Case{"fw3.9-marvox", 0x0004, false}, Case{"fw255.1", 0x0001, false},
                          Case{"fw0.9", 0x0001, false}}) {
        auto m = nbsim::make_model(c.name);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->identity().pid, c.pid) << c.name;
        EXPECT_EQ(m->identity().hid, c.hid) << c.name;
        EXPECT_EQ(m->identity().vid, 0x20A0);
        EXPECT_EQ(m->name(), c.name);
    }
    // A refused name gives null, not a default model. "fw4.10-marvox" is refused although
    // "fw3.9-marvox" is built, so a suffix is not accepted with just any version.
    for (const char *bad : {"", "fw", "fw4", "fw4.", "4.10", "fw4.10-", "fw4.10-marvox", "xx1.0", "fw-1.0"})
        EXPECT_EQ(nbsim::make_model(bad), nullptr) << bad;
}

TEST(SimModels, MoreSpecificRegistrationWins)
{
    auto m = nbsim::make_model("mem1.2");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(dynamic_cast<MemoryModel *>(m.get()), nullptr);
    // "fw7" is a longer prefix than "fw", so it takes fw7.1, while fw4.1 still goes to its own
    // model. Nothing here undoes the registration; it lasts for later tests in the same process.
    nbsim::register_model("fw7", [](const nbsim::ModelName &n) -> std::unique_ptr<nbsim::Model> {
        return std::make_unique<MemoryModel>(n.major, n.minor);
    });
    // The model is a temporary that lives until the end of the statement, which is enough for a
    // comparison with null.
    EXPECT_NE(dynamic_cast<MemoryModel *>(nbsim::make_model("fw7.1").get()), nullptr);
    EXPECT_EQ(dynamic_cast<MemoryModel *>(nbsim::make_model("fw4.1").get()), nullptr);
}

// ---- re-enumeration

TEST(SimBus, ReenumerationKillsOpenHandles)
{
    nbsim::reset();
    auto *fw = static_cast<nbsim::CommandModel *>(nbsim::plug("fw4.10"));
    // Moves the bootloader model into reenumerate_as, and the bus makes the swap when the command
    // has been handled. After the send, fw is no longer on the bus and must not be used.
    fw->on("enterboot", [fw](std::span<const uint8_t>, unsigned) {
        fw->reenumerate_as = nbsim::make_model("bl3.3");
        return nbsim::CommandModel::Reply{};
    });
    NB_DEV_T *dev = open_hid(0x0006);
    ASSERT_NE(dev, nullptr);
    // The receiver restarts before its answer can be read.
    EXPECT_EQ(send(dev, "enterboot"), -1);
    EXPECT_EQ(plugged_names(), std::vector<std::string>{"bl3.3"});
    // The old handle is not carried over to the bootloader: it fails here, while a fresh handle
    // gets an answer to the same command below.
    EXPECT_EQ(send(dev, "getversion"), -1);
    {
        nbtest::LogCapture quiet;
        // A dead handle still has to be closed. The handle count at the end of the test covers
        // this one as well as the bootloader's.
        dev_close(dev);
    }
    NB_DEV_T *bl = open_hid(0x0005);
    ASSERT_NE(bl, nullptr);
    EXPECT_EQ(send(bl, "getversion"), 0);
    {
        nbtest::LogCapture quiet;
        dev_close(bl);
    }
    nbsim::reset();
    EXPECT_EQ(nbsim::counters().hid_handles, 0);
}

// ---- the state file's text

// What a model saves reads back as the same model with the same memory, so
// that a state file written by this version is never refused by it; an
// empty memory area included (a generation-4 receiver whose upgrade stopped
// after erasing its application has one).
TEST(SimStateText, EveryModelReadsBackAsWritten)
{
    std::vector<nbsim::Slot> slots;
    int id = 1;
    for (const char *name : {"fw4.10", "fw4.2", "fw4.9.6", "fw4.11", "bl3.3", "bl3.9", "bl2.1", "bl1.0", "fw1.0",
                             "fw2.1", "fw3.12", "fw3.9-marvox", "fw255.1", "mem4.10"}) {
        // A null model has to stop the test here, since a slot made from it would be serialized
        // below.
        auto m = nbsim::make_model(name);
        ASSERT_NE(m, nullptr) << name;
        slots.push_back(nbsim::Slot{id++, std::move(m)});
    }
    auto emptied = nbsim::make_model("fw4.10");
    auto *gen4 = dynamic_cast<nbsim::Gen4Model *>(emptied.get());
    ASSERT_NE(gen4, nullptr);
    // Stands for the erased application: the area stays in the saved memory but holds no bytes, so
    // its line is just "mem app" with no blank after it.
    gen4->app_header.clear();
    slots.push_back(nbsim::Slot{id++, std::move(emptied)});

    const std::string text = nbsim::serialize_state(slots);
    EXPECT_NE(text.find("\nmem app\n"), std::string::npos) << text;
    nbsim::StateParse parsed = nbsim::parse_state(text);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.models.size(), slots.size());
    std::vector<nbsim::Slot> again;
    // The ids run on: the 15 slots above have 1 to 15, these get 16 to 30. Equal text therefore
    // also shows that ids are not written to the file.
    for (auto &m : parsed.models)
        again.push_back(nbsim::Slot{id++, std::move(m)});
    EXPECT_EQ(nbsim::serialize_state(again), text);
    // Files written before the empty area lost its blank read the same.
    const size_t at = text.find("\nmem app\n");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 9 characters long, two line ends and the 7 of "mem app", so at + 9
    // continues right after it.
    EXPECT_EQ(nbsim::parse_state(text.substr(0, at) + "\nmem app \n" + text.substr(at + 9)).error, "");
}

// ---- the state file, across processes

// Runs this test program again with a filter and extra environment, and
// returns its exit status.
int run_child(const std::string &filter, const std::vector<std::string> &env)
{
    // The requested variables go first, followed by the parent's without its simulator settings.
    // The child thus sees only the receivers and the step that the caller chose.
    std::vector<std::string> vars(env);
    for (char **e = environ; *e; ++e) {
        std::string v = *e;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (v.rfind("NORBA_SIM_", 0) != 0 && v.rfind("NBSIM_CHILD", 0) != 0)
            vars.push_back(v);
    }
    std::vector<char *> envp;
    // These pointers lead into the strings of vars, so vars must be complete by now; another
    // push_back could move the strings and leave the pointers dangling.
    for (auto &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string arg = "--gtest_filter=" + filter;
    // The child steps carry the DISABLED_ prefix, and without this flag the filter alone would not
    // run them.
    std::string disabled = "--gtest_also_run_disabled_tests";
    char *argv[] = {self.data(), arg.data(), disabled.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and gives -1, so a crash cannot pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_child(const char *step)
{
    const char *c = std::getenv("NBSIM_CHILD");
    return c && std::string(c) == step;
}

// Child steps: disabled, so that only SimState.SharedBetweenProcesses runs them.
TEST(SimStateChild, DISABLED_Plug)
{
    // Running the disabled tests by hand lands here and skips, instead of failing for want of the
    // expected bus.
    if (!is_child("plug"))
        GTEST_SKIP() << "runs as a child of SimState.SharedBetweenProcesses";
    // The bus was filled from NORBA_SIM_PLUG, in the order of that list.
    EXPECT_EQ(plugged_names(), (std::vector<std::string>{"mem4.10", "bl2.1"}));
    NB_DEV_T *dev = open_hid(0x0006);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(send(dev, "store", 0x42), 0);
    EXPECT_EQ(send(dev, "store", 0x43), 0);
    nbtest::LogCapture quiet;
    dev_close(dev);
    // Plugged last and left there without a reset, because the Read step expects all three models
    // in this order.
    nbsim::plug("fw1.0");
}

TEST(SimStateChild, DISABLED_Read)
{
    if (!is_child("read"))
        GTEST_SKIP() << "runs as a child of SimState.SharedBetweenProcesses";
    EXPECT_EQ(plugged_names(), (std::vector<std::string>{"mem4.10", "bl2.1", "fw1.0"}));
    auto *m = dynamic_cast<MemoryModel *>(nbsim::plugged().at(0));
    ASSERT_NE(m, nullptr);
    // The bytes were stored by another process, so they can have come only through the state file.
    EXPECT_EQ(m->keys, (Bytes{0x42, 0x43}));
    EXPECT_EQ(nbsim::plugged().at(1)->identity().manufacturer, nbsim::kMfrBootloader);
}

TEST(SimState, SharedBetweenProcesses)
{
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/nbsim-stateXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/state";
    const std::string state = "NORBA_SIM_STATE=" + path;

    // gtest exits with 0 only when no test failed, which is how failed expectations inside the
    // child reach this process.
    EXPECT_EQ(run_child("SimStateChild.DISABLED_Plug", {state, "NORBA_SIM_PLUG=mem4.10,bl2.1", "NBSIM_CHILD=plug"}), 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("norba-sim-state 1\nmodel mem4.10\n", 0), 0u) << text.str();
    // The area is written in hexadecimal, so the stored bytes 0x42 and 0x43 become "4243".
    EXPECT_NE(text.str().find("mem keys 4243\n"), std::string::npos) << text.str();

    // The list of names only seeds a missing file.
    EXPECT_EQ(run_child("SimStateChild.DISABLED_Read", {state, "NORBA_SIM_PLUG=fw4.1", "NBSIM_CHILD=read"}), 0);

    // rmdir removes only an empty directory, so the state file and its backup go first. Removing a
    // file that does not exist does no harm.
    std::remove(path.c_str());
    std::remove((path + ".bak").c_str());
    rmdir(dir);
}

}  // namespace
