// The service's worker: one process that holds the receiver open and runs
// the service's requests on it, one at a time, with the commands the CLI
// runs. The library keeps one receiver open per process, so the receiver's
// owner is a process of its own: a receiver that hangs stalls its worker
// and nothing else, and the service itself never talks to a receiver.
#include <norba/log.h>
#include <norba/norba.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "files.h"
#include "interrupt.h"
#include "ir.h"
#include "operations.h"
#include "serve_internal.h"
#include "service.h"
#include "virtual.h"

namespace norbacli {

namespace {

std::function<void(const wire::Json &)> g_publisher;

// Writes one message line to the service; false once it is gone. A
// command's standard error comes from a thread of its own: one line at a
// time.
bool send_line(int fd, const std::string &line)
{
    static std::mutex channel;
    const std::lock_guard lock(channel);
    return wire::write_line(fd, line);
}

// A stream whose writes go to the service as output events of one request,
// or nowhere: an API request's result comes from its operation as data.
struct OutputStream {
    int fd = -1;
    wire::Json id;
    const char *stream = "stdout";
    bool drop = false;
    // The service's copies of the client's files, named as the client
    // named them: (copy's path, client's name as it appears here).
    std::vector<std::pair<std::string, std::string>> names;
};

// text with the service's copies of the client's files named as the client
// named them.
std::string client_names(std::string text, const std::vector<std::pair<std::string, std::string>> &names)
{
    for (const auto &[copy, name] : names) {
        for (size_t at = 0; (at = text.find(copy, at)) != std::string::npos; at += name.size())
            text.replace(at, copy.size(), name);
    }
    return text;
}

// The same for every text in a result object.
void name_client_files(wire::Json &value, const std::vector<std::pair<std::string, std::string>> &names)
{
    if (value.is_string()) {
        value = client_names(value.get<std::string>(), names);
    } else if (value.is_structured()) {
        for (auto &v : value)
            name_client_files(v, names);
    }
}

ssize_t stream_write(void *cookie, const char *data, size_t n)
{
    auto *o = static_cast<OutputStream *>(cookie);
    if (o->drop)
        return static_cast<ssize_t>(n);
    std::string text = client_names(std::string(data, n), o->names);
    wire::Json e;
    e["id"] = o->id;
    e["event"] = "output";
    e["stream"] = o->stream;
    e["text"] = std::move(text);
    send_line(o->fd, wire::line_of(e));
    return static_cast<ssize_t>(n);
}

// What a command writes to descriptor 2 (its errors, the library's log, a
// signal's warning, the virtual receiver's complaints) goes to its client
// while it runs, through a pipe that a thread reads; afterwards descriptor 2
// is the service's log again.
class ErrorToClient {
public:
    explicit ErrorToClient(OutputStream &err)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        std::fflush(stderr);
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(p[1], STDERR_FILENO);
        close(p[1]);
        reader_ = std::thread([&err, fd = p[0]] {
            // Signals are the command's, on the main thread: its waits end.
            sigset_t mask;
            sigemptyset(&mask);
            for (int sig : {SIGINT, SIGTERM, SIGHUP})
                sigaddset(&mask, sig);
            pthread_sigmask(SIG_BLOCK, &mask, nullptr);
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                stream_write(&err, buf, static_cast<size_t>(n));
            }
            close(fd);
        });
    }
    ~ErrorToClient()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        // The pipe's only writer goes: the thread reads what is left and ends.
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        reader_.join();
    }
    ErrorToClient(const ErrorToClient &) = delete;
    ErrorToClient &operator=(const ErrorToClient &) = delete;

private:
    int saved_ = -1;
    std::thread reader_;
};

