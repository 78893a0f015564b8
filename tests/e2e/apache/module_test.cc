// mod_quorvext inside Debian's apache2 (started on a configuration of its own in a temporary
// folder, on a free loopback port), under the prefork, event and worker MPMs. Run as root,
// Apache's children are www-data, which then owns the document root.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "front.h"
#include "host_process.h"
#include "processes.h"
#include "quorvext/page.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

constexpr const char* kModules = "/usr/lib/apache2/modules";
const std::string kForm = "urlroot=/file_set/&dir=1&class=1&num=2&client=7";
const std::string kPostCookie = "Cookie: my_cookie=user_id=10003\r\n";

// Builds a document root of `dirs` directories in dir/root, reachable by Apache's workers.
void MakeRoot(const TempDir& dir, int dirs, std::string& root)
{
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    root = std::filesystem::canonical(dir.path()).string() + "/root";
    std::string out, err;
    ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root, "--dirs", std::to_string(dirs)}, out, err),
              0)
        << err;
}

// The threaded MPMs' settings for one child of `threads` threads.
std::string OneChild(int threads)
{
    std::string n = std::to_string(threads);
    return "StartServers 1\nServerLimit 1\nThreadsPerChild " + n + "\nMaxRequestWorkers " + n +
           "\nMinSpareThreads 1\nMaxSpareThreads " + n + "\n";
}

// An answer with what only the server itself says (Date, Server, its connection headers) left
// out and the page's SERVER_SOFTWARE made "*"; everything else, the status line and the
// Content-Length included, must be the same whoever hosts the extension.
struct Exact {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool operator==(const Exact&) const = default;
};

// The Content-Length, which counts the page's SERVER_SOFTWARE, must be the body's and is given
// as that of the page with it made "*"; a HEAD answer's is taken less the length of its Server
// header, which is what the page would show.
Exact ExactOf(const HttpResponse& r, bool head_request = false)
{
    Exact e{r.status_line, {}, WithoutSoftware(r.body)};
    for (const auto& [name, value] : r.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower == "content-length" && head_request) {
            e.headers.emplace_back(
                lower, std::to_string(std::stoul(value) - r.Header("Server").size() + 1));
        } else if (lower == "content-length") {
            EXPECT_EQ(value, std::to_string(r.body.size()));
            e.headers.emplace_back(lower, std::to_string(e.body.size()));
        } else if (lower != "date" && lower != "server" && lower != "connection" &&
                   lower != "keep-alive") {
            e.headers.emplace_back(lower, value);
        }
    }
    std::sort(e.headers.begin(), e.headers.end());
    return e;
}

std::ostream& operator<<(std::ostream& os, const Exact& e)
{
    os << e.status_line << "\n";
    for (const auto& [n, v] : e.headers)
        os << n << ": " << v << "\n";
    return os << e.body.substr(0, 400);
}

// The post log's records: every line as long as the first record, numbered 1..N in order, and
// the count line saying N. Returns N, or -1 with a test failure.
int CheckPostLog(const std::string& log)
{
    std::istringstream lines(log);
    std::string line;
    if (!std::getline(lines, line)) {
        ADD_FAILURE() << "empty post log";
        return -1;
    }
    int count = std::stoi(line);
    int n = 0;
    size_t width = 0;
    while (std::getline(lines, line)) {
        ++n;
        if (width == 0)
            width = line.size();
        if (line.size() != width || std::stoi(line.substr(0, 10)) != n) {
            ADD_FAILURE() << "record " << n << " is not whole or out of order: \"" << line << "\"";
            return -1;
        }
    }
    EXPECT_EQ(count, n) << "the count line disagrees with the records";
    return n;
}

// One Apache with the module, its files in dir.
class Apache {
public:
    struct Options {
        std::string mpm = "event";
        std::string extension = QUORVEXT_PATH;
        std::string doc_root;
        std::string mpm_settings;  // "" : two children (event: 16 threads each)
        std::string extra;         // more lines for the main server
    };

    static std::string Program() { return FindProgram("apache2"); }

