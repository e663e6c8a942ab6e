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

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>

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

// A request on its way through the worker.
struct Pending {
    unsigned long client = 0;  // the client's serial
    wire::Json client_id;     // the id the client gave
    long long worker_id = 0;
    std::string line;  // the request as the worker gets it
    bool started = false;
};

class Service {
public:
    explicit Service(Session &s) : s_(s) {}
    int run();

private:
    bool listen_on(const std::string &path);
    void spawn_worker();
    void accept_client();
    void read_client(Client &c);
    void request(Client &c, const std::string &line);
    void read_worker();
    void worker_message(const std::string &line);
    void worker_ended(int status);
    void start_next();
    void reply(unsigned long client, const std::string &line);
    void broadcast(const std::string &line);
    void drop(Client &c, const char *why);
    Client *find(unsigned long serial);
    wire::Json receivers() const;

    Session &s_;
    std::string path_;
    int listen_fd_ = -1;
    std::list<Client> clients_;
    unsigned long next_serial_ = 1;
    long long next_worker_id_ = 1;

    // The worker and the receiver it holds.
    pid_t worker_ = -1;
    Peer worker_peer_;
    std::deque<Pending> queue_;
    wire::Json receiver_;  // null while none is held
    bool stopping_ = false;
    bool ready_ = false;
    int respawn_ms_ = -1;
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
    // What it asked for and is still waiting is forgotten; what runs now is
    // stopped where stopping is safe (a button wait ends and the receiver
    // goes back to its normal mode; a firmware write goes on to its end).
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->client != c.serial) {
            ++it;
        } else if (it->started) {
            kill(worker_, SIGTERM);
            it->client = 0;
            ++it;
        } else {
            it = queue_.erase(it);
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
    if (!receiver_.is_null())
        list.push_back(receiver_);
    return list;
}

bool Service::listen_on(const std::string &path)
{
    sockaddr_un addr{};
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
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket that no service answers on any more is left from one that
    // ended without cleaning up; a live one is another service.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        close(probe);
        fail(kFailed, "a norba service already runs at %s", path.c_str());
        return false;
    }
    if (probe >= 0)
        close(probe);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fail(kFailed, "%s exists and is not a socket: remove it or pass --socket PATH", path.c_str());
            return false;
        }
        unlink(path.c_str());
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Created with no access for others; opened to the group below.
    const mode_t old = umask(0117);
    const bool bound = listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || listen(listen_fd_, 64) != 0) {
        fail(kFailed, "cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // Run as root, the service lets the group that the receiver's udev
    // rules name reach it, and no one else.
    if (geteuid() == 0) {
        if (const group *g = getgrnam("plugdev"); g && chown(path.c_str(), 0, g->gr_gid) != 0)
            log_line("cannot give %s to the group plugdev: %s", path.c_str(), std::strerror(errno));
    }
    path_ = path;
    return true;
}

void Service::spawn_worker()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        log_line("cannot start a worker: %s", std::strerror(errno));
        respawn_ms_ = 1000;
        return;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        log_line("cannot start a worker: %s", std::strerror(errno));
        close(pair[0]);
        close(pair[1]);
        respawn_ms_ = 1000;
        return;
    }
    if (pid == 0) {
        close(pair[0]);
        if (listen_fd_ >= 0)
            close(listen_fd_);
        for (auto &c : clients_)
            close(c.peer.fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        _exit(worker_main(s_, pair[1], receiver_id(s_)));
    }
    close(pair[1]);
    set_nonblocking(pair[0]);
    worker_ = pid;
    worker_peer_ = Peer{};
    worker_peer_.fd = pair[0];
    respawn_ms_ = -1;
}

