// The service's front for lircd's client protocol: a socket where irsend,
// irw, irexec, Kodi and scripts written for lircd send buttons of the
// remotes in the codes directory and hear the buttons the receivers decode.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "api_client.h"
#include "fronts.h"
#include "remotes.h"
#include "virtual.h"

namespace norbacli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Passed to front_log and front_debug with each message this front logs.
constexpr const char *kName = "lirc";
constexpr const char *kDefaultPath = "/run/lirc/lircd";
// The version VERSION answers: lircd's whose client protocol this speaks.
constexpr const char *kLircdVersion = "0.10.1";
// A request line is at most this long; a longer one ends the connection.
constexpr size_t kMaxLine = 4096;
// A client that reads nothing is dropped once this much waits for it.
constexpr size_t kMaxPending = 256 * 1024;
// At this many clients serve stops polling the listeners for input, so further connections wait in
// the kernel's backlog until a client leaves.
constexpr size_t kMaxClients = 64;
// A held button (SEND_START) stops by itself after this long.
constexpr auto kMaxHold = 10s;
// The button heard again within its period and this much more is the same
// press held: captures reach the front at the pace the receivers are asked
// for them.
constexpr auto kHoldSlack = 250ms;
// A held button is sent in stretches this long: SEND_STOP takes effect at
// the end of one.
constexpr uint32_t kHoldStretchUs = 300000;
// A press sends at most this many transmissions (the CLI's --repeat is a byte).
constexpr unsigned kMaxTransmissions = 256;

// Filled by the option parser through the references define_options hands it, so it must outlive
// parsing. It is read later by enabled, by both start functions and by simulate.
struct Settings {
    std::string path;
    std::string tcp;
    std::string conf;
    bool allow_simulate = false;
    // Kept because path stays empty both when --lirc is absent and when it is given without a
    // PATH; the option's count tells the two apart.
    CLI::Option *lirc = nullptr;
};
Settings g_settings;

void define_options(CLI::App &serve)
{
    g_settings.lirc = serve.add_option("--lirc", g_settings.path,
                                       std::string("Answer lircd's clients (irsend, irw, irexec, Kodi) on the Unix "
                                                   "socket PATH (default ") +
                                           kDefaultPath + ")")
                          ->expected(0, 1)
                          ->type_name("[PATH]");
    // TCP comes on top of the Unix socket and does not replace it: enabled looks at --lirc alone,
    // and LircFront::start opens the Unix socket first.
    serve.add_option("--lirc-tcp", g_settings.tcp,
                     "Also answer lircd's clients on TCP at [HOST:]PORT (HOST defaults to 127.0.0.1)")
        ->type_name("HOST:PORT");
    serve.add_option("--lirc-conf", g_settings.conf, "A lircd.conf file of remotes, besides those in --codes")
        ->type_name("FILE");
    serve.add_flag("--lirc-allow-simulate", g_settings.allow_simulate,
                   "Let lircd's clients inject received buttons (SIMULATE)");
}

bool enabled()
{
    return g_settings.lirc && g_settings.lirc->count() > 0;
}

// Adds the remotes of one file, logging what it skips.
void add_remotes(const std::filesystem::path &p, std::vector<Remote> &remotes)
{
    std::string text, error;
    std::vector<Remote> found;
    std::vector<std::string> refused;
    // The stem of the file's name goes to load_remotes along with the text. Either call may fill
    // error, and a file that fails either one adds no remotes at all, while buttons listed in
    // refused cost only themselves.
    if (!read_code_file(p, text, error) || !load_remotes(text, p.stem().string(), found, error, &refused)) {
        front_log(kName, "%s: %s (skipped)", p.c_str(), error.c_str());
        return;
    }
    for (const std::string &why : refused)
        front_log(kName, "%s: %s (this button was skipped)", p.c_str(), why.c_str());
    for (Remote &r : found) {
        // The first remote with a name keeps it, whether the second comes from another file or
        // from this one, since each accepted remote is pushed before the next is tested. Unique
        // names are what lets lookup find a remote by name alone.
        const bool taken = std::any_of(remotes.begin(), remotes.end(), [&](const Remote &o) { return o.name == r.name; });
        if (taken || !single_word(r.name)) {
            front_log(kName, "%s: the remote \"%s\" is skipped: %s", p.c_str(), r.name.c_str(),
                      taken ? "another remote has its name" : "its name is not one word");
            continue;
        }
        // Requests are split at white space and a heard button is sent as space-separated fields,
        // so a name of two words could neither be asked for nor be read back. A remote left with
        // no buttons is still added and listed.
        std::erase_if(r.buttons, [&](const Button &b) {
            if (single_word(b.name))
                return false;
            front_log(kName, "%s: the button \"%s\" is skipped: its name is not one word", p.c_str(), b.name.c_str());
            return true;
        });
        remotes.push_back(std::move(r));
    }
}

