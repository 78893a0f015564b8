// What a FastCGI request is answered with, and how its body is framed, from its PARAMS.
#include "quorvhost/fastcgi/dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvhost/core/ops.h"

namespace quorvhost::fastcgi {
namespace {

// The limit is inclusive: a CONTENT_LENGTH of 100 passes and 101 is answered with 413.
constexpr uint64_t kMaxBody = 100;

TEST(Decide, RoutesByPathMethodAndContentLength)
{
    // Decide() is not handed these settings, so Prepare() has to run before the table: the rows
    // for /ping depend on the path set here.
    core::ops::Settings own;
    own.ping_path = "/ping";
    std::string error;
    ASSERT_TRUE(core::ops::Prepare(own, 1, error)) << error;

    struct Case {
        const char* name;
        std::vector<NameValue> params;
        Route route;
        // The HTTP status of a refusal; 0 on the other routes.
        int status;
        // Whether a refusal goes out without waiting for the body. A length that is malformed or
        // too large is refused at once, while a wrong method on the ping waits until the body is
        // in.
        bool at_once;
        // Tells a missing or empty CONTENT_LENGTH, where the body ends with its stream, from an
        // explicit "0". Both leave content_length at 0, so this flag alone separates them.
        bool open_length;
        // The announced length once it is accepted. A refusal over the length itself leaves 0
        // here, not the number sent, but the 405 for a POST keeps its 5.
        uint64_t content_length;
    };
    // The length is judged before the path: a GET of /ping with 101 bytes gets 413 and not the
    // ping. The value 18446744073709551616 is 2^64, one more than uint64_t holds; it must give
    // 400, since wrapped round it would pass as an empty body. The ping's path must match whole,
    // so /ping/x goes to the module.
    const Case cases[] = {
        {"a GET without CONTENT_LENGTH",
         {{"SCRIPT_NAME", "/quorvext"}, {"REQUEST_METHOD", "GET"}},
         Route::kModule,
         0,
         false,
         true,
         0},
        {"an empty CONTENT_LENGTH",
         {{"SCRIPT_NAME", "/quorvext"}, {"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", ""}},
         Route::kModule,
         0,
         false,
         true,
         0},
        {"CONTENT_LENGTH 0",
         {{"SCRIPT_NAME", "/quorvext"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "0"}},
         Route::kModule,
         0,
         false,
         false,
         0},
        {"a body of the largest length",
         {{"SCRIPT_NAME", "/quorvext"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "100"}},
         Route::kModule,
         0,
         false,
         false,
         100},
        {"the last CONTENT_LENGTH counts",
         {{"CONTENT_LENGTH", "x"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "7"}},
         Route::kModule,
         0,
         false,
         false,
         7},
        {"any path and method go to the module",
         {{"SCRIPT_NAME", "/other"}, {"REQUEST_METHOD", "DELETE"}},
         Route::kModule,
         0,
         false,
         true,
         0},
        {"no SCRIPT_NAME at all", {{"REQUEST_METHOD", "GET"}}, Route::kModule, 0, false, true, 0},
        {"a body past the limit",
         {{"SCRIPT_NAME", "/quorvext"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "101"}},
         Route::kRefused,
         413,
         true,
         false,
         0},
        {"a CONTENT_LENGTH that is not a number",
         {{"SCRIPT_NAME", "/quorvext"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "12x"}},
         Route::kRefused,
         400,
         true,
         false,
         0},
        {"a negative CONTENT_LENGTH",
         {{"CONTENT_LENGTH", "-1"}},
         Route::kRefused,
         400,
         true,
         false,
         0},
        {"a CONTENT_LENGTH past 64 bits",
         {{"CONTENT_LENGTH", "18446744073709551616"}},
         Route::kRefused,
         400,
         true,
         false,
         0},
        {"the ping",
         {{"SCRIPT_NAME", "/ping"}, {"REQUEST_METHOD", "GET"}},
         Route::kOwnPath,
         0,
         false,
         true,
         0},
        {"the ping's head",
         {{"SCRIPT_NAME", "/ping"}, {"REQUEST_METHOD", "HEAD"}},
         Route::kOwnPath,
         0,
         false,
         true,
         0},
        {"a path below the ping",
         {{"SCRIPT_NAME", "/ping/x"}, {"REQUEST_METHOD", "GET"}},
         Route::kModule,
         0,
         false,
         true,
         0},
        {"a POST to the ping, refused once its body is in",
         {{"SCRIPT_NAME", "/ping"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5"}},
         Route::kRefused,
         405,
         false,
         false,
         5},
        {"the ping without a method",
         {{"SCRIPT_NAME", "/ping"}},
         Route::kRefused,
         405,
         false,
         true,
         0},
        {"the ping with a body past the limit",
         {{"SCRIPT_NAME", "/ping"}, {"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "101"}},
         Route::kRefused,
         413,
         true,
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestVariables params;
        params.Assign(c.params);
        Decision d = Decide(params, kMaxBody);
        // All five fields are compared on every row, so a refusal also fixes what the length
        // fields hold.
        EXPECT_EQ(d.route, c.route);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.at_once, c.at_once);
        EXPECT_EQ(d.open_length, c.open_length);
        EXPECT_EQ(d.content_length, c.content_length);
    }
}

// Three ways on after a call: end the request normally, send an error answer in the module's
// place, or close the connection so that a broken answer is not taken for a whole one.
TEST(AfterModuleCall, EndsOnlyAWholeAnswer)
{
    // Without a length the flag is false and the number 0, so 3 bytes sent with std::nullopt do
    // not count as longer than announced. Only the flag tells this from an announced length of 0.
    auto outcome = [](bool head_sent, bool failed, std::optional<uint64_t> length, uint64_t sent) {
        isapi::Outcome o;
        o.head_sent = head_sent;
        o.failed = failed;
        o.head.has_content_length = length.has_value();
        o.head.content_length = length.value_or(0);
        o.body_sent = sent;
        return o;
    };
    struct Case {
        const char* name;
        isapi::Outcome outcome;
        bool gone;
        AfterCall want;
    };
    // Set apart from the table because the helper has no parameter for send_failed.
    isapi::Outcome send_failed = outcome(true, false, 10, 4);
    send_failed.send_failed = true;
    // An error answer is possible only while no head has gone out: the same failure gives kError
    // before writing and kClose after it. A web server that is gone outweighs everything else, so
    // even 10 of 10 bytes sent ends in kClose. Writing nothing without failing still counts as a
    // normal end.
    const Case cases[] = {
        {"as long as announced", outcome(true, false, 10, 10), false, AfterCall::kEnd},
        {"no length announced", outcome(true, false, std::nullopt, 3), false, AfterCall::kEnd},
        {"nothing written", outcome(false, false, std::nullopt, 0), false, AfterCall::kEnd},
        {"shorter than announced", outcome(true, false, 10, 4), false, AfterCall::kClose},
        {"longer than announced", outcome(true, false, 10, 11), false, AfterCall::kClose},
        {"failed after writing", outcome(true, true, std::nullopt, 3), false, AfterCall::kClose},
        {"failed before writing", outcome(false, true, std::nullopt, 0), false, AfterCall::kError},
        {"the web server gone", outcome(true, false, 10, 10), true, AfterCall::kClose},
        {"gone before a failure", outcome(false, true, std::nullopt, 0), true, AfterCall::kClose},
        {"a send that failed", send_failed, false, AfterCall::kClose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AfterModuleCall(c.outcome, c.gone), c.want);
    }
}

}  // namespace
}  // namespace quorvhost::fastcgi
