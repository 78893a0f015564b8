// ngx_http_quorvext_module in the distribution's nginx, on loopback with a free port and a
// document root that quorvkit builds in a temporary folder: every request form answered byte
// for byte as quorvhost answers it, the scripted module's odd answers as nginx gives them for
// any content handler, clients that drip a body or never read a large answer while one worker
// serves everyone, quorvload's mix, and the configurations that nginx -t refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "front.h"
#include "host_process.h"
#include "nginx_server.h"
#include "processes.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const char kForm[] = "urlroot=/file_set/&dir=1&class=1&num=2&client=7";
const char kPostCookie[] = "Cookie: my_cookie=user_id=10003\r\n";
const char kAdCookie[] = "Cookie: my_cookie=user_id=10003&last_ad=7\r\n";

class NginxModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (NginxServer::Program().empty())
            GTEST_SKIP() << "nginx is not installed (scripts/packages.d/nginx.test)";
        root_ = std::filesystem::canonical(dir_.path()).string() + "/root";
    }

    void BuildDocroot(int dirs = 2)
    {
        std::string out, err;
        ASSERT_EQ(
            RunProgram({QUORVKIT_PATH, "init", root_, "--dirs", std::to_string(dirs)}, out, err), 0)
            << err;
    }

    void StartNginx(NginxSite site)
    {
        nginx_ = std::make_unique<NginxServer>(site);
        ASSERT_TRUE(nginx_->Start());
    }

    void TearDown() override
    {
        if (!nginx_)
            return;
        std::string log = nginx_->ErrorLog();
        EXPECT_EQ(log.find("[alert]"), std::string::npos) << log;
        EXPECT_EQ(log.find("[crit]"), std::string::npos) << log;
        EXPECT_EQ(log.find("[emerg]"), std::string::npos) << log;
    }

    // 20 requests while something slow goes on, spread over about 4 s: every other one on a new
    // connection, the rest on `kept`, made before the slow one. Each must be answered whole
    // within kPromptAnswer.
    void ExpectOthersAnsweredPromptly(HttpClient& kept, const std::string& request)
    {
        for (int i = 0; i < 20; i++) {
            SCOPED_TRACE(i % 2 ? "kept connection" : "new connection");
            auto start = Clock::now();
            HttpResponse r;
            bool ok;
            if (i % 2) {
                ok = kept.Send(request) && kept.Read(r, false, seconds(5));
            } else {
                HttpClient fresh(nginx_->port());
                ok = fresh.Send(request) && fresh.Read(r, false, seconds(5));
            }
            auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
            EXPECT_TRUE(ok) << "request " << i;
            EXPECT_EQ(r.status, 200) << "request " << i;
            EXPECT_LT(took.count(), kPromptAnswer.count())
                << "request " << i << " waited for the slow connection";
            std::this_thread::sleep_for(milliseconds(200));
        }
    }

    std::string File(const std::string& relative) const { return dir_.Read("root/" + relative); }

    TempDir dir_;
    std::string root_;
    std::unique_ptr<NginxServer> nginx_;
};

// --- the extension's answers