    // The configuration text. Kept connections are not limited in requests and may wait a
    // minute, so that a load driver's connection that waited while the driver set up is not
    // closed as it sends (Apache's default is 5 s).
    static std::string Config(const std::string& d, unsigned port, const Options& o)
    {
        std::string c = "ServerRoot \"" + d +
                        "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
                        "\nPidFile " + d + "/httpd.pid\nErrorLog " + d +
                        "/error.log\nLogLevel warn\nDefaultRuntimeDir " + d + "\nMutex file:" + d +
                        "\nMaxKeepAliveRequests 0\nKeepAliveTimeout 60\n";
        for (const std::string& module : {"mpm_" + o.mpm, std::string("authz_core")})
            c += "LoadModule " + module + "_module " + kModules + "/mod_" + module + ".so\n";
        if (geteuid() == 0)
            c += "User www-data\nGroup www-data\n";
        if (!o.mpm_settings.empty())
            c += o.mpm_settings;
        else if (o.mpm == "prefork")
            c += "StartServers 2\nMinSpareServers 2\nMaxSpareServers 40\nServerLimit 40\n"
                 "MaxRequestWorkers 40\n";
        else
            c += "StartServers 2\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n"
                 "MinSpareThreads 1\nMaxSpareThreads 32\n";
        c += "LogFormat \"%h \\\"%r\\\" %>s %b\" brief\nCustomLog " + d + "/access.log brief\n";
        c += "DocumentRoot \"" + o.doc_root + "\"\n<Directory \"" + o.doc_root +
             "\">\n    Require all granted\n</Directory>\n";
        c += std::string("LoadModule quorvext_module ") + APACHE_MODULE_PATH + "\n";
        c += "QuorvextModule " + o.extension + "\nQuorvextDocRoot " + o.doc_root + "\n";
        c += "<Location \"/quorvext\">\n    SetHandler quorvext\n</Location>\n";
        return c + o.extra;
    }

    bool Start(const TempDir& dir, const Options& o)
    {
        port_ = FreePort();
        dir_ = dir.path();
        dir.Write("httpd.conf", Config(dir_, port_, o));
        // Apache's prefork MPM signals its whole process group when it stops.
        process_.set_own_group(true);
        return process_.Start({Program(), "-f", dir_ + "/httpd.conf", "-DFOREGROUND"},
                              [&] { return ListensOn(process_.pid(), port_); });
    }
    void Stop() { process_.Stop(); }
    unsigned port() const { return port_; }
    std::string ErrorLog() const { return ReadFile(dir_ + "/error.log"); }
    std::string AccessLog() const { return ReadFile(dir_ + "/access.log"); }

private:
    ServerProcess process_;
    unsigned port_ = 0;
    std::string dir_;
};

// Skips the test when Apache or the MPM's module is not installed.
#define SKIP_WITHOUT_APACHE(mpm)                                                              \
    do {                                                                                      \
        if (Apache::Program().empty() ||                                                      \
            access((std::string(kModules) + "/mod_mpm_" + (mpm) + ".so").c_str(), R_OK) != 0) \
            GTEST_SKIP() << "apache2 is not installed (scripts/packages.d/apache.test)";      \
        if (geteuid() == 0 && (!getpwnam("www-data") || !getgrnam("www-data")))               \
            GTEST_SKIP() << "run as root, Apache's children need the user www-data";          \
    } while (0)

class ModuleInApacheTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_APACHE(GetParam());
        // Apache's children (www-data when run as root) must reach the document root.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
        root_ = std::filesystem::canonical(dir_.path()).string() + "/root";
        std::string out, err;
        ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root_, "--dirs", "2"}, out, err), 0) << err;
        if (geteuid() == 0) {
            struct passwd* user = getpwnam("www-data");
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
                ASSERT_EQ(lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0);
            ASSERT_EQ(lchown(root_.c_str(), user->pw_uid, user->pw_gid), 0);
        }
        options_.mpm = GetParam();
        options_.doc_root = root_;
    }

    void TearDown() override
    {
        apache_.Stop();
        if (!expect_clean_log_)
            return;
        std::string log = apache_.ErrorLog();
        EXPECT_EQ(log.find(":error]"), std::string::npos) << log;
        EXPECT_EQ(log.find(":crit]"), std::string::npos) << log;
    }

    std::string PostLog() const { return ReadFile(root_ + "/post.log"); }

    TempDir dir_;
    std::string root_;
    Apache::Options options_;
    Apache apache_;
    bool expect_clean_log_ = true;
};

