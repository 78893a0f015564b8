// HTTP/1.1 (and 1.0) connections: request heads parsed with llhttp, keep-alive and pipelining,
// the module's path handed to the ISAPI bridge once the whole body has been received, every
// other GET or HEAD answered with a file below the document root, answers queued for the loop
// to send, and the four timeouts, which bound the client's time on the socket only.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "isapi/bridge.h"
#include "quorvhost/core/defaults.h"
#include "quorvhost/core/event_loop.h"
#include "quorvhost/http/static_file.h"

namespace quorvhost::http {

struct Settings {
    std::string docroot;      // absolute, without a trailing "/"
    std::string script_name;  // the path routed to the module
    std::string server_software;
    std::string server_name;  // SERVER_NAME when the request has no Host header
    std::string server_port;
    uint64_t preload = core::kDefaultPreload;
    uint64_t max_body = core::kDefaultMaxBody;
    std::chrono::seconds header_timeout{core::kDefaultHeaderTimeout};
    std::chrono::seconds body_timeout{core::kDefaultBodyTimeout};
    std::chrono::seconds idle_timeout{core::kDefaultIdleTimeout};
    std::chrono::seconds write_timeout{core::kDefaultWriteTimeout};
};

// What the HTTP connections of one worker share.
struct Server {
    core::EventLoop& loop;
    const Settings& settings;
    isapi::Bridge& bridge;
    bool stopping = false;
    // Static files found in the current batch of events, when the worker clears it after each
    // batch; null: every request opens its own.
    OpenFiles* open_files = nullptr;
};

// Takes over an accepted, non-blocking socket and registers it with the server's loop; null
// when it cannot be registered (the socket is then closed).
core::Connection* StartConnection(Server& server, int fd, const sockaddr_storage& peer);

}  // namespace quorvhost::http