// Every .ir and lircd.conf file of the codes directory, in name order, then
// the lircd.conf named on its own.
std::vector<Remote> load_all(const std::string &dir, const std::string &conf)
{
    std::vector<Remote> remotes;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code forms don't throw: a directory that can't be opened, or an increment that
    // fails, sets ec and ends the loop. The files found until then are still loaded.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto ends = [&](const char *suffix) {
            const size_t n = std::strlen(suffix);
            // The name must be longer than the suffix, so a file called just ".ir" is not taken.
            return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
        };
        if (ends(".ir") || ends(".conf"))
            files.push_back(it->path());
    }
    if (ec)
        front_log(kName, "cannot read the codes directory %s: %s", dir.c_str(), ec.message().c_str());
    // Directory order is arbitrary. Sorting makes it predictable which of two remotes with the
    // same name is kept, and as the separate conf is loaded last, the codes directory wins over
    // it.
    std::sort(files.begin(), files.end());
    for (const auto &f : files)
        add_remotes(f, remotes);
    if (!conf.empty())
        add_remotes(conf, remotes);
    return remotes;
}

std::string upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, which a plain char holds for bytes
    // above 0x7F where char is signed, hence the cast.
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Runs of white space count as one separator and those at the ends vanish, so a line ending in a
// carriage return gives the same words as one without. An empty or blank line gives no words.
std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string t; in >> t;)
        w.push_back(t);
    return w;
}

// Sixteen digits, padded with zeros and in lower case: 0x1A becomes 000000000000001a. The buffer
// of 20 holds these and the terminating null.
std::string hex_code(uint64_t code)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(code));
    return buf;
}

// lircd's reply: BEGIN, the request as it came, SUCCESS or ERROR, DATA with
// a count and its lines when there are some, END.
std::string reply(const std::string &request, bool ok, const std::vector<std::string> &data = {})
{
    // The request is echoed as the client wrote it, not in upper case. For example LIST with one
    // remote named tv gives the lines BEGIN, LIST, SUCCESS, DATA, 1, tv, END; with no data the
    // DATA line and its count are left out.
    std::string r = "BEGIN\n" + request + (ok ? "\nSUCCESS\n" : "\nERROR\n");
    if (!data.empty()) {
        r += "DATA\n" + std::to_string(data.size()) + "\n";
        for (const auto &d : data)
            r += d + "\n";
    }
    return r + "END\n";
}

std::string error_reply(const std::string &request, const std::string &message)
{
    return reply(request, false, {message});
}

// Two threads work here once start has returned. The server thread runs serve and owns the clients
// and the held button; the ApiClient's reader thread runs on_event and the callbacks of transmit.
// The reader hands its results over with post, so the mutex guards nothing but the task list. Both
// threads read remotes_ without a lock, which holds as long as nothing changes it after
// construction.
class LircFront final : public Front {
public:
    LircFront(std::vector<Remote> remotes) : remotes_(std::move(remotes)) {}
    ~LircFront() override;

    bool start(const FrontContext &context);

private:
    struct Client {
        int fd = -1;
        // in holds bytes received but not yet handled as lines, out holds text the socket has not
        // yet taken.
        std::string in, out;
        bool busy = false;  // a request waits for the service; later lines wait
        // Set instead of erasing the client at once, because callers up the stack still hold
        // references to it or iterate over clients_. serve closes and erases it at the end of the
        // round.
        bool closing = false;
    };
    // The one button being repeated. It does not record which client started it, so any client may
    // stop it, and it goes on if that client disconnects. Both pointers lead into remotes_.
    struct Hold {
        const Remote *remote;
        const Button *button;
        Clock::time_point started, next;
        // While a stretch is being sent no timer runs: hold_timeout_ms and hold_tick leave the
        // hold alone until the reply clears this.
        bool in_flight = false;
        bool first = true;
        // Tells this hold from a later one, so that the late reply to a stretch of a stopped hold
        // does not touch its successor.
        unsigned generation = 0;
    };
    using Done = std::function<void(bool ok, const std::string &message)>;

    bool listen_unix(const std::string &path);
    bool listen_tcp(const std::string &where);
    void serve();
    void post(std::function<void()> task);
    void accept_from(int fd);
    void read_from(long long id, Client &c);
    void write_to(Client &c);
    void drop(long long id, const char *why);
    void take_lines(long long id);
    void handle(long long id, const std::string &line);
    // The reply to the client's request; answer_later for one that waited
    // for the service, which then takes the lines that came meanwhile.
    void answer(long long id, const std::string &text);
    void answer_later(long long id, const std::string &text);
    void broadcast(const std::string &line);
    void queue(long long id, Client &c, const std::string &text);
    std::vector<std::string> list(const std::vector<std::string> &w, std::string &error) const;
    const Button *lookup(const std::string &remote, const std::string &button, const Remote *&r,
                         std::string &error) const;
    void transmit(const Button &b, unsigned transmissions, Done done);
    void send_once(long long id, const std::string &line, const std::vector<std::string> &w);
    void send_start(long long id, const std::string &line, const std::vector<std::string> &w);
    // Sends the held button's next stretch; then gets the outcome.
    void send_stretch(Done then);
    void hold_tick();
    int hold_timeout_ms() const;
    void simulate(long long id, const std::string &line, const std::vector<std::string> &w);
    void on_event(const wire::Json &e);

