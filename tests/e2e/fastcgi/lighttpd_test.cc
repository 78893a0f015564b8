// The module behind lighttpd's mod_fastcgi (Debian's lighttpd) on a free loopback port, in the
// three ways its configuration names a FastCGI program: "bin-path" (lighttpd starts quorvhost
// itself with the listening socket as descriptor 0), "socket" (a unix socket of a quorvhost
// already running) and "host"/"port" (TCP). Every request form is answered as quorvhost
// answers it directly over HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fake_host.h"
#include "front.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

enum class Way { kBinPath, kUnixSocket, kTcp };

class LighttpdFrontTest : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        // An empty lighttpd_ also tells TearDown that the test was skipped, because gtest runs
        // TearDown after a skip in SetUp too.
        lighttpd_ = FindProgram("lighttpd");
        if (lighttpd_.empty())
            GTEST_SKIP() << "lighttpd is not installed (scripts/packages.d/fastcgi.test)";
        // canonical needs a path that exists, so the temporary folder is resolved first and the
        // root that init sets up is appended.
        root_ = std::filesystem::canonical(dir_.path()).string() + "/root";
        std::string out, err;
        ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root_, "--dirs", "2"}, out, err), 0) << err;
    }

    void TearDown() override
    {
        if (lighttpd_.empty())
            return;
        // Stopping comes before reading, so that errors logged during the shutdown are seen as
        // well.
        front_.Stop();
        std::string log = dir_.Read("error.log");
        EXPECT_EQ(log.find("(error)"), std::string::npos) << log;
        EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
    }

    // Members are destroyed in reverse order, so the folder goes last, after the process objects
    // whose sockets, log and document root lie in it.
    TempDir dir_;
    std::string lighttpd_, root_;
    ServerProcess front_;
    HostProcess behind_, direct_;
};

TEST_P(LighttpdFrontTest, AnswersEveryRequestFormAsQuorvhostDoesOverHttp)
{
    const std::string d = dir_.path();
    // Shared by the quorvhost behind lighttpd and the direct one. Both use the same document root,
    // which is why the POSTs sent either way are counted together.
    const std::vector<std::string> module_args = {"--docroot",          root_,       "--module",
                                                  QUORVEXT_MODULE_PATH, "--workers", "2"};
    std::string target;
    switch (GetParam()) {
        case Way::kBinPath: {
            // lighttpd takes bin-path as one command line and splits it at spaces, so none of the
            // arguments may contain one.
            std::string command = QUORVHOST_PATH;
            for (const std::string& a : module_args)
                command += " " + a;
            // The temporary folders are root's when the tests run as root.
            if (geteuid() == 0)
                command += " --user root";
            target = "\"bin-path\" => \"" + command + "\", \"socket\" => \"" + d +
                     "/spawned.sock\", \"max-procs\" => 1";
            break;
        }
        case Way::kUnixSocket: {
            std::vector<std::string> args = {"--fastcgi", "unix:" + d + "/q.sock"};
            args.insert(args.end(), module_args.begin(), module_args.end());
            ASSERT_TRUE(behind_.Start(args, false));
            target = "\"socket\" => \"" + d + "/q.sock\"";
            break;
        }
        case Way::kTcp: {
            // Port 0 lets the system choose, so the real port is known only after Start and is
            // read back for the configuration.
            std::vector<std::string> args = {"--fastcgi", "127.0.0.1:0"};
            args.insert(args.end(), module_args.begin(), module_args.end());
            ASSERT_TRUE(behind_.Start(args, false));
            target =
                "\"host\" => \"127.0.0.1\", \"port\" => " + std::to_string(behind_.fastcgi_port());
            break;
        }
    }
    unsigned port = FreePort();
    // With check-local on, lighttpd would look for /quorvext as a file under the document root
    // before passing the request on.
    dir_.Write("lighttpd.conf",
               "server.document-root = \"" + root_ + "\"\nserver.bind = \"127.0.0.1\"\n" +
                   "server.port = " + std::to_string(port) + "\nserver.errorlog = \"" + d +
                   "/error.log\"\nserver.pid-file = \"" + d + "/lighttpd.pid\"\n" +
                   "server.modules = (\"mod_fastcgi\")\nfastcgi.server = (\"/quorvext\" => ((" +
                   target + ", \"check-local\" => \"disable\")))\n");
    // -D keeps lighttpd in the foreground. The process started here is then the one that listens,
    // and its pid is what the readiness check looks at.
    ASSERT_TRUE(front_.Start({lighttpd_, "-D", "-f", d + "/lighttpd.conf"},
                             [&] { return ListensOn(front_.pid(), port); }));
    ASSERT_TRUE(direct_.Start(module_args));
    ExpectAnsweredAsOverHttp(port, direct_.port(), root_);
}

// The names end up as test name suffixes, as in
// Ways/LighttpdFrontTest.AnswersEveryRequestFormAsQuorvhostDoesOverHttp/BinPath, and gtest allows
// no punctuation but the underscore in them.
INSTANTIATE_TEST_SUITE_P(Ways, LighttpdFrontTest,
                         ::testing::Values(Way::kBinPath, Way::kUnixSocket, Way::kTcp),
                         [](const ::testing::TestParamInfo<Way>& info) {
                             return info.param == Way::kBinPath      ? "BinPath"
                                    : info.param == Way::kUnixSocket ? "UnixSocket"
                                                                     : "Tcp";
                         });

}  // namespace
}  // namespace quorvtest
