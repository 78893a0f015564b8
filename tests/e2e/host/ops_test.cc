// What quorvhost shows its operator, over real sockets with the scripted test module: the access
// log's lines and its reopening on SIGUSR1, the status page in its three formats (and
// promtool's check of the metrics), who may read it, the slow-call log with the worker shown in
// its call, and the log lines of refused requests, dropped bodies and timeouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_client.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Starts the host with the scripted module and options chosen per test, drives it over HTTP or
// FastCGI, then compares what the operator sees with what was sent. The evidence is the access log
// file, the host's own log from host_.Log(), and the status page. It can lag behind the client's
// answer, so tests poll with Eventually or stop the host before they search or count. Lines()
// splits a log for counting, and Figures brings the three status formats into one form that
// ExpectFigures can compare.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Polls until the condition holds or the time is up.
bool Eventually(const std::function<bool()>& condition, milliseconds within = seconds(5))
{
    // The condition is tried before the clock is read, so it runs at least once, and once more
    // after the final sleep.
    auto until = Clock::now() + within;
    while (!condition()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// A connection to 127.0.0.1:port made from the given loopback address; -1 on failure.
int ConnectFrom(const char* source, unsigned port)
{
    // A failed socket call needs no branch of its own: bind fails on -1 and takes the same way
    // out.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding before connecting fixes the source address the server will see. The port in from
    // stays 0, which lets the kernel pick a free one.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status code of a GET from the given loopback address; 0 when none came.
int StatusFrom(const char* source, unsigned port, const std::string& target)
{
    int fd = ConnectFrom(source, port);
    if (fd < 0)
        return 0;
    // Ends the read loop after five seconds without data, so a silent server cannot hang the test.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Connection: close asks the server to end the stream after its answer, and the loop below
    // reads until that end.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // The prefix is nine characters long, so in "HTTP/1.1 403 Forbidden" the code starts at offset
    // 9. An empty answer fails the comparison and gives 0.
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0)
        return 0;
    return std::stoi(answer.substr(9, 3));
}

// Serves root_ and keeps logs in dir_, so the files a test writes or moves are not part of the
// document root. One worker is the default; tests that need a second ask for it. Both folders are
// declared before host_ and so outlive it.
class OpsTest : public ::testing::Test {
protected:
    void StartHost(std::vector<std::string> extra, int workers = 1)
    {
        root_.Write("index.html", "<p>index</p>\n");
        std::vector<std::string> args = {"--docroot", root_.path(),
                                         "--module",  SCRIPTED_MODULE_PATH,
                                         "--workers", std::to_string(workers)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host_.Start(args));
    }
    std::string LogPath() const { return dir_.path() + "/access.log"; }
    // Reads the file anew on each call, so it can be polled; a log that does not exist yet gives
    // an empty string.
    std::string AccessLog() const
    {
        std::ifstream in(LogPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    HttpResponse Status(const std::string& query = "")
    {
        return Fetch(host_.port(), Get("/status" + (query.empty() ? "" : "?" + query)));
    }

    TempDir root_;
    TempDir dir_;
    HostProcess host_;
};

TEST_F(OpsTest, AccessLogLinesAreCombinedFormatWithTheTwoTimes)
{
    // Port 0 leaves the choice to the system, and fastcgi_port() tells the result. The limit of
    // 100 bytes makes the 200-byte post below a refusal.
    StartHost({"--access-log", LogPath(), "--fastcgi", "127.0.0.1:0", "--max-body", "100"});
    struct Case {
        std::string request;
        bool head;
        std::string line;  // the request line as logged
        int status;
        bool module;  // a module call, whose time is logged
    };
    const Case cases[] = {
        {Get("/index.html", "Referer: http://front.test/a\r\nUser-Agent: probe \"7\"\r\n"), false,
         "GET /index.html HTTP/1.1", 200, false},
        {"HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n", true, "HEAD /index.html HTTP/1.1", 200,
         false},
        {Get("/quorvext?pid"), false, "GET /quorvext?pid HTTP/1.1", 200, true},
        {Post("/quorvext?echo", "a=1&b=2"), false, "POST /quorvext?echo HTTP/1.1", 200, true},
        {Get("/missing"), false, "GET /missing HTTP/1.1", 404, false},
        {Post("/quorvext?echo", std::string(200, 'x')), false, "POST /quorvext?echo HTTP/1.1", 413,
         false},
    };
    std::vector<size_t> sizes;
    for (const Case& c : cases) {
        HttpResponse r = Fetch(host_.port(), c.request, c.head);
        ASSERT_EQ(r.status, c.status) << c.line;
        // The log gives the size of the body sent, so a HEAD answer counts as 0.
        sizes.push_back(c.head ? 0 : r.body.size());
    }
    // Sent after the six HTTP cases, so its line is the one at index 6.
    FcgiClient fcgi(host_.fastcgi_port());
    ASSERT_TRUE(fcgi.Send(Request(1, GetParams("pid", {{"REQUEST_URI", "/quorvext?pid"},
                                                       {"SERVER_PROTOCOL", "HTTP/1.0"},
                                                       {"HTTP_USER_AGENT", "front"}}))));
    FcgiAnswer answer;
    ASSERT_TRUE(fcgi.ReadAnswer(1, answer));

    // Written within a second or so, while the server runs.
    std::vector<std::string> lines;
    ASSERT_TRUE(Eventually(
        [&] {
            lines = Lines(AccessLog());
            return lines.size() >= std::size(cases) + 1;
        },
        seconds(3)))
        << AccessLog();
    // The wait also accepts more lines than needed; this catches a request that was logged twice.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    // Groups: 1 client, 2 request line, 3 status, 4 body bytes, 5 referrer, 6 user agent, 7 and 8
    // the two times with six decimals, where 8 may be "-". The quoted fields admit no quote
    // inside, so an unescaped one fails the match.
    const std::regex combined(
        R"re(^(\S+) - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] "([^"]*)" (\d{3}) (\d+) "([^"]*)" "([^"]*)" (\d+\.\d{6}) (\d+\.\d{6}|-)$)re");
    for (size_t i = 0; i < lines.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, combined)) << lines[i];
        if (i == std::size(cases)) {
            EXPECT_EQ(m[1], "192.0.2.7");  // the client the web server names
            EXPECT_EQ(m[2], "GET /quorvext?pid HTTP/1.0");
            EXPECT_EQ(m[3], "200");
            EXPECT_EQ(m[4], std::to_string(answer.Body().size()));
            EXPECT_EQ(m[6], "front");
            EXPECT_NE(m[8], "-");
            continue;
        }
        // The requests went one after another to a single worker, so line i belongs to case i.
        const Case& c = cases[i];
        EXPECT_EQ(m[1], "127.0.0.1");
        EXPECT_EQ(m[2], c.line);
        EXPECT_EQ(m[3], std::to_string(c.status)) << lines[i];
        EXPECT_EQ(m[4], std::to_string(sizes[i])) << lines[i];
        // The post refused with 413 names the module but leads to no call, so its second time is
        // "-", as for a static file.
        EXPECT_EQ(m[8] != "-", c.module) << lines[i];
        if (i == 0) {
            EXPECT_EQ(m[5], "http://front.test/a");
            EXPECT_EQ(m[6], "probe \\x227\\x22");  // a quote cannot end the field early
        } else {
            EXPECT_EQ(m[5], "-");
        }
    }
}

TEST_F(OpsTest, Sigusr1ReopensTheAccessLogWithoutLosingALine)
{
    StartHost({"--access-log", LogPath()}, 2);
    // One round is one connection with two requests, so 25 rounds leave 50 lines.
    auto send = [this](int count) {
        for (int i = 0; i < count; i++) {
            HttpClient c(host_.port());
            HttpResponse r;
            ASSERT_TRUE(c.Send(Get("/index.html")));
            ASSERT_TRUE(c.Read(r));
            ASSERT_TRUE(c.Send(Get("/quorvext?pid")));
            ASSERT_TRUE(c.Read(r));
        }
    };
    send(25);
    std::string moved = LogPath() + ".1";
    // A rename does not affect open descriptors: the workers go on writing to the moved file until
    // they reopen, and lines written in between belong there.
    std::filesystem::rename(LogPath(), moved);
    ASSERT_EQ(kill(host_.pid(), SIGUSR1), 0);
    // Each worker reopens on its own signal: wait until every one holds the new file.
    auto holds_new_file = [this](pid_t pid) {
        std::error_code ec;
        // The links in a process's fd directory follow a rename: the old file now shows with ".1"
        // at its end, so an exact match means the new file is open. A descriptor closed during the
        // listing gives an empty path, which does not match.
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
            if (std::filesystem::read_symlink(fd.path(), ec) == LogPath())
                return true;
        return false;
    };
    std::vector<pid_t> workers = host_.Workers();
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_TRUE(
        Eventually([&] { return holds_new_file(workers[0]) && holds_new_file(workers[1]); }));
    // Sending sooner could put some of these 50 lines into the moved file and spoil both counts.
    send(25);
    // Stopped before counting, so that lines a worker may still hold can be written out.
    ASSERT_EQ(host_.Stop(), 0);
    size_t before = Lines(ReadFile(moved)).size();
    size_t after = Lines(AccessLog()).size();
    EXPECT_EQ(before, 50u);
    EXPECT_EQ(after, 50u);
}

// The figures of one format: the request counts, the answers by class, the module calls.
struct Figures {
    // -1 stands for a figure the page did not show, which no real count can equal. The order of
    // the fields matters, since the three From functions fill them by position.
    long requests_static = -1, requests_module = -1, requests_fastcgi = -1;
    long answers_2xx = -1, answers_4xx = -1, calls = -1, accepted = -1;
};

// Returns the first group of the first match, or -1 without a match, so a pattern must be specific
// enough not to hit an earlier number in the page.
long Number(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return -1;
    return std::stol(m[1]);
}

Figures FromText(const std::string& t)
{
    return {Number(t, R"(static (\d+))"),
            Number(t, R"(module over HTTP (\d+))"),
            Number(t, R"(FastCGI (\d+))"),
            Number(t, R"(2xx (\d+))"),
            Number(t, R"(4xx (\d+))"),
            Number(t, R"(module calls: (\d+))"),
            Number(t, R"(accepted connections: (\d+))")};
}

Figures FromJson(const std::string& t)
{
    return {Number(t, R"("static":(\d+))"),
            Number(t, R"("module_http":(\d+))"),
            Number(t, R"("fastcgi":(\d+))"),
            Number(t, R"("2xx":(\d+))"),
            Number(t, R"("4xx":(\d+))"),
            Number(t, R"("module_calls":\{"count":(\d+))"),
            Number(t, R"("accepted_connections":(\d+))")};
}

// The leading \n ties a pattern to the start of a line, so comment lines that repeat a metric's
// name after a "#" cannot match.
Figures FromMetrics(const std::string& t)
{
    return {Number(t, R"(\nquorvhost_requests_total\{kind="static"\} (\d+))"),
            Number(t, R"(\nquorvhost_requests_total\{kind="module_http"\} (\d+))"),
            Number(t, R"(\nquorvhost_requests_total\{kind="fastcgi"\} (\d+))"),
            Number(t, R"(\nquorvhost_responses_total\{class="2xx"\} (\d+))"),
            Number(t, R"(\nquorvhost_responses_total\{class="4xx"\} (\d+))"),
            Number(t, R"(\nquorvhost_module_call_seconds_count (\d+))"),
            Number(t, R"(\nquorvhost_connections_accepted_total (\d+))")};
}

// EXPECT rather than ASSERT, so one run reports all the figures that are off.
void ExpectFigures(const Figures& f, const Figures& want, const std::string& page)
{
    EXPECT_EQ(f.requests_static, want.requests_static) << page;
    EXPECT_EQ(f.requests_module, want.requests_module) << page;
    EXPECT_EQ(f.requests_fastcgi, want.requests_fastcgi) << page;
    EXPECT_EQ(f.answers_2xx, want.answers_2xx) << page;
    EXPECT_EQ(f.answers_4xx, want.answers_4xx) << page;
    EXPECT_EQ(f.calls, want.calls) << page;
    EXPECT_EQ(f.accepted, want.accepted) << page;
}

TEST_F(OpsTest, StatusPageFormatsAgreeWithTheRequestsSent)
{
    StartHost({"--status-path", "/status", "--fastcgi", "127.0.0.1:0"}, 2);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(Fetch(host_.port(), Get("/index.html")).status, 200);
    {
        // Adds two module requests but one accepted connection, so a page that mixed up the two
        // figures would fail.
        HttpClient c(host_.port());  // two module calls on one connection
        for (int i = 0; i < 2; i++) {
            HttpResponse r;
            ASSERT_TRUE(c.Send(Get("/quorvext?pid")));
            ASSERT_TRUE(c.Read(r));
        }
    }
    ASSERT_EQ(Fetch(host_.port(), Get("/missing")).status, 404);
    FcgiClient fcgi(host_.fastcgi_port());
    ASSERT_TRUE(fcgi.Send(Request(1, GetParams("pid"))));
    FcgiAnswer answer;
    ASSERT_TRUE(fcgi.ReadAnswer(1, answer));

    // A module call's answer reaches its client before the worker returns from the call and
    // counts it, so the text page is asked for again until every call shows (each earlier ask
    // counting as one more page).
    HttpResponse text;
    // The break skips the increment, so earlier is the number of pages fetched before the one kept
    // in text. The expected counts need it, because asking for the page changes them.
    long earlier = 0;
    for (; earlier < 200; earlier++) {
        text = Status();
        ASSERT_EQ(text.status, 200);
        Figures f = FromText(text.body);
        if (f.requests_module == 2 && f.calls == 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Each page counts the pages fetched before it (a static request, a 2xx and a connection
    // each), not itself.
    HttpResponse json = Status("json"), metrics = Status("openmetrics");
    ASSERT_EQ(json.status, 200);
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // 3 files, 1 404; 2 calls over HTTP, 1 over FastCGI; 7 connections, the page's own too.
    Figures want{4 + earlier, 2, 1, 6 + earlier, 1, 3, 7 + earlier};
    ExpectFigures(FromText(text.body), want, text.body);
    // With earlier = 2, the text page shows 6 static requests, 8 answers of 2xx and 9 connections,
    // the JSON page 7, 9 and 10, and the metrics 8, 10 and 11.
    want = {5 + earlier, 2, 1, 7 + earlier, 1, 3, 8 + earlier};
    ExpectFigures(FromJson(json.body), want, json.body);
    want = {6 + earlier, 2, 1, 8 + earlier, 1, 3, 9 + earlier};
    ExpectFigures(FromMetrics(metrics.body), want, metrics.body);
    // One row per worker, with its pid.
    for (pid_t pid : host_.Workers()) {
        // The characters around the pid keep it from matching inside a longer number.
        EXPECT_NE(text.body.find(" " + std::to_string(pid) + " "), std::string::npos) << pid;
        EXPECT_NE(json.body.find("\"pid\":" + std::to_string(pid) + ","), std::string::npos);
        EXPECT_NE(metrics.body.find("pid=\"" + std::to_string(pid) + "\""), std::string::npos);
    }
    EXPECT_EQ(Status("ping").body, "pong\n");

    // Comes last because GTEST_SKIP returns from the test: the comparisons above have run by then.
    std::string promtool = "/usr/bin/promtool";
    if (access(promtool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
    std::string file = dir_.Write("metrics.txt", metrics.body);
    std::string out, err;
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", promtool + " check metrics < " + file}, out, err), 0)
        << out << err;
    EXPECT_EQ(out + err, "");  // not even a lint warning
}

TEST_F(OpsTest, StatusAllowDecidesWhoReadsThePage)
{
    StartHost(
        {"--status-path", "/status", "--status-allow", "127.0.0.2/32", "--ping-path", "/ping"});
    struct Case {
        const char* source;
        const char* target;
        int status;
    };
    // The refusal is tried with and without a query, as the format asked for must not change who
    // may read.
    const Case cases[] = {
        {"127.0.0.1", "/status", 403}, {"127.0.0.1", "/status?json", 403},
        {"127.0.0.2", "/status", 200}, {"127.0.0.2", "/status?openmetrics", 200},
        {"127.0.0.1", "/ping", 200},  // the ping tells nothing: anyone may ask
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusFrom(c.source, host_.port(), c.target), c.status)
            << c.source << " " << c.target;
    }
}

TEST_F(OpsTest, StatusPageIsServedOverFastcgiToTheClientsAllowed)
{
    // No --status-allow is given, so these cases show the default: the loopback clients may read,
    // the other address may not.
    StartHost({"--status-path", "/status", "--fastcgi", "127.0.0.1:0"});
    struct Case {
        const char* query;
        const char* remote;
        const char* status;  // of the answer's Status line
        const char* shows;   // in the body
    } cases[] = {
        {"json", "127.0.0.1", "200 OK", "\"workers\":[{\"slot\":0,"},
        {"ping", "::1", "200 OK", "pong\n"},
        {"json", "192.0.2.7", "403 Forbidden", ""},  // the web server's client, not the web server
    };
    FcgiClient fcgi(host_.fastcgi_port());
    // The three requests share one connection; each has its own id, by which its answer is read.
    uint16_t id = 1;
    for (const Case& c : cases) {
        Params params = GetParams(c.query, {});
        for (auto& [name, value] : params) {
            // SCRIPT_NAME turns this into a request for the status page. REMOTE_ADDR then decides
            // on access, although the FastCGI connection itself comes from this machine.
            if (name == "SCRIPT_NAME")
                value = "/status";
            if (name == "REMOTE_ADDR")
                value = c.remote;
        }
        ASSERT_TRUE(fcgi.Send(Request(id, params)));
        FcgiAnswer answer;
        ASSERT_TRUE(fcgi.ReadAnswer(id, answer)) << c.remote;
        EXPECT_NE(answer.Head().find(std::string("Status: ") + c.status), std::string::npos)
            << answer.Head();
        EXPECT_NE(answer.Body().find(c.shows), std::string::npos) << answer.Body();
        id++;
    }
}

TEST_F(OpsTest, SlowCallIsLoggedAndShownWhileItRuns)
{
    // The 2 s call is well over the limit of 500 ms, and the second worker is there to answer
    // while the first is busy.
    StartHost({"--status-path", "/status", "--slow-call", "500"}, 2);
    std::thread slow([this] {
        HttpResponse r = Fetch(host_.port(), Get("/quorvext?sleep"));
        EXPECT_EQ(r.body, "slept");
    });
    // The other worker answers the page while the first is in its 2 s call. A connection made
    // before the call began may have gone to the first worker and waits for it: each try gets
    // a new connection and gives up soon.
    auto page_soon = [this](const std::string& target) {
        HttpClient c(host_.port());
        HttpResponse r;
        // A failed try gives an empty page, which does not meet the condition below and so leads
        // to another try.
        return c.Send(Get(target)) && c.Read(r, false, milliseconds(300)) ? r.body : "";
    };
    std::string page, json;
    // The limit of 1800 ms is shorter than the call, so a success must have been seen while it
    // ran. Both formats have to show the call in the same round.
    bool seen = Eventually(
        [&] {
            page = page_soon("/status");
            json = page_soon("/status?json");
            return std::regex_search(page, std::regex(R"(in a module call since [1-9]\d* ms)")) &&
                   json.find("\"state\":\"in call\"") != std::string::npos;
        },
        milliseconds(1800));
    // Joined before the first ASSERT below: a return from the test with the thread still joinable
    // would end the whole program.
    slow.join();
    EXPECT_TRUE(seen) << page << json;
    std::smatch m;
    std::string log = host_.Log();
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex(R"(\[warn\] \d+: slow module call: (\d+) ms in worker \d+ \(slot [01]\), )"
                   R"(request: "GET /quorvext\?sleep", client: 127\.0\.0\.1)")))
        << log;
    // A little under the 2 s of the sleep, which leaves a margin for how the time is measured.
    EXPECT_GE(std::stol(m[1]), 1900);
    // Idle again once the call is over.
    EXPECT_EQ(Status().body.find("in a module call"), std::string::npos);
    // A quick call leaves no line.
    ASSERT_EQ(Fetch(host_.port(), Get("/quorvext?pid")).status, 200);
    EXPECT_EQ(host_.Log().find("/quorvext?pid"), std::string::npos);
}

TEST_F(OpsTest, RefusedRequestsDroppedBodiesAndTimeoutsLeaveALine)
{
    // One second keeps the wait for the stalled connection near the end short.
    StartHost({"--max-body", "100", "--header-timeout", "1"});
    struct Case {
        std::string request;
        int status;
        std::string line;  // what the log says, before ", client: 127.0.0.1"
    };
    // The post that announces 1000 bytes sends none of them: the refusal has to come from the head
    // alone, or client and server would wait for each other.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400,
         "refused with 400: a malformed request"},
        {"POST /quorvext HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
         "refused with 411: a body without a Content-Length (Transfer-Encoding) (a body of unknown "
         "length, not read)"},
        {"POST /quorvext HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
         "refused with 501: a transfer coding the server does not implement (a body of unknown "
         "length, not read)"},
        {"POST /quorvext HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 413,
         "refused with 413: a body over --max-body (a body of 1000 bytes, not read)"},
        {Get("/" + std::string(9000, 'a')), 414, "refused with 414: a request target too long"},
        {Get("/", "X: " + std::string(9000, 'a') + "\r\n"), 431,
         "refused with 431: a request head too large"},
        {"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 501,
         "refused with 501: a method the server does not implement"},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505,
         "refused with 505: an HTTP version the server does not support"},
        {Post("/index.html", "abc"), 405,
         "dropped a request body of 3 bytes: the request is not for the module"},
        {"POST /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 405,
         "left a chunked request body unread and closed the connection: the request is not for "
         "the module"},
    };
    for (const Case& c : cases) {
        HttpResponse r = Fetch(host_.port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.line;
        // The answer can arrive before the line is in the log, hence the wait. With the client's
        // address appended, the expected text must be followed by it at once, so a longer reason
        // would not match.
        EXPECT_TRUE(Eventually([&] {
            return host_.Log().find("[info]") != std::string::npos &&
                   host_.Log().find(c.line + ", client: 127.0.0.1") != std::string::npos;
        })) << c.line
            << "\n"
            << host_.Log();
    }
    // A head that never ends is cut at the header timeout.
    HttpClient stalled(host_.port());
    // Neither the Host line nor the head is ended, so the server has to go on waiting for more.
    ASSERT_TRUE(stalled.Send("GET /index.html HTTP/1.1\r\nHost:"));
    EXPECT_TRUE(stalled.ClosedByServer(seconds(5)));
    EXPECT_TRUE(Eventually([this] {
        return host_.Log().find(
                   "closed a connection that timed out while reading a request, "
                   "client: 127.0.0.1") != std::string::npos;
    })) << host_.Log();
    // A request answered as asked leaves nothing.
    ASSERT_EQ(Fetch(host_.port(), Get("/index.html?fine")).status, 200);
    EXPECT_EQ(host_.Log().find("fine"), std::string::npos);
}

TEST_F(OpsTest, RefusalLinesAreRateLimited)
{
    StartHost({"--log-level", "info"});
    // The limit applies to log lines, not to answers: each of the 100 requests must still get its
    // 505.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(Fetch(host_.port(), "GET / HTTP/2.0\r\nHost: x\r\n\r\n").status, 505);
    // Sent within a second or two: at most two seconds' worth of lines, and the rest counted.
    ASSERT_TRUE(Eventually(
        [this] {
            return host_.Log().find("more lines about refused requests") != std::string::npos;
        },
        seconds(4)))
        << host_.Log();
    size_t lines = 0;
    for (const std::string& line : Lines(host_.Log()))
        lines += line.find("refused with 505") != std::string::npos;
    // Fewer than 100 shows that lines were held back, and at least 20 that the limit does not
    // silence the log.
    EXPECT_LT(lines, 100u);
    EXPECT_GE(lines, 20u);
}

TEST_F(OpsTest, LogLevelNoticeLeavesRefusalsOut)
{
    StartHost({"--log-level", "notice"});
    ASSERT_EQ(Fetch(host_.port(), "GET / HTTP/2.0\r\nHost: x\r\n\r\n").status, 505);
    // Stopped first, so that a refusal line cannot merely be late when the log is searched.
    ASSERT_EQ(host_.Stop(), 0);
    EXPECT_EQ(host_.Log().find("refused"), std::string::npos) << host_.Log();
}

}  // namespace
}  // namespace quorvtest
