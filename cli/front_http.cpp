// The service's front for the web page and its JSON/HTTP API: the page's
// files, POST /api/request (one request of the local API, its reply), GET
// /api/events (the service's events as Server-Sent Events), and the .ir
// files of the codes directory. Every request needs the token printed at
// start; the page can transmit IR, rewrite the receiver and flash it.
#include "files.h"
#include "fronts_module.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <norba/irproto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "api_client.h"
#include "operations.h"
#include "wire.h"

namespace norbacli {

namespace {

using wire::Json;

constexpr const char *kName = "http";
// A request body holds at most one line of the local API (which carries
// uploaded files as base64).
constexpr size_t kMaxBody = wire::kMaxLine;
// Server-Sent Events streams held at once; each holds a thread of the pool.
// A stream whose page went away is found out at its next write: an idle
// stream gets a comment every kIdleSeconds.
constexpr size_t kMaxStreams = 16;
constexpr int kIdleSeconds = 5;
constexpr size_t kThreads = kMaxStreams + 8;
// Events waiting for one slow page before it is dropped (its EventSource
// reconnects and lists the receivers again).
constexpr size_t kMaxQueued = 2048;
// The output a request's events may add to its reply.
constexpr size_t kMaxEventBytes = size_t{4} << 20;
// An .ir file of the codes directory that is read (the most one request of
// the local API carries), and how many are listed.
constexpr off_t kMaxCodeFile = static_cast<off_t>(wire::kMaxFileBytes);
constexpr size_t kMaxCodeFiles = 256;
constexpr size_t kMaxRawDurations = NB_IRFILE_RAW_MAX;

// ADDR:PORT, [ADDR6]:PORT, localhost:PORT or PORT; false with error when it
// is none.
bool parse_listen(const std::string &text, std::string &host, int &port, std::string &error)
{
    std::string port_text = text;
    host = "127.0.0.1";
    if (text.rfind("localhost:", 0) == 0) {
        port_text = text.substr(10);
    } else if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            error = "--http " + text + ": expected [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1 && inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
        error = "--http " + text + ": " + host + " is not an IP address";
        return false;
    }
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos || std::stoi(port_text) > 65535) {
        error = "--http " + text + ": the port is not a number from 0 to 65535";
        return false;
    }
    port = std::stoi(port_text);
    return true;
}

