// The request entry: page framing, cookie intake, header calls and the dispatch of odd requests.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

std::string ContentHeader(size_t length)
{
    return "Content-Type: text/html\nContent-Length: " + std::to_string(length) + "\n\n";
}

// The flag is checked right after the version call, before any request, so a fresh process starts
// with no reload pending.
TEST(GetExtensionVersion, ReportsVersionTwoAndTheDescription)
{
    TempDir root;
    InChild(root.path(), [](Module& m) {
        HSE_VERSION_INFO info{};
        EXPECT_EQ(m.version(&info), TRUE);
        EXPECT_EQ(info.dwExtensionVersion, 2u);
        EXPECT_STREQ(info.lpszExtensionDesc, "Quorvalen Dynamic GET & POST Test");
        EXPECT_EQ(*m.reread, 0);
    });
}

// A default Request is a GET with an empty query. Status 1 is HSE_STATUS_SUCCESS and request 3 is
// HSE_REQ_SEND_RESPONSE_HEADER. The null status leaves the status line to the host, and the whole
// page must go out in a single write.
TEST(HttpExtensionProc, EmptyQueryAnswersTheFixedTextWithExactLength)
{
    TempDir root;
    auto rs = RunScenario(root.path(), {Request{}});
    ASSERT_EQ(rs.size(), 1u);
    const Response& r = rs[0];
    std::string page = PageHead("") + "No query string was set\n" + kTrailer;
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], page);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].request, 3u);
    EXPECT_TRUE(r.headers[0].status_null);
    EXPECT_EQ(r.headers[0].text, ContentHeader(page.size()));
    EXPECT_EQ(r.headers[0].size, r.headers[0].text.size());
}

// The cookie travels in a second header call, after the one with the content type and length, so
// tests look for it at index 1.
TEST(HttpExtensionProc, IncomingCookieGoesBackUnchangedOnAnEmptyQuery)
{
    TempDir root;
    Request req;
    req.all_http = "HTTP_HOST: x\n" + CookieLine("user_id=10003&last_ad=7");
    auto rs = RunScenario(root.path(), {req});
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_EQ(rs[0].headers.size(), 2u);
    EXPECT_EQ(rs[0].headers[1].text, "Set-Cookie: user_id=10003&last_ad=7");
    EXPECT_EQ(rs[0].headers[1].size, rs[0].headers[1].text.size());
    EXPECT_TRUE(rs[0].headers[1].status_null);
}

// "HTTP_COOKIE: " takes 13 characters and a name such as "my_cookie=" takes 10, so the value
// starts at offset 23 whatever the name is. A line or text that ends at or before that offset
// gives no cookie; otherwise "HTTP_COOKIE: short", which ends at offset 18, would pick up text
// from the next line.
TEST(GetQuery, TakesTheCookieValueByItsFixedOffsets)
{
    struct Case {
        const char* name;
        std::string all_http;
        std::string cookie;  // empty: no Set-Cookie expected
    };
    const std::string v80(80, 'c');
    const std::vector<Case> cases = {
        {"no cookie header", "HTTP_HOST: x\n", ""},
        {"plain", CookieLine("user_id=10003&last_ad=7"), "user_id=10003&last_ad=7"},
        {"among other headers", "HTTP_A: 1\nHTTP_COOKIE: my_cookie=abc\nHTTP_B: 2\n", "abc"},
        {"at the end without line feed", "HTTP_A: 1\nHTTP_COOKIE: my_cookie=xyz", "xyz"},
        {"any 10-character name", "HTTP_COOKIE: ab_cookie=val\n", "val"},
        {"line ends at character 23", "HTTP_COOKIE: my_cookie=\n", ""},
        {"line ends within the name", "HTTP_COOKIE: short\nHTTP_X: longer line here\n", ""},
        {"text ends within the name", "HTTP_COOKIE: my_coo", ""},
        {"value cut at 63", CookieLine(v80), std::string(63, 'c')},
        {"first of two cookie lines", CookieLine("one") + CookieLine("two"), "one"},
        {"marker is case-sensitive", "HTTP_Cookie: my_cookie=abc\n", ""},
    };
    // The cases run as consecutive requests of one scenario, so a case without a cookie that
    // follows one with a cookie also shows that nothing is carried over.
    std::vector<Request> requests;
    for (const Case& c : cases) {
        Request r;
        r.all_http = c.all_http;
        requests.push_back(r);
    }
    TempDir root;
    auto rs = RunScenario(root.path(), requests);
    ASSERT_EQ(rs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].cookie.empty()) {
            // The one remaining header call is the one with the content type and length.
            EXPECT_EQ(rs[i].headers.size(), 1u);
        } else {
            ASSERT_EQ(rs[i].headers.size(), 2u);
            EXPECT_EQ(rs[i].headers[1].text, "Set-Cookie: " + cases[i].cookie);
        }
    }
}

