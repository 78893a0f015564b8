// Requests that HTTP/1.1 refuses, over raw sockets, with nginx's answers as the model: each is
// answered with its status and the connection closed after it, the same answer whether the
// request comes in one piece or cut into small reads. And an Upgrade request, which the host
// answers as any other while the connection serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "host_process.h"
#include "refusals.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

// Sends hand-written request bytes to a host with a single worker and checks status, headers and
// whether the connection ends. The main table goes through ExpectRefusals, which repeats each row
// in several piece sizes; the other tests drive HttpClient themselves where they need a HEAD
// reply, an exact cut or several requests on one connection. The fixture starts a new host for
// each test. Its page body is repeated as a literal in the tests that check a connection still
// works, so the two must stay the same.
class RequestErrorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.Write("index.html", "<p>index</p>\n");
        ASSERT_TRUE(host_.Start(
            {"--docroot", root_.path(), "--module", SCRIPTED_MODULE_PATH, "--workers", "1"}));
    }

    // Declared before host_ and therefore destroyed after it, so the directory outlives the host
    // object.
    TempDir root_;
    HostProcess host_;
};

TEST_F(RequestErrorsTest, EachIsAnsweredAndTheConnectionClosed)
{
    // The last field tells whether the connection must end. Where it is false, the GET that
    // ExpectRefusals sends next also proves that the host stopped reading exactly at the end of
    // the refused request. Method rows differ by kind: a method the host does not know gets 501 on
    // a file and on the module alike, while a known one that files do not take gets 405. The
    // 9000-byte rows differ by where the limit is passed, 414 within the target and 431 after it.
    // The binary row gives its length, 11, because the bytes include zeros that would otherwise
    // end the string.
    const RefusalCase cases[] = {
        {"HTTP/1.1 without Host", "GET /index.html HTTP/1.1\r\n\r\n", 400, true},
        {"module without Host", "GET /quorvext?pid HTTP/1.1\r\n\r\n", 400, true},
        {"two Host headers", "GET /index.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
        {"two Host headers, same value", "GET /index.html HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
         400, true},
        {"space inside a header name", "GET /index.html HTTP/1.1\r\nHost: a\r\nX Y: z\r\n\r\n", 400,
         true},
        {"space before the colon", "GET /index.html HTTP/1.1\r\nHost: a\r\nX : z\r\n\r\n", 400,
         true},
        {"control byte in a header name",
         "GET /index.html HTTP/1.1\r\nHost: a\r\nX\x01Y: z\r\n\r\n", 400, true},
        {"folded header line", "GET /index.html HTTP/1.1\r\nHost: a\r\nX: z\r\n  folded\r\n\r\n",
         400, true},
        {"folded header line by a tab",
         "GET /index.html HTTP/1.1\r\nHost: a\r\nX:\r\n\tfolded\r\n\r\n", 400, true},
        {"folded line on the module's URL",
         "GET /quorvext?pid HTTP/1.1\r\nHost: a\r\nX: z\r\n folded\r\n\r\n", 400, true},
        {"Host with a space", "GET /index.html HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
        {"Host with a slash", "GET /index.html HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, true},
        {"Host with a slash on the module", "GET /quorvext?pid HTTP/1.1\r\nHost: /x\r\n\r\n", 400,
         true},
        {"HTTP/1.0 Host with a space", "GET /index.html HTTP/1.0\r\nHost: a b\r\n\r\n", 400, true},
        {"bare CR after the request line", "GET /index.html HTTP/1.1\rHost: a\r\r", 400, true},
        {"bare CR after a header", "GET /index.html HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", 400, true},
        {"HTTP/0.9 request line", "GET /index.html\r\n", 505, true},
        {"HTTP/0.9 request line ended by LF", "GET /index.html\n", 505, true},
        {"target over the head limit",
         "GET /" + std::string(9000, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414, true},
        {"head over the limit past the target",
         "GET /index.html HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'h') + "\r\n\r\n", 431,
         true},
        {"unknown transfer coding",
         "POST /quorvext?echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", 501,
         true},
        {"gzip on top of chunked",
         "POST /quorvext?echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
         true},
        {"codings in two fields",
         "POST /quorvext?echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         501, true},
        {"chunked under HTTP/1.0",
         "POST /quorvext?echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 411, true},
        {"chunked body on a file",
         "POST /index.html HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 405,
         true},
        {"unknown method", "FOO /index.html HTTP/1.1\r\nHost: a\r\n\r\n", 501, true},
        {"unknown method on the module", "FOO /quorvext?pid HTTP/1.1\r\nHost: a\r\n\r\n", 501,
         true},
        {"unknown method of odd token bytes", "%2f /quorvext?x HTTP/1.1\r\nHost: a\r\n\r\n", 501,
         true},
        {"unknown method that begins a known one", "GE /index.html HTTP/1.1\r\nHost: a\r\n\r\n",
         501, true},
        {"binary bytes without a line end (a TLS hello)",
         std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400, true},
        {"bare LF after an unknown method's line", "FOO /index.html HTTP/1.1\nHost: a\n\n", 501,
         true},
        {"not a request line after empty lines", "\r\n\r\nGE T /x\r\n\r\n", 400, true},
        {"not a request line", "GARBAGE\r\n\r\n", 400, true},
        {"HTTP/2.7", "GET /index.html HTTP/2.7\r\nHost: a\r\n\r\n", 505, true},
        {"HTTP/2.0", "GET /index.html HTTP/2.0\r\nHost: a\r\n\r\n", 505, true},
        {"HTTP/0.9 with a version", "GET /index.html HTTP/0.9\r\nHost: a\r\n\r\n", 505, true},
        {"HTTP/1.2", "GET /index.html HTTP/1.2\r\nHost: a\r\n\r\n", 505, true},
        // Known methods other than GET and HEAD keep the connection: the request was read.
        {"DELETE on a file", "DELETE /index.html HTTP/1.1\r\nHost: a\r\n\r\n", 405, false},
        {"PROPFIND on a file", "PROPFIND /index.html HTTP/1.1\r\nHost: a\r\n\r\n", 405, false},
        {"CONNECT", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n", 400,
         true},
        // HTTP/1.0 needs no Host.
        {"HTTP/1.0 without Host", "GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
         false},
    };
    // 0 sends a request whole. The 28 bytes of the first row go out as 28 single bytes for 1, and
    // as 19 + 9 for 19, which cuts inside "HTTP/1.1". SendInSlices raises the size for long
    // requests to stay within 40 pieces, so the 9000-byte rows are cut into pieces of more than
    // 200 bytes in both cases.
    ExpectRefusals(host_.port(), cases, {0, 1, 19}, "<p>index</p>\n");
}

TEST_F(RequestErrorsTest, RefusedHeadGetsTheHeadersAlone)
{
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // The rows are refused at different points: at the version, at a header name, and at the size
    // limit after and within the target. The last one has no Host either, yet expects 414 and not
    // 400, so the length has to be judged first.
    const Case cases[] = {
        {"HTTP/0.9", "HEAD /index.html\r\n", 505},
        {"bad header", "HEAD /index.html HTTP/1.1\r\nHost: a\r\nX Y: z\r\n\r\n", 400},
        {"head over the limit",
         "HEAD /index.html HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'h') + "\r\n\r\n", 431},
        {"target over the limit", "HEAD /" + std::string(9000, 't') + " HTTP/1.1\r\n\r\n", 414},
    };
    for (const Case& c : cases) {
        HttpClient client(host_.port());
        HttpResponse r;
        ASSERT_TRUE(client.Send(c.request)) << c.what;
        ASSERT_TRUE(client.Read(r, true)) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        // A reply to HEAD still announces the length of the body it leaves out, so the header must
        // be there although nothing follows it.
        EXPECT_NE(r.Header("Content-Length"), "") << c.what;
        EXPECT_TRUE(client.ClosedByServer()) << c.what << ": a body came after the head";
    }
}

TEST_F(RequestErrorsTest, FoldIsFoundWhereverTheReadsCutTheHead)
{
    const std::string head = "GET /index.html HTTP/1.1\r\nHost: a\r\nX: z\r\n folded\r\n\r\n";
    // The space that marks the fold is at offset 41. The cuts at 41, 40 and 42 end the first piece
    // after the line's CR LF, between CR and LF, and just after the space. In the first two the
    // host has not yet seen whether the header line goes on, so it must not treat it as finished.
    for (size_t cut : {head.find(" folded"), head.find(" folded") - 1, head.find("folded")}) {
        HttpClient client(host_.port());
        ASSERT_TRUE(client.Send(head.substr(0, cut)));
        // Without the pause both pieces could arrive in one read, and the cut would test nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(client.Send(head.substr(cut)));
        HttpResponse r;
        ASSERT_TRUE(client.Read(r)) << cut;
        EXPECT_EQ(r.status, 400) << cut;
        EXPECT_TRUE(client.ClosedByServer()) << cut;
    }
}

TEST_F(RequestErrorsTest, UpgradeRequestIsAnsweredAndTheConnectionServesOn)
{
    // What curl --http2 sends on http://, to a file and to the module, and pipelined.
    const std::string upgrade =
        "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
        "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n";
    // One client serves the whole test, so a reply that left stray bytes behind or closed the
    // connection would break the steps after it.
    HttpClient client(host_.port());
    HttpResponse r;
    for (std::string target : {"/index.html", "/quorvext?pid"}) {
        ASSERT_TRUE(client.Send(Get(target, upgrade)));
        ASSERT_TRUE(client.Read(r)) << target;
        EXPECT_EQ(r.status, 200) << target;
        // The offer to switch protocols is passed over: a plain 200 without an Upgrade header, not
        // a 101.
        EXPECT_FALSE(r.HasHeader("Upgrade")) << target;
        EXPECT_EQ(r.Header("Connection"), "keep-alive") << target;
        // A plain request after each upgrade shows that the connection still speaks HTTP/1.1.
        ASSERT_TRUE(client.Send(Get("/index.html")));
        ASSERT_TRUE(client.Read(r)) << target;
        EXPECT_EQ(r.body, "<p>index</p>\n") << target;
    }
    // Three requests leave in a single send, so the later ones may already be waiting in the
    // host's input while the first is answered. The replies must come back in the order of the
    // requests.
    ASSERT_TRUE(client.Send(Get("/quorvext?pid", upgrade) + Get("/index.html", upgrade) +
                            Get("/quorvext?pid")));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(client.Read(r)) << i;
        EXPECT_EQ(r.status, 200) << i;
    }
    // r is overwritten on each pass and now holds the third reply. It must be the pid of the only
    // worker; if the reply to the middle request had come last, the page would be here instead.
    // The comparison relies on the fixture's "--workers 1".
    EXPECT_EQ(r.body, std::to_string(host_.Workers().at(0)));
}

}  // namespace
}  // namespace quorvtest
