// What a request is routed to, from its parsed head and the two settings the rules read.
#include "quorvhost/http/dispatch.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvhost/core/ops.h"

namespace quorvhost::http {
namespace {

// The table probes both sides of this limit: 100 bytes for the module are accepted, 101 are
// refused with 413, and that refusal also holds for a file's path, where a 5-byte body would
// merely be dropped.
constexpr uint64_t kMaxBody = 100;

struct DispatchCase {
    const char* name;
    RequestHead head;
    Route route;
    int status;
    bool close;
    bool send_continue;
};

// Starts from a head that would keep its connection, so a case expecting `close` owes it to the
// body, the expectation or `close_after`.
RequestHead Head(llhttp_method_t method, std::string_view path)
{
    RequestHead h;
    h.method = method;
    h.path = path;
    h.keep_alive = true;
    return h;
}

// Takes the head by value and returns the changed copy, so calls nest from the inside out: the
// length is set first, then the expectation.
RequestHead With(RequestHead h, auto change)
{
    change(h);
    return h;
}

TEST(Decide, RoutesByPathMethodAndBody)
{
    // `Decide` is handed just the module's path and the body limit, so the ping path has to be in
    // place through `Prepare` before the table runs.
    core::ops::Settings own;
    own.ping_path = "/ping";
    std::string error;
    ASSERT_TRUE(core::ops::Prepare(own, 1, error)) << error;

    auto length = [](uint64_t n) {
        return [n](RequestHead& h) {
            h.has_length = true;
            h.content_length = n;
        };
    };
    auto expect = [](RequestHead& h) { h.expect_continue = true; };
    auto chunked = [](RequestHead& h) { h.transfer_encoding = h.chunked = true; };
    auto connect = [](RequestHead& h) { h.close_after = true; };
    auto http10 = [](RequestHead& h) { h.http10 = true; };

    // Status 0 means no refusal. A POST refused with 405 keeps its connection when it has no body,
    // but closes it when a chunked body would still follow. A body announced with an expectation
    // to a file also closes: no 100 is sent, so whether the 5 bytes will come is unknown. For the
    // module, 100 is sent when a body is announced and the client speaks HTTP/1.1.
    const DispatchCase cases[] = {
        {"a file", Head(HTTP_GET, "/f"), Route::kStaticFile, 0, false, false},
        {"a file's head", Head(HTTP_HEAD, "/f"), Route::kStaticFile, 0, false, false},
        {"the ping", Head(HTTP_GET, "/ping"), Route::kOwnPath, 0, false, false},
        {"a POST to a file", Head(HTTP_POST, "/f"), Route::kRefused, 405, false, false},
        {"a body to a file, dropped", With(Head(HTTP_GET, "/f"), length(5)), Route::kStaticFile, 0,
         false, false},
        {"a held-back body to a file", With(With(Head(HTTP_GET, "/f"), length(5)), expect),
         Route::kStaticFile, 0, true, false},
        {"a chunked body to a file", With(Head(HTTP_POST, "/f"), chunked), Route::kRefused, 405,
         true, false},
        {"CONNECT", With(Head(HTTP_CONNECT, "/f"), connect), Route::kRefused, 405, true, false},
        {"the module", Head(HTTP_GET, "/m"), Route::kModule, 0, false, false},
        {"the module, any method", Head(HTTP_DELETE, "/m"), Route::kModule, 0, false, false},
        {"the module with a body", With(Head(HTTP_POST, "/m"), length(kMaxBody)), Route::kModule, 0,
         false, false},
        {"the module, asked to continue", With(With(Head(HTTP_POST, "/m"), length(5)), expect),
         Route::kModule, 0, false, true},
        {"the module, chunked, asked to continue",
         With(With(Head(HTTP_POST, "/m"), chunked), expect), Route::kModule, 0, false, true},
        {"the module, asked to continue without a body", With(Head(HTTP_POST, "/m"), expect),
         Route::kModule, 0, false, false},
        {"the module, asked to continue over HTTP/1.0",
         With(With(With(Head(HTTP_POST, "/m"), length(5)), expect), http10), Route::kModule, 0,
         false, false},
        {"a body past the limit", With(Head(HTTP_POST, "/m"), length(kMaxBody + 1)),
         Route::kRefused, 413, true, false},
        {"a body past the limit to a file", With(Head(HTTP_GET, "/f"), length(kMaxBody + 1)),
         Route::kRefused, 413, true, false},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Decision d = Decide(c.head, "/m", kMaxBody);
        EXPECT_EQ(d.route, c.route);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.close, c.close);
        EXPECT_EQ(d.send_continue, c.send_continue);
    }
}

}  // namespace
}  // namespace quorvhost::http
