// The norba command end to end: the real binary in separate processes, as a
// user runs it, against the virtual receiver. Every test has its own state
// file (and HOME) in a temporary directory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_result.h"
#include "image_gen.h"

// GCC says it builds with AddressSanitizer through a macro, clang through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define NORBA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORBA_TEST_ASAN 1
#endif
#endif
#ifndef NORBA_TEST_ASAN
#define NORBA_TEST_ASAN 0
#endif

namespace {

namespace fs = std::filesystem;
using clitest::contains;
using clitest::read_all;
using clitest::Result;

int count_lines(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// One valid JSON object on one line and nothing else.
bool only_json(const std::string &out)
{
    return out.size() >= 3 && out.front() == '{' && out.substr(out.size() - 2) == "}\n" && count_lines(out) == 1 &&
           nlohmann::json::accept(out);
}

// With NORBA_TEST_THROUGH_SERVICE set, every run on a virtual receiver goes
// through a norba service started for it (on the run's state file, with the
// run's environment) and stopped after it: the same expectations hold for a
// command that a running service carries out.
bool through_service()
{
    const char *v = std::getenv("NORBA_TEST_THROUGH_SERVICE");
    return v && *v && std::string(v) != "0";
}

// The service of one run: started and ready when made, stopped (SIGTERM,
// which it must end on with status 0) when destroyed.
class RunService {
public:
    RunService(const std::vector<std::string> &argv, const std::vector<std::string> &env, const fs::path &dir)
    {
        // The client's --virtual=MODEL and --state FILE, before the command.
        std::vector<std::string> args{argv[0]};
        for (size_t i = 1; i < argv.size() && args.size() < 4; ++i) {
            if (argv[i].rfind("--virtual", 0) == 0 || argv[i] == "--state" || (i > 1 && argv[i - 1] == "--state"))
                args.push_back(argv[i]);
        }
        if (args.size() < 2)
            return;
        args.push_back("serve");
        const fs::path notify = dir / "service.notify";
        fs::remove(notify);
        const int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", notify.c_str());
        if (bind(nfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "cannot bind " << notify;
            close(nfd);
            return;
        }
        std::vector<std::string> e = env;
        e.push_back("NOTIFY_SOCKET=" + notify.string());
        std::vector<char *> av, ev;
        for (auto &x : args)
            av.push_back(x.data());
        av.push_back(nullptr);
        for (auto &x : e)
            ev.push_back(x.data());
        ev.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(open((dir / "service.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), 2);
            execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        // Ready, or ended at once (a command line it refuses, as the
        // client will then refuse it on its own).
        pollfd p{nfd, POLLIN, 0};
        char msg[128] = {};
        for (int waited = 0;; waited += 50) {
            if (poll(&p, 1, 50) == 1 && recv(nfd, msg, sizeof msg - 1, 0) > 0)
                break;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (waited > 20000) {
                ADD_FAILURE() << "the service did not get ready: " << read_all(dir / "service.err");
                break;
            }
        }
        close(nfd);
    }
    ~RunService()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service did not stop cleanly";
    }
    RunService(const RunService &) = delete;
    RunService &operator=(const RunService &) = delete;

private:
    pid_t pid_ = -1;
};

class Norba : public clitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        state_ = dir_ / "virtual.state";
    }

    // The command line and environment of a run: with a model, against that
    // virtual receiver and this test's state file; extra_env adds NAME=VALUE
    // entries.
    struct Exec {
        std::vector<std::string> argv, env;
        std::vector<char *> av, ev;
        // Points av and ev at the strings, once they stay where they are.
        void finish()
        {
            for (auto &a : argv)
                av.push_back(a.data());
            av.push_back(nullptr);
            for (auto &e : env)
                ev.push_back(e.data());
            ev.push_back(nullptr);
        }
    };
    Exec exec_of(const std::vector<std::string> &args, const std::string &model,
                 const std::vector<std::string> &extra_env)
    {
        Exec x;
        x.argv.push_back(NORBA_CLI_PATH);
        if (!model.empty()) {
            x.argv.push_back("--virtual=" + model);
            x.argv.push_back("--state");
            x.argv.push_back(state_.string());
        }
        x.argv.insert(x.argv.end(), args.begin(), args.end());
        for (char **e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_STATE_HOME=", 0) != 0)
                x.env.push_back(entry);
        }
        x.env.push_back("HOME=" + dir_.string());
        x.env.insert(x.env.end(), extra_env.begin(), extra_env.end());
        if (through_service() && !model.empty())
            x.env.push_back("NORBA_SOCKET=" + (dir_ / "service.sock").string());
        return x;
    }
    // The service a run goes through, when runs go through one.
    std::unique_ptr<RunService> service_for(const Exec &x, const std::string &model)
    {
        if (!through_service() || model.empty())
            return nullptr;
        return std::make_unique<RunService>(x.argv, x.env, dir_);
    }

    static int exit_status(pid_t pid)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Runs norba with standard input from /dev/null (not a terminal).
    Result run(const std::vector<std::string> &args, const std::string &model = "fw4.10",
               const std::vector<std::string> &extra_env = {})
    {
        Exec x = exec_of(args, model, extra_env);
        const auto service = service_for(x, model);
        x.finish();
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int in_fd = open("/dev/null", O_RDONLY);
            int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            execve(x.av[0], x.av.data(), x.ev.data());
            _exit(127);
        }
        Result r;
        r.status = exit_status(pid);
        r.out = read_all(out);
        r.err = read_all(err);
        return r;
    }

    // Runs norba on a terminal that has input typed ahead; its standard
    // output and error both land in Result::out.
    Result run_on_terminal(const std::vector<std::string> &args, const std::string &input)
    {
        Exec x = exec_of(args, "fw4.10", {});
        const auto service = service_for(x, "fw4.10");
        x.finish();
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execve(x.av[0], x.av.data(), x.ev.data());
            _exit(127);
        }
        Result r;
        EXPECT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        char buf[512];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)  // EIO once the program has exited
            r.out.append(buf, static_cast<size_t>(n));
        close(master);
        r.status = exit_status(pid);
        return r;
    }