// The reported size is one more than the text. So 255 characters need 256 bytes and fit the first
// attempt, while 256 need 257 and cause a second one. At the upper end 65535 characters still fit,
// but 65536 need 65537 bytes and yield no cookie, even when the cookie line comes first.
TEST(GetQuery, HeaderTextPast256BytesIsAskedForAgainUpTo65536)
{
    // A header text of `total` characters (its NUL makes the size the host reports) with the
    // cookie line first or last among padding lines.
    auto headers = [](size_t total, bool cookie_first) {
        const std::string cookie = CookieLine("user_id=10003&last_ad=7");
        std::string pad;
        while (pad.size() + cookie.size() < total) {
            size_t room = total - cookie.size() - pad.size();
            // "HTTP_PAD: " and the line feed take 11 characters, so a line of 200 holds 189 times
            // p. With 208 characters of room the loop adds one line of 200 and then 8 times q,
            // which reaches the total exactly.
            size_t line = room < 200 ? room : 200;
            // Each line "HTTP_PAD: ppp\n"; a last piece too short for a whole line is filler.
            pad += line >= 12 ? "HTTP_PAD: " + std::string(line - 11, 'p') + "\n"
                              : std::string(line, 'q');
        }
        // With the cookie last, filler may stand directly before HTTP_COOKIE with no line feed
        // between them, so the marker has to be found in the middle of a line too.
        return cookie_first ? cookie + pad : pad + cookie;
    };
    struct Case {
        size_t total;
        bool first;
        bool cookie;
    };
    const Case cases[] = {
        {255, true, true},    {255, false, true},    {256, true, true},    {256, false, true},
        {600, true, true},    {600, false, true},    {4000, true, true},   {4000, false, true},
        {65535, false, true}, {65536, false, false}, {65536, true, false},
    };
    std::vector<Request> requests;
    for (const Case& c : cases) {
        Request r;
        r.all_http = headers(c.total, c.first);
        requests.push_back(r);
    }
    // A long text, then a short one: the larger buffer kept from before takes it as well.
    requests.push_back(requests[6]);
    TempDir root;
    auto rs = RunScenario(root.path(), requests);
    ASSERT_EQ(rs.size(), requests.size());
    for (size_t i = 0; i < requests.size(); i++) {
        // The extra request at the end repeats entry 6, the text of 4000 characters with the
        // cookie first, so its expectations come from that entry.
        const Case& c = cases[i < std::size(cases) ? i : 6];
        SCOPED_TRACE(std::to_string(c.total) + (c.first ? " cookie first" : " cookie last"));
        // Checks the padding itself: a total that is off by one would move a case to the other
        // side of a limit.
        ASSERT_EQ(requests[i].all_http.size(), c.total);
        if (c.cookie) {
            ASSERT_EQ(rs[i].headers.size(), 2u);
            EXPECT_EQ(rs[i].headers[1].text, "Set-Cookie: user_id=10003&last_ad=7");
        } else {
            EXPECT_EQ(rs[i].headers.size(), 1u);
        }
    }
}

// A variable set to nullopt makes the host's lookup fail. The page then shows an empty address and
// the request still goes through.
TEST(HttpExtensionProc, PageHeadShowsTheServerValuesAndAFailedLookupAsEmpty)
{
    Request req;
    req.vars["REMOTE_ADDR"] = std::nullopt;
    req.vars["SERVER_SOFTWARE"] = "Other/2";
    TempDir root;
    auto rs = RunScenario(root.path(), {req});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Body(), PageHead("", "", "Other/2") + "No query string was set\n" + kTrailer);
}

