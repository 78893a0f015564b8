// quorvcgi as a CGI script of a real web server (lighttpd with its CGI module) on a loopback
// port: a dynamic GET through HTTP gives the page around the same bytes the server sends for a
// static GET of the file.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_host.h"
#include "temp_dir.h"

#ifndef QUORVCGI_PATH
#error "QUORVCGI_PATH names the built program"
#endif
#ifndef LIGHTTPD_PATH
#error "LIGHTTPD_PATH names the web server, or is empty when it is not installed"
#endif

namespace quorvtest {
namespace {

const char kTag[] = "quorvtest-lighttpd";
const char kScript[] = "/cgi-bin/quorvcgi";

// A port that was free a moment ago: bind port 0 on loopback and read what the kernel chose.
int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && bind(fd, (sockaddr*)&addr, sizeof addr) == 0 &&
        getsockname(fd, (sockaddr*)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

bool CanConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    bool ok = fd >= 0 && connect(fd, (sockaddr*)&addr, sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// lighttpd in the foreground with a configuration of its own in a temporary folder; the document
// root is another temporary folder, whose cgi-bin/quorvcgi links to the built program.
class Lighttpd {
public:
    explicit Lighttpd(const TempDir& docroot) : docroot_(docroot) {}
    ~Lighttpd() { Stop(); }

    // Starts the server and waits up to 10 s until it accepts connections.
    ::testing::AssertionResult Start()
    {
        std::filesystem::create_directories(docroot_.path() + "/cgi-bin");
        std::filesystem::create_symlink(QUORVCGI_PATH, docroot_.path() + kScript);
        port_ = FreePort();
        if (port_ < 0) return ::testing::AssertionFailure() << "no free port";
        std::string config = "server.document-root = \"" + docroot_.path() + "\"\n" +
                             "server.bind = \"127.0.0.1\"\n"
                             "server.port = " +
                             std::to_string(port_) + "\n" + "server.tag = \"" + kTag + "\"\n" +
                             "server.errorlog = \"" + work_.path() + "/error.log\"\n" +
                             "server.modules = (\"mod_cgi\")\n"
                             "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n";
        std::string config_path = work_.Write("lighttpd.conf", config);
        pid_ = fork();
        if (pid_ == 0) {
            execl(LIGHTTPD_PATH, LIGHTTPD_PATH, "-D", "-f", config_path.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return ::testing::AssertionFailure()
                       << "lighttpd exited at start: " << work_.Read("error.log");
            }
            if (CanConnect(port_)) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << "lighttpd did not listen within 10 s";
    }

    // SIGTERM, up to 5 s to end, then SIGKILL.
    void Stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 250; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string Url(const std::string& target) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

private:
    const TempDir& docroot_;
    TempDir work_;
    int port_ = -1;
    pid_t pid_ = -1;
};

struct HttpAnswer {
    long status = 0;
    std::string content_type;
    std::string body;
};

size_t Collect(char* data, size_t size, size_t count, void* sink)
{
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

HttpAnswer Get(const std::string& url)
{
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) {
        ADD_FAILURE() << "curl_easy_init failed";
        return answer;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, CURLE_OK) << url << ": " << curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        answer.content_type = type;
    curl_easy_cleanup(curl);
    return answer;
}

TEST(QuorvcgiUnderLighttpd, AnswersADynamicGetWithThePageAroundTheFile)
{
    if (std::string(LIGHTTPD_PATH).empty()) GTEST_SKIP() << "lighttpd is not installed";
    TempDir docroot;
    const std::string content = "<p>a & b</p>\n" + std::string(5000, 'q') + "\n";
    docroot.Write("file_set/dir00001/class1_2", content);
    Lighttpd server(docroot);
    ASSERT_TRUE(server.Start());

    HttpAnswer file = Get(server.Url("/file_set/dir00001/class1_2"));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, content);

    const std::string query = "/file_set/dir00001/class1_2";
    HttpAnswer page = Get(server.Url(std::string(kScript) + "?" + query));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_EQ(page.body, PageHead(query, "127.0.0.1", kTag, kScript) + file.body + kTrailer);

    // The server hands the query over undecoded; a climb out of the root is refused.
    const std::string climb = "/../../../../etc/passwd";
    HttpAnswer refused = Get(server.Url(std::string(kScript) + "?" + climb));
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, PageHead(climb, "127.0.0.1", kTag, kScript) + "Error opening file '" +
                                docroot.path() + climb + "': Permission denied" + kTrailer);
}

}  // namespace
}  // namespace quorvtest
