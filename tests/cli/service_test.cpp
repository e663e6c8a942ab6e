// norba serve over the virtual receiver: the CLI through a running service
// prints what it prints on its own, the local API's requests and its bad
// input, clients that go away, and the service's stop.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <pty.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_result.h"
#include "cli/unix_socket.h"
#include "image_gen.h"

namespace {

using clitest::contains;
using clitest::Result;
using nlohmann::json;

// A connection to the service's socket, as any program makes one.
class ApiClient {
public:
    explicit ApiClient(const std::filesystem::path &sock)
    {
        fd_ = clitest::connect_unix(sock);
        ok_ = fd_ >= 0;
    }
    ~ApiClient() { close(fd_); }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    bool send_text(const std::string &text)
    {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The next message line, parsed; null after 20 s or at the end.
    json next()
    {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return json::parse(line, nullptr, false);
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                return nullptr;
            char b[65536];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0)
                return nullptr;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // The reply to the request with this id (events and output skipped).
    json reply(const json &id)
    {
        for (json m = next(); !m.is_null(); m = next()) {
            if (m.is_object() && m.value("id", json()) == id && !m.contains("event"))
                return m;
        }
        return nullptr;
    }
    json ask(const json &request)
    {
        send_text(request.dump() + "\n");
        return reply(request.value("id", json()));
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

// bytes as a file's "data" in a request.
std::string base64(const nbsim::image::Bytes &bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        uint32_t n = uint32_t{bytes[i]} << 16;
        if (left > 1)
            n |= uint32_t{bytes[i + 1]} << 8;
        if (left > 2)
            n |= bytes[i + 2];
        for (size_t k = 0; k < 4; ++k)
            text += k <= left ? kDigits[n >> (18 - 6 * k) & 63] : '=';
    }
    return text;
}

class ServiceTest : public clitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        sock_ = dir_ / "norba.sock";
        setenv("NORBA_SOCKET", sock_.c_str(), 1);
    }
    void TearDown() override
    {
        if (service_ > 0) {
            kill(service_, SIGKILL);
            waitpid(service_, nullptr, 0);
        }
        unsetenv("NORBA_SOCKET");
        unsetenv("NORBA_SIM_LOOPBACK");
        unsetenv("NORBA_SIM_IDLE_REMOTE");
        unsetenv("NORBA_SIM_VANISH_AFTER");
        unsetenv("NORBA_SIM_REPLUG_AFTER");
        TempDirTest::TearDown();
    }