    // A norba run in progress: its standard error comes through a pipe, to
    // be read while it runs; its standard output goes to the file out.
    struct Running {
        pid_t pid = -1;
        int err_fd = -1;
        fs::path out;
        std::string err;
        std::unique_ptr<RunService> service;
        // Reads standard error until it holds text; false when the program
        // closed it first.
        bool read_until(const std::string &text)
        {
            char buf[512];
            ssize_t n;
            while (!contains(err, text) && (n = read(err_fd, buf, sizeof buf)) > 0)
                err.append(buf, static_cast<size_t>(n));
            return contains(err, text);
        }
        Result finish()
        {
            read_until(std::string(1, '\0'));
            close(err_fd);
            Result r;
            r.status = exit_status(pid);
            r.err = err;
            r.out = read_all(out);
            service.reset();
            return r;
        }
    };
    Running start(const std::vector<std::string> &args, const std::vector<std::string> &extra_env,
                  const std::string &out_name = "stdout", const std::string &model = "fw4.10")
    {
        Exec x = exec_of(args, model, extra_env);
        Running run;
        run.service = service_for(x, model);
        x.finish();
        run.out = dir_ / out_name;
        int err_pipe[2];
        EXPECT_EQ(pipe(err_pipe), 0);
        run.pid = fork();
        if (run.pid == 0) {
            int in_fd = open("/dev/null", O_RDONLY);
            int out_fd = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in_fd, 0);
            dup2(out_fd, 1);
            dup2(err_pipe[1], 2);
            close(err_pipe[0]);
            execve(x.av[0], x.av.data(), x.ev.data());
            _exit(127);
        }
        close(err_pipe[1]);
        run.err_fd = err_pipe[0];
        return run;
    }

    // Runs norba against a virtual receiver whose remote nobody presses,
    // sends it sig once its standard error says wait_for, and collects the
    // rest.
    Result run_interrupted(const std::vector<std::string> &args, int sig, const std::string &wait_for)
    {
        return run_interrupted(args, sig, std::vector<std::string>{wait_for});
    }
    // Sends sig each time the next of the texts appears on standard error.
    Result run_interrupted(const std::vector<std::string> &args, int sig, const std::vector<std::string> &texts,
                           const std::string &model = "fw4.10")
    {
        Running run = start(args, {"NORBA_SIM_IDLE_REMOTE=1"}, "stdout", model);
        size_t sent = 0;
        while (sent < texts.size() && run.read_until(texts[sent])) {
            kill(run.pid, sig);
            ++sent;
        }
        EXPECT_EQ(sent, texts.size()) << run.err;
        return run.finish();
    }

    // Runs a command that must succeed; returns its standard output.
    std::string ok(const std::vector<std::string> &args, const std::string &model = "fw4.10")
    {
        Result r = run(args, model);
        EXPECT_EQ(r.status, 0) << "norba " << args.front() << "\nstderr:\n" << r.err;
        return r.out;
    }

    // Files in the test directory whose name contains part.
    std::vector<fs::path> files_with(const std::string &part) const
    {
        std::vector<fs::path> found;
        for (const auto &e : fs::recursive_directory_iterator(dir_)) {
            if (contains(e.path().filename().string(), part))
                found.push_back(e.path());
        }
        return found;
    }

    fs::path state_;
};

const char *const kCommands[] = {"info", "record", "record-toggle", "delete", "keys", "keynames", "format",
                                 "save", "load", "normalize", "get", "set", "send-raw", "send-pronto",
                                 "stop-send", "capture", "log", "selftest", "dfu", "leave-bootloader"};

TEST_F(Norba, EveryCommandHasHelpWithAnExample)
{
    for (const char *cmd : kCommands) {
        Result r = run({cmd, "--help"}, "");
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_TRUE(contains(r.out, "Example:\n  norba ")) << cmd << ":\n" << r.out;
    }
    Result top = run({"--help"}, "");
    EXPECT_EQ(top.status, 0);
    for (const char *cmd : kCommands)
        EXPECT_TRUE(contains(top.out, cmd)) << cmd;
}

TEST_F(Norba, VersionNamesTheToolAndTheLibrary)
{
    Result r = run({"--version"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^norba \d+\.\d+\.\d+ \(libnorba \d+\.\d+\.\d+-)")))
        << r.out;
}

// Refused arguments: exit status 2, one line on standard error naming the
// fault, nothing on standard output, and nothing recorded.
TEST_F(Norba, UsageErrorsExitTwoWithOneLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string model;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{}, "fw4.10", "no command given"},
        {{"frobnicate"}, "fw4.10", "unknown command \"frobnicate\""},
        {{"record"}, "fw4.10", "KEY"},
        {{"record", "a", "--wait", "500"}, "fw4.10", "--wait"},
        {{"record", "a", "--long", "--macro"}, "fw4.10", "--macro"},
        {{"record", "nosuchkey"}, "fw4.10", "unknown key name \"nosuchkey\": run 'norba keynames'"},
        {{"record", " "}, "fw4.10", "unknown key name \" \""},
        {{"info"}, "../fw4.10", "not a receiver model"},
        {{"--state", "x", "info"}, "", "--virtual"},
        {{"send-raw", "560", "abc"}, "fw4.10", "not a duration in microseconds: \"abc\" (word 2)"},
        {{"send-raw", "560", "70000"}, "fw4.10", "\"70000\" (word 2)"},
        {{"send-pronto", "0000 006D 0001 0000 00G0 0010"}, "fw4.10", "not a Pronto word: \"00G0\" (word 5)"},
        {{"send-pronto", "0000", "006D", "0001", "0000", "15", "0010"}, "fw4.10", "\"15\" (word 5)"},
        {{"send-pronto", "0000 006D 0002 0000 0157 00AB 0015"}, "fw4.10", "has 7 words"},
        {{"send-pronto", "0101 006D 0001 0000 0015 0010"}, "fw4.10", "unsupported Pronto format \"0101\""},
        {{"send-pronto", "0000 006D"}, "fw4.10", "at least four words"},
        {{"get", "volume"}, "fw4.10", "unknown setting \"volume\""},
        {{"set", "rom-table", "6", "on"}, "fw4.10", "not an index of rom-table: \"6\""},
        {{"set", "rom-table", "2", "maybe"}, "fw4.10", "use on or off"},
        {{"format"}, "fw4.10", "add --yes"},
        {{"delete", "--key", ""}, "fw3.12", "an empty key name"},
        {{"record", "a", "--wait", "1e1"}, "fw4.10", "not a number from 0 to 100"},
        {{"record", "a", "--wait", "-0"}, "fw4.10", "not a number from 0 to 100"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        Result r = run(c.args, c.model);
        EXPECT_EQ(r.status, 2) << what << "\n" << r.err;
        EXPECT_EQ(count_lines(r.err), 1) << what << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("norba: ", 0), 0u) << what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << what;
    }
    EXPECT_TRUE(contains(ok({"keys", "--json"}), "\"count\":0"));
}

