// The module behind nginx: nginx (Debian's, with its own fastcgi_params) on a free loopback port
// in front of quorvhost --fastcgi, over TCP and over a unix socket, with and without kept
// connections. Every request form is answered byte for byte as quorvhost answers it directly
// over HTTP (but for the page head's SERVER_SOFTWARE, which the module takes from the first
// request its process serves), and 64 clients at once get no error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "front.h"
#include "host_process.h"
#include "temp_dir.h"
#include "text_shape.h"

namespace quorvtest {
namespace {

using std::chrono::seconds;

// The folder of nginx's own configuration (where its fastcgi_params is), as the program says.
std::string NginxConfigFolder(const std::string& nginx)
{
    // nginx prints its -V text to standard error, so both streams are searched. A failed run has
    // no --conf-path and ends in the default folder.
    std::string out, err;
    RunProgram({nginx, "-V"}, out, err);
    std::string text = out + err;
    size_t at = text.find("--conf-path=");
    if (at == std::string::npos)
        return "/etc/nginx";
    at += strlen("--conf-path=");
    // The path runs to the next white space, or to the end of the text if there is none. From
    // "--conf-path=/etc/nginx/nginx.conf --x" comes "/etc/nginx/nginx.conf", and the folder is
    // "/etc/nginx".
    std::string path = text.substr(at, text.find_first_of(" \t\r\n", at) - at);
    size_t slash = path.rfind('/');
    // A bare file name has no folder, and a file directly under "/" would give an empty one, so
    // both take the default.
    if (slash == std::string::npos || slash == 0)
        return "/etc/nginx";
    return path.substr(0, slash);
}

struct Front {
    bool unix_socket;
    bool keep_conn;  // fastcgi_keep_conn on, with an upstream keepalive of 32
};

// nginx with a configuration in a temporary folder, in front of a FastCGI address.
class Nginx {
public:
    explicit Nginx(std::string program) : program_(std::move(program)) {}

    // Writes the configuration for a fresh port, starts nginx and returns once it listens or has
    // failed to. The upstream is either "unix:PATH" or "HOST:PORT", forms that nginx and
    // quorvhost's --fastcgi both take.
    bool Start(const std::string& upstream, bool keep_conn)
    {
        port_ = FreePort();
        const std::string d = dir_.path();
        std::string pass = upstream;
        std::string upstream_block;
        // nginx accepts keepalive only inside an upstream block, so the address moves there and
        // fastcgi_pass names the block instead. The value of pass then carries two directives, and
        // the semicolon in the template below closes the second one.
        if (keep_conn) {
            upstream_block = "    upstream quorvhost {\n        server " + upstream +
                             ";\n        keepalive 32;\n    }\n";
            pass = "quorvhost;\n            fastcgi_keep_conn on";
        }
        // As root, nginx's workers would otherwise run as a user that cannot reach the
        // temporary folder or the socket in it.
        std::string user = geteuid() == 0 ? "user root;\n" : "";
        // The paths of the temporary files are all set because nginx creates these folders at
        // start, and an ordinary user may not write to the built-in places.
        dir_.Write("nginx.conf",
                   user + "worker_processes 2;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log warn;\nevents {\n    worker_connections 1024;\n}\nhttp {\n"
                       "    access_log off;\n    client_body_temp_path " +
                       d + "/client_body;\n    fastcgi_temp_path " + d + "/fastcgi;\n" +
                       "    proxy_temp_path " + d + "/proxy;\n    scgi_temp_path " + d +
                       "/scgi;\n    uwsgi_temp_path " + d + "/uwsgi;\n" + upstream_block +
                       "    server {\n        listen 127.0.0.1:" + std::to_string(port_) +
                       ";\n        location = /quorvext {\n            include " +
                       NginxConfigFolder(program_) + "/fastcgi_params;\n" +
                       "            fastcgi_pass " + pass + ";\n        }\n    }\n}\n");
        // -e covers errors from before the configuration is read. "daemon off" keeps the master as
        // the process started here, which the check on its pid relies on.
        return process_.Start({program_, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log",
                               "-g", "daemon off;"},
                              [this] { return ListensOn(process_.pid(), port_); });
    }
    unsigned port() const { return port_; }
    std::string ErrorLog() const { return dir_.Read("error.log") + process_.Log(); }

private:
    std::string program_;
    // Declared before process_, and so destroyed after it: the configuration, logs and temporary
    // folders are still there while the process object goes away.
    TempDir dir_;
    ServerProcess process_;
    unsigned port_ = 0;
};

// The fields dir=1, class=1 and num=2 select the file file_set/dir00001/class1_2, which the tests
// expect back in the page.
const char kForm[] = "urlroot=/file_set/&dir=1&class=1&num=2&client=7";
// The module answers a POST with this cookie by setting my_cookie to the bare number, 10003.
const char kPostCookie[] = "Cookie: my_cookie=user_id=10003\r\n";
const char kAdCookie[] = "Cookie: my_cookie=user_id=10003&last_ad=7\r\n";

class NginxFrontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        nginx_program_ = FindProgram("nginx");
        if (nginx_program_.empty())
            GTEST_SKIP() << "nginx is not installed (scripts/packages.d/fastcgi.test)";
        root_ = std::filesystem::canonical(dir_.path()).string() + "/root";
        std::string out, err;
        ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root_, "--dirs", "2"}, out, err), 0) << err;
    }

    // Brings up quorvhost first and nginx second, as nginx's configuration needs the final
    // address. For TCP that address is known only after quorvhost has bound port 0; a unix path is
    // the same before and after.
    void Start(const Front& front, int workers)
    {
        std::string upstream =
            front.unix_socket ? "unix:" + dir_.path() + "/quorvhost.sock" : "127.0.0.1:0";
        ASSERT_TRUE(host_.Start({"--fastcgi", upstream, "--docroot", root_, "--module",
                                 QUORVEXT_MODULE_PATH, "--workers", std::to_string(workers)}));
        if (!front.unix_socket)
            upstream = "127.0.0.1:" + std::to_string(host_.fastcgi_port());
        // Made only once quorvhost is up, so a null nginx_ in TearDown means that there are no
        // logs to check.
        nginx_ = std::make_unique<Nginx>(nginx_program_);
        ASSERT_TRUE(nginx_->Start(upstream, front.keep_conn));
    }

    void TearDown() override
    {
        if (!nginx_)
            return;
        std::string log = nginx_->ErrorLog();
        // Only errors fail the test. Warnings are let through, since nginx logs one whenever it
        // buffers a large request body to a file, as it does for the big POST.
        EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
        EXPECT_EQ(log.find("[crit]"), std::string::npos) << log;
        EXPECT_EQ(host_.Log().find("[error]"), std::string::npos) << host_.Log();
    }

    // Reads a file as init or the module left it on disk. A leading slash in the argument does no
    // harm, because "root//file_set" names the same folder.
    std::string File(const std::string& relative) const { return dir_.Read("root/" + relative); }

    // The order of the members sets the order of destruction: nginx_ goes first, then the
    // quorvhost behind it, and the folder with the socket and the document root last.
    TempDir dir_;
    std::string root_;
    std::string nginx_program_;
    HostProcess host_;
    std::unique_ptr<Nginx> nginx_;
};