TEST(Initialize, RunsOncePerProcessAndKeepsTheFirstServerValues)
{
    Request first, second;
    second.vars["SERVER_SOFTWARE"] = "Changed/9";
    second.vars["SCRIPT_NAME"] = "/other";
    second.vars["REMOTE_ADDR"] = "10.0.0.2";
    TempDir root;
    auto rs = RunScenario(root.path(), {first, second});
    ASSERT_EQ(rs.size(), 2u);
    // Counts how often a request asked the host for a variable; each comparison adds 0 or 1.
    auto count = [](const Response& r, const std::string& name) {
        int n = 0;
        for (const std::string& v : r.var_names)
            n += v == name;
        return n;
    };
    EXPECT_EQ(count(rs[0], "SERVER_SOFTWARE"), 1);
    EXPECT_EQ(count(rs[0], "SCRIPT_NAME"), 1);
    // No lookup at all in the second request proves that the values were kept, not merely fetched
    // again and ignored.
    EXPECT_EQ(count(rs[1], "SERVER_SOFTWARE"), 0);
    EXPECT_EQ(count(rs[1], "SCRIPT_NAME"), 0);
    // The remote address is the request's own; the other two stay the first request's.
    EXPECT_EQ(rs[1].Body(), PageHead("", "10.0.0.2") + "No query string was set\n" + kTrailer);
}

// fail_header_call is the index of the header call that the host refuses: 0 is the content header,
// 1 the Set-Cookie header. Status 4 is HSE_STATUS_ERROR. In the second request the content header
// has already been accepted, yet no body may follow it.
TEST(FinishHtmlAndSendBuffer, FailedHeaderCallEndsWithErrorAndSendsNothing)
{
    Request first_fails, cookie_fails;
    first_fails.fail_header_call = 0;
    cookie_fails.all_http = CookieLine("abc");
    cookie_fails.fail_header_call = 1;
    TempDir root;
    auto rs = RunScenario(root.path(), {first_fails, cookie_fails, Request{}});
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].status, 4u);
    EXPECT_EQ(rs[0].headers.size(), 1u);
    EXPECT_TRUE(rs[0].writes.empty());
    EXPECT_EQ(rs[1].status, 4u);
    EXPECT_EQ(rs[1].headers.size(), 2u);
    EXPECT_TRUE(rs[1].writes.empty());
    // The process goes on answering normally.
    EXPECT_EQ(rs[2].status, 1u);
    EXPECT_EQ(rs[2].writes.size(), 1u);
}

// The method is checked before the query, so "get" with an empty query is answered as an unknown
// method and not with the text for an empty query. Both methods and commands are compared with
// regard to case.
TEST(HttpExtensionProc, AnswersUnknownMethodsAndCommandsWithALine)
{
    struct Case {
        std::string method, query, text;
    };
    const std::vector<Case> cases = {
        {"PUT", "/x", "Unknown method 'PUT'\n"},
        // The module has no answer without a body: a host that passes HEAD on gets this page.
        {"HEAD", "/x", "Unknown method 'HEAD'\n"},
        {"", "", "Unknown method ''\n"},
        {"get", "", "Unknown method 'get'\n"},
        {"GET", "command/Other", "Unknown command 'command/Other'\n"},
        {"GET", "command/", "Unknown command 'command/'\n"},
        {"GET", "command/reset", "Unknown command 'command/reset'\n"},
        // "GET" is compared over three characters only.
        {"GETX", "", "No query string was set\n"},
    };
    std::vector<Request> requests;
    for (const Case& c : cases) {
        Request r;
        r.method = c.method;
        r.query = c.query;
        // With a cookie in each request, the two header calls expected below show that these
        // answers send it back as well.
        r.all_http = CookieLine("k");
        requests.push_back(r);
    }
    TempDir root;
    auto rs = RunScenario(root.path(), requests);
    ASSERT_EQ(rs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].method + " " + cases[i].query);
        EXPECT_EQ(rs[i].status, 1u);
        std::string page = PageHead(cases[i].query) + cases[i].text + kTrailer;
        EXPECT_EQ(rs[i].Body(), page);
        ASSERT_EQ(rs[i].headers.size(), 2u);
        EXPECT_EQ(rs[i].headers[0].text, ContentHeader(page.size()));
    }
}

// The page head shows the query, so 1400000 characters alone exceed the limit of 1310719 bytes.
// The lower bound makes sure that the text is cut near the limit and not dropped, and the last 23
// bytes must be the complete trailer.
TEST(HttpExtensionProc, HugeQueryStringIsCutToThePageAndTheTrailerStillFits)
{
    Request req;
    req.method = "PUT";
    req.query = std::string(1400000, 'q');
    TempDir root;
    auto rs = RunScenario(root.path(), {req});
    ASSERT_EQ(rs.size(), 1u);
    std::string body = rs[0].Body();
    // The size checks are fatal because the substr below subtracts 23 from the size, which would
    // wrap around on a shorter body.
    ASSERT_LE(body.size(), 1310720u - 1);
    ASSERT_GT(body.size(), 1310000u);
    EXPECT_EQ(body.substr(body.size() - 23), kTrailer);
}

}  // namespace
}  // namespace quorvtest