    // hold_ and heard_ keep pointers to elements in here, and SEND_STOP compares such pointers.
    // Adding, removing or reloading remotes while the front runs would leave them dangling.
    std::vector<Remote> remotes_;
    std::unique_ptr<ApiClient> api_;
    std::string unix_path_;
    std::vector<int> listeners_;
    // A pipe that wakes poll when a task is posted. The values of -1 let the destructor skip it
    // when pipe2 failed.
    int wake_[2] = {-1, -1};
    std::thread thread_;
    // Needs no lock or atomic: the destructor sets it through a posted task, so it is written and
    // read on the same thread.
    bool stopping_ = false;  // server thread

    std::mutex tasks_mutex_;
    std::vector<std::function<void()>> tasks_;

    // Server thread only.
    std::map<long long, Client> clients_;
    // Ids are not reused, unlike descriptors. A reply that comes after its client left finds no
    // entry, instead of reaching a newcomer with the same descriptor.
    long long next_client_ = 1;
    std::optional<Hold> hold_;
    unsigned hold_generation_ = 0;

    // API reader thread only: the press being heard.
    const Button *heard_ = nullptr;
    Clock::time_point heard_at_{};
    unsigned heard_count_ = 0;
};

// The order matters: the pipe exists before events can post to it, and the server thread starts
// last, when all it reads is set up. Tasks posted before that wait in tasks_. On failure it just
// returns false, and the destructor releases what was opened so far.
bool LircFront::start(const FrontContext &context)
{
    // Non-blocking at both ends: serve drains the pipe until read fails, and post must not stall
    // the reader thread when the pipe is full.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    const std::string path = g_settings.path.empty() ? kDefaultPath : g_settings.path;
    if (!listen_unix(path) || (!g_settings.tcp.empty() && !listen_tcp(g_settings.tcp)))
        return false;
    std::string error;
    api_ = ApiClient::connect(context.socket_path, error);
    if (!api_) {
        front_log(kName, "%s", error.c_str());
        return false;
    }
    // Set before subscribing, so that a capture that follows the subscription at once finds its
    // handler.
    api_->on_event([this](const wire::Json &e) { on_event(e); });
    api_->on_closed([] {});
    std::string message;
    if (ApiClient::result_of(api_->call({{"op", "subscribe"}}), message).is_null()) {
        front_log(kName, "cannot subscribe to the service's events: %s", message.c_str());
        return false;
    }
    size_t buttons = 0;
    for (const Remote &r : remotes_)
        buttons += r.buttons.size();
    front_log(kName, "lircd's clients are answered on %s%s%s: %zu remotes, %zu buttons", path.c_str(),
              g_settings.tcp.empty() ? "" : " and TCP ", g_settings.tcp.c_str(), remotes_.size(), buttons);
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Also runs after a start that failed halfway, so each part is checked or may be empty. The server
// thread is joined first; from then on no other thread uses clients_ and listeners_, and they can
// be closed here.
LircFront::~LircFront()
{
    if (thread_.joinable()) {
        post([this] { stopping_ = true; });
        thread_.join();
    }
    // The service's replies may still come on the reader thread: it ends
    // before what it posts to goes.
    api_.reset();
    for (auto &[id, c] : clients_)
        close(c.fd);
    for (int fd : listeners_)
        close(fd);
    // unix_path_ is set only after listening succeeded, so a socket that belongs to another
    // program is not removed.
    if (!unix_path_.empty())
        unlink(unix_path_.c_str());
    for (int fd : wake_) {
        if (fd >= 0)
            close(fd);
    }
}

bool LircFront::listen_unix(const std::string &path)
{
    sockaddr_un addr{};
    // The path must leave room for its terminating null, so a length equal to the array's size is
    // already too long.
    if (path.size() >= sizeof addr.sun_path) {
        front_log(kName, "the socket path %s is too long", path.c_str());
        return false;
    }
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // Only a directory made here gets the mode 0755; one that exists keeps the mode it has.
    struct stat st {};
    if (!dir.empty() && stat(dir.c_str(), &st) != 0) {
        if (!make_dirs(dir)) {
            front_log(kName, "cannot create %s for the socket %s: %s (run as root, or pass --lirc PATH)", dir.c_str(),
                      path.c_str(), std::strerror(errno));
            return false;
        }
        // As lircd's own directory: every user reaches the socket in it.
        chmod(dir.c_str(), 0755);
    }
    // The socket transmits through the receivers, so it is reached as the
    // service's own socket is: by the group plugdev (the desktop user's
    // group, where Kodi and irexec run), not by every local user.
    wire::ListenFailure failure;
    const int fd = wire::listen_unix(path, 0660, 16, failure);
    if (failure == wire::ListenFailure::in_use) {
        front_log(kName, "something already answers at %s (a running lircd?): stop it, or pass --lirc PATH",
                  path.c_str());
        return false;
    }
    if (failure == wire::ListenFailure::not_socket) {
        front_log(kName, "%s exists and is not a socket: remove it or pass --lirc PATH", path.c_str());
        return false;
    }
    if (fd < 0) {
        front_log(kName, "cannot listen on %s: %s (run as root, or pass --lirc PATH)", path.c_str(),
                  std::strerror(errno));
        return false;
    }
    // A failure is logged and the front goes on: the socket is open, though perhaps not to that
    // group.
    if (!wire::share_with_plugdev(path))
        front_log(kName, "cannot give %s to the group plugdev: %s", path.c_str(), std::strerror(errno));
    unix_path_ = path;
    listeners_.push_back(fd);
    return true;
}

bool LircFront::listen_tcp(const std::string &where)
{
    // The last colon divides host from port, so [::1]:8765 gives the host [::1], whose brackets
    // are then taken off for getaddrinfo, and the port 8765. A bare 8765 is all port, and both it
    // and :8765 leave the host empty.
    const auto colon = where.rfind(':');
    std::string host = colon == std::string::npos ? "" : where.substr(0, colon);
    const std::string port = colon == std::string::npos ? where : where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Loopback unless a host is named: lircd's protocol has no authentication.
    if (host.empty())
        host = "127.0.0.1";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    // With AI_NUMERICSERV the port has to be a number; a service name fails here.
    if (port.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        front_log(kName, "--lirc-tcp %s: expected [HOST:]PORT", where.c_str());
        return false;
    }
    // Only the first address found is used, so a host name with several addresses is answered on
    // one of them.
    const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // Lets the service bind again right after a restart, while connections of the previous run are
    // still in TIME_WAIT.
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = fd >= 0 && bind(fd, res->ai_addr, res->ai_addrlen) == 0 && listen(fd, 16) == 0;
    freeaddrinfo(res);
    if (!ok) {
        front_log(kName, "cannot listen on TCP %s: %s", where.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    listeners_.push_back(fd);
    return true;
}

// Hands a task to the server thread from whichever thread calls. The task is stored before the
// byte is written, so the thread it wakes finds it. The result of write is ignored on purpose: if
// the pipe is full, bytes that will wake poll are already in it.
void LircFront::post(std::function<void()> task)
{
    {
        const std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(std::move(task));
    }
    (void)!write(wake_[1], "x", 1);
}

// Each round rebuilds the poll list as the pipe, then the listeners, then the clients in the order
// of ids, and the loops below rely on these positions. Tasks run first, then new connections, then
// client traffic; marked clients are erased after that, and the held button is looked at last.
void LircFront::serve()
{
    std::vector<pollfd> fds;
    std::vector<long long> ids;
    while (!stopping_) {
        fds.assign(1, {wake_[0], POLLIN, 0});
        // A full house sets events to 0 rather than leaving the listeners out, which would shift
        // the positions of the clients.
        for (int fd : listeners_)
            fds.push_back({fd, static_cast<short>(clients_.size() < kMaxClients ? POLLIN : 0), 0});
        ids.clear();
        for (auto &[id, c] : clients_) {
            // POLLOUT is asked for only while text is waiting. A socket is writable nearly all the
            // time, so asking always would make poll return at once and spin.
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            ids.push_back(id);
        }
        // After EINTR the round goes on harmlessly: the revents were set to 0 above, so no
        // descriptor looks ready.
        if (poll(fds.data(), fds.size(), hold_timeout_ms()) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char buf[256];
            // The pipe is drained before the tasks are taken. The other way round, a task posted
            // in between would lose its wake-up byte and lie there until something else woke poll.
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
            std::vector<std::function<void()>> tasks;
            {
                const std::lock_guard lock(tasks_mutex_);
                // Swapped out so that the tasks run without the lock. A task may send another
                // request, whose reply is posted from the reader thread, and that must not wait
                // for the tasks to end.
                tasks.swap(tasks_);
            }
            for (auto &t : tasks)
                t();
        }
        for (size_t i = 0; i < listeners_.size(); ++i) {
            if (fds[1 + i].revents & POLLIN)
                accept_from(listeners_[i]);
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            const short ev = fds[1 + listeners_.size() + i].revents;
            auto it = clients_.find(ids[i]);
            if (it == clients_.end() || ev == 0)
                continue;
            if (ev & POLLOUT)
                write_to(it->second);
            // A hang-up or an error goes to read_from too: recv then returns 0 or fails, and the
            // client is dropped there.
            if (ev & (POLLIN | POLLHUP | POLLERR))
                read_from(ids[i], it->second);
        }
        // While the server runs this is the one place that closes and erases clients, which keeps
        // references to a Client valid throughout a round.
        std::erase_if(clients_, [](auto &entry) {
            if (!entry.second.closing)
                return false;
            close(entry.second.fd);
            return true;
        });
        hold_tick();
    }
}

void LircFront::accept_from(int fd)
{
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0)
        return;
    // The index operator creates the entry with its defaults; only the descriptor has to be filled
    // in.
    clients_[next_client_++].fd = c;
}

// A null why is an ordinary disconnect, which is not logged.
void LircFront::drop(long long id, const char *why)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    if (why)
        front_log(kName, "a client was dropped: %s", why);
    it->second.closing = true;
}

void LircFront::read_from(long long id, Client &c)
{
    char buf[4096];
    // One read per client and round, so a busy sender does not hold up the others. What is left
    // keeps the socket readable, and the next poll reports it again.
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(id, nullptr);
        return;
    }
    if (n > 0) {
        // Requests sent ahead wait while one is served, up to a bound.
        if (c.in.size() + static_cast<size_t>(n) > 16 * kMaxLine) {
            drop(id, "it sent more than 64 KiB of requests ahead of their replies");
            return;
        }
        c.in.append(buf, static_cast<size_t>(n));
        take_lines(id);
    }
}

