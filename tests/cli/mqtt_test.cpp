// norba serve --mqtt against a real broker (Debian's mosquitto, started
// here on a free loopback port with a password file), with Home
// Assistant's side played by mosquitto_sub and mosquitto_pub: discovery,
// the emitter's round trip through the virtual receiver's loopback, refused
// commands, the broker going away, a wrong password, TLS and a receiver
// that leaves.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/child_process.h"
#include "cli/cli_result.h"
#include "cli/unix_socket.h"
#include "cli/loopback_port.h"

namespace {

using clitest::Child;
using clitest::contains;
using clitest::free_port;
using clitest::port_open;
using clitest::read_all;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char *kUser = "hass";
constexpr const char *kPassword = "s3cret-Pa55";

void write_file(const std::filesystem::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Runs argv to its end; its exit status.
int run(std::vector<std::string> argv, const std::filesystem::path &err = "/dev/null")
{
    Child c;
    c.start(std::move(argv), err);
    return c.wait();
}

// One message as mosquitto_sub -v prints it.
struct Message {
    std::string topic;
    std::string payload;
    json body() const { return json::parse(payload, nullptr, false); }
};

class MqttTest : public clitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        port_ = free_port();
        sock_ = dir_ / "norba.sock";
        std::filesystem::create_directories(dir_ / "codes");
        write_file(dir_ / "codes/tv.ir",
                   "Filetype: IR signals file\nVersion: 1\n#\nname: Power\ntype: parsed\nprotocol: NEC\n"
                   "address: 04 00 00 00\ncommand: 08 00 00 00\n#\nname: Vol_up\ntype: parsed\nprotocol: NEC\n"
                   "address: 04 00 00 00\ncommand: 02 00 00 00\n");
        write_file(dir_ / "password", std::string(kPassword) + "\n");
        ASSERT_EQ(run({"mosquitto_passwd", "-b", "-c", (dir_ / "passwd").string(), kUser, kPassword}), 0);
    }
    void TearDown() override
    {
        sub_.stop();
        service_.stop();
        broker_.stop();
        TempDirTest::TearDown();
    }

