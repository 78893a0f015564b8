// One worker process: loads the module after the fork, then serves connections accepted from
// the shared listener on one event loop until it is told to stop.
#pragma once

#include <sys/types.h>

#include "quorvhost/http_connection.h"
#include "quorvhost/options.h"

namespace quorvhost {

// Exit status of a worker that could not load the module.
constexpr int kExitModuleRefused = 3;

// Runs the worker; returns its exit status. ready_fd gets the worker's pid (4 bytes) once the
// module is loaded and the worker accepts connections.
int RunWorker(const Options& options, const http::Settings& settings, int listen_fd, int ready_fd,
              pid_t master);

}  // namespace quorvhost