TEST_P(ModuleInApacheTest, AnswersEveryRequestKindAsQuorvhostDoes)
{
    ASSERT_TRUE(apache_.Start(dir_, options_));
    HostProcess direct;
    ASSERT_TRUE(direct.Start({"--docroot", root_, "--module", QUORVEXT_PATH, "--workers", "1"}));

    // Both POSTs are longer than the preloaded bytes: the extension reads the rest back. The
    // second one's fields are out of order, and the page it gets shows the whole body.
    const std::string big_form = kForm + "&pad=" + std::string(200000, 'p');
    const std::string bad_form = "pad=" + std::string(100000, 'p') + "&" + kForm;
    struct Case {
        const char* what;
        std::string request;
        bool head = false;
    };
    const Case cases[] = {
        {"empty query", Get("/quorvext")},
        {"file", Get("/quorvext?/file_set/dir00001/class2_8")},
        {"cookie", Get("/quorvext?/file_set/dir00000/class1_3",
                       "Cookie: my_cookie=user_id=10003&last_ad=7\r\n")},
        {"post", Post("/quorvext", big_form, kPostCookie)},
        {"refused post", Post("/quorvext", bad_form, kPostCookie)},
        {"fetch", Get("/quorvext?command/Fetch")},
        {"head", "HEAD /quorvext?/file_set/dir00001/class2_8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         true},
    };
    // One connection each way: every answer leaves it open for the next.
    HttpClient module(apache_.port()), host(direct.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse inside, alone;
        ASSERT_TRUE(module.Send(c.request) && module.Read(inside, c.head)) << inside.status_line;
        ASSERT_TRUE(host.Send(c.request) && host.Read(alone, c.head));
        EXPECT_EQ(inside.status, 200);
        EXPECT_EQ(ExactOf(inside, c.head), ExactOf(alone, c.head));
        EXPECT_FALSE(inside.HasHeader("Transfer-Encoding")) << "the extension's length is kept";
        EXPECT_EQ(inside.Header("Server").rfind("Apache", 0), 0u);
        if (!c.head) {
            EXPECT_NE(inside.body.find("<p>SERVER_SOFTWARE = " + inside.Header("Server") + "\n"),
                      std::string::npos)
                << inside.body.substr(0, 300);
        }
    }
    EXPECT_NE(PostLog().find("/file_set/dir00001/class1_2 "), std::string::npos) << PostLog();

    // Apache's own access log has every request, as for any handler.
    apache_.Stop();
    std::string access = apache_.AccessLog();
    EXPECT_NE(access.find("\"POST /quorvext HTTP/1.1\" 200 "), std::string::npos) << access;
    EXPECT_NE(access.find("\"HEAD /quorvext?/file_set/dir00001/class2_8 HTTP/1.1\" 200"),
              std::string::npos)
        << access;
    EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 7) << access;
}

// A chunked body of 70 KB, in chunks of 7000 bytes.
std::string ChunkedPost(const std::string& form)
{
    std::string request =
        "POST /quorvext HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n" +
        kPostCookie + "\r\n";
    for (size_t at = 0; at < form.size(); at += 7000) {
        std::string chunk = form.substr(at, 7000);
        std::ostringstream size;
        size << std::hex << chunk.size();
        request += size.str() + "\r\n" + chunk + "\r\n";
    }
    return request + "0\r\n\r\n";
}