    // Starts the broker on port_ (again, after stop_broker()); tls adds a
    // TLS listener on tls_port_ with a certificate made here.
    void start_broker(bool tls = false)
    {
        // Started as root, the broker would become the user mosquitto, who
        // cannot read this test's files.
        const passwd *me = getpwuid(getuid());
        std::string conf = "user " + std::string(me ? me->pw_name : "root") +
                           "\nper_listener_settings false\nallow_anonymous false\npassword_file " +
                           (dir_ / "passwd").string() + "\npersistence false\nlog_dest stderr\nlog_type all\n" +
                           "listener " + std::to_string(port_) + " 127.0.0.1\n";
        if (tls) {
            tls_port_ = free_port();
            ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                           (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()},
                          dir_ / "openssl.err"),
                      0)
                << read_all(dir_ / "openssl.err");
            conf += "listener " + std::to_string(tls_port_) + " 127.0.0.1\ncertfile " + (dir_ / "cert.pem").string() +
                    "\nkeyfile " + (dir_ / "key.pem").string() + "\n";
        }
        write_file(dir_ / "mosquitto.conf", conf);
        broker_.start({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "broker.log");
        ASSERT_TRUE(wait_until([&] { return port_open(port_) && (!tls || port_open(tls_port_)); }))
            << read_all(dir_ / "broker.log");
    }
    void stop_broker() { broker_.stop(); }

    // Starts the service with the MQTT front; extra options after serve's.
    void start_service(const std::string &models, std::vector<std::string> options,
                       std::vector<std::string> env = {})
    {
        std::vector<std::string> argv = {NORBA_CLI_PATH, "--virtual=" + models, "serve", "--socket", sock_.string(),
                                         "--codes", (dir_ / "codes").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        env.push_back("HOME=" + dir_.string());
        service_.start(argv, dir_ / "service.err", false, env);
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(sock_); })) << read_all(dir_ / "service.err");
    }
    // The broker, Home Assistant's side listening, and a service of one
    // receiver whose entities are available.
    void start_online(std::vector<std::string> env = {})
    {
        start_broker();
        listen();
        start_service("fw4.10", broker_options(), std::move(env));
        ASSERT_TRUE(next_on("norba/virtual-1/availability")) << read_all(dir_ / "service.err");
    }
    std::vector<std::string> broker_options() const
    {
        return {"--mqtt", "mqtt://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_),
                "--mqtt-password-file", (dir_ / "password").string()};
    }
    std::vector<std::string> client_args(const std::string &tool) const
    {
        return {tool, "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", kUser, "-P", kPassword};
    }

    // Listens to every topic as Home Assistant does, from a fresh
    // subscription: retained messages come first.
    void listen()
    {
        sub_.stop();
        buf_.clear();
        auto argv = client_args("mosquitto_sub");
        argv.insert(argv.end(), {"-v", "-t", "#"});
        sub_.start(argv, dir_ / "sub.err", true);
        // Subscribed once a message published after the start comes back;
        // what came before it is kept for next().
        std::deque<Message> before;
        ASSERT_TRUE(wait_until([&] {
            publish("probe", "x");
            return next([&](const Message &m) {
                       if (m.topic != "probe")
                           before.push_back(m);
                       return m.topic == "probe";
                   },
                   300)
                .has_value();
        })) << read_all(dir_ / "sub.err");
        early_ = std::move(before);
    }
    void publish(const std::string &topic, const std::string &payload, bool retain = false)
    {
        auto argv = client_args("mosquitto_pub");
        argv.insert(argv.end(), {"-q", "1", "-t", topic, "-m", payload});
        if (retain)
            argv.push_back("-r");
        ASSERT_EQ(run(argv, dir_ / "pub.err"), 0) << read_all(dir_ / "pub.err");
    }
    // The next message that matches, skipping the others; nullopt after ms.
    std::optional<Message> next(const std::function<bool(const Message &)> &match, int ms = 20000)
    {
        while (!early_.empty()) {
            Message m = std::move(early_.front());
            early_.pop_front();
            if (match(m))
                return m;
        }
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (true) {
                const auto nl = buf_.find('\n');
                if (nl == std::string::npos)
                    break;
                const std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                const auto sp = line.find(' ');
                Message m{line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)};
                if (match(m))
                    return m;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{sub_.out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return std::nullopt;
            char b[65536];
            const ssize_t n = read(sub_.out, b, sizeof b);
            if (n <= 0)
                return std::nullopt;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    std::optional<Message> next_on(const std::string &topic, int ms = 20000)
    {
        return next([&](const Message &m) { return m.topic == topic; }, ms);
    }
    static bool wait_until(const std::function<bool()> &ready, int ms = 20000)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!ready()) {
            if (Clock::now() > until)
                return false;
            usleep(20000);
        }
        return true;
    }

    int port_ = 0, tls_port_ = 0;
    std::filesystem::path sock_;
    Child broker_, service_, sub_;
    std::string buf_;
    std::deque<Message> early_;
};