FILE *open_stream(OutputStream &o)
{
    cookie_io_functions_t io{};
    io.write = stream_write;
    FILE *f = fopencookie(&o, "w", io);
    if (f)
        std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

// A directory of the service's own for the copies of a client's files,
// removed with what it holds.
class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/norba-serve-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~TempDir()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A file of the client's command line: its copy here, and whether the
// client wants it back after the command (a saved configuration).
struct ClientFile {
    std::string name;
    std::string copy;
    bool wanted = false;
};

// Reads the request's "files": the client's files sent as bytes, or named
// to be sent back. The copies live in dir under names of the service's own;
// only the file name's last part is kept, without anything but letters,
// digits, '.', '-' and '_', so that checks of its extension still hold.
bool take_files(const wire::Json &message, const std::string &dir, std::vector<ClientFile> &files,
                wire::Error &error)
{
    auto it = message.find("files");
    if (it == message.end())
        return true;
    if (!it->is_array() || it->size() > 4) {
        error = {"bad_request", "\"files\" must be an array of at most 4 files"};
        return false;
    }
    if (dir.empty()) {
        error = {"failed", "the service cannot make a place for the files: try again"};
        return false;
    }
    for (const auto &f : *it) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || f["name"].get_ref<const std::string &>().empty()) {
            error = {"bad_request", "each file needs a \"name\""};
            return false;
        }
        ClientFile cf;
        cf.name = f["name"].get<std::string>();
        std::string base = cf.name.substr(cf.name.rfind('/') == std::string::npos ? 0 : cf.name.rfind('/') + 1);
        std::string clean;
        for (char c : base)
            clean += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_';
        cf.copy = dir + "/" + std::to_string(files.size()) + "-" + clean.substr(0, 100);
        cf.wanted = wire::flag(f, "return");
        // Where the client cannot write the file, the command cannot either:
        // its copy is then made where no file can be.
        if (f.contains("writable") && f["writable"] == false)
            cf.copy = dir + "/unwritable/" + std::to_string(files.size()) + "-" + clean.substr(0, 100);
        if (auto d = f.find("data"); d != f.end()) {
            std::string bytes;
            if (!d->is_string() || !wire::base64_decode(d->get<std::string>(), bytes)) {
                error = {"bad_request", "a file's \"data\" must be base64 text"};
                return false;
            }
            std::ofstream out(cf.copy, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out.flush()) {
                error = {"failed", "the service cannot keep the file " + cf.name};
                return false;
            }
        }
        files.push_back(std::move(cf));
    }
    return true;
}

// The API's operations as command lines: each field of a request becomes
// the argument or option the command takes, and the command's own parser
// checks it as it checks the command line.
enum class Kind { Text, Integer, Flag, Words, Numbers };
struct Field {
    const char *name;
    const char *option;  // null: a positional argument
    Kind kind;
};
struct ApiOperation {
    const char *op;
    const char *command;
    std::vector<Field> fields;
    const char *always = nullptr;  // an option every request of it carries
};

const std::vector<ApiOperation> &api_operations()
{
    static const std::vector<ApiOperation> ops = {
        {"info", "info", {}},
        {"keys", "keys", {}},
        {"record", "record", {{"key", nullptr, Kind::Text}, {"long", "--long", Kind::Flag},
                              {"macro", "--macro", Kind::Flag}, {"wait", "--wait", Kind::Integer}}},
        {"record-toggle", "record-toggle", {{"wait", "--wait", Kind::Integer}}},
        {"delete", "delete", {{"wait", "--wait", Kind::Integer}, {"key", "--key", Kind::Text},
                              {"index", "--index", Kind::Integer}}},
        {"format", "format", {}, "--yes"},
        {"normalize", "normalize", {}},
        {"get", "get", {{"name", nullptr, Kind::Text}, {"index", nullptr, Kind::Integer}}},
        {"set", "set", {{"name", nullptr, Kind::Text}, {"index", nullptr, Kind::Integer},
                        {"value", nullptr, Kind::Text}}},
        {"send-raw", "send-raw", {{"durations", nullptr, Kind::Numbers}, {"gap", "--gap", Kind::Integer},
                                  {"repeat", "--repeat", Kind::Integer}}},
        {"send-pronto", "send-pronto", {{"code", nullptr, Kind::Text}, {"repeat", "--repeat", Kind::Integer}}},
        {"send", "send", {{"protocol", nullptr, Kind::Text}, {"address", nullptr, Kind::Integer},
                          {"command", nullptr, Kind::Integer}, {"repeat", "--repeat", Kind::Integer}}},
        {"stop-send", "stop-send", {}},
        {"capture", "capture", {{"count", "--count", Kind::Integer}, {"timeout", "--timeout", Kind::Integer},
                                {"decode", "--decode", Kind::Flag}}},
        {"log", "log", {}},
        {"history", "history", {{"version", nullptr, Kind::Text}}},
        {"selftest", "selftest", {}},
        {"dfu", "dfu", {}},
        {"leave-bootloader", "leave-bootloader", {}},
        {"upgrade", "upgrade", {{"file", nullptr, Kind::Text}, {"timeout", "--timeout", Kind::Integer},
                                {"dry_run", "--dry-run", Kind::Flag}}, "--yes"},
    };
    return ops;
}