TEST_P(ModuleInApacheTest, TakesAChunkedPostOf70KBWhole)
{
    ASSERT_TRUE(apache_.Start(dir_, options_));
    const std::string pad = "pad=" + std::string(70 * 1024, 'q');
    HttpClient client(apache_.port());
    HttpResponse r;
    ASSERT_TRUE(client.Send(ChunkedPost(kForm + "&" + pad)) && client.Read(r)) << r.status_line;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Set-Cookie"), "my_cookie=10003");
    EXPECT_EQ(r.body.find("Error"), std::string::npos) << r.body.substr(0, 600);
    std::string log = PostLog();
    EXPECT_EQ(CheckPostLog(log), 1);
    EXPECT_TRUE(std::regex_search(log, std::regex(" 1 +1 +2 +7 \\S+/file_set/dir00001/class1_2 "
                                                  ".* 10003\n$")))
        << log;

    // The same body with its fields out of order, on the same connection: the page that
    // refuses it shows the body it got, every byte of it.
    const std::string refused = pad + "&" + kForm;
    ASSERT_TRUE(client.Send(ChunkedPost(refused)) && client.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("'" + refused + "'"), std::string::npos) << r.body.substr(0, 600);
    EXPECT_EQ(CheckPostLog(PostLog()), 1);
}

// Apache's LimitRequestBody bounds what is read before the call, announced or chunked; the
// extension is not called.
TEST_P(ModuleInApacheTest, ABodyPastLimitRequestBodyIsAnswered413)
{
    options_.extra = "LimitRequestBody 65536\n";
    ASSERT_TRUE(apache_.Start(dir_, options_));
    const std::string form = kForm + "&pad=" + std::string(70 * 1024, 'q');
    EXPECT_EQ(Fetch(apache_.port(), Post("/quorvext", form, kPostCookie)).status, 413);
    EXPECT_EQ(Fetch(apache_.port(), ChunkedPost(form)).status, 413);
    EXPECT_EQ(CheckPostLog(PostLog()), 0);
    EXPECT_EQ(Fetch(apache_.port(), ChunkedPost(kForm + "&pad=" + std::string(60000, 'q'))).status,
              200);
    EXPECT_EQ(CheckPostLog(PostLog()), 1);
}