// The service's events, as any client of its socket hears them.
class Events {
public:
    explicit Events(const std::filesystem::path &sock)
    {
        fd_ = clitest::connect_unix(sock);
        if (fd_ >= 0) {
            const std::string req = "{\"id\":1,\"op\":\"subscribe\"}\n";
            ok_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
                  next(20000).value("id", 0) == 1;
        }
    }
    ~Events() { close(fd_); }
    bool ok() const { return ok_; }
    json ask(const json &request)
    {
        const std::string line = request.dump() + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return nullptr;
        for (json m = next(20000); m.is_object(); m = next(20000)) {
            if (m.value("id", json()) == request["id"])
                return m;
        }
        return nullptr;
    }
    // The next sent event; null when none comes within ms.
    json next_sent(int ms = 20000)
    {
        for (json m = next(ms); m.is_object(); m = next(ms)) {
            if (m.value("event", "") == "sent")
                return m;
        }
        return nullptr;
    }

private:
    json next(int ms)
    {
        for (;;) {
            if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
                const std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return json::parse(line, nullptr, false);
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return nullptr;
            char b[65536];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0)
                return nullptr;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

// The timings of NEC address 0x04 command 0x08 in Home Assistant's
// emitter form, from 'norba encode'.
json nec_timings()
{
    const clitest::Result r =
        clitest::run_child({NORBA_CLI_PATH, "--json", "encode", "NEC", "0x04", "0x08"}, std::filesystem::temp_directory_path());
    json t = json::array();
    const json d = json::parse(r.out, nullptr, false);
    for (size_t i = 0; d.is_object() && i < d["durations"].size(); ++i)
        t.push_back(i % 2 ? -d["durations"][i].get<int>() : d["durations"][i].get<int>());
    return t;
}

bool has_keys(const json &o, std::initializer_list<const char *> keys)
{
    for (const char *k : keys) {
        if (!o.contains(k))
            return false;
    }
    return true;
}

TEST_F(MqttTest, DiscoveryDescribesEachReceiverAndItsButtons)
{
    start_broker();
    listen();
    start_service("fw4.10,fw3.12", broker_options());
    std::map<std::string, json> config;
    std::vector<std::string> order;
    while (config.size() < 2 || std::find(order.begin(), order.end(), "online") == order.end()) {
        auto m = next([](const Message &x) {
            return x.topic.rfind("homeassistant/device/", 0) == 0 || x.topic.find("/service/") != std::string::npos;
        });
        ASSERT_TRUE(m) << read_all(dir_ / "service.err");
        if (m->topic.find("/service/") != std::string::npos) {
            EXPECT_EQ(m->payload, "online");
            order.push_back(m->payload);
            continue;
        }
        config[m->topic] = m->body();
        order.push_back(m->topic);
    }
    // Online once both receivers are described.
    EXPECT_EQ(order.back(), "online");

    const json tx = config["homeassistant/device/norba_virtual-1/config"];
    ASSERT_TRUE(tx.is_object()) << tx;
    EXPECT_EQ(tx["device"]["identifiers"][0], "norba_virtual-1");
    EXPECT_EQ(tx["device"]["model"], "NB-IR4-STD");
    EXPECT_EQ(tx["device"]["sw_version"], "4.10.0");
    EXPECT_TRUE(has_keys(tx["device"], {"name", "manufacturer"}));
    EXPECT_EQ(tx["origin"]["name"], "norba");
    EXPECT_EQ(tx["availability_mode"], "all");
    ASSERT_EQ(tx["availability"].size(), 2u);
    const json &c = tx["cmps"];
    for (const auto &[key, cmp] : c.items())
        EXPECT_TRUE(has_keys(cmp, {"platform", "unique_id", "name"})) << key;
    EXPECT_EQ(c["emitter"]["platform"], "infrared");
    EXPECT_EQ(c["emitter"]["schema"], "emitter");
    EXPECT_EQ(c["emitter"]["command_topic"], "norba/virtual-1/emitter");
    EXPECT_EQ(c["receiver"]["schema"], "receiver");
    EXPECT_EQ(c["receiver"]["state_topic"], "norba/virtual-1/received");
    EXPECT_EQ(c["frame"]["platform"], "event");
    EXPECT_TRUE(contains(c["frame"]["event_types"].dump(), "\"NEC\""));
    EXPECT_EQ(c["firmware"]["platform"], "sensor");
    EXPECT_EQ(c["firmware"]["entity_category"], "diagnostic");
    std::vector<std::string> presses;
    for (const auto &[key, cmp] : c.items()) {
        if (cmp["platform"] == "button") {
            EXPECT_EQ(cmp["command_topic"], "norba/virtual-1/send");
            presses.push_back(cmp["payload_press"]);
        }
    }
    EXPECT_EQ(presses, (std::vector<std::string>{R"({"file":"tv.ir","button":"Power"})",
                                                 R"({"file":"tv.ir","button":"Vol_up"})"}));

    // An older receiver neither sends nor captures: its firmware alone.
    const json old = config["homeassistant/device/norba_virtual-2/config"];
    ASSERT_TRUE(old.is_object());
    EXPECT_EQ(old["cmps"].size(), 1u) << old;
    EXPECT_EQ(old["cmps"]["firmware"]["platform"], "sensor");
    EXPECT_EQ(old["device"]["sw_version"], "3.12.0");

    // Retained: Home Assistant started later finds everything.
    listen();
    std::map<std::string, std::string> kept;
    const std::vector<std::string> wanted = {"homeassistant/device/norba_virtual-1/config", "norba/virtual-2/firmware",
                                             "norba/virtual-1/availability"};
    while (kept.size() < wanted.size()) {
        auto m = next([&](const Message &x) { return std::count(wanted.begin(), wanted.end(), x.topic) > 0; }, 5000);
        ASSERT_TRUE(m);
        kept[m->topic] = m->payload;
    }
    EXPECT_EQ(kept["norba/virtual-2/firmware"], "3.12.0");
    EXPECT_EQ(kept["norba/virtual-1/availability"], "online");
}

// Each way in sends its signal once, and with the loopback the receiver
// hears it back: on the receiver entity's topic within the capture's
// tolerance, as a frame event and on the decoded topic.
TEST_F(MqttTest, CommandsComeBackOnTheReceiverTopics)
{
    ASSERT_NO_FATAL_FAILURE(start_online({"NORBA_SIM_LOOPBACK=1"}));
    Events events(sock_);
    ASSERT_TRUE(events.ok());

    const json timings = nec_timings();
    ASSERT_EQ(timings.size(), 67u);
    publish("norba/virtual-1/emitter", json{{"timings", timings}, {"modulation", 38000}, {"repeat_count", 0}}.dump());
    auto got = next_on("norba/virtual-1/received");
    ASSERT_TRUE(got) << read_all(dir_ / "service.err");
    const json heard = got->body();
    EXPECT_EQ(heard["modulation"], 38000);
    ASSERT_EQ(heard["timings"].size(), timings.size()) << got->payload;
    for (size_t i = 0; i < timings.size(); ++i) {
        const int sent = timings[i], back = heard["timings"][i];
        EXPECT_EQ(sent > 0, back > 0) << i;
        EXPECT_LE(std::abs(back - sent), std::abs(sent) / 10 + 50) << i << ": " << sent << " came back as " << back;
    }
    auto event = next_on("norba/virtual-1/event");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->body()["event_type"], "NEC");
    EXPECT_EQ(event->body()["frame"], "NEC address=0x04 command=0x08");
    EXPECT_EQ(event->body()["address"], 4);
    auto decoded = next_on("norba/virtual-1/decoded");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->body(), json::parse(R"({"frames":[{"protocol":"NEC","address":4,"command":8,"repeat":false}]})"));
    json sent = events.next_sent();
    EXPECT_EQ(sent.value("pronto_words", 0), 4 + 68) << sent;

