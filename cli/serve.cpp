// norba serve: the service. It listens on a local socket, starts a worker
// process that holds the receiver, passes each client's requests to it one
// at a time, and fans the receiver's events out to the clients that
// subscribed. It never talks to a receiver itself.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "discovery.h"
#include "fronts.h"
#include "serve_internal.h"
#include "service.h"
#include "virtual.h"

namespace norbacli {

namespace {

// A client that does not read its replies is dropped once this much waits
// for it: far above a firmware image or a configuration sent back whole.
constexpr size_t kMaxClientQueue = size_t{8} << 20;

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("norba serve: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(ap);
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One end of a connection: what came in, split into lines, and what waits
// to go out.
struct Peer {
    int fd = -1;
    wire::LineReader in;
    std::string out;

    // Writes what it can now; false when the peer is gone.
    bool flush()
    {
        while (!out.empty()) {
            const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n <= 0)
                return false;
            out.erase(0, static_cast<size_t>(n));
        }
        return true;
    }
};

struct Client {
    unsigned long serial = 0;
    Peer peer;
    bool subscribed = false;
    bool dead = false;
};

// A request on its way through a worker.
struct Pending {
    unsigned long client = 0;  // the client's serial; 0 once it went away
    wire::Json client_id;     // the id the client gave
    long long worker_id = 0;
    std::string line;  // the request as the worker gets it
    bool started = false;
};

using Clock = std::chrono::steady_clock;

// One receiver's worker: a process that holds the receiver, and the
// requests waiting for it. A slow or stuck receiver holds up its own queue
// and no other.
struct Worker {
    std::string id;     // the receiver's id for clients
    int only = -1;      // a virtual receiver: its place in the state file
    std::string port;   // a real receiver: its USB port path
    pid_t pid = -1;
    Peer peer;
    std::deque<Pending> queue;
    wire::Json receiver;  // as the worker last described it; null: none held
    bool reported = false;      // has said whether it holds a receiver
    bool removed = false;       // its port's device went away
    Clock::time_point removed_at;
    Clock::time_point respawn_at;  // when a worker that ended is started again
    bool respawn = false;
    bool ending = false;  // told to end: its channel is closed
};

// How long a receiver that left its port may take to come back (a restart
// into its bootloader or firmware) before its worker ends.
constexpr auto kReenumerationGrace = std::chrono::seconds(5);

class Service {
public:
    explicit Service(Session &s) : s_(s) {}
    int run();

private:
    bool listen_on(const std::string &path);
    void add_worker(std::string id, int only, std::string port);
    void spawn(Worker &w);
    void close_inherited();
    void became_ready();
    void spawn_fronts();
    void end_worker(Worker &w);
    void accept_client();
    void read_client(Client &c);
    void request(Client &c, const std::string &line);
    void read_worker(Worker &w);
    void worker_message(Worker &w, const std::string &line);
    void worker_ended(Worker &w, int status);
    void start_next(Worker &w);
    void reply(unsigned long client, const std::string &line);
    void broadcast(const std::string &line);
    void drop(Client &c, const char *why);
    void hotplug();
    void listeners_changed(int delta);
    void tell_listen(Worker &w);
    void plugged_in(const UsbReceiver &r);
    Worker *worker_at(const std::string &port);
    void set_receiver(Worker &w, wire::Json receiver, const char *event);
    int timeout_ms() const;
    void timers();
    Worker *route(const wire::Json &message, wire::Error &error);
    Client *find(unsigned long serial);
    wire::Json receivers() const;