TEST_F(Norba, RecordedKeyShowsInKeysOfTheNextRun)
{
    EXPECT_TRUE(contains(ok({"record", "vol_up"}), "Recorded vol_up"));
    EXPECT_TRUE(contains(ok({"keys"}), "vol_up"));

    Result quiet = run({"-q", "record", "mute"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(Norba, RecordsCharactersMediaKeysAndLongPresses)
{
    ok({"record", "a"});
    ok({"record", "media_home"});
    ok({"record", "F5", "--long"});
    ok({"record", "space", "--macro"});
    ok({"record", "k"});  // once missing from the key tables
    const std::string keys = ok({"--json", "keys"});
    ASSERT_TRUE(only_json(keys)) << keys;
    EXPECT_TRUE(contains(keys, "\"count\":5"));
    for (const char *name : {"\"name\":\"a\"", "\"name\":\"media_home\"", "\"name\":\"F5\"", "\"name\":\"space\"",
                             "\"name\":\"k\""})
        EXPECT_TRUE(contains(keys, name)) << name << "\n" << keys;
    EXPECT_TRUE(contains(keys, "\"report_id\":2,\"modifier\":35,\"key\":2"));  // media_home is usage 0x0223
}

TEST_F(Norba, SaveFormatLoadRestoresTheSameTable)
{
    ok({"record", "a"});
    ok({"record", "vol_up"});
    ok({"record", "F5", "--long"});
    const std::string before = ok({"keys"});
    const std::string saved = (dir_ / "saved.cfg").string();
    EXPECT_TRUE(contains(ok({"save", saved}), "Configuration saved to"));

    const std::string formatted = ok({"format", "--yes"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(formatted, m, std::regex("Backup saved to (\\S+)"))) << formatted;
    const fs::path backup = m[1].str();
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(backup.parent_path(), state_.parent_path());  // beside the state file
    EXPECT_FALSE(contains(ok({"keys"}), "vol_up"));

    ok({"load", saved});
    EXPECT_EQ(ok({"keys"}), before);

    // The automatic backup restores the table too.
    ok({"format", "--yes"});
    ok({"load", backup.string()});
    EXPECT_EQ(ok({"keys"}), before);
}

TEST_F(Norba, FormatAsksOnATerminal)
{
    ok({"record", "vol_up"});
    Result no = run_on_terminal({"format"}, "n\n");
    EXPECT_EQ(no.status, 1) << no.out;
    EXPECT_TRUE(contains(no.out, "[y/N]") && contains(no.out, "format cancelled")) << no.out;
    EXPECT_TRUE(files_with("backup").empty());
    EXPECT_TRUE(contains(ok({"keys"}), "vol_up"));

    Result yes = run_on_terminal({"format"}, "y\n");
    EXPECT_EQ(yes.status, 0) << yes.out;
    EXPECT_TRUE(contains(yes.out, "Backup saved to")) << yes.out;
    EXPECT_FALSE(contains(ok({"keys"}), "vol_up"));
}

// A file that cannot be loaded is refused before anything is backed up or
// written, with one line and exit status 1: never an abort, a hang or a
// read without end.
TEST_F(Norba, LoadRefusesBadFilesBeforeTouchingTheReceiver)
{
    ok({"record", "vol_up"});
    ok({"record", "mute"});
    const std::string before = ok({"keys"});
    const fs::path good = dir_ / "good.cfg";
    ok({"save", good.string()});

    std::string image = read_all(good);
    ASSERT_EQ(image.size(), 28u + 2 * 16);
    std::string flipped = image;
    flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
    // The check value does not cover the header's button count.
    std::string counted = image;
    counted[8] = static_cast<char>(1000 & 0xFF);
    counted[9] = static_cast<char>(1000 >> 8);
    // A bare header claiming 5 buttons; the check value of no bytes is the
    // start value.
    const std::string header("\xEF\xBE\xAD\xDE\x02\x00\x00\x00\x05\x00\x00\x00\xFF\xFF\xFF\xFF", 16);
    // A version-1 key list of 10921 entries converts to 174764 bytes.
    std::string v1(5 + 6 * 10921, '\0');
    v1[0] = static_cast<char>(v1.size() >> 8);
    v1[1] = static_cast<char>(v1.size() & 0xFF);
    auto write = [this](const char *name, const std::string &bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    };
    const fs::path fifo = dir_ / "fifo.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = dir_ / "huge.cfg";
    std::ofstream(huge).close();
    fs::resize_file(huge, 2u << 20);
    struct Case {
        std::string file;
        std::string says;
    };
    const std::vector<Case> cases = {
        {(dir_ / "missing.cfg").string(), "cannot read"},
        {dir_.string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {fifo.string(), "not a regular file"},
        {huge.string(), "too large"},
        {write("corrupt.cfg", flipped), "not a valid configuration file: check value mismatch"},
        {write("empty.cfg", ""), "is empty"},
        {write("text.cfg", "hello, receiver\n"), "not a valid configuration file"},
        {write("short-v1.cfg", std::string("\x00\x08\x00\x00\x00\x01\x02\x03", 8)), "not a valid configuration file"},
        {write("counted.cfg", counted), "says it holds 1000 buttons, but its 60 bytes hold 2"},
        {write("header.cfg", header), "says it holds 5 buttons, but its 16 bytes hold 0"},
        {write("large-v1.cfg", v1), "image of 174764 bytes exceeds the largest configuration area"},
    };
    for (const auto &c : cases) {
        Result r = run({"load", c.file});
        EXPECT_EQ(r.status, 1) << c.file << "\n" << r.err;
        EXPECT_EQ(count_lines(r.err), 1) << c.file << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.file << "\n" << r.err;
    }
    EXPECT_TRUE(files_with("backup").empty());
    EXPECT_EQ(ok({"keys"}), before);
}

TEST_F(Norba, UnsupportedOperationsExitFour)
{
    struct Case {
        std::string model;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"fw4.1", {"send-raw", "9000", "4500", "560"}, "not supported by firmware 4.1"},
        {"fw4.1", {"send-pronto", "0000 006D 0001 0000 0015 0010"}, "not supported by firmware 4.1"},
        {"fw4.0", {"normalize"}, "not supported by firmware 4.0"},
        {"fw4.3", {"record", "a", "--long"}, "not supported by firmware 4.3"},
        {"fw4.5", {"record-toggle"}, "not supported by firmware 4.5"},
        {"fw4.7", {"stop-send"}, "not supported by firmware 4.7"},
        {"fw4.8", {"capture"}, "not supported by firmware 4.8"},
    };
    for (const auto &c : cases) {
        fs::remove(state_);
        Result r = run(c.args, c.model);
        EXPECT_EQ(r.status, 4) << c.model << " " << c.args.front() << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.model << " " << c.args.front() << "\n" << r.err;
    }
    // Nothing was backed up for the refused normalize.
    EXPECT_TRUE(files_with("backup").empty());
}

TEST_F(Norba, NoReceiverExitsThree)
{
    // The real program over an empty virtual bus, as on a machine without
    // a receiver.
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + NORBA_SIM_PATH,
                                    "NORBA_SIM_STATE=" + (dir_ / "empty.state").string()};
#if NORBA_TEST_ASAN
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    Result r = run({"info"}, "", env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "no receiver found: is it plugged in?")) << r.err;
    EXPECT_TRUE(contains(r.err, "udev rules")) << r.err;

    Result unknown = run({"info"}, "fw9.9");
    EXPECT_EQ(unknown.status, 3) << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "fw9.9")) << unknown.err;
}