    // norba's own send topic: a frame, and a button of the codes directory
    // as its discovered button presses it; an emitter command too.
    const struct {
        const char *payload;
        const char *frame;
    } sends[] = {
        {R"({"protocol":"NEC","address":4,"command":9,"repeat":0})", "NEC address=0x04 command=0x09"},
        {R"({"file":"tv.ir","button":"Vol_up"})", "NEC address=0x04 command=0x02"},
    };
    for (const auto &s : sends) {
        publish("norba/virtual-1/send", s.payload);
        event = next_on("norba/virtual-1/event");
        ASSERT_TRUE(event) << s.payload;
        EXPECT_EQ(event->body()["frame"], s.frame) << s.payload;
    }
    // repeat_count 1: the signal goes out twice.
    publish("norba/virtual-1/send", json{{"timings", timings}, {"repeat_count", 1}}.dump());
    for (int i = 0; i < 2; ++i) {
        event = next_on("norba/virtual-1/event");
        ASSERT_TRUE(event) << i;
        EXPECT_TRUE(contains(event->body().value("frame", ""), "NEC address=0x04 command=0x08")) << event->payload;
    }
    EXPECT_EQ(events.next_sent().value("command", -1), 9);
    const json again = events.next_sent();
    EXPECT_EQ(again.value("pronto_words", 0), 4 + 68) << again;
    EXPECT_TRUE(events.next_sent(500).is_null());
}

