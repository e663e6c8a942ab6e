// norba serve: one long-running service owns the receiver, and every program
// shares it through a local socket. The CLI is one of its clients: when a
// service answers, a command goes there and prints what it prints when it
// opens the receiver itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "session.h"
#include "wire.h"

namespace norbacli {

// --socket, --direct and --receiver.
void define_service_options(CLI::App &app, Options &o);

// Where the service listens: --socket, else $NORBA_SOCKET, else
// $XDG_RUNTIME_DIR/norba/norba.sock (root: /run/norba/norba.sock). Empty
// when none of them is set.
std::string service_socket_path(const Options &o);

// A receiver as the API names it: {"id", "state", "version"}.
wire::Json describe_receiver(const std::string &id, const Receiver &rx);

int cmd_serve(Session &s);
int cmd_list(Session &s);

// When a service answers on its socket: the command line runs there, its
// output is printed here and its exit status comes back. nullopt when no
// service runs: the caller opens the receiver itself. A service that runs
// but cannot be reached, or --direct while one runs, is a refusal (an exit
// status) after saying why.
std::optional<int> through_service(Session &s, const char *command, int argc, char **argv);

// In the service's worker: runs the command line args (without the program
// name) on the receiver s has open. Global options that name a file or the
// virtual receiver are refused, and so is any file outside files_dir (where
// the worker keeps the client's files); the receiver stays open.
// The receiver is asked for (has_receiver) once the command line is found
// right and needs one: kOk with s.rx set, or an exit status after saying why.
int run_forwarded(Session &s, const std::vector<std::string> &args, const std::string &files_dir,
                  const std::function<int(Session &)> &has_receiver);

// What the operations tell the service's subscribers while they run (a
// capture, a button learned, a transmission done); nothing outside the
// service. The event is an object with "event" set.
void publish(const wire::Json &event);
// The receiver of published events in this process (the worker sets it).
void set_publisher(std::function<void(const wire::Json &)> publisher);

}  // namespace norbacli