bool is_loopback(const std::string &host)
{
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool is_wildcard(const std::string &host)
{
    return host == "0.0.0.0" || host == "::";
}

bool is_ip_literal(const std::string &host)
{
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Equal without telling, by how long it takes, where they first differ.
bool same_secret(const std::string &given, const std::string &token)
{
    if (given.size() != token.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

bool new_token(std::string &token)
{
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return true;
}

// The page's files: share/norba/web of the tree norba runs from (bin/norba
// installed, cli/norba in a build tree, which gets a copy of them).
std::string default_root()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    exe[n] = '\0';
    return dir_name(dir_name(exe)) + "/share/norba/web";
}

struct Asset {
    std::string type;
    std::string body;
};

bool load_assets(const std::string &root, std::map<std::string, Asset> &assets, std::string &error)
{
    static const std::pair<const char *, const char *> files[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
    };
    for (const auto &[name, type] : files) {
        std::ifstream in(root + "/" + name, std::ios::binary);
        if (!in) {
            error = "cannot read the page's file " + root + "/" + name + " (see --http-root)";
            return false;
        }
        std::ostringstream body;
        body << in.rdbuf();
        assets["/" + std::string(name)] = {type, body.str()};
    }
    return true;
}

// Which .ir files of the codes directory the page may use: regular files
// named NAME.ir directly in it.
bool is_code_file_name(const std::string &name)
{
    return name.size() > 3 && name.size() <= 255 && name.compare(name.size() - 3, 3, ".ir") == 0 &&
           name.find('/') == std::string::npos && name[0] != '.';
}

// A regular file of at most kMaxCodeFile bytes (the most the local API
// carries).
bool read_file(const std::string &path, std::string &text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxCodeFile;
    text.clear();
    char buf[65536];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        ok = text.size() <= static_cast<size_t>(kMaxCodeFile);
    }
    close(fd);
    return ok;
}

bool read_code_file(const std::string &dir, const std::string &name, std::string &text)
{
    return is_code_file_name(name) && read_file(dir + "/" + name, text);
}

extern "C" char **environ;

// What 'norba --json ARGS' prints, run as any client runs it: the commands
// that need no receiver (key names, a firmware image's header) run in the
// client, never in the service.
Json run_norba(const std::vector<std::string> &args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return nullptr;
    std::vector<std::string> words{"norba", "--json"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = rc == 0 ? read(out[0], buf, sizeof buf) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (text.size() < wire::kMaxLine)
            text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (rc == 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const Json j = Json::parse(text, nullptr, false);
    return j.is_object() ? j : Json(nullptr);
}

// A firmware image's header and whether it passes the checks, as 'norba
// image' tells them, from a private copy of its bytes.
Json judge_image(const std::string &bytes)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/norba-image-XXXXXX";
    if (!mkdtemp(dir.data()))
        return nullptr;
    const std::string path = dir + "/image.bin";
    Json j;
    {
        std::ofstream f(path, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        j = f ? run_norba({"image", path}) : Json(nullptr);
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    if (j.is_object())
        j.erase("file");
    return j;
}

// The backups the service took (format, load, normalize): name, size and
// time of each, newest first.
struct Backup {
    std::string name;
    off_t size;
    timespec modified;  // to the nanosecond: several may come in one second
};

constexpr size_t kMaxBackups = 500;

std::vector<Backup> list_backups(const std::string &dir, const std::string &stem)
{
    std::vector<Backup> found;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return found;
    const std::string prefix = stem + "-";
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - 4, 4, ".cfg") == 0 && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            found.push_back({name, st.st_size, st.st_mtim});
    }
    closedir(d);
    std::sort(found.begin(), found.end(), [](const Backup &a, const Backup &b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec > b.modified.tv_sec;
        return a.modified.tv_nsec != b.modified.tv_nsec ? a.modified.tv_nsec > b.modified.tv_nsec : a.name > b.name;
    });
    if (found.size() > kMaxBackups)
        found.resize(kMaxBackups);
    return found;
}

// One page's stream of events.
struct Stream {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    bool ended = false;
};

class HttpFront final : public Front {
public:
    HttpFront(const FrontContext &context, std::string host, std::string token, std::map<std::string, Asset> assets)
        : context_(context), host_(std::move(host)), token_(std::move(token)), assets_(std::move(assets))
    {
    }

    // The connection to the service, subscribed, whose events go to publish,
    // and the service's virtual receiver's state file (empty: real ones),
    // beside which its backups are.
    void attach(std::unique_ptr<ApiClient> api, const std::string &virtual_state)
    {
        api_ = std::move(api);
        if (!backup_place(!virtual_state.empty(), virtual_state, backup_dir_, backup_stem_))
            backup_dir_.clear();
    }

    ~HttpFront() override
    {
        stopping_ = true;
        {
            const std::lock_guard lock(streams_mutex_);
            for (auto &s : streams_) {
                const std::lock_guard l(s->mutex);
                s->ended = true;
                s->wake.notify_all();
            }
        }
        // Waits that a page started end as Ctrl-C ends them, so that the
        // pool's threads come back.
        {
            const std::lock_guard lock(inflight_mutex_);
            for (const auto &[client_id, api_id] : inflight_)
                api_->cancel(api_id);
        }
        server_.stop();
        if (thread_.joinable())
            thread_.join();
        // Its reader publishes to the streams: it goes before them.
        api_.reset();
        if (!url_file_.empty())
            unlink(url_file_.c_str());
    }

    // Binds, writes the URL file and starts serving; false after logging.
    bool start(int requested_port)
    {
        server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
        server_.set_payload_max_length(kMaxBody);
        // Replies and events are small writes that must go out at once, not
        // wait for the peer's delayed acknowledgement.
        server_.set_tcp_nodelay(true);
        // The server's stop waits for idle kept-alive connections: a short
        // wait keeps the service's stop quick while a page is open.
        server_.set_keep_alive_timeout(1);
        server_.set_read_timeout(10);
        server_.set_write_timeout(10);
        server_.set_pre_routing_handler(
            [this](const httplib::Request &req, httplib::Response &res) { return guard(req, res); });
        server_.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
            res.status = 500;
            res.set_content("internal error\n", "text/plain");
        });
        routes();
        port_ = requested_port;
        const bool bound = requested_port == 0 ? (port_ = server_.bind_to_any_port(host_)) > 0
                                               : server_.bind_to_port(host_, requested_port);
        if (!bound) {
            front_log(kName, "cannot listen on %s port %d: %s", host_.c_str(), requested_port, std::strerror(errno));
            return false;
        }
        const std::string host_text = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        const std::string shown = is_wildcard(host_) ? "127.0.0.1" : host_text;
        const std::string url = "http://" + shown + ":" + std::to_string(port_) + "/?token=" + token_;
        url_file_ = dir_name(context_.socket_path) + "/http.url";
        write_url_file(url);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        if (!is_loopback(host_))
            front_log(kName, "WARNING: listening on %s, which other hosts may reach: anyone holding the token may "
                             "transmit IR, rewrite and flash the receivers",
                      host_text.c_str());
        front_log(kName, "configuration page at %s", url.c_str());
        return true;
    }

    // Every event of the service, to every page's stream.
    void publish(const Json &event)
    {
        const std::string text = "data: " + event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
        const std::lock_guard lock(streams_mutex_);
        for (auto &s : streams_) {
            const std::lock_guard l(s->mutex);
            if (s->queue.size() >= kMaxQueued)
                s->ended = true;
            else
                s->queue.push_back(text);
            s->wake.notify_all();
        }
    }

private:
    void write_url_file(const std::string &url)
    {
        const int fd = open(url_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        const std::string line = url + "\n";
        if (fd < 0 || fchmod(fd, 0600) != 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            front_log(kName, "cannot write %s: %s", url_file_.c_str(), std::strerror(errno));
            url_file_.clear();
        }
        if (fd >= 0)
            close(fd);
    }

    static void refuse(httplib::Response &res, int status, const std::string &why)
    {
        res.status = status;
        res.set_content(Json{{"error", {{"code", status == 401 ? "unauthorized" : "forbidden"}, {"message", why}}}}.dump(),
                        "application/json");
    }

    std::string cookie_name() const { return "norba_token_" + std::to_string(port_); }

    // The token a request carries: its header, its cookie, or (the page's
    // own URL only) its query.
    std::string token_of(const httplib::Request &req) const
    {
        if (req.has_header("X-Norba-Token"))
            return req.get_header_value("X-Norba-Token");
        const std::string cookies = req.get_header_value("Cookie");
        const std::string want = cookie_name() + "=";
        size_t at = 0;
        while (at < cookies.size()) {
            const size_t start = cookies.find_first_not_of(' ', at);
            if (start == std::string::npos)
                break;
            size_t end = cookies.find(';', start);
            if (end == std::string::npos)
                end = cookies.size();
            if (cookies.compare(start, want.size(), want) == 0)
                return cookies.substr(start + want.size(), end - start - want.size());
            at = end + 1;
        }
        if (req.path == "/" && req.has_param("token"))
            return req.get_param_value("token");
        return {};
    }

    // The Host a request names must be this server: "localhost" or the
    // address it listens on (any address, when it listens on all), with its
    // port. A name that resolves here by DNS rebinding names neither.
    bool host_allowed(const std::string &header) const
    {
        std::string name;
        std::string port;
        if (!header.empty() && header[0] == '[') {
            const auto close = header.find(']');
            if (close == std::string::npos)
                return false;
            name = header.substr(1, close - 1);
            if (close + 1 < header.size()) {
                if (header[close + 1] != ':')
                    return false;
                port = header.substr(close + 2);
            }
        } else {
            const auto colon = header.rfind(':');
            name = header.substr(0, colon);
            if (colon != std::string::npos)
                port = header.substr(colon + 1);
        }
        if (port != std::to_string(port_))
            return false;
        name = lower(name);
        if (name == "localhost")
            return true;
        if (is_wildcard(host_))
            return is_ip_literal(name);
        return name == host_;
    }

    httplib::Server::HandlerResponse guard(const httplib::Request &req, httplib::Response &res)
    {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        if (!host_allowed(req.get_header_value("Host"))) {
            refuse(res, 403, "this server answers to its own address only");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            refuse(res, 403, "requests from other sites are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!same_secret(token_of(req), token_)) {
            refuse(res, 401, "open the URL with the token that 'norba serve' printed (also in its http.url file)");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A form of another site can post with the cookie but never with a
        // header of its own choosing.
        if (req.method != "GET" && req.method != "HEAD" &&
            !same_secret(req.get_header_value("X-Norba-Token"), token_)) {
            refuse(res, 403, "a request that changes something needs the X-Norba-Token header");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void routes()
    {
        server_.Get("/", [this](const httplib::Request &req, httplib::Response &res) {
            std::string page = assets_.at("/index.html").body;
            const std::string mark = "@TOKEN@";
            if (const auto at = page.find(mark); at != std::string::npos)
                page.replace(at, mark.size(), token_);
            if (req.has_param("token"))
                res.set_header("Set-Cookie", cookie_name() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                           "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
            res.set_header("X-Frame-Options", "DENY");
            res.set_content(page, "text/html; charset=utf-8");
        });
        for (const auto &[path, asset] : assets_) {
            if (path == "/index.html")
                continue;
            server_.Get(path, [this, path = path](const httplib::Request &, httplib::Response &res) {
                const Asset &a = assets_.at(path);
                res.set_content(a.body, a.type);
            });
        }
        server_.Post("/api/request", [this](const httplib::Request &req, httplib::Response &res) {
            res.set_content(forward(req.body).dump(-1, ' ', false, Json::error_handler_t::replace),
                            "application/json");
        });
        server_.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) { events(res); });
        server_.Get("/api/codes", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(codes().dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
        });
        server_.Post("/api/send-code", [this](const httplib::Request &req, httplib::Response &res) {
            res.set_content(send_code(req.body).dump(-1, ' ', false, Json::error_handler_t::replace),
                            "application/json");
        });
        server_.Get("/api/backups", [this](const httplib::Request &, httplib::Response &res) {
            Json list = Json::array();
            for (const Backup &b : backups())
                list.push_back({{"name", b.name}, {"size", b.size}, {"modified", static_cast<long long>(b.modified.tv_sec)}});
            res.set_content(Json{{"backups", list}}.dump(), "application/json");
        });
        server_.Get("/api/backup", [this](const httplib::Request &req, httplib::Response &res) {
            // Only a name the listing gives, so no other file is ever read.
            const std::string name = req.get_param_value("name");
            std::string bytes;
            for (const Backup &b : backups()) {
                if (b.name == name && read_file(backup_dir_ + "/" + name, bytes)) {
                    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
                    res.set_content(bytes, "application/octet-stream");
                    return;
                }
            }
            res.status = 404;
            res.set_content(Json{{"error", {{"code", "usage"}, {"message", "no such backup"}}}}.dump(),
                            "application/json");
        });
        server_.Get("/api/keynames", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(run_norba({"keynames"}).dump(), "application/json");
        });
        server_.Post("/api/image", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content(judge_image(req.body).dump(-1, ' ', false, Json::error_handler_t::replace),
                            "application/json");
        });
        server_.Post("/api/irfile", [](const httplib::Request &req, httplib::Response &res) {
            std::string text;
            std::string error;
            if (!ir_file(req.body, text, error)) {
                res.status = 400;
                res.set_content(Json{{"error", {{"code", "usage"}, {"message", error}}}}.dump(), "application/json");
                return;
            }
            res.set_content(text, "text/plain; charset=utf-8");
        });
    }

    std::vector<Backup> backups() const
    {
        return backup_dir_.empty() ? std::vector<Backup>() : list_backups(backup_dir_, backup_stem_);
    }

    static Json error_reply(const Json &id, const char *code, const std::string &message)
    {
        return {{"id", id}, {"error", {{"code", code}, {"message", message}}}};
    }

    // One request of the local API, sent as the page wrote it; its final
    // reply with the page's own id, and the request's events (a command
    // line's output) as "events".
    Json forward(const std::string &body)
    {
        Json request = Json::parse(body, nullptr, false);
        if (request.is_discarded())
            return error_reply(nullptr, "bad_json", "the request is not valid JSON");
        if (!request.is_object())
            return error_reply(nullptr, "bad_request", "the request is not a JSON object");
        Json client_id = request.value("id", Json());
        if (!client_id.is_null() && !client_id.is_number_integer() && !client_id.is_string())
            return error_reply(nullptr, "bad_request", "\"id\" must be an integer or a string");
        const std::string key = client_id.dump();
        // The targets of cancel and answer are the page's ids; the service
        // knows this connection's.
        if (auto target = request.find("target"); target != request.end()) {
            const std::lock_guard lock(inflight_mutex_);
            const auto it = inflight_.find(target->dump());
            *target = it != inflight_.end() ? Json(it->second) : Json("none");
        }
        struct Outcome {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            Json reply;
            Json events = Json::array();
            size_t event_bytes = 0;
        };
        auto outcome = std::make_shared<Outcome>();
        const long long api_id = api_->send(std::move(request), [outcome](const Json &m) {
            const std::lock_guard lock(outcome->mutex);
            if (m.contains("event")) {
                const size_t size = m.dump().size();
                if (outcome->event_bytes + size <= kMaxEventBytes) {
                    outcome->event_bytes += size;
                    outcome->events.push_back(m);
                }
                return;
            }
            outcome->reply = m;
            outcome->finished = true;
            outcome->done.notify_all();
        });
        if (api_id >= 0 && !client_id.is_null()) {
            const std::lock_guard lock(inflight_mutex_);
            inflight_[key] = api_id;
        }
        std::unique_lock lock(outcome->mutex);
        outcome->done.wait(lock, [&] { return outcome->finished; });
        if (api_id >= 0 && !client_id.is_null()) {
            const std::lock_guard l(inflight_mutex_);
            if (auto it = inflight_.find(key); it != inflight_.end() && it->second == api_id)
                inflight_.erase(it);
        }
        Json reply = std::move(outcome->reply);
        reply["id"] = client_id;
        for (Json &e : outcome->events)
            e["id"] = client_id;
        if (!outcome->events.empty())
            reply["events"] = std::move(outcome->events);
        return reply;
    }

    void events(httplib::Response &res)
    {
        auto stream = std::make_shared<Stream>();
        {
            const std::lock_guard lock(streams_mutex_);
            if (streams_.size() >= kMaxStreams) {
                res.status = 429;
                res.set_content("too many event streams\n", "text/plain");
                return;
            }
            streams_.insert(stream);
        }
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink &sink) {
                std::unique_lock lock(stream->mutex);
                stream->wake.wait_for(lock, std::chrono::seconds(kIdleSeconds),
                                      [&] { return stream->ended || !stream->queue.empty(); });
                if (stream->ended || stopping_)
                    return false;
                // A comment keeps an idle connection open through proxies
                // and tells a closed one.
                std::string out = stream->queue.empty() ? ": idle\n\n" : "";
                while (!stream->queue.empty()) {
                    out += stream->queue.front();
                    stream->queue.pop_front();
                }
                lock.unlock();
                return sink.write(out.data(), out.size());
            },
            [this, stream](bool) {
                const std::lock_guard lock(streams_mutex_);
                streams_.erase(stream);
            });
        // A first comment sends the headers at once, so that the page knows its
        // stream is open.
        const std::lock_guard lock(stream->mutex);
        stream->queue.push_back(": open\n\n");
    }

    // The .ir files of the codes directory and their buttons.
    Json codes() const
    {
        Json files = Json::array();
        DIR *dir = opendir(context_.codes_dir.c_str());
        std::vector<std::string> names;
        if (dir) {
            while (const dirent *e = readdir(dir)) {
                if (is_code_file_name(e->d_name) && names.size() < kMaxCodeFiles)
                    names.emplace_back(e->d_name);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string text;
            if (!read_code_file(context_.codes_dir, name, text))
                continue;
            char err[256] = "";
            nb_irfile *file = nb_irfile_parse(text.data(), text.size(), err, sizeof err);
            Json entry = {{"file", name}, {"buttons", Json::array()}};
            if (!file) {
                entry["error"] = err;
            } else {
                for (size_t i = 0; i < nb_irfile_count(file); ++i)
                    entry["buttons"].push_back(nb_irfile_signal(file, i)->name);
                nb_irfile_free(file);
            }
            files.push_back(std::move(entry));
        }
        return {{"dir", context_.codes_dir}, {"files", files}};
    }

    // {"receiver", "file", "button"}: 'norba ir send FILE BUTTON' with the
    // file of the codes directory.
    Json send_code(const std::string &body)
    {
        const Json req = Json::parse(body, nullptr, false);
        if (!req.is_object() || !req.value("file", Json()).is_string() || !req.value("button", Json()).is_string())
            return error_reply(nullptr, "bad_request", "expected {\"file\": NAME, \"button\": NAME}");
        const std::string name = req["file"];
        std::string text;
        if (!read_code_file(context_.codes_dir, name, text))
            return error_reply(nullptr, "usage", "no code file " + name + " in " + context_.codes_dir);
        Json run = {{"id", nullptr},
                    {"op", "run"},
                    {"argv", {"--json", "ir", "send", name, req["button"]}},
                    {"files", {{{"name", name}, {"data", wire::base64_encode(text)}}}}};
        if (req.contains("receiver"))
            run["receiver"] = req["receiver"];
        return forward(run.dump());
    }

    // {"name", "durations", "frame": {"protocol", "address", "command"}}:
    // an .ir file of one button, the frame when there is one, else the raw
    // timings at 38 kHz.
    static bool ir_file(const std::string &body, std::string &text, std::string &error)
    {
        const Json req = Json::parse(body, nullptr, false);
        if (!req.is_object() || !req.value("name", Json()).is_string()) {
            error = "expected {\"name\": NAME, \"durations\": [...]} or a \"frame\"";
            return false;
        }
        const std::string name = req["name"];
        nb_ir_signal signal{};
        signal.name = name.c_str();
        std::vector<uint32_t> durations;
        if (const Json frame = req.value("frame", Json()); frame.is_object()) {
            const Json p = frame.value("protocol", Json());
            const Json a = frame.value("address", Json());
            const Json c = frame.value("command", Json());
            if (!p.is_string() || !a.is_number_unsigned() || !c.is_number_unsigned() ||
                a.get<uint64_t>() > UINT32_MAX || c.get<uint64_t>() > UINT32_MAX) {
                error = "a frame needs a protocol name, an address and a command";
                return false;
            }
            signal.type = NB_IR_SIGNAL_PARSED;
            signal.frame.protocol = nb_irproto_by_name(p.get<std::string>().c_str());
            signal.frame.address = a.get<uint32_t>();
            signal.frame.command = c.get<uint32_t>();
        } else {
            const Json d = req.value("durations", Json());
            if (!d.is_array() || d.empty() || d.size() > kMaxRawDurations) {
                error = "durations: 1 to " + std::to_string(kMaxRawDurations) + " microsecond counts";
                return false;
            }
            for (const Json &us : d) {
                if (!us.is_number_unsigned() || us.get<uint64_t>() == 0 || us.get<uint64_t>() > UINT32_MAX) {
                    error = "durations: positive microsecond counts";
                    return false;
                }
                durations.push_back(us.get<uint32_t>());
            }
            signal.type = NB_IR_SIGNAL_RAW;
            signal.frequency = 38000;
            signal.duty_cycle = 0.33;
            signal.data = durations.data();
            signal.len = durations.size();
        }
        nb_irfile *file = nb_irfile_new();
        const int rc = file ? nb_irfile_add(file, &signal) : NB_IRPROTO_EINVAL;
        if (rc != 0) {
            nb_irfile_free(file);
            error = rc == NB_IRPROTO_EPROTOCOL  ? "unknown protocol"
                    : rc == NB_IRPROTO_EADDRESS ? "the address is too wide for the protocol"
                    : rc == NB_IRPROTO_ECOMMAND ? "the command is too wide for the protocol"
                                                : "not a valid button name or signal";
            return false;
        }
        text.assign(nb_irfile_format(file, nullptr, 0) + 1, '\0');
        text.resize(nb_irfile_format(file, text.data(), text.size()));
        nb_irfile_free(file);
        return true;
    }

    const FrontContext context_;
    const std::string host_;
    int port_ = 0;
    const std::string token_;
    const std::map<std::string, Asset> assets_;
    std::unique_ptr<ApiClient> api_;
    httplib::Server server_;
    std::thread thread_;
    std::string url_file_;
    std::string backup_dir_;
    std::string backup_stem_;
    std::atomic<bool> stopping_{false};
    std::mutex streams_mutex_;
    std::set<std::shared_ptr<Stream>> streams_;
    std::mutex inflight_mutex_;
    std::map<std::string, long long> inflight_;  // the page's id -> this connection's
};

std::unique_ptr<Front> start_http(const FrontContext &context)
{
    std::string host;
    int port = 0;
    std::string error;
    if (!parse_listen(g_http_settings.listen, host, port, error)) {
        front_log(kName, "%s", error.c_str());
        return nullptr;
    }
    if (!is_loopback(host) && !g_http_settings.allow_remote) {
        front_log(kName, "--http %s: not a loopback address; add --http-allow-remote to serve other hosts",
                  g_http_settings.listen.c_str());
        return nullptr;
    }
    std::map<std::string, Asset> assets;
    if (!load_assets(g_http_settings.root.empty() ? default_root() : g_http_settings.root, assets, error)) {
        front_log(kName, "%s", error.c_str());
        return nullptr;
    }
    std::string token;
    if (!new_token(token)) {
        front_log(kName, "no random bytes for the access token: %s", std::strerror(errno));
        return nullptr;
    }
    // Made before the connection, so that a connection given up here ends
    // (with its reader, which publishes to the front) before the front.
    auto front = std::make_unique<HttpFront>(context, host, std::move(token), std::move(assets));
    auto api = ApiClient::connect(context.socket_path, error);
    if (!api) {
        front_log(kName, "%s", error.c_str());
        return nullptr;
    }
    HttpFront *self = front.get();
    api->on_event([self](const Json &e) { self->publish(e); });
    api->on_closed([] {});
    const Json hello = api->call({{"op", "hello"}});
    const Json subscribed = api->call({{"op", "subscribe"}});
    if (!subscribed.contains("result") || !hello.contains("result")) {
        front_log(kName, "cannot subscribe to the service's events");
        return nullptr;
    }
    const Json state = hello["result"].value("virtual_state", Json());
    front->attach(std::move(api), state.is_string() ? state.get<std::string>() : std::string());
    if (!front->start(port))
        return nullptr;
    return front;
}

}  // namespace

std::unique_ptr<Front> start_http_front(const FrontContext &context)
{
    return start_http(context);
}

}  // namespace norbacli