// A command that cannot be sent sends nothing and is answered with one line
// on the receiver's error topic; the next good one goes out.
TEST_F(MqttTest, BadCommandsSendNothingAndAreAnsweredOnTheErrorTopic)
{
    start_broker();
    listen();
    // A retained command would come again at every subscription: the one
    // waiting when the service subscribes is refused.
    publish("norba/virtual-1/emitter", R"({"timings":[9000,-4500,560]})", true);
    start_service("fw4.10", broker_options());
    auto e = next_on("norba/virtual-1/error");
    ASSERT_TRUE(e) << read_all(dir_ / "service.err");
    EXPECT_TRUE(contains(e->payload, "retained")) << e->payload;
    publish("norba/virtual-1/emitter", "", true);
    Events events(sock_);
    ASSERT_TRUE(events.ok());

    json too_many = json::array();
    for (int i = 0; i < 101; ++i)
        too_many.push_back(i % 2 ? -560 : 560);
    const struct {
        const char *leaf;
        std::string payload;
        const char *says;
    } cases[] = {
        {"emitter", "not json", "not a JSON object"},
        {"emitter", R"({"modulation":38000})", "\"timings\" is missing"},
        {"emitter", R"({"timings":"9000 -4500"})", "\"timings\" is missing"},
        {"emitter", R"({"timings":[]})", "\"timings\" is missing"},
        {"emitter", R"({"timings":[-9000,4500,560]})", "timing 1 should be a mark"},
        {"emitter", R"({"timings":[9000,4500,560]})", "timing 2 should be a space"},
        {"emitter", R"({"timings":[9000,0,560]})", "timing 2 is 0"},
        {"emitter", R"({"timings":[9000,-4500,70000]})", "timing 3 70000 is longer than 65535"},
        {"emitter", R"({"timings":[9000,-4500,560.5]})", "timing 3 is not a whole number"},
        {"emitter", R"({"timings":[9000,-4500,"560"]})", "timing 3 is not a whole number"},
        {"emitter", json{{"timings", too_many}}.dump(), "holds 101 durations"},
        {"emitter", R"({"timings":[9000,-4500,560],"modulation":9999})", "\"modulation\" 9999 is outside 10000"},
        {"emitter", R"({"timings":[9000,-4500,560],"modulation":500001})", "\"modulation\" 500001 is outside"},
        {"emitter", R"({"timings":[9000,-4500,560],"modulation":"38000"})", "\"modulation\" is not a whole number"},
        {"emitter", R"({"timings":[9000,-4500,560],"repeat_count":21})", "\"repeat_count\" 21 is outside 0 to 20"},
        {"emitter", R"({"timings":[9000,-4500,560],"repeat_count":-1})", "\"repeat_count\" -1 is outside"},
        {"emitter", R"({"protocol":"NEC","address":4,"command":8})", "\"timings\" is missing"},
        {"emitter", std::string(20000, ' '), "longer than 16384 bytes"},
        {"send", R"({"protocol":"NoSuch","address":4,"command":8})", "unknown protocol"},
        {"send", R"({"protocol":"NEC","address":4096,"command":8})", "does not fit NEC"},
        {"send", R"({"protocol":"NEC","address":4})", "needs \"address\" and \"command\""},
        {"send", R"({"file":"../tv.ir","button":"Power"})", "directly in the codes directory"},
        {"send", R"({"file":"codes/tv.ir","button":"Power"})", "directly in the codes directory"},
        {"send", R"({"file":"none.ir","button":"Power"})", "no .ir file \"none.ir\""},
        {"send", R"({"file":"tv.ir","button":"Mute"})", "has no button \"Mute\""},
        {"send", R"({"hello":1})", "none of"},
    };
    for (const auto &t : cases) {
        const std::string topic = std::string("norba/virtual-1/") + t.leaf;
        publish(topic, t.payload);
        e = next_on("norba/virtual-1/error");
        ASSERT_TRUE(e) << t.payload.substr(0, 60);
        const json line = e->body();
        EXPECT_EQ(line["topic"], topic);
        EXPECT_TRUE(contains(line.value("error", ""), t.says)) << t.payload.substr(0, 60) << " -> " << e->payload;
    }
    // A receiver this service does not hold has nothing to send with.
    publish("norba/elsewhere/emitter", R"({"timings":[9000,-4500,560]})");
    e = next_on("norba/elsewhere/error");
    ASSERT_TRUE(e);
    EXPECT_TRUE(contains(e->payload, "no receiver elsewhere")) << e->payload;

    // The longest sequence goes out, and it is the first thing sent.
    json longest = json::array();
    for (int i = 0; i < 100; ++i)
        longest.push_back(i % 2 ? -560 : 560);
    publish("norba/virtual-1/emitter", json{{"timings", longest}}.dump());
    const json sent = events.next_sent();
    EXPECT_EQ(sent.value("pronto_words", 0), 104) << sent;
    EXPECT_TRUE(events.next_sent(300).is_null());
}

