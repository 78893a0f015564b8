// quorvload against real servers over a document root built by quorvkit: short loads in both
// modes that must pass every check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_host.h"
#include "processes.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

// The CGI form of the dynamic GET under lighttpd: its pages share the module's framing, so the
// static and dynamic kinds run against code of this project through a real web server.
TEST(QuorvloadAgainstQuorvcgiUnderLighttpd, PassesEveryCheckInBothModes)
{
    if (std::string(LIGHTTPD_PATH).empty())
        GTEST_SKIP() << "lighttpd is not installed";
    TempDir work;
    std::string root = work.path() + "/htdocs";
    ASSERT_TRUE(BuildDocroot(work, root));
    std::filesystem::create_directories(root + "/cgi-bin");
    std::filesystem::create_symlink(QUORVCGI_PATH, root + "/cgi-bin/quorvcgi");
    unsigned port = FreePort();
    std::string config =
        work.Write("lighttpd.conf",
                   "server.document-root = \"" + root +
                       "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) +
                       "\nserver.errorlog = \"" + work.path() +
                       "/error.log\"\nserver.modules = (\"mod_cgi\")\n"
                       "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n");
    ServerProcess server;
    ASSERT_TRUE(server.Start({LIGHTTPD_PATH, "-D", "-f", config},
                             [&] { return ListensOn(server.pid(), port); }));
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"--rate", "150"}}) {
        std::vector<std::string> args = {url,
                                         "--mix",
                                         "static=1,dynamic=1",
                                         "--script-name",
                                         "/cgi-bin/quorvcgi",
                                         "--dirs",
                                         "1",
                                         "-c",
                                         "4",
                                         "-t",
                                         "2",
                                         "-d",
                                         "1500ms",
                                         "-w",
                                         "300ms",
                                         "-q"};
        args.insert(args.end(), mode.begin(), mode.end());
        Outcome r = Drive(work, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_GT(r.report.at("kinds").at("dynamic").at("count").get<uint64_t>(), 0u);
        EXPECT_GT(r.report.at("kinds").at("static").at("count").get<uint64_t>(), 0u);
        EXPECT_EQ(r.report.at("all").at("failures"), 0) << r.out;
    }
}

// The embedded host with the module: every kind of request, the Reset first and the post log
// checked at the end, in both modes.
TEST(QuorvloadAgainstQuorvhost, PassesEveryCheckInBothModes)
{
    TempDir work;
    std::string root = work.path() + "/htdocs";
    ASSERT_TRUE(BuildDocroot(work, root));
    HostProcess host;
    ASSERT_TRUE(host.Start({"--docroot", root, "--module", QUORVEXT_PATH, "--workers", "2"}));
    std::string url = "http://127.0.0.1:" + std::to_string(host.port());
    for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"--rate", "500"}}) {
        std::vector<std::string> args = {url, "--reset", "--dirs", "1",  "-c",    "8", "-t",
                                         "2", "-d",      "1500ms", "-w", "500ms", "-q"};
        args.insert(args.end(), mode.begin(), mode.end());
        Outcome r = Drive(work, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err << host.Log();
        EXPECT_TRUE(r.report.at("post_log_checked").get<bool>());
        for (const char* kind : {"static", "dynamic", "cookie", "post"})
            EXPECT_GT(r.report.at("kinds").at(kind).at("count").get<uint64_t>(), 0u) << kind;
        EXPECT_EQ(r.report.at("all").at("failures"), 0) << r.out;
        EXPECT_EQ(r.report.at("all").at("errors"), 0) << r.out;
    }
}

// Three drivers as one run, as on three client machines: one Reset first, then the drivers
// with one start time and client ranges of their own, each checking its own POSTs in the
// shared post log at the end; their reports merge into one.
TEST(QuorvloadAgainstQuorvhost, ThreeDriversStartedTogetherMergeIntoOneRun)
{
    TempDir work;
    std::string root = work.path() + "/htdocs";
    ASSERT_TRUE(BuildDocroot(work, root));
    HostProcess host;
    ASSERT_TRUE(host.Start({"--docroot", root, "--module", QUORVEXT_PATH, "--workers", "2"}));
    std::string url = "http://127.0.0.1:" + std::to_string(host.port());
    Outcome reset = Drive(work, {url, "--reset-only", "--maxload", "12", "-q"}, false);
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_NE(reset.out.find("the Reset is done"), std::string::npos) << reset.out;

    std::string start = std::to_string(std::time(nullptr) + 3);
    std::vector<std::unique_ptr<DriverProcess>> drivers;
    for (int i = 0; i < 3; ++i)
        drivers.push_back(std::make_unique<DriverProcess>(
            work, "client" + std::to_string(i),
            std::vector<std::string>{url, "--dirs", "1", "-c", "4", "-t", "1", "-d", "1500ms", "-w",
                                     "500ms", "-q", "--start-at", start, "--client-base",
                                     std::to_string(i * 100'000'000), "--check-post-log"}));
    std::vector<std::string> reports;
    uint64_t posts = 0, answers = 0;
    for (auto& d : drivers) {
        Outcome r = d->Wait();
        ASSERT_EQ(r.status, 0) << r.out << r.err << host.Log();
        EXPECT_TRUE(r.report.at("post_log_checked").get<bool>());
        EXPECT_EQ(r.report.at("validation_failures").at("post-log").at("count"), 0) << r.out;
        EXPECT_GT(r.report.at("kinds").at("post").at("count").get<uint64_t>(), 0u);
        EXPECT_NEAR(r.report.at("start_unix").get<double>(), std::stod(start) + 0.5, 0.05);
        posts += r.report.at("kinds").at("post").at("count").get<uint64_t>();
        answers += r.report.at("all").at("count").get<uint64_t>();
        reports.push_back(d->report_path());
    }
    // Every driver's POSTs are in the one log, in its own range.
    std::string log = ReadAll(root + "/post.log");
    for (int i = 0; i < 3; ++i) {
        std::string first = " " + std::to_string(i * 100'000'000 + 1) + " ";
        EXPECT_NE(log.find(first), std::string::npos) << "client range " << i;
    }
    Outcome m = Drive(work, {"merge", reports[0], reports[1], reports[2]});
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    EXPECT_EQ(m.report.at("runs"), 3);
    EXPECT_EQ(m.report.at("all").at("count").get<uint64_t>(), answers);
    EXPECT_GE(m.report.at("kinds").at("post").at("count").get<uint64_t>(), posts);
    EXPECT_NEAR(m.report.at("duration_s").get<double>(), 1.5, 0.1);
    EXPECT_EQ(m.err.find("warning"), std::string::npos) << m.err;
}

}  // namespace
}  // namespace quorvtest