void LircFront::write_to(Client &c)
{
    while (!c.out.empty() && !c.closing) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default would end the whole process. When the socket is full the rest stays in
        // out, and serve asks for POLLOUT.
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            c.closing = true;
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
}

// Ends a request, whether answered at once or after waiting for the service. Clients are found by
// id because one that waited may have been erased since. It does not look for further lines
// itself: for immediate replies take_lines is still looping further up the stack.
void LircFront::answer(long long id, const std::string &text)
{
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.closing)
        return;
    Client &c = it->second;
    c.busy = false;
    queue(id, c, text);
}

// What waits for a client is bounded, replies and broadcasts alike: one
// that sends requests and never reads their replies is dropped as one that
// never reads the broadcasts.
void LircFront::queue(long long id, Client &c, const std::string &text)
{
    // The limit is 262144 bytes. With 262000 waiting, a text of 100 bytes is still added, while
    // one of 200 drops the client.
    if (c.out.size() + text.size() > kMaxPending) {
        drop(id, "it read nothing while 256 KiB waited for it");
        return;
    }
    c.out += text;
    write_to(c);
}

void LircFront::answer_later(long long id, const std::string &text)
{
    answer(id, text);
    // Lines that came while the client was busy have already been read into in, so poll would not
    // report them again; without this call they would wait for the client to send more.
    take_lines(id);
}