TEST_P(ModuleInApacheTest, ResetRunsTheGeneratorsFromInsideTheChild)
{
    ASSERT_TRUE(apache_.Start(dir_, options_));
    ASSERT_EQ(Fetch(apache_.port(), Post("/quorvext", kForm, kPostCookie)).status, 200);
    auto profiles = std::filesystem::last_write_time(root_ + "/User.Personality");
    auto ads = std::filesystem::last_write_time(root_ + "/Custom.Ads");
    HttpResponse r = Fetch(apache_.port(), Get("/quorvext?command/Reset?maxload=20&pttime=30"
                                               "&maxthread=2&exp=60,120&urlroot=http://"
                                               "127.0.0.1/file_set"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("UrlRoot saved as " + root_ + "/file_set/\n"), std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("rror"), std::string::npos) << r.body;
    EXPECT_EQ(PostLog(), "         0\n");
    EXPECT_NE(std::filesystem::last_write_time(root_ + "/User.Personality"), profiles)
        << "profmake did not write the user profiles again";
    EXPECT_NE(std::filesystem::last_write_time(root_ + "/Custom.Ads"), ads)
        << "spotmake did not write the ads again";
}

TEST_P(ModuleInApacheTest, PassesTheLoadDriversMixFor10Seconds)
{
    ASSERT_TRUE(apache_.Start(dir_, options_));
    TempDir work;
    Outcome r = Drive(work, {"http://127.0.0.1:" + std::to_string(apache_.port()), "--reset",
                             "--dirs", "2", "-c", "16", "-t", "2", "-d", "10s", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << apache_.ErrorLog();
    EXPECT_TRUE(r.report.at("post_log_checked").get<bool>());
    for (const char* kind : {"static", "dynamic", "cookie", "post"})
        EXPECT_GT(r.report.at("kinds").at(kind).at("count").get<uint64_t>(), 0u) << kind;
    EXPECT_EQ(r.report.at("all").at("failures"), 0) << r.out;
    EXPECT_EQ(r.report.at("all").at("errors"), 0) << r.out;
}

// A post log of some megabytes, padded past its records as a file system may leave it: the
// answer is the whole log, whether it streams out (prefork) or goes through a temporary file
// first (event).
TEST_P(ModuleInApacheTest, AFetchOfALargeLogComesWhole)
{
    ASSERT_TRUE(apache_.Start(dir_, options_));
    ASSERT_EQ(Fetch(apache_.port(), Post("/quorvext", kForm, kPostCookie)).status, 200);
    std::filesystem::resize_file(root_ + "/post.log", 3 * 1024 * 1024 + 17);
    std::string log = PostLog();
    HttpClient client(apache_.port());
    HttpResponse r;
    ASSERT_TRUE(client.Send(Get("/quorvext?command/Fetch")) && client.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    size_t at = r.body.find("<pre>\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.body.compare(at + 6, log.size(), log), 0) << "the log is not in the page whole";
    EXPECT_EQ(r.body.substr(at + 6 + log.size()), QUORV_PAGE_TRAILER);
}

TEST_P(ModuleInApacheTest, AnExtensionThatDoesNotLoadIsLoggedAndAnswered500)
{
    expect_clean_log_ = false;
    const std::string missing = root_ + "/missing.so";
    const struct {
        const char* what;
        std::string extension;
        std::string logged;
    } cases[] = {
        {"missing", missing,
         "dlopen() \"" + missing + "\" failed (" + missing +
             ": cannot open shared object file: No such file or directory)"},
        {"refusing", REFUSING_MODULE_PATH,
         std::string("extension \"") + REFUSING_MODULE_PATH +
             "\" refused to start: GetExtensionVersion returned FALSE"},
        {"no HttpExtensionProc", NOPROC_MODULE_PATH,
         std::string("extension \"") + NOPROC_MODULE_PATH + "\" does not export HttpExtensionProc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options_.extension = c.extension;
        ASSERT_TRUE(apache_.Start(dir_, options_));
        HttpResponse r = Fetch(apache_.port(), Get("/quorvext?/file_set/dir00000/class0_1"));
        EXPECT_EQ(r.status, 500);
        // The server itself still serves the files.
        EXPECT_EQ(Fetch(apache_.port(), Get("/file_set/dir00000/class0_1")).status, 200);
        apache_.Stop();
        std::string log = apache_.ErrorLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("the extension is not loaded in this process: " + c.logged),
                  std::string::npos)
            << log;
        std::filesystem::remove(dir_.path() + "/error.log");
    }
}

// What an extension may do that quorvext does not, through the scripted extension of
// quorvhost's tests: Apache answers each as a handler should, framing the answer itself where
// the extension's length is wrong, and ends the connection after such an answer.
TEST_P(ModuleInApacheTest, AnswersAnExtensionsOddDoingsAsAHandlerShould)
{
    expect_clean_log_ = false;
    options_.extension = SCRIPTED_MODULE_PATH;
    ASSERT_TRUE(apache_.Start(dir_, options_));
    const std::string body(100000, 'b');
    std::string chunked =
        "POST /quorvext?echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 30000) {
        std::ostringstream size;
        size << std::hex << std::min<size_t>(30000, body.size() - at);
        chunked += size.str() + "\r\n" + body.substr(at, 30000) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string echoed = "available=49152 total=100000 reads=";
    const std::string port = std::to_string(apache_.port());
    struct Case {
        const char* what;
        std::string request;
        std::string status_line;
        std::string body;  // what the body begins with
        bool kept;         // the connection carries another request
    } cases[] = {
        {"body by length", Post("/quorvext?echo", body), "HTTP/1.1 200 OK", echoed, true},
        {"body in chunks", chunked, "HTTP/1.1 200 OK", echoed, true},
        // SERVER_PORT is Apache's, as its CGI gives it: the Host header's.
        {"variables",
         "GET /quorvext?vars HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nX-Test-Header: seen\r\n\r\n",
         "HTTP/1.1 200 OK", "SERVER_SOFTWARE=Apache/", true},
        // Apache ends the connection after a 500, as quorvhost does.
        {"error", Get("/quorvext?error"), "HTTP/1.1 500 Internal Server Error", "", false},
        {"error after a head", Get("/quorvext?late-error"), "HTTP/1.1 500 Internal Server Error",
         "", false},
        {"shorter than announced", Get("/quorvext?short"), "HTTP/1.1 200 OK", "12345", false},
        {"longer than announced", Get("/quorvext?long"), "HTTP/1.1 200 OK", "123", false},
        {"no length", Get("/quorvext?nolength"), "HTTP/1.1 200 OK", "until the end", true},
        {"status", Get("/quorvext?status"), "HTTP/1.1 404 Not Found", "gone", true},
        {"nothing", Get("/quorvext?silent"), "HTTP/1.1 200 OK", "", true},
        {"pieces", Get("/quorvext?pieces"), "HTTP/1.1 200 OK", std::string(240000, 'p'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient client(apache_.port());
        HttpResponse r;
        ASSERT_TRUE(client.Send(c.request) && client.Read(r)) << r.status_line;
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
        if (r.status == 200) {
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        }
        if (c.kept) {
            HttpResponse next;
            ASSERT_TRUE(client.Send(Get("/file_set/dir00000/class0_1")) && client.Read(next));
            EXPECT_EQ(next.status, 200);
        } else {
            EXPECT_TRUE(client.ClosedByServer());
        }
        const std::string what = c.what;
        if (what == "body by length" || what == "body in chunks") {
            EXPECT_EQ(r.body.substr(r.body.find('\n') + 1), body);
        } else if (what == "variables") {
            for (const std::string& line : std::vector<std::string>{
                     "\nSCRIPT_NAME=/quorvext\n", "\nREMOTE_ADDR=127.0.0.1\n",
                     "\nQUERY_STRING=vars\n", "\nREQUEST_METHOD=GET\n", "\nCONTENT_LENGTH=0\n",
                     "\nSERVER_PORT=" + port + "\n", "\nHTTP_X_TEST_HEADER=seen\n",
                     "HTTP_X_TEST_HEADER: seen\n", "\nQUORV_DOCROOT=" + root_ + "\n"})
                EXPECT_NE(r.body.find(line), std::string::npos) << line << "\n" << r.body;
        }
    }
}

// worker, the other threaded MPM, takes the same path as event.
INSTANTIATE_TEST_SUITE_P(Mpms, ModuleInApacheTest, ::testing::Values("prefork", "event", "worker"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Many threads in one child, every one posting at once: the per-child lock lets one request at
// a time into the extension, so every record is whole and the numbers run 1..N.
TEST(ModuleInApacheEventTest, SixteenClientsPostingAtOnceInOneChildLeaveAWholeLog)
{
    SKIP_WITHOUT_APACHE("event");
    TempDir dir;
    std::string root;
    ASSERT_NO_FATAL_FAILURE(MakeRoot(dir, 2, root));
    if (geteuid() == 0) {
        struct passwd* user = getpwnam("www-data");
        ASSERT_EQ(lchown(root.c_str(), user->pw_uid, user->pw_gid), 0);
        ASSERT_EQ(lchown((root + "/post.log").c_str(), user->pw_uid, user->pw_gid), 0);
    }
    Apache::Options options;
    options.doc_root = root;
    options.mpm_settings = OneChild(64);
    Apache apache;
    ASSERT_TRUE(apache.Start(dir, options));

    constexpr int kClients = 16, kPostsEach = 25;
    const int answered = PostFormsConcurrently(apache.port(), kClients, kPostsEach);
    EXPECT_EQ(answered, kClients * kPostsEach);
    EXPECT_EQ(CheckPostLog(ReadFile(root + "/post.log")), kClients * kPostsEach);
    apache.Stop();
    EXPECT_EQ(apache.ErrorLog().find(":error]"), std::string::npos) << apache.ErrorLog();
}

// The lock's cost, seen directly: two requests to one child that each spend 2 s inside the
// extension are answered one after the other, while the child's static files are served at once.
TEST(ModuleInApacheEventTest, OneChildsRequestsEnterTheExtensionOneAtATime)
{
    SKIP_WITHOUT_APACHE("event");
    TempDir dir;
    std::string root;
    ASSERT_NO_FATAL_FAILURE(MakeRoot(dir, 1, root));
    Apache::Options options;
    options.doc_root = root;
    options.extension = SCRIPTED_MODULE_PATH;
    options.mpm_settings = OneChild(8);
    Apache apache;
    ASSERT_TRUE(apache.Start(dir, options));

    auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::duration> took(2);
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 2; i++)
        sleepers.emplace_back([&, i] {
            HttpResponse r = Fetch(apache.port(), Get("/quorvext?sleep"));
            EXPECT_EQ(r.body, "slept");
            took[i] = std::chrono::steady_clock::now() - start;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(apache.port(), Get("/file_set/dir00000/class0_1")).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kPromptAnswer);
    for (std::thread& t : sleepers)
        t.join();
    EXPECT_GE(std::max(took[0], took[1]), std::chrono::milliseconds(3900))
        << "two requests were inside the extension at once";
}

// A client that asks for a large Fetch and never reads it holds its own thread only: the
// extension has written the answer into a temporary file and let go of the child's lock, so the
// other threads of the child answer at once.
TEST(ModuleInApacheEventTest, AClientThatDoesNotReadALargeFetchHoldsNoOtherRequest)
{
    SKIP_WITHOUT_APACHE("event");
    TempDir dir;
    std::string root;
    ASSERT_NO_FATAL_FAILURE(MakeRoot(dir, 1, root));
    std::filesystem::resize_file(root + "/post.log", 32 * 1024 * 1024);
    Apache::Options options;
    options.doc_root = root;
    options.mpm_settings = OneChild(8);
    Apache apache;
    ASSERT_TRUE(apache.Start(dir, options));

    StreamClient stuck(ConnectLoopback(apache.port()));
    ASSERT_TRUE(stuck.Send(Get("/quorvext?command/Fetch")));
    // Time for the extension to write the log out and for the thread to block on the client.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < 5; i++) {
        auto start = std::chrono::steady_clock::now();
        HttpResponse r = Fetch(apache.port(), Get("/quorvext?/file_set/dir00000/class0_1"));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(took, kPromptAnswer) << "request " << i << " waited for the stuck client";
    }
    stuck.Close();
}

// `apache2 -t` refuses what would give a server two extensions or two document roots, and a
// setting the extension cannot take; it accepts the same setting given twice.
TEST(ModuleInApacheConfigTest, ConfigurationTestRefusesWhatTheExtensionCannotServe)
{
    SKIP_WITHOUT_APACHE("event");
    TempDir dir;
    std::string d = dir.path();
    Apache::Options options;
    options.doc_root = d;
    const std::string base = Apache::Config(d, FreePort(), options);
    const std::string long_root = "/" + std::string(210, 'r');
    struct Case {
        const char* what;
        std::string extra;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"the same extension again", std::string("QuorvextModule ") + QUORVEXT_PATH + "\n",
         nullptr},
        {"a second extension", "QuorvextModule " + d + "/other.so\n", "the extension is already"},
        {"a second document root", "QuorvextDocRoot " + d + "/other\n",
         "the document root is already"},
        {"an extension in a virtual host",
         "<VirtualHost 127.0.0.1:1>\n    QuorvextModule " + d + "/other.so\n</VirtualHost>\n",
         "QuorvextModule cannot occur within"},
        {"a document root longer than the extension takes", "QuorvextDocRoot " + long_root + "\n",
         "characters long; the extension takes at most 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.Write("test.conf", base + c.extra);
        std::string out, err;
        int status = RunProgram({Apache::Program(), "-t", "-f", d + "/test.conf"}, out, err,
                                std::chrono::seconds(20));
        if (!c.refusal) {
            EXPECT_EQ(status, 0) << out << err;
            continue;
        }
        EXPECT_NE(status, 0) << out << err;
        EXPECT_NE((out + err).find(c.refusal), std::string::npos) << out << err;
    }
}

}  // namespace
}  // namespace quorvtest