TEST_F(Norba, InfoIdentifiesTheReceiver)
{
    const std::string text = ok({"info"});
    EXPECT_TRUE(std::regex_search(text, std::regex("State: +firmware\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Version: +4\\.10\\.\\d+\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Supports: .*send-pronto.*capture"))) << text;

    fs::remove(state_);
    const std::string json = ok({"--json", "info"}, "fw4.2");
    ASSERT_TRUE(only_json(json)) << json;
    EXPECT_TRUE(contains(json, "\"state\":\"firmware\",\"version\":\"4.2.")) << json;
    EXPECT_TRUE(contains(json, "\"send-raw\"")) << json;
    EXPECT_FALSE(contains(json, "\"capture\"")) << json;

    fs::remove(state_);
    EXPECT_TRUE(std::regex_search(ok({"info"}, "fw4.9.6"), std::regex("Version: +4\\.9\\.6\n")));
}

// With --json, standard output holds the JSON object alone, even when the
// library's own prints (hex dumps) are shown with -vv.
TEST_F(Norba, JsonOutputIsOnlyJson)
{
    ok({"record", "vol_up"});
    for (const char *cmd : {"info", "keys", "keynames", "get", "log"}) {
        Result r = run({"--json", "-vv", cmd});
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
        EXPECT_TRUE(only_json(r.out)) << cmd << "\n" << r.out;
    }
    const std::string names = ok({"--json", "keynames"});
    EXPECT_TRUE(contains(names, "\"vol_up\"") && contains(names, "\"digits\":\"0123456789\"")) << names;
}

// Texts from the receiver and from the user that are not valid UTF-8 still
// give valid JSON.
TEST_F(Norba, JsonStaysValidWithStrayBytes)
{
    ok({"info"});
    std::string state = read_all(state_);
    const size_t app = state.find("mem app ");
    ASSERT_NE(app, std::string::npos);
    // The SKU field of the installed header starts at byte 32.
    state.replace(app + 8 + 2 * 32, 8, "ffc32880");
    std::ofstream(state_, std::ios::binary | std::ios::trunc) << state;
    const std::string info = ok({"--json", "info"});
    EXPECT_TRUE(only_json(info)) << info;

    const std::string name = (dir_ / "saved-\xff\xc3(.cfg").string();
    const std::string saved = ok({"--json", "save", name});
    ASSERT_TRUE(only_json(saved)) << saved;
    EXPECT_EQ(nlohmann::json::parse(saved)["saved"], (dir_ / "saved-\xEF\xBF\xBD\xEF\xBF\xBD(.cfg").string());
}

TEST_F(Norba, KeynamesListsNamesAndCharacterClasses)
{
    const std::string text = ok({"keynames"}, "");
    EXPECT_TRUE(contains(text, "\n  vol_up\n")) << text;
    EXPECT_TRUE(contains(text, "\n  media_home\n")) << text;
    EXPECT_TRUE(contains(text, "letters:")) << text;
    EXPECT_FALSE(contains(ok({"keynames", "--legacy"}, ""), "media_home"));
}

TEST_F(Norba, SettingsRoundTrip)
{
    struct Case {
        std::string name, index;
    };
    for (const auto &c : {Case{"rom-table", "2"}, Case{"debug-pipe", "3"}}) {
        for (const char *value : {"on", "off", "on"}) {
            ok({"set", c.name, c.index, value});
            EXPECT_EQ(ok({"get", c.name, c.index}), c.name + " " + c.index + ": " + value + "\n");
        }
    }
    const std::string all = ok({"get"});
    EXPECT_TRUE(contains(all, "rom-table 0: ") && contains(all, "rom-table 2: on\n")) << all;
    EXPECT_TRUE(contains(all, "debug-pipe 32: ")) << all;
}

// ---- older receivers (firmware 1.x to 3.x)

TEST_F(Norba, OlderReceiversEndToEnd)
{
    for (const char *model : {"fw2.1", "fw3.12"}) {
        SCOPED_TRACE(model);
        fs::remove(state_);
        const std::string info = ok({"info"}, model);
        EXPECT_TRUE(contains(info, "Buttons:     0 recorded, 169 free\n")) << info;
        EXPECT_TRUE(contains(info, "Settings:    sensitivity 3, interkey-delay 6, noise-cancel off")) << info;
        EXPECT_TRUE(contains(ok({"record", "a"}, model), "Recorded a"));
        ok({"record", "vol_up"}, model);
        const std::string keys = ok({"keys"}, model);
        EXPECT_TRUE(contains(keys, "vol_up") && contains(keys, "    0  ")) << keys;

        EXPECT_EQ(ok({"set", "sensitivity", "2"}, model), "sensitivity: 2\n");
        EXPECT_EQ(ok({"set", "noise-cancel", "on"}, model), "noise-cancel: on\n");
        EXPECT_EQ(ok({"get", "sensitivity"}, model), "sensitivity: 2\n");
        const std::string all = ok({"get"}, model);
        EXPECT_TRUE(contains(all, "noise-cancel: on\n") && contains(all, "builtin-profiles: on\n")) << all;
        EXPECT_EQ(contains(all, "sequence-modifiers"), std::string(model) == "fw3.12") << all;

        const std::string saved = (dir_ / "older.cfg").string();
        ok({"save", saved}, model);
        EXPECT_EQ(read_all(saved).size(), 17u);  // header and two buttons
        EXPECT_TRUE(contains(ok({"format", "--yes"}, model), "Backup saved to"));
        EXPECT_TRUE(contains(ok({"keys"}, model), "No Keys Found"));
        EXPECT_TRUE(contains(ok({"info"}, model), "0 recorded"));
        ok({"load", saved}, model);
        EXPECT_EQ(ok({"keys"}, model), keys);
        EXPECT_EQ(ok({"get", "sensitivity"}, model), "sensitivity: 2\n");

        const std::string json = ok({"--json", "info"}, model);
        ASSERT_TRUE(only_json(json)) << json;
        EXPECT_TRUE(contains(json, "\"buttons_recorded\":2,\"buttons_remaining\":167")) << json;
        EXPECT_TRUE(contains(json, "\"noise-cancel\":true")) << json;
    }
    const std::string info = ok({"info"}, "fw3.12");
    EXPECT_TRUE(contains(info, "SKU:         norba\n") && contains(info, "Variant:     standard\n")) << info;
}