// A busy client hears these too, so a button line may come between a request and its reply. It
// can't land inside a reply, since each text is queued whole. queue at most marks a client, so the
// loop's iterator stays valid.
void LircFront::broadcast(const std::string &line)
{
    for (auto &[id, c] : clients_) {
        if (!c.closing)
            queue(id, c, line);
    }
}

// Handles complete lines one at a time and stops once a request makes the client busy, which keeps
// replies in the order of the requests. The client is looked up again in each turn, because
// handling a line may drop it.
void LircFront::take_lines(long long id)
{
    for (;;) {
        auto it = clients_.find(id);
        if (it == clients_.end())
            return;
        Client &c = it->second;
        if (c.busy || c.closing)
            return;
        const auto nl = c.in.find('\n');
        if ((nl == std::string::npos && c.in.size() > kMaxLine) || (nl != std::string::npos && nl > kMaxLine)) {
            drop(id, "it sent a line longer than 4 KiB");
            return;
        }
        if (nl == std::string::npos)
            return;
        std::string line = c.in.substr(0, nl);
        // Removed before it is handled, so the line is not run a second time when take_lines is
        // entered again.
        c.in.erase(0, nl + 1);
        handle(id, line);
    }
}

// r is set even when only the button is unknown, and list relies on that. The loop need not stop
// at a match because add_remotes keeps the names unique. Remote names are compared exactly, upper
// and lower case included.
const Button *LircFront::lookup(const std::string &remote, const std::string &button, const Remote *&r,
                                std::string &error) const
{
    r = nullptr;
    for (const Remote &candidate : remotes_) {
        if (candidate.name == remote)
            r = &candidate;
    }
    if (!r) {
        error = "unknown remote: \"" + remote + "\"";
        return nullptr;
    }
    const Button *b = r->find(button);
    if (!b)
        error = "unknown command: \"" + button + "\"";
    return b;
}

