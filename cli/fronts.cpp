/*
 * Gathers the options of the service's fronts, fills them from a settings file and runs the
 * enabled fronts in a process of their own, all driven by one table. define_serve_options() must
 * come first, since it keeps the CLI::App in which load_serve_config() looks options up. The file
 * is read after the command line is parsed, because options that already have a value are left
 * alone. fronts_main() then starts the enabled fronts, sleeps until a stop signal or the loss of
 * the service, and takes them down.
 */
#include "fronts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <mutex>
#include <vector>

#include "api_client.h"

namespace norbacli {

namespace {

// The order here is the order in which options are defined and fronts started, and the reverse of
// that in which they stop.
constexpr const FrontDef *kFronts[] = {&kMqttFront, &kLircFront, &kHttpFront};

// Shared by every front: the codes directory their buttons come from.
std::string g_codes_dir = "/etc/norba/codes";
// Empty means that no file was named, which makes the default one optional.
std::string g_config_file;
CLI::App *g_serve = nullptr;

}  // namespace

namespace {

bool g_debug = false;

void vlog(const char *name, const char *fmt, va_list ap)
{
    // One line takes several writes; the lock keeps lines from different threads from mixing.
    static std::mutex out;
    const std::lock_guard lock(out);
    std::fprintf(stderr, "norba serve: %s: ", name);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

void front_log(const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(name, fmt, ap);
    va_end(ap);
}

void front_debug(const char *name, const char *fmt, ...)
{
    if (!g_debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(name, fmt, ap);
    va_end(ap);
}

void set_front_debug(bool on)
{
    g_debug = on;
}

void define_serve_options(CLI::App &serve)
{
    g_serve = &serve;
    serve.add_option("--config", g_config_file,
                     "Read the service's settings from FILE (default /etc/norba/norba.conf when it exists): one "
                     "'option = value' a line, the long options named without their dashes; '#' begins a comment; "
                     "the command line wins")
        ->type_name("FILE");
    serve.add_option("--codes", g_codes_dir, "The directory of .ir (and lircd.conf) code files the fronts offer")
        ->type_name("DIR")
        ->capture_default_str();
    // Disabled fronts define their options too: whether one is enabled is known only from the
    // values parsed later.
    for (const FrontDef *f : kFronts)
        f->define(serve);
}

bool load_serve_config(std::string &error)
{
    const bool named = !g_config_file.empty();
    const std::string path = named ? g_config_file : "/etc/norba/norba.conf";
    std::ifstream in(path);
    if (!in) {
        // Without a configuration file the options alone configure the
        // service; a file named on the command line must be there.
        if (!named)
            return true;
        error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Dropping '\r' lets files with CRLF line ends work. A text of blanks alone becomes empty.
    auto trim = [](std::string t) {
        const auto b = t.find_first_not_of(" \t\r");
        const auto e = t.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim(line);
        // A '#' counts only as the first character of the trimmed line, so a value may contain
        // one.
        if (line.empty() || line[0] == '#')
            continue;
        // The line is split at the first '=', so the value may hold more of them.
        const auto eq = line.find('=');
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos) {
            error = where + "expected 'option = value'";
            return false;
        }
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // The size test keeps a lone quote from counting as its own partner. Trimming is already
        // done, so quotes preserve outer blanks: " a " in quotes keeps both spaces.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // "config" is refused like an unknown name: a settings file cannot name another.
        CLI::Option *opt = key == "config" || key.empty() ? nullptr : g_serve->get_option_no_throw("--" + key);
        if (!opt) {
            error = where + "no option --" + key + " of 'norba serve'";
            return false;
        }
        // The count covers the command line and earlier lines of this file, so of two lines for
        // one option the first wins.
        if (opt->count() > 0)
            continue;
        try {
            // add_result() only stores the text. The callback checks it, converts it and writes
            // the bound variable, which the finished parse no longer does by itself.
            opt->add_result(value);
            opt->run_callback();
        } catch (const CLI::Error &e) {
            error = where + e.what();
            return false;
        }
    }
    return true;
}

bool any_front_enabled()
{
    for (const FrontDef *f : kFronts) {
        if (f->enabled())
            return true;
    }
    return false;
}

int fronts_main(const std::string &socket_path)
{
    // SIGTERM and SIGINT stay blocked (as the service has them) and are read
    // here; the fronts' threads never see them.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // This must precede the first thread, as new threads inherit the mask. The signalfd also needs
    // the signals blocked, or their default action would end the process.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    // Writing to a closed socket or pipe now fails with EPIPE, which the callers can handle,
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    const int sig_fd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sig_fd < 0) {
        front_log("fronts", "cannot wait for the service's stop: %s", std::strerror(errno));
        return 1;
    }

    // A connection of the process's own tells when the service goes away.
    int gone[2];
    if (pipe2(gone, O_CLOEXEC) != 0)
        return 1;
    std::string error;
    auto lifeline = ApiClient::connect(socket_path, error);
    if (!lifeline) {
        front_log("fronts", "%s", error.c_str());
        return 1;
    }
    // The byte stays in the pipe, so a service lost while the fronts are still starting is noticed
    // as soon as poll() runs.
    lifeline->on_closed([&] { (void)!write(gone[1], "x", 1); });
    lifeline->call({{"op", "hello"}});

    const FrontContext context{socket_path, g_codes_dir};
    std::vector<std::unique_ptr<Front>> running;
    for (const FrontDef *f : kFronts) {
        if (!f->enabled())
            continue;
        // A front that cannot start is left out and the rest run; even with none running, the
        // process waits for its stop.
        if (auto front = f->start(context))
            running.push_back(std::move(front));
    }
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {gone[0], POLLIN, 0}};
    // Only an interrupted wait is repeated; another error falls through to the shutdown.
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // Stopped in the reverse order of their start.
    while (!running.empty())
        running.pop_back();
    // The connection goes before the pipe, since its closing handler writes to gone[1] and must
    // not meet a closed or reused descriptor.
    lifeline.reset();
    close(gone[0]);
    close(gone[1]);
    close(sig_fd);
    return 0;
}

}  // namespace norbacli