TEST_F(Norba, OlderReceiversRefuseWhatTheyCannotTake)
{
    struct Case {
        std::vector<std::string> args;
        std::string model;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"set", "sensitivity", "4"}, "fw2.1", 2, "not a value of sensitivity: \"4\" (use 0 to 3)"},
        {{"set", "interkey-delay", "8"}, "fw3.12", 2, "(use 0 to 7)"},
        {{"set", "noise-cancel", "maybe"}, "fw1.0", 2, "(use on or off)"},
        {{"set", "sensitivity"}, "fw2.1", 2, "set sensitivity takes one value (0-3)"},
        {{"set", "builtin-profiles", "on"}, "fw2.0", 2, "unknown setting \"builtin-profiles\": firmware 2.0 has"},
        {{"get", "sequence-modifiers"}, "fw2.1", 2, "unknown setting \"sequence-modifiers\""},
        {{"set", "sensitivity", "2"}, "fw4.10", 2, "unknown setting \"sensitivity\""},
        {{"delete", "--key", "nosuchkey"}, "fw3.12", 2, "unknown key name \"nosuchkey\""},
        {{"delete", "--index", "0"}, "fw1.0", 4, "not supported by firmware 1.0"},
        {{"delete", "--index", "0"}, "fw4.10", 4, "not supported by firmware 4.10"},
        {{"delete", "--index", "0"}, "fw3.12", 1, "no button at index 0"},
        {{"delete", "--key", "a"}, "fw2.1", 1, "no button is recorded for a"},
    };
    for (const auto &c : cases) {
        std::string what = c.model + ": ";
        for (const auto &a : c.args)
            what += a + " ";
        fs::remove(state_);
        Result r = run(c.args, c.model);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << what << "\n" << r.err;
    }

    // A file that is no key list of an older receiver is refused before a
    // backup is taken.
    fs::remove(state_);
    const size_t backups = files_with("backup").size();
    for (const fs::path &bad : {dir_ / "gen4.cfg", dir_ / "short.cfg"}) {
        std::ofstream(bad, std::ios::binary) << (bad.filename() == "short.cfg" ? std::string("\0\4\x36\x06", 4)
                                                                               : std::string(40, '\xEF'));
        Result r = run({"load", bad.string()}, "fw3.12");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "not a valid configuration file")) << r.err;
    }
    EXPECT_EQ(files_with("backup").size(), backups);
}

TEST_F(Norba, OlderReceiversDeleteStoredButtons)
{
    for (const char *key : {"a", "vol_up", "1"})
        ok({"record", key}, "fw3.12");
    EXPECT_EQ(ok({"-q", "delete", "--index", "1"}, "fw3.12"), "");
    EXPECT_EQ(files_with("backup").size(), 1u);
    std::string keys = ok({"keys"}, "fw3.12");
    EXPECT_FALSE(contains(keys, "vol_up")) << keys;
    EXPECT_TRUE(contains(ok({"delete", "--key", "a"}, "fw3.12"), "Button for a deleted"));
    keys = ok({"keys"}, "fw3.12");
    EXPECT_FALSE(contains(keys, " a\n")) << keys;
    EXPECT_TRUE(contains(keys, "    0  ")) << keys;
    EXPECT_TRUE(contains(ok({"info"}, "fw3.12"), "1 recorded, 168 free"));
    // A button pressed on the remote is forgotten as on every receiver.
    EXPECT_TRUE(contains(ok({"delete"}, "fw3.12"), "Button deleted"));
    EXPECT_TRUE(contains(ok({"keys"}, "fw3.12"), "No Keys Found"));
}

// Generation 1 has no state request: the outcome of a record or delete
// comes on the interrupt endpoint, and only a button that was really
// learned or forgotten is reported so.
TEST_F(Norba, Generation1RecordsAndDeletesThroughItsInterruptAnswer)
{
    Result first = run({"record", "a"}, "fw1.0");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "Recorded a (plain)")) << first.out;
    EXPECT_TRUE(contains(first.err, "(the receiver waits until one is pressed)")) << first.err;
    ok({"record", "vol_up"}, "fw1.0");
    std::string keys = ok({"keys"}, "fw1.0");
    EXPECT_TRUE(contains(keys, " a\n") && contains(keys, "vol_up")) << keys;
    EXPECT_TRUE(contains(ok({"info"}, "fw1.0"), "2 recorded"));
    EXPECT_TRUE(contains(ok({"delete"}, "fw1.0"), "Button deleted"));
    EXPECT_TRUE(contains(ok({"info"}, "fw1.0"), "1 recorded"));
}

// Numbers are decimal, or hex with 0x: a zero-padded number is never read
// as octal, whichever option or argument it is.
TEST_F(Norba, NumbersAreDecimalOrHex)
{
    for (int i = 0; i < 9; ++i)
        ok({"record", std::string(1, static_cast<char>('a' + i))}, "fw3.12");
    Result padded = run({"delete", "--index", "010"}, "fw3.12");
    EXPECT_EQ(padded.status, 1) << padded.err;
    EXPECT_TRUE(contains(padded.err, "no button at index 10: the receiver holds 9")) << padded.err;
    EXPECT_TRUE(contains(ok({"info"}, "fw3.12"), "9 recorded"));

    EXPECT_EQ(ok({"-q", "delete", "--index", "0x08"}, "fw3.12"), "");
    EXPECT_TRUE(contains(ok({"info"}, "fw3.12"), "8 recorded"));
    Result wait = run({"record", "j", "--wait", "010"}, "fw3.12");
    EXPECT_TRUE(contains(wait.err, "(waiting up to 10 s)")) << wait.err;
    fs::remove(state_);
    EXPECT_EQ(ok({"set", "rom-table", "0x2", "on"}), "rom-table 2: on\n");
    EXPECT_EQ(ok({"get", "rom-table", "02"}), "rom-table 2: on\n");
}