// LIST alone gives the remotes' names, with a remote its buttons, and with a button as well that
// one button with its code. The caller tells failure by error being non-empty, since an empty
// result can be a success.
std::vector<std::string> LircFront::list(const std::vector<std::string> &w, std::string &error) const
{
    std::vector<std::string> data;
    if (w.size() == 1) {
        for (const Remote &r : remotes_)
            data.push_back(r.name);
        return data;
    }
    const Remote *r = nullptr;
    if (w.size() == 3) {
        if (const Button *b = lookup(w[1], w[2], r, error))
            data.push_back(hex_code(b->code) + " " + b->name);
        return data;
    }
    // Called only to find the remote. The empty button name normally yields an unknown command
    // error, which is cleared below once the remote is known.
    lookup(w[1], "", r, error);
    if (!r)
        return data;
    error.clear();
    // A name twice (an .ir file's parsed and raw records of one button) is one button.
    for (const Button &b : r->buttons) {
        // find settles on one button for a name, and only that one is listed. It is also the one
        // SEND_ONCE would send.
        if (r->find(b.name) == &b)
            data.push_back(hex_code(b.code) + " " + b.name);
    }
    return data;
}

// Runs on the server thread. The directive may be in any case, and a line without words gets no
// reply. Most branches answer before returning; SEND_ONCE and SEND_START may leave the client busy
// and answer when the service has replied.
void LircFront::handle(long long id, const std::string &line)
{
    const auto w = words_of(line);
    if (w.empty())
        return;
    const std::string directive = upper(w[0]);
    std::string error;
    if (directive == "VERSION") {
        answer(id, w.size() == 1 ? reply(line, true, {kLircdVersion}) : error_reply(line, "bad send packet"));
    } else if (directive == "LIST") {
        if (w.size() > 3) {
            answer(id, error_reply(line, "bad send packet"));
            return;
        }
        const auto data = list(w, error);
        answer(id, error.empty() ? reply(line, true, data) : error_reply(line, error));
    } else if (directive == "SEND_ONCE") {
        send_once(id, line, w);
    } else if (directive == "SEND_START") {
        send_start(id, line, w);
    } else if (directive == "SEND_STOP") {
        const Remote *r = nullptr;
        if (w.size() != 3) {
            answer(id, error_reply(line, "bad send packet"));
        } else if (const Button *b = lookup(w[1], w[2], r, error); !b) {
            answer(id, error_reply(line, error));
        } else if (!hold_ || hold_->button != b) {
            // Comparing pointers is enough, as lookup gives the same Button for the same two names
            // each time.
            answer(id, error_reply(line, "not repeating"));
        } else {
            // A stretch already being sent runs to its end. Its reply then finds no hold, or one
            // of another generation, and changes nothing.
            hold_.reset();
            answer(id, reply(line, true));
        }
    } else if (directive == "SET_INPUTLOG") {
        // Logging is off, and stays off: the service opens no file a client names.
        answer(id, w.size() == 1 ? reply(line, true)
                                 : error_reply(line, "input logging to a file is not offered"));
    } else if (directive == "SET_TRANSMITTERS") {
        answer(id, error_reply(line, "the receiver has one emitter: there are no transmitters to choose"));
    } else if (directive == "SIMULATE") {
        simulate(id, line, w);
    } else {
        answer(id, error_reply(line, "unknown directive: \"" + w[0] + "\""));
    }
}

// Takes at least one transmission. b is needed only during the call, since its text is encoded
// into the request. done runs later on the server thread, so it may use the clients and the hold.
void LircFront::transmit(const Button &b, unsigned transmissions, Done done)
{
    // The button goes as a one-button .ir file through 'norba ir send', so
    // it is sent as the CLI sends it: at its carrier, in pieces the receiver
    // takes. Its name in the file is fixed: no button name becomes an option.
    Button copy = b;
    copy.name = "button";
    // The first transmission is not a repeat, hence the minus one, and the button's own minimum is
    // added on top. Three transmissions with a min_repeat of 2 give 4 repeats; 256 with the same
    // minimum would give 257 and is cut to 255.
    const unsigned repeats = std::min(transmissions - 1 + b.min_repeat, kMaxTransmissions - 1);
    wire::Json request{{"op", "run"},
                       {"argv", {"ir", "send", "lirc.ir", "button", "--repeat", std::to_string(repeats)}},
                       {"files", {{{"name", "lirc.ir"}, {"data", wire::base64_encode(button_ir_text(copy))}}}}};
    api_->send(std::move(request), [this, done = std::move(done)](const wire::Json &m) {
        // Messages with an event are not the final reply, so done is not called for them.
        if (m.contains("event"))
            return;
        // A failed run's final reply says why in its error.
        const bool ok = m.value("exit_status", -1) == 0 && !m.contains("error");
        std::string message;
        if (!ok && m.contains("error") && m["error"].is_object())
            message = m["error"].value("message", "");
        if (!ok && message.empty())
            message = "the receiver did not send the button";
        // This callback is on the reader thread, while done works with state of the server thread.
        post([done, ok, message] { done(ok, message); });
    });
}

