// The master process: opens the listeners, forks the workers, replaces a worker that dies and
// stops them all on SIGTERM, SIGINT or SIGQUIT. The master alone decides about signals; the
// workers leave SIGINT, SIGQUIT and SIGHUP to it.
#pragma once

#include "quorvhost/core/listener.h"
#include "quorvhost/core/options.h"
#include "quorvhost/fastcgi/connection.h"
#include "quorvhost/http/connection.h"
#include "quorvhost/process/credentials.h"

namespace quorvhost::process {

// Exit statuses of quorvhost (main.cc adds 2 for a usage error).
constexpr int kExitStopped = 0;        // stopped by a signal, the requests in flight finished
constexpr int kExitNotStarted = 1;     // could not start, or a failure of the system
constexpr int kExitStoppedAtOnce = 3;  // a second stop signal or SIGQUIT cut requests off

// Runs the server on the addresses given (null: that protocol is not served; at least one is
// given, or inherited_fastcgi is a listening socket to serve FastCGI on) until it is stopped;
// returns the process's exit status. A unix socket it made is removed again before it returns.
// The workers take the credentials before they load the module. The connections take the
// settings given, with what only the master knows added: the HTTP listener's own address
// (SERVER_NAME and SERVER_PORT) and what FastCGI's GET_VALUES answers.
int RunMaster(const core::Options& options, const Credentials& credentials,
              const core::ListenAddress* http, const core::ListenAddress* fastcgi,
              const http::Settings& http_settings, const fastcgi::Settings& fastcgi_settings,
              int inherited_fastcgi = -1);

}  // namespace quorvhost::process
