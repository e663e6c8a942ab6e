// Home Assistant's emitter commands through a local mosquitto to a norba
// service holding many virtual receivers: how many commands a second go
// out, the latency from the publish to the transmission, and whether each
// command is transmitted exactly once.
//
//   mqtt_bench [--receivers N] [--commands N] [--rate PER_SECOND]
//
// The latency ends at the service's "sent" event, which the worker tells
// once the library returns from the transmission: the signal ends with a
// 1 ms space, so that is right after its upload to the virtual receiver.
// The figure is the publish to the start of the transmission, plus the
// upload and the event's way back through the service's socket: an upper
// bound. Commands are spread round-robin over the receivers at the given
// rate (0: as fast as they can be published).
#include <norba/irproto.h>

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/child_process.h"
#include "cli/loopback_port.h"
#include "cli/unix_socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using clitest::connect_unix;
using clitest::free_port;

bool wait_for(const std::function<bool()> &ready, double seconds)
{
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (Clock::now() > until)
            return false;
        usleep(10000);
    }
    return true;
}

// The service's events, read on a thread of its own: each receiver's sent
// events with the time they came.
struct SentLog {
    std::mutex mutex;
    std::map<std::string, std::vector<Clock::time_point>> sent;
    std::atomic<long> total{0};
    std::atomic<long> online{0};
};

