// The host's HTTP side over real sockets, with the scripted test module: keep-alive and
// pipelining, the refused requests, the timeouts, static files, the module's odd answers, and
// slow clients that must not hold the one worker (a body dripped a byte a second, a client that
// never reads a 64 MB Fetch, a stop while a body is still arriving).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "host_process.h"
#include "refusals.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// 20 requests while something slow goes on, spread over about 4 s: every other one on a new
// connection, the rest on `kept`, a connection made before the slow client came. Each must be
// answered with 200 within kPromptAnswer.
void ExpectOthersAnsweredPromptly(unsigned port, HttpClient& kept, const std::string& request)
{
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i % 2 ? "kept connection" : "new connection");
        auto start = Clock::now();
        HttpResponse r;
        if (i % 2) {
            ASSERT_TRUE(kept.Send(request));
            ASSERT_TRUE(kept.Read(r, false, seconds(5)));
        } else {
            r = Fetch(port, request);
        }
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_EQ(r.status, 200) << "request " << i;
        EXPECT_LT(took.count(), kPromptAnswer.count())
            << "request " << i << " waited for the slow client";
        std::this_thread::sleep_for(milliseconds(200));
    }
}

class HttpTest : public ::testing::Test {
protected:
    void StartHost(std::vector<std::string> extra = {})
    {
        root_.Write("index.html", "<p>index</p>\n");
        root_.Write("data/notes.txt", "plain notes\n");
        root_.Write("data/blob", std::string(3000, 'b'));
        std::vector<std::string> args = {"--docroot",          root_.path(), "--module",
                                         SCRIPTED_MODULE_PATH, "--workers",  "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host_.Start(args));
    }
    unsigned port() const { return host_.port(); }

    TempDir root_;
    HostProcess host_;
};

TEST_F(HttpTest, StaticFilesComeWithLengthAndType)
{
    StartHost();
    struct Case {
        const char* target;
        int status;
        const char* type;
        std::string body;
    };
    const Case cases[] = {
        {"/index.html", 200, "text/html", "<p>index</p>\n"},
        {"/data/notes.txt", 200, "text/plain", "plain notes\n"},
        {"/data/blob", 200, "application/octet-stream", std::string(3000, 'b')},
        {"/data/../index.html", 200, "text/html", "<p>index</p>\n"},
        {"/missing.html", 404, "text/html", ""},
        {"/data", 301, "text/html", ""},
        {"/../etc/passwd", 403, "text/html", ""},
        {"/%2e%2e/etc/passwd", 403, "text/html", ""},
    };
    for (const Case& c : cases) {
        HttpResponse r = Fetch(port(), Get(c.target));
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
        EXPECT_EQ(r.Header("Server"), "quorvhost/1.0");
        EXPECT_TRUE(r.HasHeader("Date"));
        EXPECT_EQ(r.Header("Connection"), "keep-alive") << c.target;
    }
}

TEST_F(HttpTest, HeadAnswersTheHeadersAlone)
{
    StartHost();
    HttpClient c(port());
    ASSERT_TRUE(
        c.Send("HEAD /data/blob HTTP/1.1\r\nHost: x\r\n\r\n"
               "HEAD /quorvext?echo HTTP/1.1\r\nHost: x\r\n\r\n" +
               Get("/index.html")));
    HttpResponse r;
    ASSERT_TRUE(c.Read(r, true));
    EXPECT_EQ(r.Header("Content-Length"), "3000");
    ASSERT_TRUE(c.Read(r, true));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.Header("Content-Length"), "0");
    // Had a body come with either head, this would not parse as the next response.
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.body, "<p>index</p>\n");

    // The module runs for a HEAD as for a GET: the head is the same, the body alone is left
    // out (the variables page names the method, so another method would make another length).
    ASSERT_TRUE(c.Send(Get("/quorvext?vars") + "HEAD" + Get("/quorvext?vars").substr(3) +
                       Get("/index.html")));
    HttpResponse get, head;
    ASSERT_TRUE(c.Read(get));
    ASSERT_TRUE(c.Read(head, true));
    EXPECT_EQ(head.status_line, get.status_line);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.body, "<p>index</p>\n");
}