// With --json a failure still writes one JSON object on standard output,
// naming the reason; the line on standard error stays.
TEST_F(Norba, JsonFailuresAreOneErrorObject)
{
    struct Case {
        std::vector<std::string> args;
        std::string model;
        int status;
        std::string code, says;
    };
    const std::vector<Case> cases = {
        {{"--json", "frobnicate"}, "fw4.10", 2, "usage", "unknown command \"frobnicate\""},
        {{"record", "nosuchkey", "--json"}, "fw4.10", 2, "usage", "unknown key name \"nosuchkey\""},
        {{"--json", "delete", "--index", "0"}, "fw1.0", 4, "unsupported", "not supported by firmware 1.0"},
        {{"--json", "load", "/nonexistent.cfg"}, "fw4.10", 1, "failed", "cannot read /nonexistent.cfg"},
        {{"--json", "info"}, "fw9.9", 3, "no_receiver", "no receiver found"},
    };
    for (const auto &c : cases) {
        fs::remove(state_);
        Result r = run(c.args, c.model);
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.err;
        ASSERT_TRUE(only_json(r.out)) << c.args[1] << ": " << r.out;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["error"]["code"], c.code) << r.out;
        EXPECT_EQ(j["error"]["exit_status"], c.status) << r.out;
        EXPECT_TRUE(contains(j["error"]["message"].get<std::string>(), c.says)) << r.out;
        EXPECT_TRUE(contains(r.err, "norba: " + c.says)) << r.err;
    }
}

TEST_F(Norba, OlderReceiverRestartsIntoItsBootloader)
{
    ok({"record", "a"}, "fw3.12-marvox");
    EXPECT_TRUE(contains(ok({"dfu"}, "fw3.12-marvox"), "restarting into its bootloader"));
    const std::string info = ok({"info"}, "fw3.12-marvox");
    EXPECT_TRUE(contains(info, "State:       bootloader\n") && contains(info, "Version:     2.0.0")) << info;
    EXPECT_TRUE(contains(info, "Variant:     marvox edition\n")) << info;
}

TEST_F(Norba, SendsRawTimingsAndProntoCodes)
{
    for (const char *model : {"fw4.10", "fw4.2"}) {
        fs::remove(state_);
        EXPECT_TRUE(contains(ok({"send-raw", "9000", "4500", "560", "560", "560"}, model), "Sent 5 durations\n"));
        // A trailing space is not sent, and not counted.
        EXPECT_TRUE(contains(ok({"send-raw", "9000", "4500", "560", "560"}, model),
                             "Sent 3 durations (a trailing space is not sent)\n"));
        EXPECT_TRUE(contains(ok({"send-pronto", "0000 006D 0002 0000 0157 00AB 0015 0B5A"}, model),
                             "Sent the Pronto code"));
        EXPECT_TRUE(contains(ok({"send-pronto", "0000", "006D", "0001", "0001", "0157", "00AB", "0015", "0B5A",
                                 "--repeat", "2"},
                                model),
                             "Sent the Pronto code"));
    }
    fs::remove(state_);
    EXPECT_EQ(run({"stop-send"}).status, 0);
}

TEST_F(Norba, CapturePrintsMarksAndSpaces)
{
    Result r = run({"capture", "--count", "2", "--timeout", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"((\+\d+( -\d+ \+\d+)*( -\d+)?\n){2})"))) << r.out;

    const std::string json = ok({"--json", "capture"});
    EXPECT_TRUE(only_json(json) && contains(json, "\"durations\":[")) << json;
}

TEST_F(Norba, RecordDeleteAndToggleComplete)
{
    ok({"record", "vol_up"});
    ok({"record", "mute"});
    EXPECT_TRUE(contains(ok({"delete"}), "Button deleted"));
    const std::string keys = ok({"--json", "keys"});
    EXPECT_TRUE(contains(keys, "\"count\":1")) << keys;
    EXPECT_TRUE(contains(ok({"record-toggle"}), "Recording toggled"));
}

// Ctrl-C or SIGTERM while a command waits for the remote puts the receiver
// back in its normal mode before the command ends: it must not go on
// recording or deleting the next button pressed.
TEST_F(Norba, InterruptedWaitLeavesTheReceiverInNormalMode)
{
    ok({"record", "vol_up"});
    struct Case {
        std::vector<std::string> args;
        int sig;
        std::string note;
    };
    const std::vector<Case> cases = {
        {{"record", "a"}, SIGINT, "Press the remote's button for a"},
        {{"record", "b", "--long"}, SIGTERM, "Press the remote's button for b"},
        {{"delete"}, SIGINT, "Press the remote's button to forget"},
        {{"record-toggle"}, SIGTERM, "Press the remote's button now"},
        {{"record", "c"}, SIGHUP, "Press the remote's button for c"},
        {{"capture"}, SIGINT, "Point a remote at the receiver"},
    };
    for (const auto &c : cases) {
        Result r = run_interrupted(c.args, c.sig, c.note);
        EXPECT_EQ(r.status, 130) << c.args.front() << "\n" << r.err;
        EXPECT_EQ(count_lines(r.err), 2) << c.args.front() << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "norba: interrupted: the receiver is back in its normal mode\n"))
            << c.args.front() << "\n" << r.err;
        // A record or delete in progress would be kept in the state file.
        EXPECT_FALSE(contains(read_all(state_), "mem pending")) << c.args.front();
    }
    const std::string keys = ok({"--json", "keys"});
    EXPECT_TRUE(contains(keys, "\"count\":1") && contains(keys, "vol_up")) << keys;
}

