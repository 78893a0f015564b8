// The request of each kind, built one after another into the same buffers as a connection does:
// nothing of one request may stay in the next.
#include "quorvload/run/request_builder.h"

#include <gtest/gtest.h>

namespace quorvload {
namespace {

TEST(BuildRequest, WritesEachKindAndLeavesNothingOfTheLast)
{
    // The row order matters: each request drops something the one before it had. The POST has a
    // body, the cookie GET has none, the dynamic GET loses the Cookie line though its draw still
    // holds 10003 and 359, and the static GET loses the query.
    struct Case {
        // Filled by position: kind, then directory, class and number, then user id, last ad and
        // client. So {12, 1, 3}, 10012, 37, 7 gives a 48-byte body ending in client=7.
        Draw draw;
        const char* text;
        const char* query;
        const char* described;
    } cases[] = {
        {{Kind::kPost, {12, 1, 3}, 10012, 37, 7},
         "POST /quorvext HTTP/1.1\r\nHost: h:80\r\nCookie: my_cookie=user_id=10012&last_ad=37\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 48\r\n\r\n"
         "urlroot=/file_set/&dir=12&class=1&num=3&client=7",
         "",
         "post POST /quorvext (client=7 dir=12 class=1 num=3 user=10012)"},
        {{Kind::kCookie, {1, 0, 2}, 10003, 359, 0},
         "GET /quorvext?/file_set/dir00001/class0_2 HTTP/1.1\r\nHost: h:80\r\n"
         "Cookie: my_cookie=user_id=10003&last_ad=359\r\n\r\n",
         "/file_set/dir00001/class0_2",
         "cookie GET /quorvext?/file_set/dir00001/class0_2 (user_id=10003&last_ad=359)"},
        {{Kind::kDynamic, {0, 3, 8}, 10003, 359, 0},
         "GET /quorvext?/file_set/dir00000/class3_8 HTTP/1.1\r\nHost: h:80\r\n\r\n",
         "/file_set/dir00000/class3_8",
         "dynamic GET /quorvext?/file_set/dir00000/class3_8"},
        {{Kind::kStatic, {2, 1, 0}, 0, 0, 0},
         "GET /file_set/dir00002/class1_0 HTTP/1.1\r\nHost: h:80\r\n\r\n",
         "",
         "static GET /file_set/dir00002/class1_0"},
    };
    Request request;
    // Starts non-empty so that a build that appends instead of replacing fails on the first row.
    std::string out = "left over";
    for (const auto& c : cases) {
        BuildRequest(c.draw, "/quorvext", "h:80", request, out);
        EXPECT_EQ(out, c.text);
        // The static row expects an empty query right after a dynamic one, so a stale value would
        // show here.
        EXPECT_EQ(request.Query(), c.query) << c.text;
        EXPECT_EQ(Describe(c.draw, request), c.described);
    }
}

}  // namespace
}  // namespace quorvload
