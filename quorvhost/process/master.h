// The master process: opens the listeners, forks the workers, replaces a worker that dies and
// stops them all on SIGTERM or SIGINT.
#pragma once

#include "quorvhost/core/listener.h"
#include "quorvhost/core/options.h"

namespace quorvhost {

// The name the host gives itself in SERVER_SOFTWARE and the Server header.
inline constexpr const char kServerSoftware[] = "quorvhost/1.0";

// Runs the server on the addresses given (null: that protocol is not served; at least one is
// given, or inherited_fastcgi is a listening socket to serve FastCGI on) until it is stopped;
// returns the process's exit status. A unix socket it made is removed again before it returns.
int RunMaster(const Options& options, const ListenAddress* http, const ListenAddress* fastcgi,
              int inherited_fastcgi = -1);

}  // namespace quorvhost
