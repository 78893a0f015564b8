// The module behind Apache's mod_proxy_fcgi (Debian's apache2, started on its own configuration
// in a temporary folder on a free loopback port): ProxyPass to fcgi:// over TCP, and SetHandler
// "proxy:unix:..." over a unix socket. Run as root, Apache's workers are www-data and reach the
// socket through --socket-group www-data. Every request form is answered as quorvhost answers
// it directly over HTTP (Apache re-frames the answers as chunked), a chunked upload included,
// which Apache forwards without CONTENT_LENGTH.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fake_host.h"
#include "front.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

constexpr const char* kModules = "/usr/lib/apache2/modules";

class ApacheFrontTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        apache_ = FindProgram("apache2");
        if (apache_.empty() || access((std::string(kModules) + "/mod_proxy_fcgi.so").c_str(), R_OK))
            GTEST_SKIP() << "apache2 is not installed (scripts/packages.d/fastcgi.test)";
        as_root_ = geteuid() == 0;
        if (as_root_ && (!getpwnam("www-data") || !getgrnam("www-data")))
            GTEST_SKIP() << "run as root, Apache's workers need the user www-data";
        // Apache's workers (www-data when run as root) must reach the socket in this folder.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
        root_ = std::filesystem::canonical(dir_.path()).string() + "/root";
        std::string out, err;
        ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root_, "--dirs", "2"}, out, err), 0) << err;
    }

    void TearDown() override
    {
        if (apache_.empty())
            return;
        front_.Stop();
        std::string log = dir_.Read("error.log");
        EXPECT_EQ(log.find(":error]"), std::string::npos) << log;
        EXPECT_EQ(log.find(":crit]"), std::string::npos) << log;
    }

    TempDir dir_;
    std::string apache_, root_;
    bool as_root_ = false;
    ServerProcess front_;
    HostProcess behind_, direct_;
};

TEST_P(ApacheFrontTest, AnswersEveryRequestFormAsQuorvhostDoesOverHttp)
{
    const bool unix_socket = GetParam();
    const std::string d = dir_.path();
    const std::vector<std::string> module_args = {"--docroot",          root_,       "--module",
                                                  QUORVEXT_MODULE_PATH, "--workers", "2"};
    std::vector<std::string> args;
    std::string route;
    if (unix_socket) {
        args = {"--fastcgi", "unix:" + d + "/q.sock"};
        if (as_root_)
            args.insert(args.end(), {"--socket-group", "www-data"});
        route = "<Location \"/quorvext\">\n    SetHandler \"proxy:unix:" + d +
                "/q.sock|fcgi://localhost/\"\n</Location>\n";
    } else {
        args = {"--fastcgi", "127.0.0.1:0"};
    }
    args.insert(args.end(), module_args.begin(), module_args.end());
    ASSERT_TRUE(behind_.Start(args, false));
    if (!unix_socket)
        route =
            "ProxyPass \"/quorvext\" \"fcgi://127.0.0.1:" + std::to_string(behind_.fastcgi_port()) +
            "/\"\n";

    unsigned port = FreePort();
    std::string config =
        "ServerRoot \"" + d + "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
        "\nPidFile " + d + "/httpd.pid\nErrorLog " + d +
        "/error.log\nLogLevel warn\nDefaultRuntimeDir " + d + "\nMutex file:" + d + "\n";
    for (const char* module : {"mpm_event", "authz_core", "proxy", "proxy_fcgi"})
        config += std::string("LoadModule ") + module + "_module " + kModules + "/mod_" + module +
                  ".so\n";
    if (as_root_)
        config += "User www-data\nGroup www-data\n";
    dir_.Write("httpd.conf", config + route);
    ASSERT_TRUE(front_.Start({apache_, "-f", d + "/httpd.conf", "-DFOREGROUND"},
                             [&] { return ListensOn(front_.pid(), port); }));
    ASSERT_TRUE(direct_.Start(module_args));
    ExpectAnsweredAsOverHttp(port, direct_.port(), root_);

    // A chunked upload past about 16 KB goes on as it arrives, with no CONTENT_LENGTH: the
    // module gets all of it, as it gets the same form with a length over HTTP.
    const std::string form =
        "urlroot=/file_set/&dir=1&class=1&num=2&client=7&pad=" + std::string(70000, 'p');
    std::string chunked =
        "POST /quorvext HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < form.size(); at += 8000) {
        std::string piece = form.substr(at, 8000);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    HttpClient front(port), direct(direct_.port());
    HttpResponse behind, alone;
    ASSERT_TRUE(front.Send(chunked) && front.Read(behind)) << behind.status_line;
    ASSERT_TRUE(direct.Send(Post("/quorvext", form)) && direct.Read(alone));
    EXPECT_EQ(behind.status, 200);
    EXPECT_EQ(behind.body.find("Incorrect POST Input"), std::string::npos)
        << behind.body.substr(0, 600);
    EXPECT_EQ(Comparable(behind), Comparable(alone));
}

INSTANTIATE_TEST_SUITE_P(Ways, ApacheFrontTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "UnixSocketSetHandler" : "TcpProxyPass";
                         });

}  // namespace
}  // namespace quorvtest
