// The service's fronts: MQTT and Home Assistant, the LIRC socket, the web
// page. Each translates its protocol into the local API's requests and
// events (docs/api.md) over a connection of its own (ApiClient), and never
// talks to a receiver itself. They run in one process of their own beside
// the service, so that the service, which forks a worker per receiver,
// stays a single thread holding no front's sockets.
#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace norbacli {

// What every front shares: where the service listens, and the directory of
// .ir (and lircd.conf) code files whose buttons the fronts offer.
struct FrontContext {
    std::string socket_path;
    std::string codes_dir;
};

// A running front. Destroying it stops it: it ends its connections, says
// goodbye where its protocol has one (MQTT's availability), and joins its
// threads.
class Front {
public:
    virtual ~Front() = default;
};

// One front: its options of 'norba serve' (kept in the front's own
// settings, which live as long as the program), whether the command line
// (or the configuration file) turned it on, and its start in the fronts'
// process: null after logging why it cannot run.
struct FrontDef {
    const char *name;
    void (*define)(CLI::App &serve);
    bool (*enabled)();
    std::unique_ptr<Front> (*start)(const FrontContext &context);
};

// The fronts, each defined in a file of its own.
extern const FrontDef kMqttFront;
extern const FrontDef kLircFront;
extern const FrontDef kHttpFront;

// Adds every front's options, --codes and --config to 'norba serve'.
void define_serve_options(CLI::App &serve);
// After the command line is parsed: the configuration file (--config, else
// /etc/norba/norba.conf when there) sets the options the command line left
// out, "option = value" a line. false with error (naming the file and line)
// on a line it cannot take.
bool load_serve_config(std::string &error);

// Whether any front is on.
bool any_front_enabled();

// The fronts' process: starts every front that is on, serves until SIGTERM
// or SIGINT or until the service goes away, then stops them; an exit status.
int fronts_main(const std::string &socket_path);

// "norba serve: NAME: ..." on standard error, a line at a time (journald
// adds the rest); shared by the fronts' threads.
void front_log(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same at the debug level: only under 'norba -v serve'.
void front_debug(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Whether front_debug writes (set by the service from -v).
void set_front_debug(bool on);

}  // namespace norbacli