TEST_F(NginxModuleTest, AnswersEveryRequestFormAsQuorvhostDoes)
{
    BuildDocroot();
    HostProcess host;
    ASSERT_TRUE(host.Start({"--docroot", root_, "--module", QUORVEXT_MODULE_PATH}));
    StartNginx({QUORVEXT_MODULE_PATH, root_});
    // Past nginx's client_body_buffer_size, so that nginx keeps it in its temp file, and past
    // the preload, so that the extension reads most of it through ReadClient.
    const std::string big_form = std::string(kForm) + "&pad=" + std::string(200000, 'p');
    struct Case {
        const char* what;
        std::string request;
        bool head = false;
    };
    const Case cases[] = {
        {"empty query", Get("/quorvext")},
        {"file", Get("/quorvext?/file_set/dir00001/class2_8")},
        {"head", "HEAD /quorvext?/file_set/dir00001/class2_8 HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {"cookie", Get("/quorvext?/file_set/dir00000/class1_3", kAdCookie)},
        {"post", Post("/quorvext", big_form, kPostCookie)},
        {"fetch", Get("/quorvext?command/Fetch")},
        {"reset", Get("/quorvext?command/Reset?maxload=20&pttime=30&maxthread=2&exp=60,120"
                      "&urlroot=http://127.0.0.1:8080/file_set")},
    };
    HttpClient front(nginx_->port()), direct(host.port());
    // How much longer quorvhost's server software is than nginx's, from the first page.
    long longer = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse inside, alone;
        ASSERT_TRUE(front.Send(c.request) && front.Read(inside, c.head));
        ASSERT_TRUE(direct.Send(c.request) && direct.Read(alone, c.head));
        EXPECT_EQ(inside.status, 200);
        EXPECT_EQ(inside.Header("Connection"), "keep-alive");
        const std::string what = c.what;
        if (what == "head") {
            // The same length but for the server software's, and no body.
            EXPECT_EQ(std::stol(inside.Header("Content-Length")) + longer,
                      std::stol(alone.Header("Content-Length")));
            EXPECT_EQ(inside.Header("Content-Type"), alone.Header("Content-Type"));
            continue;
        }
        EXPECT_EQ(Comparable(inside), Comparable(alone));
        if (what == "empty query")
            longer = static_cast<long>(alone.body.size()) - static_cast<long>(inside.body.size());
        // The page names nginx as its server software, as nginx's Server header does.
        EXPECT_NE(inside.body.find("<p>SERVER_SOFTWARE = " + inside.Header("Server") + "\n"),
                  std::string::npos)
            << inside.body.substr(0, 300);
        EXPECT_EQ(inside.Header("Server").rfind("nginx/", 0), 0u);
        if (what == "cookie") {
            EXPECT_EQ(inside.Header("Set-Cookie").rfind("found_cookie=Ad_id=", 0), 0u);
        } else if (what == "post") {
            EXPECT_EQ(inside.Header("Set-Cookie"), "my_cookie=10003");
            EXPECT_EQ(
                WithoutSoftware(inside.body),
                PageHead("", "127.0.0.1", "*") + File("file_set/dir00001/class1_2") + kTrailer);
        } else if (what == "fetch") {
            EXPECT_NE(inside.body.find("<pre>\n         2\n"), std::string::npos)
                << "both POSTs are in the log: " << inside.body;
        } else if (what == "reset") {
            // The generators ran as the worker's children and their end was seen by the
            // extension, not by nginx's own child handling.
            EXPECT_NE(inside.body.find("UrlRoot saved as " + root_ + "/file_set/\n"),
                      std::string::npos)
                << inside.body;
        } else {
            EXPECT_EQ(inside.body.find("Error"), std::string::npos) << inside.body;
        }
    }
    // nginx's access log has every request with its status and body size.
    std::string log = nginx_->AccessLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::size(cases)) << log;
    EXPECT_NE(log.find("\"POST /quorvext HTTP/1.1\" 200 "), std::string::npos) << log;
}