// A chunked body is decoded before the module is called, which gets the decoded length; the
// connection serves on after it, however the reads cut the chunks.
TEST_F(HttpTest, ChunkedBodyReachesTheModuleDecoded)
{
    StartHost({"--preload", "4", "--max-body", "100000"});
    std::string big;
    for (size_t i = 0; i < 70000; i++)
        big += static_cast<char>('a' + i % 26);
    struct Case {
        const char* what;
        std::string chunks;  // the body as sent
        std::string body;    // as the module must get it
        std::string extra;   // header lines
    };
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", ""},
        {"empty body", "0\r\n\r\n", "", ""},
        {"extensions and a trailer", "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", "abc", ""},
        {"hex size in capitals", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
        {"past the body memory, in a temporary file",
         "8000\r\n" + big.substr(0, 0x8000) + "\r\n" + "9170\r\n" + big.substr(0x8000) +
             "\r\n0\r\n\r\n",
         big, ""},
        {"after 100 Continue", "2\r\nok\r\n0\r\n\r\n", "ok", "Expect: 100-continue\r\n"},
    };
    for (const Case& c : cases) {
        for (size_t cut : {size_t(0), size_t(1), size_t(7)}) {
            SCOPED_TRACE(testing::Message() << c.what << ", cut at " << cut);
            HttpClient client(port());
            HttpResponse r;
            std::string request =
                "POST /quorvext?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" +
                c.extra + "\r\n" + c.chunks;
            // The head and then the body in two parts, cut `cut` bytes into the chunks.
            size_t at = request.size() - c.chunks.size() + std::min(cut, c.chunks.size());
            ASSERT_TRUE(client.Send(request.substr(0, at)));
            if (!c.extra.empty()) {
                ASSERT_TRUE(client.Read(r, false, seconds(5)));
                EXPECT_EQ(r.status, 100);
            }
            std::this_thread::sleep_for(milliseconds(50));
            ASSERT_TRUE(client.Send(request.substr(at) + Get("/index.html")));
            ASSERT_TRUE(client.Read(r));
            EXPECT_EQ(r.status, 200);
            size_t preloaded = std::min<size_t>(4, c.body.size());
            EXPECT_EQ(r.body.substr(0, r.body.find(" reads=")),
                      "available=" + std::to_string(preloaded) +
                          " total=" + std::to_string(c.body.size()));
            EXPECT_TRUE(r.body.substr(r.body.find('\n') + 1) == c.body);
            EXPECT_EQ(r.Header("Connection"), "keep-alive");
            ASSERT_TRUE(client.Read(r));
            EXPECT_EQ(r.body, "<p>index</p>\n");
        }
    }
}

TEST_F(HttpTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder)
{
    StartHost({"--preload", "2"});
    HttpClient c(port());
    HttpResponse r;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(c.Send(Get("/index.html")));
        ASSERT_TRUE(c.Read(r));
        EXPECT_EQ(r.status, 200);
    }
    // Pipelined: a POST whose body the module reads only in part, so the host must drop the
    // rest before it parses the next request.
    ASSERT_TRUE(c.Send(Post("/quorvext?partial", "abGET /index.html HTTP/1.1\r\n\r\n") +
                       Get("/quorvext?pid") + Get("/data/notes.txt") +
                       Post("/quorvext?echo", "x=1")));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.body, "read ab");
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.body, std::to_string(host_.Workers().at(0)));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.body, "plain notes\n");
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.body, "available=2 total=3 reads=1\nx=1");
}