    Session &s_;
    std::string path_;
    int listen_fd_ = -1;
    std::list<Client> clients_;
    std::list<Worker> workers_;
    std::unique_ptr<Discovery> discovery_;
    unsigned long next_serial_ = 1;
    long long next_worker_id_ = 1;
    bool stopping_ = false;
    bool ready_ = false;
    int listeners_ = 0;  // clients subscribed to the events
    // The fronts' process (MQTT, LIRC, web), when any front is on: a
    // client of the socket like any other.
    bool fronts_ = false;
    pid_t fronts_pid_ = -1;
    std::optional<Clock::time_point> fronts_respawn_at_;
};

Client *Service::find(unsigned long serial)
{
    for (auto &c : clients_) {
        if (c.serial == serial && !c.dead)
            return &c;
    }
    return nullptr;
}

void Service::drop(Client &c, const char *why)
{
    if (c.dead)
        return;
    if (why)
        log_line("client dropped: %s", why);
    c.dead = true;
    close(c.peer.fd);
    if (c.subscribed)
        listeners_changed(-1);
    // What it asked for and is still waiting is forgotten; what runs now is
    // stopped where stopping is safe (a button wait ends and the receiver
    // goes back to its normal mode; a firmware write goes on to its end).
    for (auto &w : workers_) {
        for (auto it = w.queue.begin(); it != w.queue.end();) {
            if (it->client != c.serial) {
                ++it;
            } else if (it->started) {
                if (w.pid > 0)
                    kill(w.pid, SIGTERM);
                it->client = 0;
                ++it;
            } else {
                it = w.queue.erase(it);
            }
        }
    }
}

void Service::reply(unsigned long serial, const std::string &line)
{
    Client *c = find(serial);
    if (!c)
        return;
    c->peer.out += line;
    c->peer.out += '\n';
    if (c->peer.out.size() > kMaxClientQueue) {
        drop(*c, "it does not read its replies");
        return;
    }
    if (!c->peer.flush())
        drop(*c, nullptr);
}

void Service::broadcast(const std::string &line)
{
    for (auto &c : clients_) {
        if (c.subscribed && !c.dead)
            reply(c.serial, line);
    }
}

wire::Json Service::receivers() const
{
    wire::Json list = wire::Json::array();
    for (const auto &w : workers_) {
        if (!w.receiver.is_null())
            list.push_back(w.receiver);
    }
    return list;
}

bool Service::listen_on(const std::string &path)
{
    sockaddr_un addr{};
    if (path.empty()) {
        fail(kUsage, "no place for the service's socket: set XDG_RUNTIME_DIR or NORBA_SOCKET, or pass --socket PATH");
        return false;
    }
    if (path.size() >= sizeof addr.sun_path) {
        fail(kUsage, "the socket path %s is too long", path.c_str());
        return false;
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        struct stat st {};
        const bool existed = stat(dir.c_str(), &st) == 0;
        if (!make_dirs(dir)) {
            fail(kFailed, "cannot create %s: %s", dir.c_str(), std::strerror(errno));
            return false;
        }
        // A directory made for the system's service lets every user reach
        // the socket in it, whose own mode then decides.
        if (!existed && geteuid() == 0)
            chmod(dir.c_str(), 0755);
    }
    // Created with no access for others; the group gets it below.
    wire::ListenFailure failure;
    listen_fd_ = wire::listen_unix(path, 0660, 64, failure);
    if (failure == wire::ListenFailure::in_use) {
        fail(kFailed, "a norba service already runs at %s", path.c_str());
        return false;
    }
    if (failure == wire::ListenFailure::not_socket) {
        fail(kFailed, "%s exists and is not a socket: remove it or pass --socket PATH", path.c_str());
        return false;
    }
    if (listen_fd_ < 0) {
        fail(kFailed, "cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // The group that the receiver's udev rules name reaches the socket,
    // where the service may give it (as root, or as a member).
    if (!wire::share_with_plugdev(path))
        log_line("cannot give %s to the group plugdev: %s", path.c_str(), std::strerror(errno));
    path_ = path;
    return true;
}

void Service::listeners_changed(int delta)
{
    // The workers ask their receivers for captures only while someone
    // listens: an idle service with no subscriber wakes nothing.
    const bool was = listeners_ > 0;
    listeners_ += delta;
    if ((listeners_ > 0) != was) {
        for (auto &w : workers_)
            tell_listen(w);
    }
}

void Service::tell_listen(Worker &w)
{
    if (w.peer.fd < 0)
        return;
    w.peer.out += wire::line_of({{"op", "listen"}, {"on", listeners_ > 0}});
    w.peer.out += '\n';
    w.peer.flush();
}

void Service::add_worker(std::string id, int only, std::string port)
{
    Worker &w = workers_.emplace_back();
    w.id = std::move(id);
    w.only = only;
    w.port = std::move(port);
    spawn(w);
}

// In a child of the service: what it holds for its clients and workers is
// not the child's.
void Service::close_inherited()
{
    if (listen_fd_ >= 0)
        close(listen_fd_);
    for (auto &c : clients_)
        close(c.peer.fd);
    for (auto &other : workers_) {
        if (other.peer.fd >= 0)
            close(other.peer.fd);
    }
    discovery_.reset();
}

// Every receiver found at the start has been looked at: a command, or a
// front's first 'list', finds them all.
void Service::became_ready()
{
    ready_ = true;
    sd_notify(0, "READY=1");
    // A stop that came first has nothing to stop the fronts with later.
    if (fronts_ && !stopping_)
        spawn_fronts();
}

void Service::spawn_fronts()
{
    fronts_respawn_at_.reset();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        log_line("cannot start the fronts: %s", std::strerror(errno));
        fronts_respawn_at_ = Clock::now() + std::chrono::seconds(1);
        return;
    }
    if (pid == 0) {
        close_inherited();
        set_front_debug(s_.opt.verbose > 0);
        _exit(fronts_main(path_));
    }
    fronts_pid_ = pid;
}

void Service::spawn(Worker &w)
{
    w.respawn = false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        log_line("cannot start a worker for %s: %s", w.id.c_str(), std::strerror(errno));
        w.respawn = true;
        w.respawn_at = Clock::now() + std::chrono::seconds(1);
        return;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        log_line("cannot start a worker for %s: %s", w.id.c_str(), std::strerror(errno));
        close(pair[0]);
        close(pair[1]);
        w.respawn = true;
        w.respawn_at = Clock::now() + std::chrono::seconds(1);
        return;
    }
    if (pid == 0) {
        close(pair[0]);
        close_inherited();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (w.only >= 0)
            setenv("NORBA_SIM_ONLY", std::to_string(w.only).c_str(), 1);
        if (!w.port.empty())
            nb_select_device(w.port.c_str());
        _exit(worker_main(s_, pair[1], w.id));
    }
    close(pair[1]);
    set_nonblocking(pair[0]);
    w.pid = pid;
    w.peer = Peer{};
    w.peer.fd = pair[0];
    if (listeners_ > 0)
        tell_listen(w);
    // What came for the receiver while its worker was down.
    start_next(w);
}

void Service::end_worker(Worker &w)
{
    if (w.ending)
        return;
    w.ending = true;
    w.respawn = false;
    if (w.pid > 0 && !w.queue.empty() && w.queue.front().started)
        kill(w.pid, SIGTERM);
    if (w.peer.fd >= 0)
        shutdown(w.peer.fd, SHUT_WR);
}

void Service::set_receiver(Worker &w, wire::Json receiver, const char *event)
{
    w.receiver = std::move(receiver);
    wire::Json e{{"event", event}};
    e["receiver"] = w.receiver.is_null() ? wire::Json{{"id", w.id}} : w.receiver;
    if (w.receiver.is_null())
        log_line("receiver %s: unplugged", w.id.c_str());
    else
        log_line("receiver %s: %s %s (%s)", w.id.c_str(), w.receiver.value("state", "?").c_str(),
                 w.receiver.value("version", "?").c_str(), event);
    broadcast(wire::line_of(e));
}

// How a child ended, from its wait status: "status 1" or "signal 9".
std::string ended_by(int status)
{
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                               : "status " + std::to_string(WEXITSTATUS(status));
}

void Service::worker_ended(Worker &w, int status)
{
    if (!w.ending)
        log_line("the worker of receiver %s ended (%s)", w.id.c_str(), ended_by(status).c_str());
    if (w.peer.fd >= 0) {
        close(w.peer.fd);
        w.peer.fd = -1;
    }
    w.pid = -1;
    for (auto &p : w.queue) {
        if (p.started && p.client)
            reply(p.client, wire::error_line(p.client_id, {"failed", "the receiver's worker ended during the "
                                                                     "request: try again"}));
    }
    while (!w.queue.empty() && w.queue.front().started)
        w.queue.pop_front();
    if (!w.receiver.is_null())
        set_receiver(w, nullptr, "unplugged");
    if (!stopping_ && !w.ending) {
        w.respawn = true;
        w.respawn_at = Clock::now() + std::chrono::seconds(1);
    }
}

void Service::start_next(Worker &w)
{
    if (w.queue.empty() || w.queue.front().started || w.pid < 0)
        return;
    Pending &p = w.queue.front();
    p.started = true;
    w.peer.out += p.line;
    w.peer.out += '\n';
    w.peer.flush();
}

Worker *Service::route(const wire::Json &message, wire::Error &error)
{
    auto named = wire::string_field(message, "receiver", false, error);
    if (!error.code.empty())
        return nullptr;
    if (named) {
        for (auto &w : workers_) {
            if (w.id == *named && !w.ending)
                return &w;
        }
        error = {"no_receiver", "no receiver \"" + *named + "\" is plugged in (see 'norba list')"};
        return nullptr;
    }
    // Without a name: the first receiver held, as a command on its own
    // opens the first one it finds.
    Worker *first = nullptr;
    for (auto &w : workers_) {
        if (w.ending)
            continue;
        if (!w.receiver.is_null())
            return &w;
        if (!first)
            first = &w;
    }
    if (!first)
        error = {"no_receiver", "no receiver found: is it plugged in? The norba service at " + path_ +
                                    " waits for one"};
    return first;
}

void Service::request(Client &c, const std::string &line)
{
    wire::Error error;
    auto req = wire::parse_request(line, error);
    if (!req) {
        wire::Json id;
        // An id is echoed when one can be read, so the client can match it.
        if (auto j = wire::Json::parse(line, nullptr, false); j.is_object() && j.contains("id") &&
                                                              (j["id"].is_number_integer() || j["id"].is_string()))
            id = j["id"];
        reply(c.serial, wire::error_line(id, error));
        return;
    }
    auto answer = [&](wire::Json result) {
        wire::Json r;
        r["id"] = req->id;
        r["result"] = std::move(result);
        reply(c.serial, wire::line_of(r));
    };
    if (req->op == "hello") {
        wire::Json h{{"api", wire::kApiVersion}, {"norba", NORBA_CLI_VERSION}};
        h["virtual_state"] = s_.virtual_mode ? wire::Json(s_.virtual_state) : wire::Json();
        return answer(h);
    }
    if (req->op == "list")
        return answer({{"receivers", receivers()}});
    if (req->op == "subscribe") {
        if (!c.subscribed) {
            c.subscribed = true;
            listeners_changed(+1);
        }
        return answer({{"subscribed", true}});
    }
    if (req->op == "cancel") {
        // Ends the wait of one of the client's own requests, as Ctrl-C ends
        // it in a terminal.
        auto target = req->message.find("target");
        for (auto &w : workers_) {
            for (auto &p : w.queue) {
                if (p.client == c.serial && target != req->message.end() && p.client_id == *target && p.started &&
                    w.pid > 0)
                    kill(w.pid, SIGTERM);
            }
        }
        return answer({{"cancelled", true}});
    }
    if (req->op == "answer") {
        // The answer to a question of one of the client's own requests.
        auto target = req->message.find("target");
        for (auto &w : workers_) {
            if (!w.queue.empty() && w.queue.front().started && w.queue.front().client == c.serial &&
                target != req->message.end() && w.queue.front().client_id == *target) {
                w.peer.out += wire::line_of({{"op", "answer"}, {"yes", wire::flag(req->message, "yes")}});
                w.peer.out += '\n';
                w.peer.flush();
            }
        }
        return answer({{"answered", true}});
    }
    Worker *w = route(req->message, error);
    if (!w)
        return reply(c.serial, wire::error_line(req->id, error));
    Pending p;
    p.client = c.serial;
    p.client_id = req->id;
    p.worker_id = next_worker_id_++;
    req->message["id"] = p.worker_id;
    req->message.erase("receiver");
    p.line = wire::line_of(req->message);
    w->queue.push_back(std::move(p));
    start_next(*w);
}

void Service::read_client(Client &c)
{
    char buf[65536];
    const ssize_t n = recv(c.peer.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        drop(c, nullptr);
        return;
    }
    c.peer.in.feed(buf, static_cast<size_t>(n));
    std::string line;
    bool too_long = false;
    while (!c.dead && c.peer.in.next(line, too_long)) {
        if (too_long)
            reply(c.serial, wire::error_line(nullptr, {"too_long", "a request line is longer than 1 MiB"}));
        else if (!line.empty())
            request(c, line);
    }
}

void Service::worker_message(Worker &w, const std::string &line)
{
    wire::Json m = wire::Json::parse(line, nullptr, false);
    if (!m.is_object())
        return;
    if (m.contains("id") && m["id"].is_number_integer()) {
        if (w.queue.empty() || !w.queue.front().started || w.queue.front().worker_id != m["id"].get<long long>())
            return;
        Pending &p = w.queue.front();
        const bool done = !m.contains("event");
        m["id"] = p.client_id;
        if (p.client)
            reply(p.client, wire::line_of(m));
        else if (done)
            // What a client that went away left running (a firmware or
            // configuration write goes on to its end): its result is logged.
            log_line("receiver %s: a request of a client that went away ended with exit status %d%s%s", w.id.c_str(),
                     m.value("exit_status", -1), m.contains("error") ? ": " : "",
                     m.contains("error") ? m["error"].value("message", "").c_str() : "");
        if (done) {
            w.queue.pop_front();
            start_next(w);
        }
        return;
    }
    const std::string event = m.value("event", "");
    if (!w.reported) {
        w.reported = true;
        // Ready once every receiver found at the start has been looked at:
        // a command right after the start finds it.
        bool all = true;
        for (const auto &other : workers_)
            all = all && other.reported;
        if (all && !ready_)
            became_ready();
    }
    // The receiver's state, kept for 'list'; the events go to subscribers
    // with the receiver's id.
    if (event == "absent")
        return;
    if (event == "plugged" || event == "reenumerated" || event == "unplugged") {
        wire::Json r = event == "unplugged" ? wire::Json() : m["receiver"];
        if (r.is_object())
            r["id"] = w.id;
        // A worker that found its receiver again after a restart of it
        // (bootloader and back) tells it as a re-enumeration.
        const bool back = event == "plugged" && !w.receiver.is_null();
        set_receiver(w, std::move(r), back ? "reenumerated" : event.c_str());
        return;
    }
    if (m.contains("receiver") || event.empty())
        return;
    m["receiver"] = w.id;
    broadcast(wire::line_of(m));
}

void Service::read_worker(Worker &w)
{
    char buf[65536];
    const ssize_t n = read(w.peer.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        close(w.peer.fd);
        w.peer.fd = -1;
        return;
    }
    w.peer.in.feed(buf, static_cast<size_t>(n));
    std::string line;
    bool too_long = false;
    while (w.peer.in.next(line, too_long)) {
        if (!too_long)
            worker_message(w, line);
    }
}

void Service::accept_client()
{
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    Client c;
    c.serial = next_serial_++;
    c.peer.fd = fd;
    clients_.push_back(std::move(c));
}

Worker *Service::worker_at(const std::string &port)
{
    for (auto &w : workers_) {
        if (w.port == port && !w.ending)
            return &w;
    }
    return nullptr;
}

void Service::plugged_in(const UsbReceiver &r)
{
    if (Worker *w = worker_at(r.port)) {
        // Back on its port (a restart into its bootloader or firmware):
        // the worker that holds it goes on.
        w->removed = false;
        return;
    }
    // Named by its serial number, else by its port (also when another
    // receiver has the same serial number).
    std::string id = r.serial.empty() ? r.port : r.serial;
    for (const auto &w : workers_) {
        if (w.id == id)
            id = r.port;
    }
    add_worker(id, -1, r.port);
}

void Service::hotplug()
{
    for (const auto &change : discovery_->changes()) {
        if (change.added) {
            plugged_in(change.receiver);
        } else if (Worker *w = worker_at(change.receiver.port); w && !w->removed) {
            // Its worker waits a moment: a receiver restarting into its
            // bootloader or firmware comes back on the same port.
            w->removed = true;
            w->removed_at = Clock::now();
        }
    }
}

int Service::timeout_ms() const
{
    std::optional<Clock::time_point> next = fronts_respawn_at_;
    for (const auto &w : workers_) {
        if (w.respawn && (!next || w.respawn_at < *next))
            next = w.respawn_at;
        if (w.removed && !w.ending && (!next || w.removed_at + kReenumerationGrace < *next))
            next = w.removed_at + kReenumerationGrace;
    }
    if (!next)
        return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

void Service::timers()
{
    const auto now = Clock::now();
    if (fronts_respawn_at_ && now >= *fronts_respawn_at_ && !stopping_)
        spawn_fronts();
    for (auto &w : workers_) {
        if (w.respawn && now >= w.respawn_at && !stopping_)
            spawn(w);
        // Gone for good, and nothing of it runs: an upgrade in progress
        // keeps its worker until it ends.
        if (w.removed && !w.ending && now >= w.removed_at + kReenumerationGrace &&
            (w.queue.empty() || !w.queue.front().started)) {
            for (auto &p : w.queue) {
                if (p.client)
                    reply(p.client, wire::error_line(p.client_id, {"no_receiver", "the receiver " + w.id +
                                                                                      " was unplugged"}));
            }
            w.queue.clear();
            end_worker(w);
        }
    }
}

int Service::run()
{
    if (!listen_on(service_socket_path(s_.opt)))
        return kFailed;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sig_fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    fronts_ = any_front_enabled();
    if (s_.virtual_mode) {
        // The virtual receivers of the state file, one worker each.
        const std::string &models = s_.opt.virtual_model;
        const int count = 1 + static_cast<int>(std::count(models.begin(), models.end(), ','));
        for (int i = 0; i < count; ++i)
            add_worker("virtual-" + std::to_string(i + 1), i, "");
    } else {
        discovery_ = std::make_unique<Discovery>();
        if (discovery_->ok()) {
            for (const auto &r : discovery_->plugged())
                plugged_in(r);
        } else {
            // Without udev: one worker that takes the first receiver it
            // finds and looks again once a second while it has none.
            log_line("no device events from udev: serving the first receiver found");
            discovery_.reset();
            add_worker("usb", -1, "");
        }
    }
    log_line("listening on %s", path_.c_str());
    if (workers_.empty())
        became_ready();

    std::vector<pollfd> fds;
    std::vector<Worker *> polled;
    while (!(stopping_ && fronts_pid_ < 0 &&
             std::none_of(workers_.begin(), workers_.end(), [](const Worker &w) { return w.pid > 0; }))) {
        fds.clear();
        polled.clear();
        fds.push_back({sig_fd, POLLIN, 0});
        fds.push_back({stopping_ ? -1 : listen_fd_, POLLIN, 0});
        fds.push_back({discovery_ ? discovery_->fd() : -1, POLLIN, 0});
        for (auto &w : workers_) {
            fds.push_back({w.peer.fd, static_cast<short>(POLLIN | (w.peer.out.empty() ? 0 : POLLOUT)), 0});
            polled.push_back(&w);
        }
        const size_t first_client = fds.size();
        for (auto &c : clients_)
            fds.push_back({c.peer.fd, static_cast<short>(POLLIN | (c.peer.out.empty() ? 0 : POLLOUT)), 0});
        const int ready = poll(fds.data(), fds.size(), stopping_ ? -1 : timeout_ms());
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            while (read(sig_fd, &si, sizeof si) == sizeof si) {
                if (si.ssi_signo == SIGCHLD) {
                    int status = 0;
                    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
                        if (pid == fronts_pid_) {
                            fronts_pid_ = -1;
                            if (!stopping_) {
                                log_line("the fronts ended (%s): started again in a second",
                                         ended_by(status).c_str());
                                fronts_respawn_at_ = Clock::now() + std::chrono::seconds(1);
                            }
                        }
                        for (auto &w : workers_) {
                            if (w.pid == pid)
                                worker_ended(w, status);
                        }
                    }
                } else if (!stopping_) {
                    log_line("stopping");
                    sd_notify(0, "STOPPING=1");
                    stopping_ = true;
                    // A wait in progress ends and the receiver goes back to
                    // its normal mode; each worker ends once its channel
                    // closes after the request it runs.
                    for (auto &w : workers_)
                        end_worker(w);
                    if (fronts_pid_ > 0)
                        kill(fronts_pid_, SIGTERM);
                }
            }
        }
        if (fds[1].revents & POLLIN)
            accept_client();
        if (fds[2].revents & POLLIN)
            hotplug();
        for (size_t i = 0; i < polled.size(); ++i) {
            Worker &w = *polled[i];
            const short rev = fds[3 + i].revents;
            if (rev & (POLLIN | POLLHUP | POLLERR))
                read_worker(w);
            if (rev & POLLOUT)
                w.peer.flush();
        }
        size_t i = first_client;
        for (auto &c : clients_) {
            if (i >= fds.size())
                break;
            const short rev = fds[i++].revents;
            if (c.dead)
                continue;
            if (rev & POLLOUT && !c.peer.flush())
                drop(c, nullptr);
            if (!c.dead && rev & (POLLIN | POLLHUP | POLLERR))
                read_client(c);
        }
        clients_.remove_if([](const Client &c) { return c.dead; });
        if (!stopping_)
            timers();
        workers_.remove_if([](const Worker &w) { return w.ending && w.pid < 0; });
    }
    for (auto &c : clients_)
        close(c.peer.fd);
    close(listen_fd_);
    unlink(path_.c_str());
    log_line("stopped");
    return kOk;
}

}  // namespace


int cmd_serve(Session &s)
{
    if (std::string error; !load_serve_config(error))
        return fail(kUsage, "%s", error.c_str());
    Service service(s);
    return service.run();
}

}  // namespace norbacli
