// One worker process: loads the module after the fork, then serves connections accepted from
// the shared listeners (HTTP, FastCGI or both) on one event loop until it is told to stop.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "quorvhost/core/options.h"
#include "quorvhost/fastcgi/connection.h"
#include "quorvhost/http/connection.h"
#include "quorvhost/process/balance.h"
#include "quorvhost/process/credentials.h"

namespace quorvhost::process {

// Exit status of a worker that could not load the module.
constexpr int kExitModuleRefused = 3;

// The listening sockets a worker accepts on; -1 for a protocol that is not served.
struct Listeners {
    int http = -1;
    int fastcgi = -1;
};

// How many connections each worker holds and whether it takes new ones, in memory the master
// shares with all of them (see balance.h).
struct ConnectionShares {
    WorkerShare* shares = nullptr;  // one per worker slot
    unsigned slots = 0;
    unsigned mine = 0;  // this worker's slot
};

// Runs the worker; returns its exit status. It takes the credentials, then loads the module;
// ready_fd gets the worker's pid (4 bytes) once the module is loaded and the worker accepts
// connections. The worker starts with the master's signals blocked and sets signal_mask once its
// own handlers are in place.
int RunWorker(const core::Options& options, const Credentials& credentials,
              const http::Settings& http_settings, const fastcgi::Settings& fastcgi_settings,
              Listeners listeners, ConnectionShares shares, int ready_fd, pid_t master,
              const sigset_t& signal_mask);

}  // namespace quorvhost::process