void Service::worker_ended(int status)
{
    log_line("the receiver's worker ended (%s %d)", WIFSIGNALED(status) ? "signal" : "status",
             WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    if (worker_peer_.fd >= 0) {
        close(worker_peer_.fd);
        worker_peer_.fd = -1;
    }
    worker_ = -1;
    for (auto &p : queue_) {
        if (p.started && p.client)
            reply(p.client, wire::error_line(p.client_id, {"failed", "the receiver's worker ended during the "
                                                                     "request: try again"}));
    }
    while (!queue_.empty() && queue_.front().started)
        queue_.pop_front();
    if (!receiver_.is_null()) {
        wire::Json e{{"event", "unplugged"}};
        e["receiver"] = {{"id", receiver_["id"]}};
        receiver_ = nullptr;
        broadcast(wire::line_of(e));
    }
    if (!stopping_)
        respawn_ms_ = 1000;
}

void Service::start_next()
{
    if (queue_.empty() || queue_.front().started || worker_ < 0)
        return;
    Pending &p = queue_.front();
    p.started = true;
    worker_peer_.out += p.line;
    worker_peer_.out += '\n';
    worker_peer_.flush();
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
        c.subscribed = true;
        return answer({{"subscribed", true}});
    }
    if (req->op == "cancel") {
        // Ends the wait of one of the client's own requests, as Ctrl-C ends
        // it in a terminal.
        auto target = req->message.find("target");
        for (auto &p : queue_) {
            if (p.client == c.serial && target != req->message.end() && p.client_id == *target && p.started)
                kill(worker_, SIGTERM);
        }
        return answer({{"cancelled", true}});
    }
    if (auto r = wire::string_field(req->message, "receiver", false, error); !error.code.empty()) {
        return reply(c.serial, wire::error_line(req->id, error));
    } else if (r && (receiver_.is_null() || receiver_["id"] != *r)) {
        return reply(c.serial, wire::error_line(req->id, {"no_receiver", "no receiver \"" + *r +
                                                                             "\" is plugged in (see 'list')"}));
    }
    Pending p;
    p.client = c.serial;
    p.client_id = req->id;
    p.worker_id = next_worker_id_++;
    req->message["id"] = p.worker_id;
    p.line = wire::line_of(req->message);
    queue_.push_back(std::move(p));
    start_next();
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

void Service::worker_message(const std::string &line)
{
    wire::Json m = wire::Json::parse(line, nullptr, false);
    if (!m.is_object())
        return;
    if (m.contains("id") && m["id"].is_number_integer()) {
        if (queue_.empty() || !queue_.front().started || queue_.front().worker_id != m["id"].get<long long>())
            return;
        Pending &p = queue_.front();
        const bool done = !m.contains("event");
        m["id"] = p.client_id;
        if (p.client)
            reply(p.client, wire::line_of(m));
        if (done) {
            queue_.pop_front();
            start_next();
        }
        return;
    }
    // An event of the receiver: the service keeps its state for 'list'.
    const std::string event = m.value("event", "");
    if (!ready_) {
        // Ready once the worker has looked for the receiver: a command
        // right after the start finds it.
        ready_ = true;
        sd_notify(0, "READY=1");
    }
    if (event == "absent")
        return;
    if (event == "plugged" || event == "reenumerated") {
        receiver_ = m["receiver"];
        log_line("receiver %s: %s %s", receiver_.value("id", "?").c_str(), receiver_.value("state", "?").c_str(),
                 receiver_.value("version", "?").c_str());
    } else if (event == "unplugged") {
        receiver_ = nullptr;
        log_line("receiver unplugged");
    }
    broadcast(wire::line_of(m));
}

void Service::read_worker()
{
    char buf[65536];
    const ssize_t n = read(worker_peer_.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        close(worker_peer_.fd);
        worker_peer_.fd = -1;
        return;
    }
    worker_peer_.in.feed(buf, static_cast<size_t>(n));
    std::string line;
    bool too_long = false;
    while (worker_peer_.in.next(line, too_long)) {
        if (!too_long)
            worker_message(line);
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
    spawn_worker();
    log_line("listening on %s", path_.c_str());

    std::vector<pollfd> fds;
    while (!(stopping_ && worker_ < 0)) {
        fds.clear();
        fds.push_back({sig_fd, POLLIN, 0});
        fds.push_back({stopping_ ? -1 : listen_fd_, POLLIN, 0});
        fds.push_back({worker_peer_.fd, static_cast<short>(POLLIN | (worker_peer_.out.empty() ? 0 : POLLOUT)), 0});
        for (auto &c : clients_)
            fds.push_back({c.peer.fd, static_cast<short>(POLLIN | (c.peer.out.empty() ? 0 : POLLOUT)), 0});
        const int ready = poll(fds.data(), fds.size(), respawn_ms_);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && respawn_ms_ >= 0 && !stopping_) {
            spawn_worker();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            while (read(sig_fd, &si, sizeof si) == sizeof si) {
                if (si.ssi_signo == SIGCHLD) {
                    int status = 0;
                    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
                        if (pid == worker_)
                            worker_ended(status);
                    }
                } else if (!stopping_) {
                    log_line("stopping");
                    sd_notify(0, "STOPPING=1");
                    stopping_ = true;
                    respawn_ms_ = -1;
                    // A wait in progress ends and the receiver goes back to
                    // its normal mode; the worker ends once its channel
                    // closes after the request it runs.
                    if (worker_ > 0 && !queue_.empty() && queue_.front().started)
                        kill(worker_, SIGTERM);
                    if (worker_ > 0)
                        shutdown(worker_peer_.fd, SHUT_WR);
                }
            }
        }
        if (fds[1].revents & POLLIN)
            accept_client();
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
            read_worker();
        if (fds[2].revents & POLLOUT)
            worker_peer_.flush();
        size_t i = 3;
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
    }
    for (auto &c : clients_)
        close(c.peer.fd);
    close(listen_fd_);
    unlink(path_.c_str());
    log_line("stopped");
    return kOk;
}

}  // namespace

std::string receiver_id(const Session &s)
{
    // One receiver is held for now: the virtual one is named after its
    // models, a real one after its bus.
    return s.virtual_mode ? "virtual:" + s.opt.virtual_model : "usb";
}

int cmd_serve(Session &s)
{
    Service service(s);
    return service.run();
}

}  // namespace norbacli