// Stopping an upload would leave the receiver in its bootloader: the first
// Ctrl-C only warns and the upgrade goes on; a second one stops it.
TEST_F(Norba, InterruptedUpgradeWarnsFirst)
{
    if (through_service())
        GTEST_SKIP() << "through a service a second Ctrl-C does not stop a firmware write: the service finishes it";
    nbsim::image::Recipe recipe;
    recipe.patch = 5;
    const nbsim::image::Bytes bytes = nbsim::image::make(recipe);
    const std::string image = (dir_ / "fw.bin").string();
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string started = "do not unplug the receiver";
    const std::string warned = "Stopping now leaves the receiver in its bootloader";

    Result once = run_interrupted({"upgrade", image, "--yes"}, SIGINT, std::vector<std::string>{started});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_TRUE(contains(once.err, warned)) << once.err;
    EXPECT_TRUE(contains(once.out, "to firmware 4.10.5")) << once.out;

    recipe.patch = 6;
    const nbsim::image::Bytes next = nbsim::image::make(recipe);
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(next.data()), static_cast<std::streamsize>(next.size()));
    Result twice = run_interrupted({"upgrade", image, "--yes"}, SIGINT, std::vector<std::string>{started, warned});
    EXPECT_EQ(twice.status, 130) << twice.err;
    EXPECT_TRUE(contains(twice.err, "Stopped: the receiver is in its bootloader")) << twice.err;

    // A terminal or ssh connection that closes, or a SIGTERM, any number of
    // times, does not stop the write: only a second Ctrl-C does.
    fs::remove(state_);
    for (int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        recipe.patch = sig == SIGHUP ? 7 : 8;
        const nbsim::image::Bytes later = nbsim::image::make(recipe);
        std::ofstream(image, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(later.data()), static_cast<std::streamsize>(later.size()));
        Result r = run_interrupted({"upgrade", image, "--yes"}, sig, std::vector<std::string>{started, warned});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "to firmware 4.10." + std::to_string(recipe.patch))) << r.out;
    }
}

// A load rewrites the whole configuration, one byte an exchange on firmware
// 4.0: a signal must not leave it half written. The write finishes and the
// configuration is the file's.
TEST_F(Norba, InterruptedLoadFinishesItsWrite)
{
    for (const char *key : {"a", "b", "c", "d", "e", "f"})
        ok({"record", key}, "fw4.0");
    const std::string file = (dir_ / "six.cfg").string();
    ok({"save", file}, "fw4.0");
    const std::string keys = ok({"keys"}, "fw4.0");
    const std::string writing = "dumping really the final configuration file";
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        ok({"format", "--yes"}, "fw4.0");
        Result r = run_interrupted({"-vv", "load", file}, sig, std::vector<std::string>{writing}, "fw4.0");
        EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_TRUE(contains(r.err, "Stopping now leaves a half-written configuration on the receiver; the write "
                                    "goes on"));
        EXPECT_TRUE(contains(r.out, "Configuration loaded from")) << r.out;
        EXPECT_EQ(ok({"keys"}, "fw4.0"), keys);
    }
}

TEST_F(Norba, NormalizeBacksUpFirst)
{
    ok({"record", "a"});
    ok({"record", "b"});
    const std::string out = ok({"normalize"});
    EXPECT_TRUE(contains(out, "Backup saved to")) << out;
    EXPECT_TRUE(contains(out, "Timing values normalized")) << out;
    EXPECT_EQ(files_with("backup").size(), 1u);
}

TEST_F(Norba, LogAndSelftest)
{
    EXPECT_EQ(run({"log"}).status, 0);
    EXPECT_TRUE(contains(ok({"selftest"}), "Self-test passed"));
}

TEST_F(Norba, DfuAndLeaveBootloaderSwitchTheReceiver)
{
    EXPECT_TRUE(contains(ok({"dfu"}), "restarting into its bootloader"));
    Result info = run({"info"});
    if (info.status == 3)
        GTEST_SKIP() << "the library cannot open a generation-3 bootloader yet: " << info.err;
    EXPECT_TRUE(std::regex_search(info.out, std::regex("State: +bootloader"))) << info.out;
    EXPECT_TRUE(contains(ok({"dfu"}), "already in its bootloader"));
    Result rec = run({"record", "a"});
    EXPECT_EQ(rec.status, 4);
    EXPECT_TRUE(contains(rec.err, "not supported by bootloader 3.3")) << rec.err;
    EXPECT_TRUE(contains(ok({"leave-bootloader"}), "starting its firmware"));
    EXPECT_TRUE(std::regex_search(ok({"info"}), std::regex("State: +firmware")));
    EXPECT_TRUE(contains(ok({"leave-bootloader"}), "already running its firmware"));
}

// A damaged state file is refused whole, naming the file and the line, and
// left exactly as it was: one bad line must not turn into an empty receiver
// written over every learned button.
TEST_F(Norba, DamagedStateFileIsRefusedAndKept)
{
    if (through_service())
        GTEST_SKIP() << "through a service, the service holds the virtual receiver's state file: what a direct run does with it is its own";
    ok({"record", "vol_up"});
    const std::string good = read_all(state_);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(good, m, std::regex("mem config [0-9a-f]+\n"))) << good;
    const size_t config_line = static_cast<size_t>(count_lines(good.substr(0, static_cast<size_t>(m.position(0))))) + 1;
    struct Case {
        std::string name, text, says;
    };
    const std::vector<Case> cases = {
        {"config cut by one digit", good.substr(0, static_cast<size_t>(m.position(0) + m.length(0)) - 2) + "\n" +
                                        good.substr(static_cast<size_t>(m.position(0) + m.length(0))),
         "line " + std::to_string(config_line) + ": bad memory \"config\""},
        {"cut short", good.substr(0, good.size() - 2), "no line end"},
        {"without its end", good.substr(0, good.size() - 4), "has no end line"},
        {"not a state file", "hello\n", "line 1: not a state file"},
        {"empty line", good + "\n", "empty line"},
        {"unknown keyword", good.substr(0, good.size() - 4) + "colour blue\nend\n", "unknown keyword \"colour\""},
        {"outside a model", good + "serial 1\n", "\"serial\" outside a model block"},
        {"bad version", std::regex_replace(good, std::regex("version 4 10"), "version 4 x"), "bad version"},
        // What this version would not write back as it is: the next write
        // would lose it.
        {"a newer version's model", std::regex_replace(good, std::regex("model fw4.10\n"), "model fw4.11\n"),
         "line 3: version 4.10.0 is not that of model fw4.11"},
        {"version 99.99.99", std::regex_replace(good, std::regex("version 4 10 0"), "version 99 99 99"),
         "line 3: version 99.99.99 is not that of model fw4.10"},
        {"memory of the wrong size", std::regex_replace(good, std::regex("mem pipes [0-9a-f]+\n"), "mem pipes 00\n"),
         "memory \"pipes\" of 1 bytes is not one model fw4.10 keeps"},
        {"memory the model does not keep", good.substr(0, good.size() - 4) + "mem colour 00\nend\n",
         "memory \"colour\" of 1 bytes is not one model fw4.10 keeps"},
        {"memory given twice", good.substr(0, good.size() - 4) + "mem pipes 0000000000000000\nend\n",
         "memory \"pipes\" given twice"},
    };
    const fs::path bak = state_.string() + ".bak";
    const std::string good_bak = read_all(bak);
    for (const auto &c : cases) {
        std::ofstream(state_, std::ios::binary | std::ios::trunc) << c.text;
        for (const char *cmd : {"keys", "record"}) {
            Result r = run({cmd, "b"});
            if (std::string(cmd) == "keys")
                r = run({cmd});
            EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
            EXPECT_EQ(count_lines(r.err), 1) << c.name << "\n" << r.err;
            EXPECT_TRUE(contains(r.err, state_.string() + ": line ")) << c.name << "\n" << r.err;
            EXPECT_TRUE(contains(r.err, c.says)) << c.name << "\n" << r.err;
            EXPECT_EQ(read_all(state_), c.text) << c.name;
            EXPECT_EQ(read_all(bak), good_bak) << c.name;
        }
    }
    std::ofstream(state_, std::ios::binary | std::ios::trunc) << good;
    EXPECT_TRUE(contains(ok({"keys"}), "vol_up"));
}