// The command line of an API request; false with error set when a field
// has the wrong type or the operation is unknown.
bool command_line_of(const wire::Request &r, std::vector<std::string> &args, wire::Error &error)
{
    const ApiOperation *op = nullptr;
    for (const auto &o : api_operations()) {
        if (r.op == o.op)
            op = &o;
    }
    if (!op) {
        error = {"unknown_op", "no operation \"" + r.op + "\" (see docs/api.md)"};
        return false;
    }
    args = {"--json", op->command};
    if (op->always)
        args.push_back(op->always);
    for (const Field &f : op->fields) {
        auto it = r.message.find(f.name);
        if (it == r.message.end())
            continue;
        auto wrong = [&](const char *what) {
            error = {"bad_request", std::string("\"") + f.name + "\" must be " + what};
            return false;
        };
        std::vector<std::string> values;
        switch (f.kind) {
        case Kind::Text:
            if (!it->is_string())
                return wrong("a string");
            values.push_back(it->get<std::string>());
            break;
        case Kind::Integer:
            if (!it->is_number_integer())
                return wrong("an integer");
            values.push_back(it->dump());
            break;
        case Kind::Flag:
            if (!it->is_boolean())
                return wrong("true or false");
            if (!it->get<bool>())
                continue;
            break;
        case Kind::Words:
        case Kind::Numbers:
            if (!it->is_array() || it->empty())
                return wrong("a non-empty array");
            for (const auto &v : *it) {
                if (f.kind == Kind::Numbers ? !v.is_number_integer() : !v.is_string())
                    return wrong(f.kind == Kind::Numbers ? "an array of integers" : "an array of strings");
                values.push_back(v.is_string() ? v.get<std::string>() : v.dump());
            }
            break;
        }
        if (f.option)
            args.push_back(f.option);
        for (auto &v : values)
            args.push_back(v);
    }
    return true;
}

// Whether the command line restarts the receiver into its bootloader or
// its firmware.
bool args_move_receiver(const std::vector<std::string> &args)
{
    for (const auto &a : args) {
        if (a == "dfu" || a == "leave-bootloader" || a == "upgrade")
            return true;
    }
    return false;
}

}  // namespace

void publish(const wire::Json &event)
{
    if (g_publisher)
        g_publisher(event);
}

void set_publisher(std::function<void(const wire::Json &)> publisher)
{
    g_publisher = std::move(publisher);
}

namespace {

class Worker {
public:
    Worker(Session &base, int fd, std::string id) : base_(base), fd_(fd), id_(std::move(id)) {}
    int run();

private:
    void try_open();
    void reopen();
    void get_state(const wire::Json &id);
    void hear();
    bool ask(const wire::Json &id, const std::string &question);
    void handle(const std::string &line);
    void describe(wire::Json &receiver) const;
    void send(const wire::Json &m) { send_line(fd_, wire::line_of(m)); }

