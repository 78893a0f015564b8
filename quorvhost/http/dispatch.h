// What the host does with a request whose head has passed the head's rules: the module's path,
// the host's own paths (the status page, the ping), a file below the document root, or an error
// answer. A function of the head and two settings, so that the rules read in one place.
#pragma once

#include <cstdint>
#include <string_view>

#include "quorvhost/http/request_head.h"

namespace quorvhost::http {

enum class Route {
    kModule,      // the body is received whole, then the module is called
    kOwnPath,     // the status page or the ping
    kStaticFile,  // a file below the document root
    kRefused,     // an error answer with `status`
};

struct Decision {
    Route route = Route::kStaticFile;
    int status = 0;              // kRefused: the answer's status
    bool close = false;          // the connection ends after the answer
    bool send_continue = false;  // kModule: the client waits for "100 Continue" before its body
};

// script_name: the path routed to the module; max_body: the longest body taken (413 past it).
Decision Decide(const RequestHead& head, std::string_view script_name, uint64_t max_body);

}  // namespace quorvhost::http