void LircFront::send_once(long long id, const std::string &line, const std::vector<std::string> &w)
{
    std::string error;
    const Remote *r = nullptr;
    if (w.size() != 3 && w.size() != 4) {
        answer(id, error_reply(line, "bad send packet"));
        return;
    }
    unsigned long count = 1;
    if (w.size() == 4) {
        char *end = nullptr;
        errno = 0;
        count = std::strtoul(w[3].c_str(), &end, 10);
        // strtoul alone is too lenient: it stops quietly at the x of 3x, which *end catches, and
        // it accepts a minus sign and wraps the value around. Overflow shows in errno.
        if (errno || *end || w[3][0] == '-' || count < 1 || count > kMaxTransmissions) {
            answer(id, error_reply(line, "bad send packet: the count is 1 to " + std::to_string(kMaxTransmissions)));
            return;
        }
    }
    const Button *b = lookup(w[1], w[2], r, error);
    if (!b) {
        answer(id, error_reply(line, error));
        return;
    }
    // Makes take_lines leave this client's later lines alone until answer_later clears it.
    clients_[id].busy = true;
    // Captures the id and a copy of the line, not the Client, which may be gone by the time the
    // service replies.
    transmit(*b, static_cast<unsigned>(count), [this, id, line](bool ok, const std::string &message) {
        answer_later(id, ok ? reply(line, true) : error_reply(line, message));
    });
}

void LircFront::send_start(long long id, const std::string &line, const std::vector<std::string> &w)
{
    std::string error;
    const Remote *r = nullptr;
    if (w.size() != 3) {
        answer(id, error_reply(line, "bad send packet"));
        return;
    }
    const Button *b = lookup(w[1], w[2], r, error);
    if (!b) {
        answer(id, error_reply(line, error));
        return;
    }
    // One emitter sends one held button at a time.
    if (hold_) {
        answer(id, error_reply(line, "already repeating " + hold_->remote->name + " " + hold_->button->name));
        return;
    }
    const Clock::time_point now = Clock::now();
    // Set before send_stretch, which reads the button from it. The new generation sets it apart
    // from a previous hold whose last reply is still to come.
    hold_ = Hold{r, b, now, now, false, true, ++hold_generation_};
    clients_[id].busy = true;
    // The client is answered after the first stretch, so a button that can't be sent gives it an
    // ERROR. Later stretches have nobody to tell, and their failures are only logged.
    send_stretch([this, id, line](bool ok, const std::string &message) {
        answer_later(id, ok ? reply(line, true) : error_reply(line, message));
    });
}

// Needs hold_ to be set. Each successful reply sets the time of the next stretch, and hold_tick
// calls this again then, so at most one stretch of a hold is in flight.
void LircFront::send_stretch(Done then)
{
    uint64_t length = 0;
    const Button stretch = held_stretch(*hold_->button, hold_->first, kHoldStretchUs, length);
    hold_->first = false;
    hold_->in_flight = true;
    const unsigned generation = hold_->generation;
    const Clock::time_point began = Clock::now();
    transmit(stretch, 1, [this, generation, began, length, then](bool ok, const std::string &message) {
        if (hold_ && hold_->generation == generation) {
            if (ok) {
                // The next stretch follows this one, or at once when sending
                // took longer.
                hold_->in_flight = false;
                // Timed from when the request was sent. For a stretch of 300 ms whose reply comes
                // after 120 ms the next is due at 300 ms; if the reply takes 350 ms it is due at
                // once.
                hold_->next = std::max(Clock::now(), began + std::chrono::microseconds(length));
            } else {
                front_log(kName, "%s %s is let go: %s", hold_->remote->name.c_str(), hold_->button->name.c_str(),
                          message.c_str());
                hold_.reset();
            }
        }
        // Called even if the hold was stopped in the meantime: the client that sent SEND_START is
        // still busy and needs its reply.
        if (then)
            then(ok, message);
    });
}

// The timeout for poll. Without a hold, or with a stretch in flight, -1 waits for a descriptor, as
// the reply arrives through the pipe.
int LircFront::hold_timeout_ms() const
{
    if (!hold_ || hold_->in_flight)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hold_->next - Clock::now()).count();
    // The cast drops fractions, so one is added: with 120.7 ms left it waits 121 ms. Without it
    // the last part of a millisecond would give 0 and poll would spin until the time came. An
    // overdue stretch gives 0.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
}