// Commands that come faster than the receiver sends wait in their order;
// beyond the 100 waiting the rest are refused on the error topic.
TEST_F(MqttTest, CommandsWaitInOrderUpToABound)
{
    ASSERT_NO_FATAL_FAILURE(start_online());
    Events events(sock_);
    ASSERT_TRUE(events.ok());
    constexpr int kCommands = 130;
    std::string lines;
    for (int i = 0; i < kCommands; ++i)
        lines += R"({"protocol":"NEC","address":4,"command":)" + std::to_string(i) + "}\n";
    write_file(dir_ / "commands", lines);
    // One message a line, published at once.
    std::string cmd;
    for (const auto &a : client_args("mosquitto_pub"))
        cmd += "'" + a + "' ";
    cmd += "-t norba/virtual-1/send -l < '" + (dir_ / "commands").string() + "'";
    ASSERT_EQ(run({"sh", "-c", cmd}, dir_ / "pub.err"), 0) << read_all(dir_ / "pub.err");
    int refused = 0;
    while (auto e = next_on("norba/virtual-1/error", 2000)) {
        EXPECT_TRUE(contains(e->payload, "100 commands waiting")) << e->payload;
        ++refused;
    }
    EXPECT_GT(refused, 0);
    std::vector<int> sent;
    for (json e = events.next_sent(); e.is_object(); e = events.next_sent(sent.size() + refused < kCommands ? 20000 : 500))
        sent.push_back(e.value("command", -1));
    EXPECT_EQ(static_cast<int>(sent.size()) + refused, kCommands);
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()) &&
                std::adjacent_find(sent.begin(), sent.end()) == sent.end());
    EXPECT_EQ(sent.front(), 0);
}

