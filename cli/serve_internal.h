// Between the service and its worker processes.
#pragma once

#include <string>

#include "session.h"

namespace norbacli {

// The worker's life: holds the receiver and serves the requests that come
// on fd until it closes; an exit status.
int worker_main(Session &base, int fd, const std::string &id);

// The receiver id the service gives the receiver it holds.
std::string receiver_id(const Session &s);

}  // namespace norbacli
