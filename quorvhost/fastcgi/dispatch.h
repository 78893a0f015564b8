// What the host does with a FastCGI request once its PARAMS are complete: the module, the host's
// own paths (the status page, the ping, when the web server forwards them), or an error answer,
// and how its body is framed; and what it does once the module has answered. Functions of the
// PARAMS and one setting, and of the call's outcome, so that the rules read in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "isapi/bridge.h"
#include "quorvhost/core/ops.h"
#include "quorvhost/fastcgi/state_machine.h"

namespace quorvhost::fastcgi {

enum class Route {
    kModule,   // the body is received whole, then the module is called
    kOwnPath,  // the body is received whole, then the status page or the ping answers
    kRefused,  // an error answer with `status`
};

struct Decision {
    Route route = Route::kModule;
    int status = 0;  // kRefused: the answer's status
    // kRefused: the answer goes before any of the body is taken, whose length is unusable (400,
    // 413). Every other answer, a refusal of the host's own path included (405), waits until the
    // whole body has come, as the module's does.
    bool at_once = false;
    // No CONTENT_LENGTH, or an empty one: the body is all of STDIN, bounded by --max-body as it
    // comes. Otherwise it is `content_length` bytes.
    bool open_length = false;
    uint64_t content_length = 0;
};

// max_body: the longest body taken (413 past it). Always inlined: it runs for every request, and
// left to itself the compiler makes it a call that costs about 30 instructions a request more.
[[gnu::always_inline]] inline Decision Decide(const RequestVariables& params, uint64_t max_body)
{
    Decision decision;
    std::optional<std::string_view> given = params.Get("CONTENT_LENGTH");
    if (!given || given->empty()) {
        // Without CONTENT_LENGTH the body is all of STDIN: a web server that forwards a chunked
        // upload as it arrives sends it so (with HTTP_TRANSFER_ENCODING), and one that sends no
        // body ends STDIN at once.
        decision.open_length = true;
    } else {
        std::optional<uint64_t> length = ParseContentLength(*given);
        if (!length)
            return {.route = Route::kRefused, .status = 400, .at_once = true};
        if (*length > max_body)
            return {.route = Route::kRefused, .status = 413, .at_once = true};
        decision.content_length = *length;
    }
    if (core::ops::IsOwnPath(params.Get("SCRIPT_NAME").value_or(std::string_view()))) {
        std::string_view method = params.Get("REQUEST_METHOD").value_or(std::string_view());
        if (method == "GET" || method == "HEAD") {
            decision.route = Route::kOwnPath;
        } else {
            decision.route = Route::kRefused;
            decision.status = 405;
        }
    }
    return decision;
}

// What the connection does once the module's call has returned.
enum class AfterCall {
    kEnd,    // the answer is whole: END_REQUEST, and the next request
    kError,  // the module failed before it wrote anything: the host's 500 answers instead
    // The web server can no longer be written to, or the answer was cut short (or ran past the
    // length it announced): the connection ends without END_REQUEST, so that the web server
    // fails the request rather than take it for a whole one.
    kClose,
};

// gone: a write to the web server failed during the call.
inline AfterCall AfterModuleCall(const isapi::Outcome& outcome, bool gone)
{
    if (gone || outcome.send_failed)
        return AfterCall::kClose;
    if (outcome.failed && !outcome.head_sent)
        return AfterCall::kError;
    if (outcome.failed ||
        (outcome.head.has_content_length && outcome.head.content_length != outcome.body_sent))
        return AfterCall::kClose;
    return AfterCall::kEnd;
}

}  // namespace quorvhost::fastcgi