// The broker stops and comes back: the front reconnects with its backoff,
// describes the receivers again (the broker kept nothing) and every command
// is sent once, those published at QoS 1 around the restart included.
TEST_F(MqttTest, BrokerRestartBringsEverythingBackAndSendsNothingTwice)
{
    ASSERT_NO_FATAL_FAILURE(start_online());
    Events events(sock_);
    ASSERT_TRUE(events.ok());
    const std::string cmd = R"({"protocol":"NEC","address":4,"command":)";
    for (int i = 0; i < 3; ++i)
        publish("norba/virtual-1/send", cmd + std::to_string(i) + "}");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(events.next_sent().value("command", -1), i);

    sub_.stop();
    stop_broker();
    start_broker();
    listen();
    auto config = next_on("homeassistant/device/norba_virtual-1/config");
    ASSERT_TRUE(config) << read_all(dir_ / "service.err");
    EXPECT_TRUE(config->body().contains("cmps"));
    auto status = next([](const Message &m) { return m.topic.find("/service/") != std::string::npos; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, "online");
    for (int i = 3; i < 5; ++i)
        publish("norba/virtual-1/send", cmd + std::to_string(i) + "}");
    for (int i = 3; i < 5; ++i)
        EXPECT_EQ(events.next_sent().value("command", -1), i);
    EXPECT_TRUE(events.next_sent(500).is_null());
    const std::string log = read_all(dir_ / "service.err");
    EXPECT_TRUE(contains(log, "mqtt: lost the connection to mqtt://hass@127.0.0.1:" + std::to_string(port_))) << log;
}

// A wrong password: one clear line, retries with a growing wait, the
// password never in the log, and the local socket served meanwhile. The
// settings come from a configuration file.
TEST_F(MqttTest, WrongPasswordIsToldOnceAndRetried)
{
    start_broker();
    write_file(dir_ / "wrong", "not-the-password\n");
    write_file(dir_ / "norba.conf", "# the broker\nmqtt = mqtt://hass@127.0.0.1:" + std::to_string(port_) +
                                        "\nmqtt-password-file = " + (dir_ / "wrong").string() +
                                        "\nmqtt-prefix = house/norba\n");
    start_service("fw4.10", {"--config", (dir_ / "norba.conf").string()});
    auto attempts = [&] {
        const std::string log = read_all(dir_ / "broker.log");
        size_t n = 0;
        for (size_t at = 0; (at = log.find("not authorised", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return attempts() >= 3; }, 30000)) << read_all(dir_ / "broker.log");
    const std::string log = read_all(dir_ / "service.err");
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("mqtt: cannot connect", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_TRUE(contains(log, "cannot connect to mqtt://hass@127.0.0.1:" + std::to_string(port_) +
                                  ": the broker refused the connection"))
        << log;
    EXPECT_FALSE(contains(log, "not-the-password"));
    Events local(sock_);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local.ask({{"id", 2}, {"op", "list"}})["result"]["receivers"].size(), 1u);
}

// The broker's URL as the options take it: the log names it with its
// defaults filled in and never with its password; a URL or prefix that
// cannot be is refused at the start, without repeating the password.
TEST_F(MqttTest, BrokerUrlsAndPrefixes)
{
    const struct {
        const char *url;
        const char *shown;
    } good[] = {
        {"mqtt://127.0.0.1", "mqtt://127.0.0.1:1883"},
        {"mqtts://localhost", "mqtts://localhost:8883"},
        {"mqtt://us%40er:p%3Ass-word@127.0.0.1:1/", "mqtt://us@er@127.0.0.1:1"},
        {"mqtt://[::1]:1", "mqtt://[::1]:1"},
    };
    for (const auto &g : good) {
        std::filesystem::remove(dir_ / "service.err");
        start_service("fw4.10", {"--mqtt", g.url});
        EXPECT_TRUE(wait_until([&] { return contains(read_all(dir_ / "service.err"), std::string("connect")); }))
            << g.url;
        service_.stop();
        const std::string log = read_all(dir_ / "service.err");
        EXPECT_TRUE(contains(log, std::string(" to ") + g.shown + ":") || contains(log, std::string(" to ") + g.shown + "\n"))
            << g.url << "\n" << log;
        EXPECT_FALSE(contains(log, "ss-word")) << log;
    }
    const std::vector<std::vector<std::string>> bad = {
        {"--mqtt", "http://u:pass-word@h"},   {"--mqtt", "mqtt://"},          {"--mqtt", "mqtt://h:0"},
        {"--mqtt", "mqtt://h:65536"},         {"--mqtt", "mqtt://h:12x"},     {"--mqtt", "mqtt://:pass-word@h"},
        {"--mqtt", "mqtt://u:pass-word%zz@h"}, {"--mqtt", "mqtt://h/topic"},  {"--mqtt", "mqtt://[::1"},
        {"--mqtt", "mqtt://h", "--mqtt-prefix", "a/+/b"}, {"--mqtt", "mqtt://h", "--ha-prefix", "/ha"},
        {"--mqtt", "mqtt://h", "--mqtt-prefix", ""},
    };
    for (const auto &b : bad) {
        std::vector<std::string> argv = {NORBA_CLI_PATH, "--virtual", "serve", "--socket", sock_.string()};
        argv.insert(argv.end(), b.begin(), b.end());
        const clitest::Result r = clitest::run_child(argv, dir_);
        EXPECT_EQ(r.status, 2) << b.back();
        EXPECT_TRUE(contains(r.err, "--mqtt") || contains(r.err, "prefix")) << r.err;
        EXPECT_FALSE(contains(r.err, "pass-word")) << r.err;
    }
}

// mqtts:// with the broker's certificate authority; the prefix and
// discovery prefix are the ones given.
TEST_F(MqttTest, TlsBrokerWithItsCertificateAuthority)
{
    start_broker(true);
    listen();
    start_service("fw4.10", {"--mqtt", "mqtts://hass@localhost:" + std::to_string(tls_port_), "--mqtt-password-file",
                             (dir_ / "password").string(), "--mqtt-ca", (dir_ / "cert.pem").string(),
                             "--mqtt-prefix", "home/ir", "--ha-prefix", "ha"});
    auto config = next_on("ha/device/home_ir_virtual-1/config");
    ASSERT_TRUE(config) << read_all(dir_ / "service.err") << read_all(dir_ / "broker.log");
    EXPECT_EQ(config->body()["cmps"]["emitter"]["command_topic"], "home/ir/virtual-1/emitter");
    EXPECT_TRUE(contains(read_all(dir_ / "service.err"), "connected to mqtts://hass@localhost:"));
}

// A receiver that leaves is unavailable; a stopped service says it is gone.
TEST_F(MqttTest, ReceiverThatLeavesBecomesUnavailable)
{
    start_broker();
    listen();
    // The receiver leaves at its 30th exchange: soon, since a subscriber
    // (the front) makes the service ask it for captures.
    start_service("fw4.10", broker_options(), {"NORBA_SIM_VANISH_AFTER=30"});
    std::vector<std::string> seen;
    while (seen.size() < 2) {
        auto m = next_on("norba/virtual-1/availability");
        ASSERT_TRUE(m) << read_all(dir_ / "service.err");
        seen.push_back(m->payload);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"online", "offline"}));
    service_.stop();
    EXPECT_TRUE(next([](const Message &x) { return x.topic.find("/service/") != std::string::npos && x.payload == "offline"; }));
}

// A receiver that restarts from its bootloader into its firmware is
// described anew: what it can do now, and its firmware.
TEST_F(MqttTest, ReceiverRestartedIntoItsFirmwareIsDescribedAnew)
{
    start_broker();
    listen();
    start_service("bl3.3", broker_options());
    auto config = next_on("homeassistant/device/norba_virtual-1/config");
    ASSERT_TRUE(config) << read_all(dir_ / "service.err");
    EXPECT_FALSE(config->body()["cmps"].contains("emitter")) << config->payload;
    EXPECT_EQ(config->body()["device"]["sw_version"], "3.3.0");

    Events api(sock_);
    ASSERT_TRUE(api.ok());
    const json left = api.ask({{"id", 2}, {"op", "leave-bootloader"}});
    ASSERT_EQ(left.value("exit_status", -1), 0) << left;
    config = next_on("homeassistant/device/norba_virtual-1/config");
    ASSERT_TRUE(config) << read_all(dir_ / "service.err");
    EXPECT_TRUE(config->body()["cmps"].contains("emitter")) << config->payload;
    const json version = config->body()["device"]["sw_version"];
    EXPECT_NE(version, "3.3.0");
    auto fw = next_on("norba/virtual-1/firmware");
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->payload, version);
}

}  // namespace