    // Starts `norba --virtual=MODELS serve` and waits for its readiness,
    // told as systemd is told.
    void start(const std::string &models = "fw4.10")
    {
        models_ = models;
        const std::filesystem::path notify = dir_ / "notify";
        const int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", notify.c_str());
        ASSERT_EQ(bind(nfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        service_ = fork();
        if (service_ == 0) {
            setenv("HOME", dir_.c_str(), 1);
            unsetenv("XDG_STATE_HOME");
            setenv("NOTIFY_SOCKET", notify.c_str(), 1);
            dup2(open((dir_ / "service.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            execl(NORBA_CLI_PATH, NORBA_CLI_PATH, ("--virtual=" + models).c_str(), "serve", nullptr);
            _exit(127);
        }
        char msg[256] = {};
        pollfd p{nfd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1) << clitest::read_all(dir_ / "service.err");
        ASSERT_GT(recv(nfd, msg, sizeof msg - 1, 0), 0);
        close(nfd);
        EXPECT_TRUE(contains(msg, "READY=1"));
    }
    // SIGTERM, and the service's exit status.
    int stop()
    {
        kill(service_, SIGTERM);
        int status = 0;
        waitpid(service_, &status, 0);
        service_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    Result norba(std::vector<std::string> args, const std::filesystem::path &home = {})
    {
        args.insert(args.begin(), {NORBA_CLI_PATH, "--virtual=" + models_});
        return clitest::run_child(args, home.empty() ? dir_ : home);
    }
    std::string state_text() const
    {
        return clitest::read_all(dir_ / ".local/state/norba" / ("virtual-" + models_ + ".state"));
    }

    std::filesystem::path sock_;
    pid_t service_ = -1;
    std::string models_ = "fw4.10";
};

// The same commands, once on their own and once through a service, print
// the same and end the same.
TEST_F(ServiceTest, CommandsPrintWhatTheyPrintOnTheirOwn)
{
    setenv("NORBA_SIM_LOOPBACK", "1", 1);
    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"--json", "info"},
        {"keys"},
        {"record", "vol_up", "--wait", "5"},
        {"record", "vol_up", "--wait", "5"},
        {"--json", "record", "a", "--long"},
        {"keys"},
        {"record", "no_such_key"},
        {"--json", "record", "no_such_key"},
        {"delete", "--wait", "5"},
        {"get"},
        {"set", "rom-table", "2", "off"},
        {"--json", "get", "rom-table"},
        {"send-raw", "9000", "4500", "560", "560"},
        {"send", "NEC", "0x04", "0x08"},
        {"capture", "--decode", "--timeout", "5"},
        {"--json", "send-pronto", "0000 006D 0002 0000 0157 00AB 0015 0B5A"},
        {"--json", "capture", "--timeout", "5"},
        {"stop-send"},
        {"log"},
        {"history"},
        {"leave-bootloader"},
        {"save", "HOME/saved.cfg"},
        {"--json", "save", "HOME/saved.cfg"},
        {"save", "HOME/no/such/dir/saved.cfg"},
        {"load", "HOME/missing.cfg"},
        {"ir", "send", "HOME/missing.ir", "Power"},
        {"capture", "--timeout", "1", "--save", "HOME/no/such/dir/a.ir"},
    };
    // Each run names files in its own home.
    auto in_home = [](std::vector<std::string> args, const std::filesystem::path &home) {
        for (auto &a : args) {
            if (a.rfind("HOME/", 0) == 0)
                a = home.string() + a.substr(4);
        }
        return args;
    };
    // On their own: no service answers on this home's socket.
    const auto alone = dir_ / "alone";
    std::filesystem::create_directories(alone);
    std::vector<Result> direct;
    setenv("NORBA_SOCKET", (alone / "none.sock").c_str(), 1);
    for (const auto &c : commands) {
        direct.push_back(norba(in_home(c, alone), alone));
        for (auto *text : {&direct.back().out, &direct.back().err}) {
            for (size_t at; (at = text->find(alone.string())) != std::string::npos;)
                text->replace(at, alone.string().size(), dir_.string());
        }
    }
    setenv("NORBA_SOCKET", sock_.c_str(), 1);

    start();
    for (size_t i = 0; i < commands.size(); ++i) {
        const Result r = norba(in_home(commands[i], dir_));
        std::string line;
        for (const auto &w : commands[i])
            line += w + " ";
        EXPECT_EQ(r.status, direct[i].status) << line;
        EXPECT_EQ(r.out, direct[i].out) << line;
        EXPECT_EQ(r.err, direct[i].err) << line;
    }
    EXPECT_EQ(clitest::read_all(dir_ / "saved.cfg"), clitest::read_all(alone / "saved.cfg"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "saved.cfg.norba-tmp"));
    // A saved configuration goes back through the service.
    const Result loaded = norba({"load", (dir_ / "saved.cfg").string()});
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_TRUE(contains(loaded.out, "Configuration loaded from " + (dir_ / "saved.cfg").string())) << loaded.out;
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServiceTest, OneOwnerAtATimeAndListNamesTheReceiver)
{
    start();
    Result r = norba({"--direct", "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "the norba service at " + sock_.string() + " holds the receiver")) << r.err;

    r = norba({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "virtual-1 firmware 4.10.0\n");
    r = norba({"--json", "list"});
    json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["receivers"][0]["state"], "firmware");
    EXPECT_EQ(j["receivers"][0]["version"], "4.10.0");

    r = norba({"--receiver", "elsewhere", "info"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "no receiver \"elsewhere\"")) << r.err;
    EXPECT_EQ(stop(), 0);

    // Without the service, the command opens the receiver itself again.
    r = norba({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "virtual-1 firmware 4.10.0\n");
}

// Three receivers, one of them older and one in its bootloader: each named
// and served on its own, a wait on one holding up no other, and a restart
// from the bootloader followed as a re-enumeration.
TEST_F(ServiceTest, ThreeReceiversEachServedOnItsOwn)
{
    setenv("NORBA_SIM_IDLE_REMOTE", "1", 1);
    start("fw4.10,fw3.12,bl3.3");
    Result r = norba({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "virtual-1 firmware 4.10.0\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "virtual-2 firmware 3.12.")) << r.out;
    EXPECT_TRUE(contains(r.out, "virtual-3 bootloader 3.3.")) << r.out;

    ApiClient events(sock_), waiting(sock_), other(sock_);
    events.ask({{"id", 1}, {"op", "subscribe"}});
    // The first receiver waits for a button nobody presses ...
    waiting.send_text(R"({"id":1,"op":"record","key":"vol_up","wait":60,"receiver":"virtual-1"})" "\n");
    // ... while the others answer.
    json info = other.ask({{"id", 2}, {"op", "info"}, {"receiver", "virtual-2"}});
    EXPECT_TRUE(info["result"].value("version", "").rfind("3.12", 0) == 0) << info.dump();
    r = norba({"--receiver", "virtual-3", "--json", "info"});
    EXPECT_EQ(json::parse(r.out, nullptr, false).value("state", ""), "bootloader") << r.out << r.err;
    // The bootloader restarts its firmware: the same receiver, re-enumerated.
    r = norba({"--receiver", "virtual-3", "leave-bootloader"});
    EXPECT_EQ(r.status, 0) << r.err;
    json e = events.next();
    while (e.is_object() && e.value("event", "") != "reenumerated")
        e = events.next();
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["receiver"]["id"], "virtual-3");
    EXPECT_EQ(e["receiver"]["state"], "firmware");
    r = norba({"--receiver", "virtual-3", "list"});
    EXPECT_TRUE(contains(r.out, "virtual-3 firmware")) << r.out;

    // Cancelled by going away, the wait ends; each receiver's state file
    // section stays its own.
    waiting.send_text(R"({"id":2,"op":"cancel","target":1})" "\n");
    json done = waiting.reply(1);
    EXPECT_EQ(done.value("exit_status", 0), 130) << done.dump();
    EXPECT_EQ(stop(), 0);
    const std::string state = state_text();
    EXPECT_TRUE(contains(state, "model fw4.10")) << state;
    EXPECT_TRUE(contains(state, "model fw3.12")) << state;
    EXPECT_FALSE(contains(state, "mem pending"));
    // Without the service, --receiver picks among them directly.
    r = norba({"--receiver", "virtual-2", "--json", "info"});
    EXPECT_TRUE(json::parse(r.out, nullptr, false).value("version", "").rfind("3.12", 0) == 0) << r.out << r.err;
}

// An upgrade driven through the service: its progress and the receiver's
// return as the new firmware reach subscribers, and the command prints what
// it prints on its own.
TEST_F(ServiceTest, UpgradeThroughTheServiceIsFollowed)
{
    start("fw4.9");
    nbsim::image::Recipe r;
    r.minor = 10;
    r.patch = 1;
    r.name = "NB-IR4-STD";
    const auto bytes = nbsim::image::make(r);
    const auto file = dir_ / "fw.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ApiClient events(sock_);
    events.ask({{"id", 1}, {"op", "subscribe"}});
    Result up = norba({"upgrade", file.string(), "--yes"});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(contains(up.out, "Upgraded the receiver from firmware 4.9 to firmware 4.10.1\n")) << up.out;
    EXPECT_TRUE(contains(up.err, "Writing: 100%")) << up.err;
    int last_percent = -1;
    json e = events.next();
    for (; e.is_object() && e.value("event", "") != "reenumerated"; e = events.next()) {
        if (e.value("event", "") == "progress")
            last_percent = e.value("percent", -1);
    }
    EXPECT_EQ(last_percent, 100);
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["receiver"]["version"], "4.10.1");
    Result list = norba({"list"});
    EXPECT_EQ(list.out, "virtual-1 firmware 4.10.1\n");
    EXPECT_EQ(stop(), 0);
}

// An upgrade asked for by name: the image comes as bytes and is judged
// first (a dry run writes nothing), the result names the file as the client
// named it, and a path the client names without its bytes is not opened.
TEST_F(ServiceTest, UpgradeRequestTakesTheImageAsBytes)
{
    start("fw4.9");
    const json files = json::array({{{"name", "my/fw.bin"}, {"data", base64(nbsim::image::make({}))}}});
    ApiClient events(sock_), c(sock_);
    events.ask({{"id", 1}, {"op", "subscribe"}});

    json dry = c.ask({{"id", 1}, {"op", "upgrade"}, {"file", "my/fw.bin"}, {"dry_run", true}, {"files", files}});
    ASSERT_EQ(dry["exit_status"], 0) << dry.dump();
    EXPECT_EQ(dry["result"], json({{"file", "my/fw.bin"}, {"from", "firmware 4.9"}, {"image_version", "4.10.0"},
                                   {"dry_run", true}, {"valid", true}}));
    json alone = c.ask({{"id", 2}, {"op", "upgrade"}, {"file", (dir_ / "fw.bin").string()}});
    EXPECT_EQ(alone["exit_status"], 2) << alone.dump();
    EXPECT_TRUE(contains(alone["error"].value("message", ""), "send the file's bytes")) << alone.dump();
    EXPECT_EQ(c.ask({{"id", 3}, {"op", "info"}})["result"]["version"], "4.9.0");

    json up = c.ask({{"id", 4}, {"op", "upgrade"}, {"file", "my/fw.bin"}, {"files", files}});
    ASSERT_EQ(up["exit_status"], 0) << up.dump();
    EXPECT_EQ(up["result"]["file"], "my/fw.bin");
    EXPECT_EQ(up["result"]["upgraded"], true);
    EXPECT_EQ(up["result"]["to"], "firmware 4.10.0");
    // The writing was told before the receiver came back as the new firmware.
    std::vector<json> told;
    while (told.empty() || (told.back().is_object() && told.back().value("event", "") != "reenumerated"))
        told.push_back(events.next());
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const json &m) {
        return m.value("event", "") == "progress" && m.value("percent", -1) == 100;
    }));
    EXPECT_EQ(c.ask({{"id", 5}, {"op", "info"}})["result"]["version"], "4.10.0");
    EXPECT_EQ(stop(), 0);
}

// A receiver pulled out during a command: the command says so, the service
// tells its subscribers and lists it no more, and the other receiver goes on.
TEST_F(ServiceTest, ReceiverUnpluggedMidCommand)
{
    setenv("NORBA_SIM_IDLE_REMOTE", "1", 1);
    // Each worker's first receiver leaves at its 12th exchange: during the
    // record wait below (the other receiver is asked less).
    setenv("NORBA_SIM_VANISH_AFTER", "12", 1);
    start("fw4.10,fw4.10");
    ApiClient events(sock_);
    events.ask({{"id", 1}, {"op", "subscribe"}});
    Result r = norba({"--receiver", "virtual-1", "record", "vol_up", "--wait", "20"});
    unsetenv("NORBA_SIM_VANISH_AFTER");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "device disconnected")) << r.err;
    json e = events.next();
    while (e.is_object() && e.value("event", "") != "unplugged")
        e = events.next();
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["receiver"]["id"], "virtual-1");
    r = norba({"list"});
    EXPECT_EQ(r.out, "virtual-2 firmware 4.10.0\n");
    r = norba({"--receiver", "virtual-2", "info"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = norba({"--receiver", "virtual-1", "info"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(stop(), 0);
}

// A receiver pulled out mid-command and plugged in again is told as gone
// and then as back, and serves again with what it had learned.
TEST_F(ServiceTest, ReceiverReplugged)
{
    ASSERT_EQ(norba({"record", "vol_up", "--wait", "5"}).status, 0);
    setenv("NORBA_SIM_IDLE_REMOTE", "1", 1);
    setenv("NORBA_SIM_VANISH_AFTER", "12", 1);
    setenv("NORBA_SIM_REPLUG_AFTER", "300", 1);
    start();
    ApiClient events(sock_);
    events.ask({{"id", 1}, {"op", "subscribe"}});
    Result r = norba({"record", "vol_down", "--wait", "20"});
    unsetenv("NORBA_SIM_VANISH_AFTER");
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> told;
    for (json e = events.next(); e.is_object() && told.size() < 2; e = events.next()) {
        const std::string name = e.value("event", "");
        if (name == "unplugged" || name == "plugged" || name == "reenumerated")
            told.push_back(name);
    }
    EXPECT_EQ(told, (std::vector<std::string>{"unplugged", "plugged"}));
    r = norba({"--json", "keys"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "vol_up")) << r.out;
    EXPECT_EQ(stop(), 0);
}

// A command that asks for confirmation asks at the client's terminal, and
// the answer decides there as it does when the command runs on its own.
TEST_F(ServiceTest, ConfirmationIsAskedAtTheClientsTerminal)
{
    start();
    auto on_terminal = [this](const std::string &answer) {
        const std::string virt = "--virtual=" + models_;
        const std::string home = "HOME=" + dir_.string(), sock = "NORBA_SOCKET=" + sock_.string();
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            putenv(const_cast<char *>(home.c_str()));
            putenv(const_cast<char *>(sock.c_str()));
            unsetenv("XDG_STATE_HOME");
            execl(NORBA_CLI_PATH, NORBA_CLI_PATH, virt.c_str(), "format", nullptr);
            _exit(127);
        }
        Result r;
        std::string seen;
        char buf[512];
        ssize_t n;
        // The answer goes in once the question is out.
        while (!contains(seen, "[y/N]") && (n = read(master, buf, sizeof buf)) > 0)
            seen.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        while ((n = read(master, buf, sizeof buf)) > 0)
            seen.append(buf, static_cast<size_t>(n));
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WEXITSTATUS(status);
        r.out = seen;
        return r;
    };
    ASSERT_EQ(norba({"record", "vol_up"}).status, 0);
    Result no = on_terminal("n\n");
    EXPECT_EQ(no.status, 1) << no.out;
    EXPECT_TRUE(contains(no.out, "Erase every learned button of the receiver (a backup is saved first)? [y/N]"))
        << no.out;
    EXPECT_TRUE(contains(no.out, "format cancelled")) << no.out;
    EXPECT_TRUE(contains(norba({"keys"}).out, "vol_up"));
    Result yes = on_terminal("y\n");
    EXPECT_EQ(yes.status, 0) << yes.out;
    EXPECT_TRUE(contains(yes.out, "Receiver formatted")) << yes.out;
    EXPECT_FALSE(contains(norba({"keys"}).out, "vol_up"));
    // Without a terminal it is refused as on its own.
    Result none = norba({"format"});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(contains(none.err, "add --yes to confirm")) << none.err;
    EXPECT_EQ(stop(), 0);
}

// Each bad request gets an error with a code, and the connection and the
// service go on serving.
TEST_F(ServiceTest, BadInputGetsAnErrorAndTheServiceGoesOn)
{
    start();
    ApiClient c(sock_);
    ASSERT_TRUE(c.ok());
    const struct {
        std::string line;
        const char *code;
    } cases[] = {
        {"this is not json", "bad_json"},
        {"[1,2]", "bad_request"},
        {R"({"id":1})", "bad_request"},
        {R"({"id":1.5,"op":"info"})", "bad_request"},
        {R"({"id":2,"op":7})", "bad_request"},
        {R"({"id":3,"op":"no-such-op"})", "unknown_op"},
        {R"({"id":4,"op":"record","key":5})", "bad_request"},
        {R"({"id":5,"op":"send-raw","durations":"9000 4500"})", "bad_request"},
        {R"({"id":6,"op":"send-raw","durations":[9000,"x"]})", "bad_request"},
        {R"({"id":7,"op":"info","receiver":3})", "bad_request"},
        {R"({"id":8,"op":"record","key":"vol_up","wait":100000})", "usage"},
        {R"({"id":9,"op":"run","argv":["--state","/etc/passwd","info"]})", nullptr},
        {R"({"id":10,"op":"run","argv":["load","/etc/passwd"]})", nullptr},
        {R"({"id":11,"op":"run","argv":["load","x"],"files":[{"name":"x","data":"not base64!"}]})", "bad_request"},
        {std::string(1500000, 'x'), "too_long"},
    };
    for (const auto &t : cases) {
        ASSERT_TRUE(c.send_text(t.line + "\n"));
        json m = c.next();
        while (m.is_object() && m.contains("event"))
            m = c.next();
        ASSERT_TRUE(m.is_object()) << t.line.substr(0, 60);
        if (!t.code) {
            // A forwarded command line that names a file is refused.
            EXPECT_EQ(m.value("exit_status", 0), 2) << m.dump();
            continue;
        }
        ASSERT_TRUE(m.contains("error")) << m.dump();
        EXPECT_EQ(m["error"]["code"], t.code) << t.line.substr(0, 60);
        EXPECT_FALSE(m["error"].value("message", "").empty());
    }
    // Where a boolean is read, another type counts as false: the request
    // runs, and the worker and its receiver go on.
    json run = c.ask({{"id", "flags"},
                      {"op", "run"},
                      {"argv", {"info"}},
                      {"terminal", "yes"},
                      {"progress_terminal", 1},
                      {"files", {{{"name", "unused"}, {"return", "no"}}}}});
    EXPECT_EQ(run.value("exit_status", -1), 0) << run.dump();
    json info = c.ask({{"id", "last"}, {"op", "info"}});
    EXPECT_EQ(info["result"]["version"], "4.10.0") << info.dump();
    EXPECT_EQ(stop(), 0);
}

// A request that comes while its receiver's worker is down waits for the
// worker the service starts again, and is served by it.
TEST_F(ServiceTest, RequestWhileTheWorkerRestartsIsServed)
{
    start();
    ApiClient events(sock_), c(sock_);
    ASSERT_EQ(events.ask({{"id", 1}, {"op", "subscribe"}})["result"]["subscribed"], true);
    const std::string children = clitest::read_all("/proc/" + std::to_string(service_) + "/task/" +
                                                   std::to_string(service_) + "/children");
    const pid_t worker = static_cast<pid_t>(std::atol(children.c_str()));
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
    json e = events.next();
    while (e.is_object() && e.value("event", "") != "unplugged")
        e = events.next();
    ASSERT_TRUE(e.is_object());
    json info = c.ask({{"id", 2}, {"op", "info"}});
    EXPECT_EQ(info.value("exit_status", -1), 0) << info.dump();
    EXPECT_EQ(stop(), 0);
}

// Requests of the API by name, and the events a subscriber hears: the
// transmission and its loopback capture with the decoded frame.
TEST_F(ServiceTest, SubscribersHearTransmissionsAndCaptures)
{
    setenv("NORBA_SIM_LOOPBACK", "1", 1);
    start();
    ApiClient events(sock_), c(sock_);
    EXPECT_EQ(events.ask({{"id", 1}, {"op", "subscribe"}})["result"]["subscribed"], true);
    json sent = c.ask({{"id", 1}, {"op", "send"}, {"protocol", "NEC"}, {"address", 4}, {"command", 8}});
    EXPECT_EQ(sent["exit_status"], 0) << sent.dump();
    json cap = c.ask({{"id", 2}, {"op", "capture"}, {"decode", true}, {"timeout", 5}});
    ASSERT_EQ(cap["exit_status"], 0) << cap.dump();
    EXPECT_EQ(cap["result"]["captures"][0]["frames"][0]["protocol"], "NEC");

    json e = events.next();
    EXPECT_EQ(e["event"], "sent");
    EXPECT_EQ(e["command"], 8);
    e = events.next();
    EXPECT_EQ(e["event"], "capture");
    EXPECT_EQ(e["frames"][0]["address"], 4);
    EXPECT_FALSE(e["durations"].empty());

    // While someone listens, what the receiver hears is told without a
    // capture request.
    sent = c.ask({{"id", 3}, {"op", "send"}, {"protocol", "NEC"}, {"address", 5}, {"command", 9}});
    EXPECT_EQ(sent["exit_status"], 0) << sent.dump();
    e = events.next();
    EXPECT_EQ(e["event"], "sent");
    e = events.next();
    EXPECT_EQ(e["event"], "capture") << e.dump();
    EXPECT_EQ(e["receiver"], "virtual-1");
    EXPECT_EQ(e["frames"][0]["command"], 9) << e.dump();
    EXPECT_EQ(stop(), 0);
}

// A capture that the worker began to gather for its subscribers when a
// capture request came reaches the request (and the subscribers) whole, from
// the signal's start: a looped-back signal long enough to come in nine
// reports, one read at each listen between requests.
TEST_F(ServiceTest, CaptureBegunBetweenRequestsStaysWhole)
{
    setenv("NORBA_SIM_LOOPBACK", "1", 1);
    start();
    ApiClient events(sock_), c(sock_);
    events.ask({{"id", 1}, {"op", "subscribe"}});
    std::vector<int> signal;
    for (int i = 0; i < 249; ++i)
        signal.push_back(500 + 10 * i);
    const std::filesystem::path states = dir_ / ".local/state/norba";
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify_add_watch(watch, states.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    json sent = c.ask({{"id", 1}, {"op", "send-raw"}, {"durations", signal}});
    ASSERT_EQ(sent["exit_status"], 0) << sent.dump();
    ASSERT_TRUE(contains(state_text(), "mem loopback"));
    // The receiver keeps the signal in its state file until it reports it:
    // once it is gone from there, its first report was read between
    // requests and eight more wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (contains(state_text(), "mem loopback")) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd p{watch, POLLIN, 0};
        ASSERT_GT(left.count(), 0) << "the receiver never reported the signal";
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buf[4096];
            while (read(watch, buf, sizeof buf) > 0) {
            }
        }
    }
    close(watch);
    json cap = c.ask({{"id", 2}, {"op", "capture"}, {"timeout", 2}});
    // Had the request come after the worker gathered the whole signal, it
    // went to the subscribers alone and the request heard nothing more.
    if (cap["exit_status"] == 0) {
        EXPECT_EQ(cap["result"]["captures"][0]["durations"], json(signal)) << cap.dump();
        EXPECT_EQ(cap["result"]["captures"][0]["elapsed"], 0x0400);
    }
    json e = events.next();
    for (; e.is_object() && e.value("event", "") != "capture"; e = events.next()) {
    }
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["durations"], json(signal)) << e.dump();
    EXPECT_EQ(stop(), 0);
}

// A client that goes away during a button wait ends the wait: the receiver
// is back in its normal mode before the next request runs.
TEST_F(ServiceTest, ClientGoneDuringRecordPutsTheReceiverBack)
{
    setenv("NORBA_SIM_IDLE_REMOTE", "1", 1);
    start();
    {
        ApiClient c(sock_);
        c.send_text(R"({"id":1,"op":"run","argv":["record","vol_up","--wait","60"]})" "\n");
        // The prompt comes as the wait begins.
        json m = c.next();
        ASSERT_EQ(m.value("stream", ""), "stderr") << m.dump();
    }
    // Runs once the record ended: long before its 60 s.
    ApiClient next(sock_);
    EXPECT_EQ(next.ask({{"id", 1}, {"op", "info"}})["exit_status"], 0);
    EXPECT_FALSE(contains(state_text(), "mem pending"));
    EXPECT_TRUE(contains(clitest::read_all(dir_ / "service.err"),
                         "a request of a client that went away ended with exit status 130"));
    EXPECT_EQ(stop(), 0);
}

// SIGTERM during a wait: the receiver goes back to its normal mode, the
// socket is removed and the service ends with status 0.
TEST_F(ServiceTest, StopPutsTheReceiverBackAndRemovesTheSocket)
{
    setenv("NORBA_SIM_IDLE_REMOTE", "1", 1);
    start();
    ApiClient c(sock_);
    c.send_text(R"({"id":1,"op":"record","key":"vol_up","wait":60})" "\n");
    EXPECT_TRUE(c.ask({{"id", 2}, {"op", "list"}}).is_object());
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(contains(state_text(), "mem pending"));
    EXPECT_FALSE(std::filesystem::exists(sock_));
}

// A client that never reads its replies is dropped; the others are served.
TEST_F(ServiceTest, ClientThatDoesNotReadIsDropped)
{
    start();
    ApiClient greedy(sock_), other(sock_);
    int sndbuf = 1 << 16;
    setsockopt(greedy.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::string burst;
    for (int i = 0; i < 2000; ++i)
        burst += R"({"id":1,"op":"hello"})" "\n";
    bool dropped = false;
    for (int round = 0; round < 400 && !dropped; ++round)
        dropped = !greedy.send_text(burst);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(other.ask({{"id", 1}, {"op", "list"}})["result"]["receivers"].size(), 1u);
    EXPECT_TRUE(contains(clitest::read_all(dir_ / "service.err"), "does not read its replies"));
    EXPECT_EQ(stop(), 0);
}

// Several client processes at once: each gets its own reply.
TEST_F(ServiceTest, ConcurrentClientsGetTheirOwnReplies)
{
    start();
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
        const auto home = dir_ / std::string("c").append(std::to_string(i));
        std::filesystem::create_directories(home);
        pid_t pid = fork();
        if (pid == 0) {
            // The child's own HOME would name another state file: the
            // service's is named by its models under the test's home.
            Result r = clitest::run_child({NORBA_CLI_PATH, "--virtual", "--state",
                                           (dir_ / ".local/state/norba/virtual-fw4.10.state").string(), "--json",
                                           "send", "NEC", "0x04", std::to_string(i)},
                                          home);
            _exit(r.status == 0 && contains(r.out, std::string("\"command\":").append(std::to_string(i)).append("}")) ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(stop(), 0);
}

}  // namespace
