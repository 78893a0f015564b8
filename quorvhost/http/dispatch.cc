#include "quorvhost/http/dispatch.h"

#include "quorvhost/core/ops.h"

namespace quorvhost::http {

Decision Decide(const RequestHead& head, std::string_view script_name, uint64_t max_body)
{
    if (head.content_length > max_body)
        return {Route::kRefused, 413, true, false};
    if (head.path == script_name) {
        // The whole body is received before the module is called, so that the call never waits
        // for the client; the loop serves the other connections meanwhile.
        bool has_body = head.content_length > 0 || head.chunked;
        return {Route::kModule, 0, head.close_after,
                head.expect_continue && has_body && !head.http10};
    }
    // A body that the client holds back until asked for is not asked for, and a chunked one is
    // not read: the answer ends the connection instead of waiting for it.
    bool close =
        head.close_after || (head.expect_continue && head.content_length > 0) || head.chunked;
    if (head.method != HTTP_GET && head.method != HTTP_HEAD)
        return {Route::kRefused, 405, close, false};
    if (core::ops::IsOwnPath(head.path))
        return {Route::kOwnPath, 0, close, false};
    return {Route::kStaticFile, 0, close, false};
}

}  // namespace quorvhost::http