// Adds a parameter to the shared fixture, so that the load test can use NginxFrontTest with plain
// TEST_F while the forms run once for each Front.
class NginxFrontForms : public NginxFrontTest, public ::testing::WithParamInterface<Front> {};

TEST_P(NginxFrontForms, AnswerEveryRequestFormAsQuorvhostDoesOverHttp)
{
    Start(GetParam(), 2);
    // Over nginx's first read of a body (and over quorvhost's preload), so that both read it
    // in pieces.
    const std::string big_form = std::string(kForm) + "&pad=" + std::string(200000, 'p');
    struct Case {
        const char* what;
        std::string request;
    };
    // The order matters: fetch reads the record count that post leaves behind, and reset, which
    // saves a new UrlRoot, runs after the cases that fetch files.
    const Case cases[] = {
        {"empty query", Get("/quorvext")},
        {"file", Get("/quorvext?/file_set/dir00001/class2_8")},
        {"cookie", Get("/quorvext?/file_set/dir00000/class1_3", kAdCookie)},
        {"post", Post("/quorvext", big_form, kPostCookie)},
        {"fetch", Get("/quorvext?command/Fetch")},
        {"reset", Get("/quorvext?command/Reset?maxload=20&pttime=30&maxthread=2&exp=60,120"
                      "&urlroot=http://127.0.0.1:8080/file_set")},
    };
    // Both clients reach the same quorvhost process, one through nginx and one on its own HTTP
    // port, so the two ways share the module's files and log.
    HttpClient front(nginx_->port()), direct(host_.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse behind, alone;
        ASSERT_TRUE(front.Send(c.request) && front.Read(behind));
        ASSERT_TRUE(direct.Send(c.request) && direct.Read(alone));
        EXPECT_EQ(behind.status, 200);
        EXPECT_EQ(Comparable(behind), Comparable(alone));
        const std::string what = c.what;
        if (what == "cookie") {
            EXPECT_TRUE(HasShape(behind.Header("Set-Cookie"),
                                 "found_cookie=Ad_id=#&Ad_weight=#&Expired=0|"
                                 "found_cookie=Ad_id=#&Ad_weight=#&Expired=1"))
                << behind.Header("Set-Cookie");
            // Makes sure that the file on disk does hold the placeholder. Without this the next
            // check would pass even if nothing had been replaced.
            ASSERT_NE(File("file_set/dir00000/class1_3").find("/file_set/dirNNNNN/classX_Y"),
                      std::string::npos);
            EXPECT_EQ(behind.body.find("/file_set/dirNNNNN/classX_Y"), std::string::npos)
                << "every placeholder names an ad";
        } else if (what == "post") {
            EXPECT_EQ(behind.Header("Set-Cookie"), "my_cookie=10003");
            // The whole page is rebuilt from the file on disk, with "*" as the software on both
            // sides. The first argument is empty because a POST here has no query string.
            EXPECT_EQ(
                WithoutSoftware(behind.body),
                PageHead("", "127.0.0.1", "*") + File("file_set/dir00001/class1_2") + kTrailer);
        } else if (what == "fetch") {
            // One record came through nginx and one directly, both from the post case just before.
            EXPECT_NE(behind.body.find("<pre>\n         2\n"), std::string::npos)
                << "both POSTs are in the log: " << behind.body;
        } else if (what == "reset") {
            EXPECT_NE(behind.body.find("UrlRoot saved as " + root_ + "/file_set/\n"),
                      std::string::npos)
                << behind.body;
        } else {
            EXPECT_EQ(behind.body.find("Error"), std::string::npos) << behind.body;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fronts, NginxFrontForms,
                         ::testing::Values(Front{false, true}, Front{false, false},
                                           Front{true, true}, Front{true, false}),
                         [](const ::testing::TestParamInfo<Front>& info) {
                             // The first part is made a std::string so that + can join the two:
                             // Front{true, false} becomes "UnixConnectionPerRequest".
                             return std::string(info.param.unix_socket ? "Unix" : "Tcp") +
                                    (info.param.keep_conn ? "KeepConn" : "ConnectionPerRequest");
                         });

// Each client thread sends files, ads and POSTs in turn and checks each answer in full or by its
// size and cookie. The expected pages are built before the threads start, so the threads only read
// them.
TEST_F(NginxFrontTest, SixtyFourClientsForTenSecondsGetNoError)
{
    Start(Front{false, true}, 4);
    const std::string file = "/file_set/dir00000/class0_0";
    const std::string file_page = PageHead(file, "127.0.0.1", "*") + File(file) + kTrailer;
    const std::string post_page =
        PageHead("", "127.0.0.1", "*") + File("file_set/dir00001/class1_2") + kTrailer;
    // Which ad is chosen can differ from one request to the next, but the size cannot: the
    // placeholder /file_set/dirNNNNN/classX_Y is as long as a real name such as
    // /file_set/dir00001/class1_2.
    const std::string ad_file = "/file_set/dir00000/class1_3";
    const size_t ad_page_size =
        PageHead(ad_file, "127.0.0.1", "*").size() + File(ad_file).size() + strlen(kTrailer);

    constexpr int kClients = 64;
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    std::atomic<long> answered{0}, failed{0};
    std::mutex first_mutex;
    std::string first_failure;
    // Counts each failure but keeps only the text of the first. The lock is needed for the string,
    // as several threads may fail at once.
    auto fail = [&](const std::string& what) {
        failed++;
        std::lock_guard<std::mutex> lock(first_mutex);
        if (first_failure.empty())
            first_failure = what;
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; t++)
        clients.emplace_back([&, t] {
            auto client = std::make_unique<HttpClient>(nginx_->port());
            // Starting at the thread's own number spreads the kinds: thread 0 begins with a file,
            // thread 2 with an ad and thread 3 with a POST. Two of each four requests are plain
            // files.
            for (long i = t; std::chrono::steady_clock::now() < until; i++) {
                HttpResponse r;
                int kind = static_cast<int>(i % 4);
                std::string request = kind == 2   ? Get("/quorvext?" + ad_file, kAdCookie)
                                      : kind == 3 ? Post("/quorvext", kForm, kPostCookie)
                                                  : Get("/quorvext?" + file);
                // After a failed exchange the connection may be closed or hold half an answer, so
                // the thread goes on with a new one.
                if (!client->Send(request) || !client->Read(r)) {
                    fail("no answer to request " + std::to_string(kind));
                    client = std::make_unique<HttpClient>(nginx_->port());
                    continue;
                }
                std::string body = WithoutSoftware(r.body);
                // The length is compared with the body as received, while the pages below are
                // compared with the masked one.
                bool ok =
                    r.status == 200 && r.Header("Content-Length") == std::to_string(r.body.size());
                if (kind == 2)
                    ok = ok && body.size() == ad_page_size &&
                         r.Header("Set-Cookie").rfind("found_cookie=Ad_id=", 0) == 0;
                else if (kind == 3)
                    ok = ok && body == post_page && r.Header("Set-Cookie") == "my_cookie=10003";
                else
                    ok = ok && body == file_page;
                if (!ok)
                    fail(r.status_line + "\n" + r.body.substr(0, 300));
                else
                    answered++;
                // nginx ends a client's connection after its thousandth request.
                if (r.Header("Connection") == "close")
                    client = std::make_unique<HttpClient>(nginx_->port());
            }
        });
    for (std::thread& t : clients)
        t.join();
    // first_failure is read without the lock, which is fine only after the joins above.
    EXPECT_EQ(failed.load(), 0) << first_failure;
    // A floor on the work done, because zero failures would mean little if hardly any request had
    // been answered.
    EXPECT_GT(answered.load(), 1000);
    // The log starts with a record count in its first ten characters, on a line of its own,
    // followed by one line per record. A count of 5 therefore goes with 6 newlines, and a lost or
    // torn record breaks the match.
    std::string log = File("post.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::stol(log.substr(0, 10)) + 1)
        << "every POST is one record";
    RecordProperty("answered", std::to_string(answered.load()));
}

}  // namespace
}  // namespace quorvtest