    Session &base_;
    int fd_;
    std::string id_;
    bool open_ = false;
    Receiver rx_;
    wire::LineReader reader_;
    bool listen_ = false;  // someone subscribed: captures are asked for
    ir_packet heard_{};    // a capture being gathered between requests
    static constexpr int kListenMs = 50;
};

void Worker::describe(wire::Json &r) const
{
    r = open_ ? describe_receiver(id_, rx_) : wire::Json{{"id", id_}, {"state", "absent"}};
}

void Worker::try_open()
{
    if (open_bound(rx_) != kOk)
        return;
    open_ = true;
    wire::Json e{{"event", "plugged"}};
    describe(e["receiver"]);
    send(e);
}

void Worker::reopen()
{
    const Receiver before = rx_;
    close_bound(rx_);
    // Whatever was half gathered went with the receiver.
    heard_ = ir_packet{};
    open_ = open_bound(rx_) == kOk;
    if (!open_) {
        wire::Json e{{"event", "unplugged"}};
        e["receiver"] = {{"id", id_}};
        send(e);
        return;
    }
    open_ = true;
    // The same receiver after a restart (into its bootloader, its firmware
    // or a new firmware): told when what it is changed.
    if (rx_.state != before.state || rx_.major != before.major || rx_.minor != before.minor ||
        rx_.patch != before.patch) {
        wire::Json e{{"event", "reenumerated"}};
        describe(e["receiver"]);
        send(e);
    }
}

bool Worker::ask(const wire::Json &id, const std::string &question)
{
    // The client prints the question and sends the answer; nothing else
    // comes on the channel while a request runs. Ended by the service's
    // signal, or by the channel closing: no.
    send({{"id", id}, {"event", "question"}, {"text", question}});
    char buf[4096];
    std::string line;
    bool too_long = false;
    for (;;) {
        while (reader_.next(line, too_long)) {
            const wire::Json m = wire::Json::parse(line, nullptr, false);
            if (m.is_object() && m.value("op", "") == "answer")
                return wire::flag(m, "yes");
            if (m.is_object() && m.value("op", "") == "listen")
                listen_ = wire::flag(m, "on");
        }
        if (interrupt::requested())
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            return false;
        if (n > 0)
            reader_.feed(buf, static_cast<size_t>(n));
    }
}

void Worker::hear()
{
    // A capture comes in several reports, gathered into the same packet.
    // Once it has begun, its reports are read while they keep coming: one
    // left waiting would be read as the reply to the next request. One
    // whose reports pause is taken up by the next poll, or by a capture
    // request, from its start.
    for (;;) {
        const uint16_t before = heard_.len;
        const int rc = nb_ir_packet_poll(&heard_);
        if (rc == 1) {
            publish_capture(heard_);
            heard_ = ir_packet{};
        } else if (rc < 0) {
            reopen();  // gone, or no longer in its firmware
        }
        if (rc != 0 || heard_.len == 0 || heard_.len == before)
            return;
    }
}

void Worker::get_state(const wire::Json &id)
{
    // The receiver's mode, asked as often as a page shows a learn status:
    // one exchange, answered here without a command around it.
    if (!open_)
        try_open();
    wire::Json reply{{"id", id}};
    const int state = open_ ? nb_get_state() : NB_ERR_NO_DEVICE;
    if (state < 0) {
        reply["exit_status"] = state == NB_ERR_NO_DEVICE ? kNoReceiver : kFailed;
        reply["error"] = {{"code", state == NB_ERR_NO_DEVICE ? "no_receiver" : "failed"},
                          {"message", state == NB_ERR_NO_DEVICE ? "no receiver found" : "the receiver did not answer"},
                          {"result", state}};
    } else {
        const char *mode = state == STATE_PLAYBACK ? "normal"
                           : state == STATE_RECORD ? "record"
                           : state == STATE_DELETE ? "delete"
                                                   : "done";
        reply["exit_status"] = kOk;
        reply["result"] = {{"state", state}, {"mode", mode}};
    }
    send(reply);
}

void Worker::handle(const std::string &line)
{
    wire::Error error;
    auto req = wire::parse_request(line, error);
    if (!req)
        return;  // the service sends only what it checked
    if (req->op == "get_state")
        return get_state(req->id);
    if (req->op == "listen") {
        // From the service: whether anyone subscribed to the events.
        listen_ = wire::flag(req->message, "on");
        return;
    }
    const bool api = req->op != "run";
    std::vector<std::string> args;
    if (!api) {
        auto it = req->message.find("argv");
        if (it == req->message.end() || !it->is_array())
            return send_line(fd_, wire::error_line(req->id, {"bad_request", "\"argv\" must be an array"})), void();
        for (const auto &a : *it) {
            if (!a.is_string())
                return send_line(fd_, wire::error_line(req->id, {"bad_request", "\"argv\" holds strings only"})),
                       void();
            args.push_back(a.get<std::string>());
        }
    } else if (!command_line_of(*req, args, error)) {
        send_line(fd_, wire::error_line(req->id, error));
        return;
    }

    // A place for the client's files, made only for a request that has some.
    std::optional<TempDir> tmp;
    if (req->message.contains("files"))
        tmp.emplace();
    const std::string files_dir = tmp ? tmp->path() : std::string();
    std::vector<ClientFile> files;
    if (!take_files(req->message, files_dir, files, error)) {
        send_line(fd_, wire::error_line(req->id, error));
        return;
    }
    bool json_out = false;
    for (auto &a : args) {
        json_out = json_out || a == "--json";
        for (const auto &f : files) {
            if (a == f.name)
                a = f.copy;
            else if (a == "--save=" + f.name)
                a = "--save=" + f.copy;
        }
    }

    if (!open_)
        try_open();
    OutputStream out{fd_, req->id, "stdout", api, {}};
    OutputStream err{fd_, req->id, "stderr", false, {}};
    for (const auto &f : files) {
        err.names.emplace_back(f.copy, f.name);
        // In JSON output the name appears as a JSON string's content.
        std::string quoted = wire::Json(f.name).dump();
        out.names.emplace_back(f.copy, json_out ? quoted.substr(1, quoted.size() - 2) : f.name);
    }
    // An API request's errors are in its reply; a command line's go to the
    // client as they come.
    std::optional<ErrorToClient> to_client;
    if (!api)
        to_client.emplace(err);
    int status;
    // An API request's result comes from its operation as data.
    std::optional<Result> handed;
    {
        Session s;
        if (api)
            s.handoff = [&handed](const Result &r) { handed = r; };
        s.rx = rx_;
        // The user at the client's terminal answers the command's question.
        s.terminal = wire::flag(req->message, "terminal") ? 1 : 0;
        s.progress_terminal = wire::flag(req->message, "progress_terminal") ? 1 : 0;
        s.asker = [this, &req](const std::string &question) { return ask(req->id, question); };
        s.capture_begun = &heard_;
        s.virtual_mode = base_.virtual_mode;
        s.virtual_state = base_.virtual_state;
        FILE *out_file = open_stream(out);
        if (!out_file || !s.console.init_forwarding(out_file, false)) {
            to_client.reset();
            send_line(fd_, wire::error_line(req->id, {"failed", "the service cannot set up the output streams"}));
            return;
        }
        reset_failure();
        status = run_forwarded(s, args, files_dir, [this](Session &run) {
            if (!open_)
                try_open();
            if (!open_)
                return no_receiver_found(base_.virtual_mode, base_.virtual_state, base_.opt.virtual_model);
            run.rx = rx_;
            return static_cast<int>(kOk);
        });
        status = finish_json(s, status);
        std::fflush(s.out());
        std::fflush(stderr);
        // A signal from the service that came since the last command ended
        // was meant for this one, even before it began to wait.
        interrupt::clear();
        s.rx.caps = nullptr;  // the worker's copy, still in use
    }
    to_client.reset();
    set_loglevel(base_.opt.quiet ? 1 : 2 + base_.opt.verbose);

    // A command that moved the receiver between its firmware and its
    // bootloader, or found it gone: open it afresh.
    // After a failure the receiver may be gone (pulled out mid-command):
    // opened afresh, it is either there as before (nothing is told) or not.
    if (open_ && (status == kNoReceiver || status == kFailed || nb_fw_state() != rx_.state ||
                  args_move_receiver(args)))
        reopen();

    wire::Json reply;
    reply["id"] = req->id;
    reply["exit_status"] = status;
    for (const auto &f : files) {
        std::vector<unsigned char> data;
        if (f.wanted && status == kOk && read_input_file(f.copy, wire::kMaxFileBytes, data).empty())
            reply["files"][f.name] = wire::base64_encode(std::string(data.begin(), data.end()));
    }
    // A request refused before its operation ran has no result.
    if (api && handed && !handed->data.is_null()) {
        reply["result"] = handed->data;
        name_client_files(reply["result"], err.names);
    }
    // A failure that leaves part of a result (the captures so far) has both.
    if (status != kOk) {
        reply["error"] = failure_object(status);
        reply["error"]["message"] = client_names(reply["error"]["message"].get<std::string>(), err.names);
        if (const int rc = failure_result(); rc != 0)
            reply["error"]["result"] = rc;
    }
    send(reply);
}

int Worker::run()
{
    set_publisher([this](const wire::Json &e) { send(e); });
    try_open();
    // The service is ready once it knows whether a receiver is there.
    if (!open_)
        send({{"event", "absent"}});
    char buf[65536];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // Without a receiver it is looked for once a second; with one the
        // worker sleeps until a request comes.
        // While someone listens, a receiver that captures is asked for
        // what it heard between requests, 20 times a second.
        const bool hearing = open_ && listen_ && rx_.supports(slot::capture);
        const int ready = poll(&p, 1, !open_ ? 1000 : hearing ? kListenMs : -1);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && !open_) {
            try_open();
            continue;
        }
        if (ready == 0) {
            hear();
            continue;
        }
        if (ready < 0)
            continue;
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the service is gone or stopping
        reader_.feed(buf, static_cast<size_t>(n));
        std::string line;
        bool too_long = false;
        while (reader_.next(line, too_long)) {
            if (too_long)
                continue;
            try {
                handle(line);
            } catch (const wire::Json::exception &e) {
                // A field of a type its reader did not expect: the request
                // is refused and the worker, with its receiver, goes on.
                const wire::Json m = wire::Json::parse(line, nullptr, false);
                const wire::Json id = m.is_object() && m.contains("id") ? m["id"] : wire::Json();
                send_line(fd_, wire::error_line(id, {"bad_request", std::string("a field of the wrong type: ") +
                                                                        e.what()}));
            }
        }
    }
    if (open_) {
        // A receiver left recording or deleting goes back to its normal mode.
        if (rx_.state == NB_FW_STATE_FIRMWARE && rx_.caps && rx_.caps->nb_clear_state) {
            const int st = nb_get_state();
            if (st == STATE_RECORD || st == STATE_DELETE)
                nb_clear_state();
        }
        close_bound(rx_);
    }
    if (base_.virtual_mode)
        check_virtual_state();
    return 0;
}

}  // namespace

int worker_main(Session &base, int fd, const std::string &id)
{
    // Signals of the terminal are the service's; the worker ends when its
    // channel closes, and a signal from the service ends a command's wait.
    setsid();
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM from the service ends the command that runs, as Ctrl-C ends
    // it in a terminal; a firmware or configuration write goes on to its
    // end whatever comes.
    interrupt::keep_early();
    Worker w(base, fd, id);
    return w.run();
}

}  // namespace norbacli
