// quorvcgi as a CGI script of a real web server (lighttpd with its CGI module) on a loopback
// port: a dynamic GET through HTTP gives the page around the same bytes the server sends for a
// static GET of the file.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_host.h"
#include "process.h"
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

// lighttpd in the foreground with a configuration of its own in a temporary folder; the document
// root is another temporary folder, whose cgi-bin/quorvcgi links to the built program.
class Lighttpd {
public:
    explicit Lighttpd(const TempDir& docroot) : docroot_(docroot) {}

    // Starts the server and waits up to 10 s until it holds its listening socket.
    ::testing::AssertionResult Start()
    {
        std::filesystem::create_directories(docroot_.path() + "/cgi-bin");
        std::filesystem::create_symlink(QUORVCGI_PATH, docroot_.path() + kScript);
        port_ = FreePort();
        if (port_ == 0)
            return ::testing::AssertionFailure() << "no free port";
        std::string config = "server.document-root = \"" + docroot_.path() + "\"\n" +
                             "server.bind = \"127.0.0.1\"\n"
                             "server.port = " +
                             std::to_string(port_) + "\n" + "server.tag = \"" + kTag + "\"\n" +
                             "server.errorlog = \"" + work_.path() + "/error.log\"\n" +
                             "server.modules = (\"mod_cgi\")\n"
                             "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n";
        std::string config_path = work_.Write("lighttpd.conf", config);
        if (!process_.Start({LIGHTTPD_PATH, "-D", "-f", config_path}, "", ""))
            return ::testing::AssertionFailure() << "fork: " << strerror(errno);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (process_.Ended())
                return ::testing::AssertionFailure()
                       << "lighttpd exited at start: " << work_.Read("error.log");
            if (ListensOn(process_.pid(), port_))
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << "lighttpd did not listen within 10 s";
    }

    std::string Url(const std::string& target) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

private:
    const TempDir& docroot_;
    TempDir work_;
    unsigned port_ = 0;
    Process process_;  // stopped at the end: SIGTERM, a wait, then SIGKILL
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
    if (std::string(LIGHTTPD_PATH).empty())
        GTEST_SKIP() << "lighttpd is not installed";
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