void read_events(int fd, SentLog &log, std::atomic<bool> &stop)
{
    std::string buf;
    char b[65536];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return;
        const auto now = Clock::now();
        buf.append(b, static_cast<size_t>(n));
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
            const json m = json::parse(buf.substr(0, nl), nullptr, false);
            if (m.is_object() && m.value("event", "") == "sent") {
                const std::lock_guard lock(log.mutex);
                log.sent[m.value("receiver", "")].push_back(now);
                ++log.total;
            }
        }
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char **argv)
{
    int receivers = 50;
    long commands = 10000;
    double rate = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--receivers")
            receivers = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--commands")
            commands = std::max(1L, std::atol(argv[i + 1]));
        else if (a == "--rate")
            rate = std::atof(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/norba-mqtt-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    const int port = free_port();
    const passwd *me = getpwuid(getuid());
    std::ofstream(dir / "mosquitto.conf") << "user " << (me ? me->pw_name : "root")
                                          << "\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
                                          << "listener " << port << " 127.0.0.1\n";
    clitest::Child broker, service;
    broker.start({"mosquitto", "-c", (dir / "mosquitto.conf").string()}, dir / "broker.log");

    std::string models;
    for (int i = 0; i < receivers; ++i)
        models += std::string(i ? "," : "") + "fw4.10";
    const std::string sock = (dir / "norba.sock").string();
    // The state file named here: the name made of 50 models' names would
    // be too long for a file name.
    service.start({NORBA_CLI_PATH, "--virtual=" + models, "--state", (dir / "virtual.state").string(), "serve",
                   "--socket", sock, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port)},
                  dir / "service.log", false, {"HOME=" + dir.string(), "NORBA_SIM_IDLE_REMOTE=1"});
    int api = -1;
    wait_for([&] { return (api = connect_unix(sock)) >= 0; }, 60);
    const std::string subscribe = "{\"id\":1,\"op\":\"subscribe\"}\n";
    if (api < 0 || send(api, subscribe.data(), subscribe.size(), MSG_NOSIGNAL) < 0) {
        std::fprintf(stderr, "the service did not start: see %s\n", (dir / "service.log").c_str());
        return 1;
    }
    SentLog log;
    std::atomic<bool> stop{false};
    std::thread events([&] { read_events(api, log, stop); });
    auto give_up = [&](const char *what, const std::filesystem::path &file) {
        std::fprintf(stderr, "%s: see %s\n", what, file.c_str());
        stop = true;
        events.join();
        return 1;
    };

    mosquitto_lib_init();
    mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    std::atomic<long> refused{0};
    struct Ctx {
        std::atomic<long> *refused;
        std::atomic<long> *online;
    } ctx{&refused, &log.online};
    mosquitto_user_data_set(m, &ctx);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m, [](mosquitto *, void *u, const mosquitto_message *msg) {
        auto *c = static_cast<Ctx *>(u);
        const std::string topic = msg->topic;
        if (topic.size() > 6 && topic.compare(topic.size() - 6, 6, "/error") == 0)
            ++*c->refused;
        else if (topic.size() > 13 && topic.compare(topic.size() - 13, 13, "/availability") == 0)
            ++*c->online;
    });
    if (!wait_for([&] { return mosquitto_connect(m, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS; }, 10))
        return give_up("the broker did not start", dir / "broker.log");
    mosquitto_subscribe(m, nullptr, "norba/+/error", 0);
    mosquitto_subscribe(m, nullptr, "norba/+/availability", 0);
    mosquitto_loop_start(m);
    if (!wait_for([&] { return log.online >= receivers; }, 120)) {
        mosquitto_loop_stop(m, true);
        return give_up("not every receiver came online", dir / "service.log");
    }

    // NEC address 0x04 command 0x08 in Home Assistant's emitter form.
    nb_ir_frame f{};
    f.protocol = NB_IRPROTO_NEC;
    f.address = 4;
    f.command = 8;
    uint32_t d[128];
    const int n = nb_ir_encode(&f, 0, d, std::size(d));
    json timings = json::array();
    for (int i = 0; i < n; ++i)
        timings.push_back(i % 2 ? -static_cast<long>(d[i]) : static_cast<long>(d[i]));
    // A final space of 1 ms: the library waits out a sequence's final space
    // (from its start) before it returns, so the sent event follows the
    // upload of the signal at once.
    timings.push_back(-1000);
    const std::string payload = json{{"timings", timings}, {"modulation", 38000}, {"repeat_count", 0}}.dump();

    std::map<std::string, std::vector<Clock::time_point>> published;
    const auto start = Clock::now();
    for (long i = 0; i < commands; ++i) {
        if (rate > 0) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
            std::this_thread::sleep_until(due);
        }
        const std::string id = "virtual-" + std::to_string(i % receivers + 1);
        published[id].push_back(Clock::now());
        mosquitto_publish(m, nullptr, ("norba/" + id + "/emitter").c_str(), static_cast<int>(payload.size()),
                          payload.data(), 0, false);
    }
    const auto published_all = Clock::now();
    wait_for([&] { return log.total + refused >= commands; }, 120);
    const auto done = Clock::now();
    // Anything sent twice would come now.
    usleep(1000000);

    std::vector<double> latency;
    long lost = 0, extra = 0;
    {
        const std::lock_guard lock(log.mutex);
        for (const auto &[id, times] : published) {
            const auto &sent = log.sent[id];
            lost += std::max<long>(0, static_cast<long>(times.size()) - static_cast<long>(sent.size()));
            extra += std::max<long>(0, static_cast<long>(sent.size()) - static_cast<long>(times.size()));
            for (size_t i = 0; i < std::min(times.size(), sent.size()); ++i)
                latency.push_back(std::chrono::duration<double, std::milli>(sent[i] - times[i]).count());
        }
    }
    const double seconds = std::chrono::duration<double>(done - start).count();
    std::printf("receivers %d, commands %ld, offered %s/s (published in %.2f s)\n", receivers, commands,
                rate > 0 ? std::to_string(static_cast<long>(rate)).c_str() : "max",
                std::chrono::duration<double>(published_all - start).count());
    std::printf("transmitted %ld in %.2f s: %.0f commands/s\n", log.total.load(), seconds,
                static_cast<double>(log.total.load()) / seconds);
    std::printf("latency publish -> start of the transmission: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                percentile(latency, 50), percentile(latency, 99), percentile(latency, 100));
    std::printf("lost %ld, refused %ld, transmitted twice %ld\n", lost, refused.load(), extra);

    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    stop = true;
    events.join();
    close(api);
    service.stop();
    broker.stop();
    if (!std::getenv("NORBA_BENCH_KEEP"))
        std::filesystem::remove_all(dir);
    return lost == 0 && extra == 0 && refused == 0 ? 0 : 1;
}