// What nginx makes of an extension's odd answers, with the scripted test extension.
TEST_F(NginxModuleTest, ScriptedAnswersBecomeNginxAnswers)
{
    std::filesystem::create_directories(root_);
    StartNginx({SCRIPTED_MODULE_PATH, root_, 2, "    client_max_body_size 4m;\n"});
    const std::string big = std::string(200000, 'b');
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;  // expected whole, unless empty
        bool kept;         // the connection serves another request afterwards
    };
    const Case cases[] = {
        {"small body", Post("/quorvext?echo", "abc"), 200, "available=3 total=3 reads=0\nabc",
         true},
        // In nginx's temp file: the preload from it, the rest by ReadClient.
        {"body in a temp file", Post("/quorvext?echo", big), 200,
         "available=49152 total=200000 reads=37\n" + big, true},
        {"chunked body",
         "POST /quorvext?echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         200, "available=5 total=5 reads=0\nabcde", true},
        // nginx's own limit, before the extension is called.
        {"past client_max_body_size",
         "POST /quorvext?echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\n\r\n", 413, "",
         false},
        {"own status", Get("/quorvext?status"), 404, "gone", true},
        // nginx ends the connection after its own 500 page, as for any handler's.
        {"error before the head", Get("/quorvext?error"), 500, "", false},
        {"bytes past the length", Get("/quorvext?long"), 200, "123", false},
        {"no length", Get("/quorvext?nolength"), 200, "until the end", true},
        {"writes across buffers", Get("/quorvext?pieces"), 200, std::string(240000, 'p'), true},
        {"32 MB", Get("/quorvext?big"), 200, std::string(32 << 20, 'w'), true},
        // nginx's own SIGCHLD handler, inherited by its workers, must not reap the child the
        // extension waits for.
        {"a child waited for", Get("/quorvext?child"), 200, "child exited 7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient client(nginx_->port());
        HttpResponse r;
        ASSERT_TRUE(client.Send(c.request) && client.Read(r, false, seconds(30))) << r.status_line;
        EXPECT_EQ(r.status, c.status) << r.status_line;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body.size(), c.body.size());
            EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 200);
        }
        if (c.kept) {
            ASSERT_TRUE(client.Send(Get("/quorvext?pid")) && client.Read(r));
            EXPECT_EQ(r.status, 200);
        } else {
            // nginx says so in the head, or (once the head is out) closes after the answer.
            EXPECT_TRUE(r.Header("Connection") == "close" || client.ClosedByServer());
        }
    }
    {
        SCOPED_TRACE("an error after the head");
        HttpClient client(nginx_->port());
        HttpResponse r;
        ASSERT_TRUE(client.Send(Get("/quorvext?late-error")));
        EXPECT_FALSE(client.Read(r, false, seconds(5)));
        EXPECT_EQ(r.body, "12345");
    }
    {
        SCOPED_TRACE("HEAD");
        HttpClient client(nginx_->port());
        HttpResponse r;
        ASSERT_TRUE(client.Send("HEAD /quorvext?pieces HTTP/1.1\r\nHost: t\r\n\r\n") &&
                    client.Read(r, true));
        EXPECT_EQ(r.Header("Content-Length"), "240000");
        ASSERT_TRUE(client.Send(Get("/quorvext?pid")) && client.Read(r));
        EXPECT_EQ(r.status, 200) << "no body came after the head";
    }
    {
        SCOPED_TRACE("server variables");
        HttpResponse r = Fetch(nginx_->port(), Get("/quorvext?vars", "X-Test-Header: seen\r\n"));
        for (const std::string& line :
             {"SERVER_SOFTWARE=" + r.Header("Server"), std::string("SCRIPT_NAME=/quorvext"),
              std::string("REMOTE_ADDR=127.0.0.1"), std::string("REQUEST_METHOD=GET"),
              "SERVER_PORT=" + std::to_string(nginx_->port()), std::string("SERVER_NAME=127.0.0.1"),
              std::string("HTTP_X_TEST_HEADER=seen"), "QUORV_DOCROOT=" + root_})
            EXPECT_NE(r.body.find(line + "\n"), std::string::npos) << line << "\n" << r.body;
    }
    std::string log = nginx_->AccessLog();
    EXPECT_NE(log.find("\"GET /quorvext?status HTTP/1.1\" 404 4 "), std::string::npos) << log;
}

// --- clients that could hold a worker: nginx's one worker serves everyone