// Called at the end of each round whatever woke poll, so it checks the time itself.
void LircFront::hold_tick()
{
    if (!hold_ || hold_->in_flight)
        return;
    const Clock::time_point now = Clock::now();
    if (now < hold_->next)
        return;
    // Tested only when a stretch is due, so a hold ends between stretches and may last a little
    // over the limit.
    if (now - hold_->started >= kMaxHold) {
        front_log(kName, "%s %s was held for 10 s without SEND_STOP: it is let go", hold_->remote->name.c_str(),
                  hold_->button->name.c_str());
        hold_.reset();
        return;
    }
    send_stretch({});
}

void LircFront::simulate(long long id, const std::string &line, const std::vector<std::string> &w)
{
    if (!g_settings.allow_simulate) {
        answer(id, error_reply(line, "SIMULATE is off: start norba serve with --lirc-allow-simulate"));
        return;
    }
    // SIMULATE CODE REPEAT BUTTON REMOTE, as the line a button heard is.
    const auto hex = [](const std::string &s, size_t n) {
        return s.size() == n && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
    };
    std::string error;
    const Remote *r = nullptr;
    if (w.size() != 5 || !hex(w[1], 16) || !hex(w[2], 2)) {
        answer(id, error_reply(line, "bad simulate packet: expected SIMULATE <16 hex digits> <2 hex digits> "
                                     "<button> <remote>"));
        return;
    }
    // Here the button comes before the remote, the reverse of the SEND directives, so the
    // arguments are swapped. Both names must be known, but the code is passed on as given and not
    // compared with the button's own.
    if (!lookup(w[4], w[3], r, error)) {
        answer(id, error_reply(line, error));
        return;
    }
    // Answered first, so that the sender, who receives the broadcast as well, sees its reply
    // before the button line.
    answer(id, reply(line, true));
    broadcast(w[1] + " " + w[2] + " " + w[3] + " " + w[4] + "\n");
}

// Runs on the reader thread and touches only remotes_ and the heard_ fields. It turns a capture
// into frames and durations, has match_capture find the buttons, and posts their lines to the
// server thread.
void LircFront::on_event(const wire::Json &e)
{
    if (e.value("event", "") != "capture")
        return;
    std::vector<nb_ir_frame> frames;
    std::vector<uint32_t> durations;
    try {
        for (const auto &f : e.at("frames")) {
            nb_ir_frame frame{};
            frame.protocol = nb_irproto_by_name(f.at("protocol").get<std::string>().c_str());
            frame.address = f.at("address").get<uint32_t>();
            frame.command = f.at("command").get<uint32_t>();
            frame.repeat = f.value("repeat", false) ? 1 : 0;
            // A protocol this build doesn't know is left out, but the capture can still match by
            // its durations.
            if (frame.protocol >= 0)
                frames.push_back(frame);
        }
        durations = e.at("durations").get<std::vector<uint32_t>>();
    } catch (const wire::Json::exception &) {
        // An event with a missing field or one of the wrong type is ignored as a whole, and the
        // press being heard stays as it was.
        return;
    }
    std::string lines;
    const Clock::time_point now = Clock::now();
    // For a button with a period of 108000 microseconds, a capture up to 358 ms after the last one
    // counts as recent. The test of heard_ comes first because it is null until a button has been
    // heard.
    const bool recent = heard_ && now - heard_at_ <= std::chrono::microseconds(heard_->period_us) + kHoldSlack;
    for (const Heard &h : match_capture(remotes_, frames, durations, recent ? heard_ : nullptr)) {
        // A new press counts 00 and its repeats 01, 02 and so on. The count stays at ff because
        // the line has two digits for it.
        heard_count_ = h.repeat ? std::min(heard_count_ + 1, 0xFFu) : 0;
        heard_ = h.button;
        heard_at_ = now;
        char count[4];
        std::snprintf(count, sizeof count, "%02x", heard_count_);
        lines += hex_code(h.button->code) + " " + count + " " + h.button->name + " " + h.remote->name + "\n";
    }
    if (!lines.empty()) {
        // The lines of one capture go out as a single text, so nothing else is queued between
        // them.
        post([this, lines] { broadcast(lines); });
    } else if (!frames.empty()) {
        front_debug(kName, "no remote has %s address=0x%02X command=0x%02X", nb_irproto_name(frames.front().protocol),
                    frames.front().address, frames.front().command);
    } else {
        front_debug(kName, "no remote has the captured signal of %zu durations", durations.size());
    }
}

// The remotes are loaded before the front exists and are not read again later. When start fails,
// the unique_ptr runs the destructor, which closes whatever had been opened.
std::unique_ptr<Front> start(const FrontContext &context)
{
    auto front = std::make_unique<LircFront>(load_all(context.codes_dir, g_settings.conf));
    if (!front->start(context))
        return nullptr;
    return front;
}

}  // namespace

// The rest of the code sits in an unnamed namespace, so this record is how other code reaches the
// front: its name, its options, whether it is wanted, and how to start it.
const FrontDef kLircFront = {"lirc", define_options, enabled, start};

}  // namespace norbacli