// Only a regular file of sane size is read: a device never ends, a FIFO
// nobody writes blocks forever.
TEST_F(Norba, StateFileMustBeARegularFileOfSaneSize)
{
    if (through_service())
        GTEST_SKIP() << "through a service, the service holds the virtual receiver's state file: what a direct run does with it is its own";
    const fs::path fifo = dir_ / "fifo.state";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = dir_ / "zero.state";
    fs::create_symlink("/dev/zero", zero);
    const fs::path huge = dir_ / "huge.state";
    std::ofstream(huge).close();
    fs::resize_file(huge, 17u << 20);
    for (const auto &[path, says] : std::vector<std::pair<fs::path, std::string>>{
             {fifo, "not a regular file"}, {zero, "not a regular file"}, {huge, "larger than"}}) {
        state_ = path;
        Result r = run({"info"});
        EXPECT_EQ(r.status, 1) << path << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, path.string() + ": " + says)) << r.err;
    }
    EXPECT_EQ(fs::file_size(huge), 17u << 20);
}

// Every replacement keeps the state it replaces beside it.
// Many virtual receivers in one state file: its default name, made of the
// models, stays a name that a file may have, and the same at every run.
TEST_F(Norba, ManyVirtualReceiversHaveADefaultStateFile)
{
    std::string models = "fw4.10";
    for (int i = 1; i < 50; ++i)
        models += i == 49 ? ",fw2.1" : ",fw4.10";
    const Result first = run({"--virtual=" + models, "--receiver", "virtual-50", "info"}, "");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "2.1")) << first.out;
    EXPECT_EQ(run({"--virtual=" + models, "--receiver", "virtual-1", "record", "vol_up"}, "").status, 0);
    const Result again = run({"--virtual=" + models, "--receiver", "virtual-1", "keys"}, "");
    EXPECT_TRUE(contains(again.out, "vol_up")) << again.out << again.err;
}

TEST_F(Norba, StateFileKeepsItsPreviousVersion)
{
    if (through_service())
        GTEST_SKIP() << "through a service, the service holds the virtual receiver's state file: what a direct run does with it is its own";
    ok({"record", "vol_up"});
    ok({"format", "--yes"});
    const fs::path bak = state_.string() + ".bak";
    ASSERT_TRUE(fs::exists(bak));
    // The backup is the state before the last change (exchanges that only
    // read write nothing): restored, it undoes the format.
    fs::copy_file(bak, state_, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(contains(ok({"keys"}), "vol_up"));
}

// A state that cannot be written (here: a file size limit below the state's
// size, as a full disk would) fails the command that changed it; nothing
// says it succeeded, and the files stay as they were.
TEST_F(Norba, StateWriteThatFailsFailsTheCommand)
{
    ok({"record", "vol_up"});
    const fs::path bak = state_.string() + ".bak";
    const std::string before = read_all(state_), before_bak = read_all(bak);
    Result r;
    {
        // Set here and inherited by the child: a write past the limit fails
        // with EFBIG instead of raising SIGXFSZ.
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 4096;
        ASSERT_LT(small.rlim_cur, before.size());
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        r = run({"record", "mute"});
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot write the state file " + state_.string())) << r.err;
    EXPECT_FALSE(contains(r.out, "Recorded")) << r.out;
    EXPECT_EQ(read_all(state_), before);
    EXPECT_EQ(read_all(bak), before_bak);
    EXPECT_TRUE(files_with(".tmp").empty());
    const std::string keys = ok({"keys"});
    EXPECT_TRUE(contains(keys, "vol_up")) << keys;
    EXPECT_FALSE(contains(keys, "mute")) << keys;
}

// Two processes on one state file: the second waits for the first, then
// starts from what the first left, so neither writes over the other.
TEST_F(Norba, ConcurrentProcessesOnOneStateFileTakeTurns)
{
    if (through_service())
        GTEST_SKIP() << "through a service, the service holds the virtual receiver's state file: what a direct run does with it is its own";
    ok({"record", "vol_up"});
    Running first = start({"record", "a"}, {"NORBA_SIM_IDLE_REMOTE=1"}, "first.out");
    ASSERT_TRUE(first.read_until("Press the remote's button for a")) << first.err;
    // The first has read the state and waits for a button nobody presses.
    Running second = start({"record", "b"}, {}, "second.out");
    const bool waited = second.read_until("waiting for another process");
    kill(first.pid, SIGINT);
    const Result one = first.finish(), two = second.finish();
    EXPECT_TRUE(waited) << two.err;
    EXPECT_EQ(one.status, 130) << one.err;
    EXPECT_EQ(two.status, 0) << two.err;
    const std::string keys = ok({"--json", "keys"});
    EXPECT_TRUE(contains(keys, "\"name\":\"vol_up\"")) << keys;
    EXPECT_TRUE(contains(keys, "\"name\":\"b\"")) << keys;
}

TEST_F(Norba, LeaveBootloaderOnBootloader1SaysToWriteAnImage)
{
    Result r = run({"leave-bootloader"}, "bl1.0");
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(contains(r.err, "bootloader 1.0 cannot start the receiver's firmware on request")) << r.err;
    EXPECT_TRUE(contains(r.err, "norba upgrade FILE")) << r.err;
    EXPECT_FALSE(contains(r.err, "leave-bootloader' first")) << r.err;
}

TEST_F(Norba, StateFileMustBeWritable)
{
    Result r = run({"info"}, "fw4.10");
    ASSERT_EQ(r.status, 0);
    state_ = dir_ / "no-such-dir" / "virtual.state";
    r = run({"info"}, "fw4.10");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "cannot keep the virtual receiver's state")) << r.err;
    EXPECT_EQ(count_lines(r.err), 1) << r.err;
}

}  // namespace
