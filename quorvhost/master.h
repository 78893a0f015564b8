// The master process: opens the listener, forks the workers, replaces a worker that dies and
// stops them all on SIGTERM or SIGINT.
#pragma once

#include "quorvhost/listener.h"
#include "quorvhost/options.h"

namespace quorvhost {

// The name the host gives itself in SERVER_SOFTWARE and the Server header.
inline constexpr const char kServerSoftware[] = "quorvhost/1.0";

// Runs the server until it is stopped; returns the process's exit status.
int RunMaster(const Options& options, const ListenAddress& address);

}  // namespace quorvhost