TEST_F(NginxModuleTest, BodyDrippedAByteASecondHoldsNoOtherClient)
{
    std::filesystem::create_directories(root_);
    StartNginx({SCRIPTED_MODULE_PATH, root_, 1});
    const std::string pid = Get("/quorvext?pid");
    HttpClient kept(nginx_->port());
    HttpResponse r;
    ASSERT_TRUE(kept.Send(pid) && kept.Read(r));

    const std::string body = "0123456789";
    HttpClient post(nginx_->port());
    ASSERT_TRUE(post.Send("POST /quorvext?echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 4)));
    std::jthread drip([&] {
        for (size_t i = 4; i < body.size(); i++) {
            std::this_thread::sleep_for(seconds(1));
            EXPECT_TRUE(post.Send(body.substr(i, 1)));
        }
    });
    ExpectOthersAnsweredPromptly(kept, pid);
    drip.join();
    ASSERT_TRUE(post.Read(r, false, seconds(5)));
    EXPECT_EQ(r.body, "available=10 total=10 reads=0\n" + body) << "the whole body at the call";
}

// The worker's resident memory, in kB, from /proc.
long ResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(NginxModuleTest, ClientThatNeverReadsAFetchOfALargeLogHoldsNoOtherClient)
{
    BuildDocroot(1);
    // A 64 MB post log made at once: its header line, then a hole.
    constexpr uint64_t kLogSize = 64u << 20;
    std::filesystem::resize_file(root_ + "/post.log", kLogSize);
    StartNginx({QUORVEXT_MODULE_PATH, root_, 1});
    const std::string page = Get("/quorvext?/file_set/dir00000/class0_0");
    HttpClient kept(nginx_->port());
    HttpResponse r;
    ASSERT_TRUE(kept.Send(page) && kept.Read(r));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(nginx_->Workers().size(), 1u);
    const pid_t worker = nginx_->Workers()[0];
    const long before = ResidentKb(worker);

    HttpClient never_reads(nginx_->port());
    ASSERT_TRUE(never_reads.Send(Get("/quorvext?command/Fetch")));
    // Once another request is answered the call is over, and the answer waits for the client
    // in nginx's socket buffers, 1 MB of memory buffers and a temporary file.
    std::this_thread::sleep_for(milliseconds(500));
    HttpClient probe(nginx_->port());
    ASSERT_TRUE(probe.Send(page) && probe.Read(r, false, seconds(30)));
    ExpectOthersAnsweredPromptly(kept, page);
    const long during = ResidentKb(worker);
    // The bound: 16 MB over what the worker held before (the extension's own Fetch buffer, the
    // 1 MB queue, the allocator's slack), a quarter of the answer.
    EXPECT_LT(during - before, 16 * 1024) << "before " << before << " kB, during " << during;
    std::cout << "worker resident: " << before << " kB before, " << during << " kB during\n";
    RecordProperty("worker_rss_growth_kb", std::to_string(during - before));

    ASSERT_TRUE(never_reads.Read(r, false, seconds(30)));
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(r.body.size(), kLogSize);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

// --- quorvload's standard mix through nginx

TEST_F(NginxModuleTest, QuorvloadsMixForTenSecondsIsValidThroughout)
{
    BuildDocroot(1);
    StartNginx({QUORVEXT_MODULE_PATH, root_, 2});
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port());
    Outcome r = Drive(dir_, {url, "--reset", "--dirs", "1", "-c", "8", "-t", "2", "-d", "10s", "-w",
                             "500ms", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << nginx_->ErrorLog();
    EXPECT_TRUE(r.report.at("post_log_checked").get<bool>());
    for (const char* kind : {"static", "dynamic", "cookie", "post"})
        EXPECT_GT(r.report.at("kinds").at(kind).at("count").get<uint64_t>(), 0u) << kind;
    EXPECT_EQ(r.report.at("all").at("failures"), 0) << r.out;
    EXPECT_EQ(r.report.at("all").at("errors"), 0) << r.out;
    RecordProperty("answers", std::to_string(r.report.at("all").at("count").get<uint64_t>()));
}

// --- configurations refused

TEST_F(NginxModuleTest, NginxRefusesWhatCannotBeLoadedOrIsSecond)
{
    const std::string missing = dir_.path() + "/no/quorvext.so";
    struct Case {
        const char* what;
        NginxSite site;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"missing file",
         {missing, ""},
         {"[emerg]", "quorvext: dlopen() \"" + missing + "\" failed", "cannot open shared object"}},
        {"no HttpExtensionProc",
         {NOPROC_MODULE_PATH, ""},
         {"does not export HttpExtensionProc", NOPROC_MODULE_PATH}},
        {"refused version",
         {REFUSING_MODULE_PATH, ""},
         {"refused to start: GetExtensionVersion returned FALSE", REFUSING_MODULE_PATH}},
        {"a second extension",
         {QUORVEXT_MODULE_PATH, "", 2,
          "    server {\n        listen 127.0.0.1:1;\n        location /other {\n"
          "            quorvext " SCRIPTED_MODULE_PATH ";\n        }\n    }\n"},
         {"one extension per nginx instance", SCRIPTED_MODULE_PATH}},
        {"a second document root",
         {QUORVEXT_MODULE_PATH, "/tmp/a", 2, "    quorvext_docroot /tmp/b;\n"},
         {"quorvext_docroot \"/tmp/b\" differs from \"/tmp/a\"", "one document root"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NginxServer server(c.site);
        std::string out;
        EXPECT_NE(server.Test(out), 0) << out;
        for (const std::string& text : c.says)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
    // The same check stops nginx's start.
    NginxServer server({missing, ""});
    std::string out, err;
    EXPECT_NE(RunProgram({NginxServer::Program(), "-p", server.dir(), "-c",
                          server.dir() + "/nginx.conf", "-g", "daemon off;"},
                         out, err, seconds(30)),
              0);
    EXPECT_NE(err.find("cannot open shared object"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvtest
