// The answers a FastCGI connection gives by itself, apart from the module's: each is queued in
// the state machine as the active request's STDOUT (a "Status:" line, its headers and its body)
// and the request is ended (the empty STDOUT record and END_REQUEST).
#pragma once

#include <cstddef>
#include <string_view>

#include "quorvhost/fastcgi/state_machine.h"

namespace quorvhost::fastcgi {

// Queues an error answer with the host's page for `code` and ends the request. Returns the size
// of the page.
size_t QueueErrorAnswer(Connection& records, int code);

// Queues a 200 answer of the host's own (the status page, the ping), which no cache keeps, and
// ends the request. Returns the size of the body.
size_t QueueOwnAnswer(Connection& records, std::string_view content_type, std::string_view body);

}  // namespace quorvhost::fastcgi
