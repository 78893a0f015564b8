// FastCGI connections from a web server in front, on a worker's event loop: the records go
// through the connection state machine (state_machine.h), every request is routed by its PARAMS
// (dispatch.h) and handed to the ISAPI bridge (request.h) once its whole STDIN has been received,
// and the answer is queued as STDOUT records and END_REQUEST for the loop to send. One request at
// a time per connection, as the web servers send them; a connection that asks to be kept serves
// the next.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "isapi/bridge.h"
#include "quorvhost/core/defaults.h"
#include "quorvhost/core/event_loop.h"
#include "quorvhost/fastcgi/records.h"

namespace quorvhost::fastcgi {

struct Settings {
    uint64_t preload = core::kDefaultPreload;   // STDIN bytes gathered before the module is called
    uint64_t max_body = core::kDefaultMaxBody;  // a larger CONTENT_LENGTH gets 413
    // From a new connection's first byte, and from BEGIN_REQUEST, to the end of PARAMS.
    std::chrono::seconds header_timeout{core::kDefaultHeaderTimeout};
    std::chrono::seconds body_timeout{core::kDefaultBodyTimeout};  // between STDIN reads
    std::chrono::seconds write_timeout{
        core::kDefaultWriteTimeout};  // while the web server takes no output
    ValuesAnswer values;              // what GET_VALUES learns
};

// What the FastCGI connections of one worker share.
struct Server {
    core::EventLoop& loop;
    const Settings& settings;
    isapi::Bridge& bridge;
    bool stopping = false;
};

// Takes over an accepted, non-blocking socket and registers it with the server's loop; null
// when it cannot be registered (the socket is then closed).
core::Connection* StartConnection(Server& server, int fd, const sockaddr_storage& peer);

}  // namespace quorvhost::fastcgi