TEST_F(HttpTest, OldClientsGetKeepAliveOnlyWhenTheyAskForIt)
{
    StartHost();
    HttpClient plain(port());
    HttpResponse r;
    ASSERT_TRUE(plain.Send("GET /index.html HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(plain.Read(r));
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(plain.ClosedByServer());

    HttpClient kept(port());
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(kept.Send("GET /quorvext?pid HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        ASSERT_TRUE(kept.Read(r));
        EXPECT_EQ(r.Header("Connection"), "keep-alive");
    }
}

TEST_F(HttpTest, RefusedRequestsGetTheirStatusAndTheConnectionCloses)
{
    StartHost({"--max-body", "1000"});
    const RefusalCase cases[] = {
        {"malformed request line", "GARBAGE\r\n\r\n", 400, true},
        {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, true},
        {"chunked body over --max-body",
         "POST /quorvext?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3e8\r\n" +
             std::string(1000, 'm') + "\r\n1\r\nm\r\n0\r\n\r\n",
         413, true},
        {"bad chunk size",
         "POST /quorvext?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         true},
        {"head over 8 KB",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8200, 'a') + "\r\n\r\n", 431, true},
        {"head over 8 KB in many headers",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string h;
                 for (int i = 0; i < 600; i++)
                     h += "X-H" + std::to_string(i) + ": abcdefghij\r\n";
                 return h;
             }() +
             "\r\n",
         431, true},
        {"body over --max-body",
         "POST /quorvext?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413, true},
        {"length and chunked both",
         "POST /quorvext?echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, true},
        {"two different lengths",
         "POST /quorvext?echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
         true},
        {"other method on a file", "DELETE /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 405, false},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
    };
    ExpectRefusals(port(), cases, {0}, "<p>index</p>\n");
    // A head of exactly 8,192 bytes is still taken.
    std::string head = "GET /index.html HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    head += std::string(8192 - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 8192u);
    EXPECT_EQ(Fetch(port(), head).status, 200);
}

TEST_F(HttpTest, ContinueIsSentToAClientThatWaitsForIt)
{
    StartHost();
    HttpClient c(port());
    ASSERT_TRUE(
        c.Send("POST /quorvext?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
               "Expect: 100-continue\r\n\r\n"));
    HttpResponse r;
    ASSERT_TRUE(c.Read(r, false, seconds(5)));
    EXPECT_EQ(r.status, 100);
    ASSERT_TRUE(c.Send("hello"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.body, "available=5 total=5 reads=0\nhello");
}

TEST_F(HttpTest, ModuleReadsBeyondThePreloadThroughReadClient)
{
    StartHost({"--preload", "16"});
    // A rest the host keeps in memory, and one it keeps in a temporary file.
    for (size_t size : {2000, 300000}) {
        SCOPED_TRACE(size);
        std::string body;
        for (size_t i = 0; i < size; i++)
            body += static_cast<char>('a' + i % 26);
        HttpClient c(port());
        HttpResponse r;
        // Sent in two parts with a pause: the module is called once the whole body is in.
        std::string request = Post("/quorvext?echo", body);
        ASSERT_TRUE(c.Send(request.substr(0, request.size() - 1500)));
        std::this_thread::sleep_for(milliseconds(200));
        ASSERT_TRUE(c.Send(request.substr(request.size() - 1500)));
        ASSERT_TRUE(c.Read(r));
        EXPECT_EQ(r.body.substr(0, r.body.find(" reads=")),
                  "available=16 total=" + std::to_string(size));
        EXPECT_TRUE(r.body.substr(r.body.find('\n') + 1) == body);
    }
}

TEST_F(HttpTest, ModuleOutcomesDecideWhetherTheConnectionIsKept)
{
    StartHost();
    struct Case {
        const char* query;
        int status;
        std::string body;  // what arrives (the rest is cut by the close)
        bool kept;
    };
    const Case cases[] = {
        {"status", 404, "gone", true}, {"silent", 200, "", true},
        {"error", 500, "", false},     {"short", 200, "12345", false},
        {"long", 200, "123", false},   {"nolength", 200, "until the end", false},
    };
    for (const Case& c : cases) {
        HttpClient client(port());
        ASSERT_TRUE(client.Send(Get(std::string("/quorvext?") + c.query)));
        HttpResponse r;
        // A short body ends with the connection, so Read reports the cut.
        bool whole = client.Read(r, false, seconds(5));
        EXPECT_EQ(r.status, c.status) << c.query;
        if (c.status != 500) {
            EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.query;
        }
        if (c.kept) {
            EXPECT_TRUE(whole) << c.query;
            EXPECT_EQ(r.Header("Connection"), "keep-alive") << c.query;
            ASSERT_TRUE(client.Send(Get("/index.html")));
            ASSERT_TRUE(client.Read(r)) << c.query;
            EXPECT_EQ(r.status, 200);
        } else {
            EXPECT_TRUE(client.ClosedByServer()) << c.query << ": bytes past the answer";
            HttpResponse next;
            client.Send(Get("/index.html"));
            EXPECT_FALSE(client.Read(next, false, seconds(5)))
                << c.query << ": the connection should be closed after the answer";
        }
    }
    HttpResponse r = Fetch(port(), Get("/quorvext?late-error"));
    EXPECT_EQ(r.status, 0) << "a cut body after a failure is not a whole answer";
}

TEST_F(HttpTest, ServerVariablesDescribeTheRequest)
{
    StartHost();
    HttpResponse r = Fetch(port(),
                           "POST /quorvext?vars HTTP/1.1\r\nHost: example.test:81\r\n"
                           "X-Test-Header: one\r\nX-Empty:\r\nContent-Length: 2\r\n\r\nab");
    ASSERT_EQ(r.status, 200);
    std::string root = std::filesystem::canonical(root_.path()).string();
    for (const std::string& line :
         {std::string("SERVER_SOFTWARE=quorvhost/1.0\n"), std::string("SCRIPT_NAME=/quorvext\n"),
          std::string("REMOTE_ADDR=127.0.0.1\n"), std::string("QUERY_STRING=vars\n"),
          std::string("REQUEST_METHOD=POST\n"), std::string("CONTENT_LENGTH=2\n"),
          std::string("SERVER_NAME=example.test\n"), "SERVER_PORT=" + std::to_string(port()) + "\n",
          std::string("HTTP_X_TEST_HEADER=one\n"),
          std::string("ALL_HTTP=HTTP_HOST: example.test:81\nHTTP_X_TEST_HEADER: one\n"
                      "HTTP_X_EMPTY: \nHTTP_CONTENT_LENGTH: 2\n\n"),
          "QUORV_DOCROOT=" + root + "\n"})
        EXPECT_NE(r.body.find(line), std::string::npos) << line << "in:\n" << r.body;
}

TEST_F(HttpTest, OnlyTheScriptNameGoesToTheModule)
{
    StartHost({"--script-name", "/dyn"});
    EXPECT_EQ(Fetch(port(), Get("/dyn?pid")).body, std::to_string(host_.Workers().at(0)));
    EXPECT_EQ(Fetch(port(), Get("/quorvext?pid")).status, 404);
    EXPECT_EQ(Fetch(port(), Get("/dyn/?pid")).status, 404);
}

TEST_F(HttpTest, TimeoutsCloseTheConnection)
{
    StartHost({"--header-timeout", "1", "--body-timeout", "1", "--idle-timeout", "1"});
    struct Case {
        const char* what;
        std::string sent;
    };
    const Case cases[] = {
        {"idle connection", ""},
        {"head never finished", "GET /index.html HTTP/1.1\r\nHost: x\r\n"},
        {"body never finished",
         "POST /quorvext?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
    };
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<HttpClient>(port()));
        ASSERT_TRUE(c.sent.empty() || clients.back()->Send(c.sent));
    }
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < clients.size(); i++)
        EXPECT_TRUE(clients[i]->ClosedByServer(seconds(4))) << cases[i].what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));

    // A kept connection gets the idle timeout after its answer.
    HttpClient kept(port());
    HttpResponse r;
    ASSERT_TRUE(kept.Send(Get("/index.html")));
    ASSERT_TRUE(kept.Read(r));
    EXPECT_TRUE(kept.ClosedByServer(seconds(4)));
}

TEST_F(HttpTest, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout)
{
    root_.Write("big", std::string(32 << 20, 'z'));
    StartHost({"--write-timeout", "1"});
    HttpClient slow(port());
    // 32 MB is more than the socket buffers of both sides hold, so the server's writes stall.
    ASSERT_TRUE(slow.Send(Get("/big")));
    std::this_thread::sleep_for(seconds(3));
    // Meanwhile the worker serves others.
    EXPECT_EQ(Fetch(port(), Get("/index.html")).status, 200);
    HttpResponse r;
    EXPECT_FALSE(slow.Read(r, false, seconds(10))) << "the answer should have been cut";
}

TEST_F(HttpTest, ModuleWritingToAClientThatStopsReadingIsCutAfterTheWriteTimeout)
{
    StartHost({"--write-timeout", "1"});
    HttpClient slow(port());
    ASSERT_TRUE(slow.Send(Get("/quorvext?big")));
    // The module's writes are queued (spooled past memory), so its call ends at once.
    auto until = std::chrono::steady_clock::now() + seconds(10);
    while (host_.Log().find("written ") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(50));
    std::string log = host_.Log();
    ASSERT_NE(log.find("written "), std::string::npos) << "the module call never ended";
    EXPECT_EQ(std::stoi(log.substr(log.find("written ") + 8)), 32);
    EXPECT_EQ(Fetch(port(), Get("/index.html")).status, 200);
    // The client takes nothing for longer than the write timeout: the answer is cut.
    std::this_thread::sleep_for(milliseconds(2500));
    HttpResponse r;
    EXPECT_FALSE(slow.Read(r, false, seconds(10))) << "the answer should have been cut";
}

TEST_F(HttpTest, ClientThatGoesAwayMidRequestLeavesTheWorkerServing)
{
    StartHost();
    for (const std::string& part :
         {std::string("GET /index.html HTTP/1.1\r\nHo"),
          std::string("POST /quorvext?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n") +
              std::string(60000, 'x'),
          Get("/data/blob")}) {
        HttpClient c(port());
        ASSERT_TRUE(c.Send(part));
        std::this_thread::sleep_for(milliseconds(100));
        c.Close();
    }
    HttpResponse r = Fetch(port(), Get("/quorvext?pid"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(host_.Workers().size(), 1u);
    EXPECT_EQ(host_.Log().find("exited"), std::string::npos) << host_.Log();
}

TEST_F(HttpTest, BodyDrippedAByteASecondHoldsNoOtherClient)
{
    StartHost({"--preload", "64"});
    HttpClient kept(port());
    HttpResponse r;
    ASSERT_TRUE(kept.Send(Get("/index.html")));
    ASSERT_TRUE(kept.Read(r));

    // 64 bytes come with the head (the preloaded ones); the 6 after them, one a second.
    const std::string body = std::string(64, 'p') + "abcdef";
    HttpClient post(port());
    ASSERT_TRUE(post.Send("POST /quorvext?echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 64)));
    std::jthread drip([&] {
        for (size_t i = 64; i < body.size(); i++) {
            std::this_thread::sleep_for(seconds(1));
            EXPECT_TRUE(post.Send(body.substr(i, 1)));
        }
    });
    ExpectOthersAnsweredPromptly(port(), kept, Get("/quorvext?pid"));
    drip.join();

    ASSERT_TRUE(post.Read(r, false, seconds(5)));
    EXPECT_EQ(r.status, 200);
    // The module had the preloaded bytes at once and the rest through ReadClient.
    EXPECT_EQ(r.body.substr(0, r.body.find('\n')).find("available=64 total=70"), 0u) << r.body;
    EXPECT_EQ(r.body.substr(r.body.find('\n') + 1), body);
}

TEST_F(HttpTest, ClientThatNeverReadsAFetchOfALargeLogHoldsNoOtherClient)
{
    std::string root = std::filesystem::canonical(root_.path()).string() + "/root";
    std::string out, err;
    ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root, "--dirs", "1"}, out, err), 0) << err;
    // A 64 MB post log made at once: its header line, then a hole.
    constexpr uint64_t kLogSize = 64u << 20;
    std::filesystem::resize_file(root + "/post.log", kLogSize);
    ASSERT_TRUE(
        host_.Start({"--docroot", root, "--module", QUORVEXT_MODULE_PATH, "--workers", "1"}));
    const std::string page = Get("/quorvext?/file_set/dir00000/class0_0");
    HttpClient kept(port());
    HttpResponse r;
    ASSERT_TRUE(kept.Send(page));
    ASSERT_TRUE(kept.Read(r));
    ASSERT_EQ(r.status, 200);

    HttpClient never_reads(port());
    // The socket buffers on both sides hold a few megabytes at most: the rest of the answer
    // waits in the worker.
    ASSERT_TRUE(never_reads.Send(Get("/quorvext?command/Fetch")));
    // The module's call that reads the log may take a while on a slow build (it holds the one
    // worker while it runs); once any other request is answered it is over, and from then on
    // the client that does not read must hold nobody.
    std::this_thread::sleep_for(milliseconds(500));
    HttpClient probe(port());
    ASSERT_TRUE(probe.Send(page));
    ASSERT_TRUE(probe.Read(r, false, seconds(30)));
    ExpectOthersAnsweredPromptly(port(), kept, page);

    // The answer held back for it is whole once it reads.
    ASSERT_TRUE(never_reads.Read(r, false, seconds(30)));
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(r.body.size(), kLogSize);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

// A stop that comes while a POST's body is still arriving, and while the worker is inside a
// module call, so that the stop, 40 kept connections' next requests, 10 more that their clients
// close, and the rest of the body all reach the worker in one batch of events once the call
// returns: the stop closes the 10 in the middle of the batch that still holds their events.
TEST_F(HttpTest, StopWhileABodyArrivesAndKeptConnectionsSendFinishesEverything)
{
    StartHost({"--preload", "16"});
    std::vector<std::unique_ptr<HttpClient>> kept, leaving;
    for (int i = 0; i < 50; i++) {
        auto c = std::make_unique<HttpClient>(port());
        HttpResponse r;
        ASSERT_TRUE(c->Send(Get("/index.html")));
        ASSERT_TRUE(c->Read(r));
        (i < 40 ? kept : leaving).push_back(std::move(c));
    }
    const std::string body = std::string(3000, 'q');
    HttpClient post(port());
    ASSERT_TRUE(post.Send("POST /quorvext?echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1000)));
    std::this_thread::sleep_for(milliseconds(200));
    HttpClient sleeper(port());
    ASSERT_TRUE(sleeper.Send(Get("/quorvext?sleep")));
    std::this_thread::sleep_for(milliseconds(300));

    std::jthread stopper([&] { EXPECT_EQ(host_.Stop(seconds(15)), 0); });
    std::this_thread::sleep_for(milliseconds(200));  // the master passes the stop on
    for (auto& c : kept)
        ASSERT_TRUE(c->Send(Get("/index.html")));
    for (auto& c : leaving)
        c->Close();
    ASSERT_TRUE(post.Send(body.substr(1000)));

    HttpResponse r;
    ASSERT_TRUE(sleeper.Read(r));
    EXPECT_EQ(r.body, "slept");
    ASSERT_TRUE(post.Read(r)) << host_.Log();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(r.body.find('\n') + 1), body);
    EXPECT_EQ(r.Header("Connection"), "close");
    // Their requests reached the worker before it stopped: each is answered, the last one.
    for (auto& c : kept) {
        ASSERT_TRUE(c->Read(r));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_TRUE(c->ClosedByServer());
    }
    stopper.join();
    std::string log = host_.Log();
    EXPECT_EQ(log.find("exited"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvtest
