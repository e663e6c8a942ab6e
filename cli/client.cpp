// The service's clients in the CLI: finding the service, sending it a
// command line, printing what comes back; and `norba list`.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discovery.h"
#include "files.h"
#include "interrupt.h"
#include "ir.h"
#include "render.h"
#include "serve_internal.h"
#include "service.h"

namespace norbacli {

void define_service_options(CLI::App &app, Options &o)
{
    app.add_option("--socket", o.socket,
                   "The service's socket (default: $NORBA_SOCKET, else $XDG_RUNTIME_DIR/norba/norba.sock; "
                   "root: /run/norba/norba.sock)")
        ->type_name("PATH");
    app.add_flag("--direct", o.direct, "Open the receiver in this process, never through a running service");
    app.add_option("--receiver", o.receiver, "The receiver to use among several (see 'norba list')")
        ->type_name("ID");
}

namespace {

constexpr const char *kSystemSocket = "/run/norba/norba.sock";

std::string user_socket_path()
{
    if (const char *dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/')
        return std::string(dir) + "/norba/norba.sock";
    return {};
}

// The sockets a client tries, in order: the one named, else the user's own
// service and then the system's.
// The socket named by --socket, else by $NORBA_SOCKET; empty when neither.
std::string named_socket(const Options &o)
{
    if (!o.socket.empty())
        return o.socket;
    const char *env = std::getenv("NORBA_SOCKET");
    return env ? env : "";
}

std::vector<std::string> candidate_paths(const Options &o)
{
    if (std::string named = named_socket(o); !named.empty())
        return {named};
    std::vector<std::string> paths;
    if (geteuid() != 0) {
        if (std::string user = user_socket_path(); !user.empty())
            paths.push_back(user);
    }
    paths.push_back(kSystemSocket);
    return paths;
}

// A connection to the service.
class Connection {
public:
    ~Connection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Connects to path: 0, or the errno of the failure.
    int open(const std::string &path)
    {
        fd_ = wire::connect_unix(path);
        if (fd_ < 0)
            return errno;
        path_ = path;
        return 0;
    }
    const std::string &path() const { return path_; }
    bool send_message(const wire::Json &m) { return wire::write_line(fd_, wire::line_of(m)); }
    // The next message; false when the service closed the connection, or
    // (interruptible) when a signal came first.
    bool next(wire::Json &m, bool interruptible = false)
    {
        std::string line;
        bool too_long = false;
        for (;;) {
            while (in_.next(line, too_long)) {
                if (too_long)
                    continue;
                m = wire::Json::parse(line, nullptr, false);
                if (m.is_object())
                    return true;
            }
            // A signal that came before the wait began ends it as well.
            if (interruptible && interrupt::requested())
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR && interruptible)
                    return false;
                if (errno == EINTR)
                    continue;
                return false;
            }
            char buf[65536];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            in_.feed(buf, static_cast<size_t>(n));
        }
    }
    // A request and its reply (events before it skipped).
    bool ask(const wire::Json &request, wire::Json &reply)
    {
        if (!send_message(request))
            return false;
        while (next(reply)) {
            if (!reply.contains("event") && reply.value("id", wire::Json()) == request["id"])
                return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string path_;
    wire::LineReader in_;
};

enum class Reach { Connected, None, Denied };

// Finds the service that holds the receiver this command means: the one on
// the socket, serving the same virtual receiver when the command names one.
Reach reach_service(const Session &s, Connection &c, std::string &denied)
{
    for (const std::string &path : candidate_paths(s.opt)) {
        const int err = c.open(path);
        if (err == EACCES || err == EPERM) {
            denied = path;
            continue;
        }
        if (err != 0)
            continue;
        wire::Json hello;
        if (!c.ask({{"id", 0}, {"op", "hello"}}, hello) || !hello.contains("result"))
            return Reach::None;
        // A virtual receiver's command goes to the service of the same state
        // file; another goes to a service of real receivers, or to whatever
        // service the socket it names serves.
        const wire::Json &state = hello["result"]["virtual_state"];
        const bool named = !named_socket(s.opt).empty();
        const bool same = s.virtual_mode ? state.is_string() && state.get<std::string>() == s.virtual_state
                                         : state.is_null() || named;
        return same ? Reach::Connected : Reach::None;
    }
    return denied.empty() ? Reach::None : Reach::Denied;
}

int refuse_denied(const std::string &path)
{
    return fail(kFailed,
                "the receiver is held by the norba service at %s, which this user may not reach: join the group "
                "plugdev ('sudo adduser $USER plugdev', then log in again)",
                path.c_str());
}

// The options that only the client reads, with their values.
bool client_only(const std::string &a, bool &takes_value)
{
    takes_value = a == "--state" || a == "--socket" || a == "--receiver";
    if (takes_value || a == "--direct" || a == "--virtual")
        return true;
    for (const char *p : {"--virtual=", "--state=", "--socket=", "--receiver="}) {
        if (a.rfind(p, 0) == 0)
            return true;
    }
    return false;
}

void print_text(Session &s, const wire::Json &m)
{
    const std::string text = m.value("text", "");
    if (m.value("stream", "") == "stderr") {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    } else {
        s.emitted = true;
        std::fwrite(text.data(), 1, text.size(), s.out());
        std::fflush(s.out());
    }
}

}  // namespace

std::string service_socket_path(const Options &o)
{
    if (std::string named = named_socket(o); !named.empty())
        return named;
    if (geteuid() == 0)
        return kSystemSocket;
    return user_socket_path();
}

namespace {

// The file a command reads (load, upgrade, ir send), writes (save) or adds
// to (capture --save): sent to the service as bytes, or asked back.
struct FileUse {
    std::string name;
    bool send = false;
    bool back = false;
};

std::vector<FileUse> files_of(const char *command, const Options &o)
{
    const std::string c = command;
    if ((c == "load" || c == "upgrade" || c == "ir") && !o.file.empty())
        return {{o.file, true, false}};
    if (c == "save")
        return {{o.file, false, true}};
    if (c == "capture" && !o.save_file.empty())
        return {{o.save_file, true, true}};
    return {};
}

// Writes data to path through a new file renamed over it, so that a
// failure leaves the file as it was.
bool write_whole(const std::string &path, const std::string &data)
{
    const std::string tmp = path + ".norba-tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<int> through_service(Session &s, const char *command, int argc, char **argv)
{
    Connection c;
    std::string denied;
    const Reach reach = reach_service(s, c, denied);
    if (reach == Reach::None)
        return std::nullopt;
    if (s.opt.direct) {
        const std::string &path = reach == Reach::Denied ? denied : c.path();
        return fail(kFailed, "the norba service at %s holds the receiver: stop it first ('systemctl stop norba') or "
                             "leave out --direct", path.c_str());
    }
    if (reach == Reach::Denied)
        return refuse_denied(denied);

    wire::Json argv_json = wire::Json::array();
    bool skip_value = false, rest = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool takes_value = false;
        if (skip_value) {
            skip_value = false;
        } else if (!rest && client_only(a, takes_value)) {
            skip_value = takes_value;
        } else {
            rest = rest || a == "--";
            argv_json.push_back(a);
        }
    }
    wire::Json req{{"id", 1}, {"op", "run"}, {"argv", argv_json}, {"terminal", isatty(STDIN_FILENO) == 1},
                    {"progress_terminal", isatty(STDERR_FILENO) == 1}};
    if (!s.opt.receiver.empty())
        req["receiver"] = s.opt.receiver;
    const std::vector<FileUse> files = files_of(command, s.opt);
    std::string created;  // made here to check it can be written
    if (command == std::string("capture") && !files.empty()) {
        if (const Result r = check_save_destination(s.opt.save_file); !r.ok())
            return report(r);
    }
    for (const FileUse &f : files) {
        wire::Json entry{{"name", f.name}, {"return", f.back}};
        std::vector<unsigned char> data;
        const std::string why = read_input_file(f.name, wire::kMaxFileBytes, data);
        // A file that cannot be read here is not sent: the command says so
        // there as it says it here. One that exists but cannot be sent is
        // refused here.
        if (f.send && why.empty())
            entry["data"] = wire::base64_encode(std::string(data.begin(), data.end()));
        else if (f.send && why.rfind("too large", 0) == 0)
            return fail(kFailed, "cannot send %s to the norba service: %s", f.name.c_str(), why.c_str());
        else if (f.send && why != std::strerror(ENOENT) && (command == std::string("load") ||
                                                            command == std::string("upgrade")))
            // Refused here as the command refuses it (a directory, a
            // device, a file this user may not read); a missing file is
            // missing there too.
            return fail(kFailed, "cannot read %s: %s", f.name.c_str(), why.c_str());
        if (f.back && command == std::string("save")) {
            // A file this user cannot write: the service is told, and its
            // save fails as the direct one fails.
            FILE *existing = std::fopen(f.name.c_str(), "rb");
            if (existing)
                std::fclose(existing);
            FILE *probe = std::fopen(f.name.c_str(), "ab");
            if (probe) {
                std::fclose(probe);
                if (!existing)
                    created = f.name;
            } else {
                entry["writable"] = false;
            }
        }
        req["files"].push_back(entry);
    }
    if (!c.send_message(req))
        return fail(kFailed, "the norba service at %s closed the connection", c.path().c_str());

    // Ctrl-C here ends the command there, as it ends it when run directly:
    // the service stops its wait and says so.
    interrupt::Guard guard;
    bool cancelled = false;
    wire::Json m;
    for (;;) {
        if (!c.next(m, !cancelled)) {
            if (interrupt::requested() && !cancelled) {
                cancelled = true;
                c.send_message({{"id", 2}, {"op", "cancel"}, {"target", 1}});
                continue;
            }
            return fail(kFailed, "the norba service at %s went away during the command", c.path().c_str());
        }
        if (m.value("id", wire::Json()) != 1)
            continue;
        if (m.value("event", "") == "output") {
            print_text(s, m);
            continue;
        }
        if (m.value("event", "") == "question") {
            // The command asks here, as it asks when it runs here.
            const bool yes = ask_user(s, m.value("text", ""));
            c.send_message({{"id", 3}, {"op", "answer"}, {"target", 1}, {"yes", yes}});
            continue;
        }
        // The command's final reply; its error, if any, was told as it ran.
        if (m.contains("exit_status") && m["exit_status"].is_number_integer()) {
            for (const FileUse &f : files) {
                std::string bytes;
                auto it = m.find("files");
                if (!f.back || it == m.end() || !it->is_object() || !it->contains(f.name))
                    continue;
                const auto &text = (*it)[f.name];
                if (!text.is_string() || !wire::base64_decode(text.get<std::string>(), bytes) ||
                    !write_whole(f.name, bytes))
                    return fail(kFailed, "cannot write %s", f.name.c_str());
            }
            const int status = m["exit_status"].get<int>();
            if (status != kOk && !created.empty())
                std::remove(created.c_str());
            return status;
        }
        if (m.contains("error")) {
            const auto &e = m["error"];
            const std::string code = e.value("code", "failed");
            return fail(code == "no_receiver" ? kNoReceiver : kFailed, "%s", e.value("message", "failed").c_str());
        }
    }
}

wire::Json describe_receiver(const std::string &id, const Receiver &rx)
{
    return {{"id", id}, {"state", rx.state_name()}, {"version", rx.version()}};
}

std::string receiver_id(const Session &s)
{
    // A virtual receiver is named by its place in the state file; a real one
    // opened without the service, by its bus.
    if (s.virtual_mode) {
        const char *only = std::getenv("NORBA_SIM_ONLY");
        return "virtual-" + std::to_string(only ? std::atoi(only) + 1 : 1);
    }
    return "usb";
}

int cmd_list(Session &s)
{
    Connection c;
    std::string denied;
    wire::Json receivers = wire::Json::array();
    const Reach reach = s.opt.direct ? Reach::None : reach_service(s, c, denied);
    if (reach == Reach::Denied)
        return refuse_denied(denied);
    if (reach == Reach::Connected) {
        wire::Json reply;
        if (!c.ask({{"id", 1}, {"op", "list"}}, reply) || !reply.contains("result"))
            return fail(kFailed, "the norba service at %s did not answer", c.path().c_str());
        receivers = reply["result"].value("receivers", wire::Json::array());
    } else {
        // Without the service: each receiver udev knows, opened in turn;
        // without udev (or the virtual receiver), the one found first.
        auto add = [&](const std::string &id) {
            receivers.push_back(describe_receiver(id, s.rx));
            close_receiver(s);
        };
        Discovery udev;
        const auto found = s.virtual_mode || !udev.ok() ? std::vector<UsbReceiver>{} : udev.plugged();
        for (const auto &r : found) {
            nb_select_device(r.port.c_str());
            if (open_receiver(s) == kOk)
                add(r.serial.empty() ? r.port : r.serial);
        }
        nb_select_device(nullptr);
        if (found.empty()) {
            if (open_directly(s) != kOk)
                return kNoReceiver;
            add(receiver_id(s));
        }
    }
    if (s.opt.json) {
        wire::Json out{{"receivers", receivers}};
        s.emitted = true;
        std::fprintf(s.out(), "%s\n", wire::line_of(out).c_str());
        return kOk;
    }
    for (const auto &r : receivers) {
        if (!r.is_object())
            continue;
        std::fprintf(s.out(), "%s %s %s\n", printable(r.value("id", "?")).c_str(),
                     printable(r.value("state", "?")).c_str(), printable(r.value("version", "-")).c_str());
    }
    return kOk;
}

}  // namespace norbacli
