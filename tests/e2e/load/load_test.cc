// quorvload run as a user runs it, against the fake server: a good one, one with each fault a
// broken server makes, one that stalls, none at all; and the merge of two runs' reports.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "fake_server.h"
#include "processes.h"
#include "quorvload/run/client.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

using nlohmann::json;

std::vector<std::string> Short(const FakeServer& server, std::vector<std::string> more = {})
{
    std::vector<std::string> args = {server.url(), "--dirs", std::to_string(FakeServer::kDirs),
                                     "-c",         "8",      "-t",
                                     "2",          "-d",     "1500ms",
                                     "-w",         "500ms",  "-q"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

uint64_t FailuresOf(const json& report, const std::string& check)
{
    return report.at("validation_failures").at(check).at("count").get<uint64_t>();
}

TEST(QuorvloadAgainstAGoodServer, PassesEveryCheckInBothModes)
{
    struct Case {
        const char* mode;
        std::vector<std::string> args;
    } cases[] = {{"closed", {}}, {"open", {"--rate", "400"}}};
    for (const auto& c : cases) {
        TempDir dir;
        FakeServer server;
        auto args = Short(server, c.args);
        args.insert(args.end(), {"--reset", "--plot", dir.path() + "/run.svg"});
        Outcome r = Drive(dir, args);
        ASSERT_EQ(r.status, 0) << c.mode << "\n" << r.out << r.err;
        const json& rep = r.report;
        EXPECT_EQ(rep.at("mode"), c.mode);
        EXPECT_TRUE(rep.at("post_log_checked").get<bool>());
        for (const char* kind : {"static", "dynamic", "cookie", "post"})
            EXPECT_GT(rep.at("kinds").at(kind).at("count").get<uint64_t>(), 0u) << kind;
        uint64_t all = rep.at("all").at("count").get<uint64_t>();
        if (std::string(c.mode) == "open") {
            // 400 a second for 1.5 seconds.
            EXPECT_GT(all, 480u);
            EXPECT_LT(all, 720u);
        }
        EXPECT_EQ(rep.at("all").at("failures"), 0);
        EXPECT_EQ(rep.at("all").at("errors"), 0);
        EXPECT_NE(r.out.find("validation failures: 0 (post log checked), errors: 0"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(ReadAll(dir.path() + "/run.svg").rfind("<svg", 0), 0u);
    }
}

TEST(QuorvloadAgainstAGoodServer, ReadsAnswersFramedAnyValidWay)
{
    struct Case {
        const char* name;
        FakeFaults framing;
    } cases[] = {
        {"chunked", {.chunked = true}},
        {"after 100 Continue", {.interim = true}},
        {"blanks behind values", {.blanks = true}},
        {"all three", {.chunked = true, .interim = true, .blanks = true}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeServer server(c.framing);
        Outcome r = Drive(dir, Short(server, {"--reset"}));
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("validation failures: 0 (post log checked), errors: 0"),
                  std::string::npos)
            << c.name << "\n"
            << r.out;
        for (const char* kind : {"dynamic", "cookie", "post"})
            EXPECT_GT(r.report.at("kinds").at(kind).at("count").get<uint64_t>(), 0u) << kind;
    }
}

TEST(QuorvloadAgainstAGoodServer, OpensANewConnectionWhenTheServerClosesAnIdleOne)
{
    // The server closes a kept connection after 10 ms without a request; at 100 requests a
    // second over 8 connections each waits 80 ms between requests, so every request after the
    // first finds its connection closed while idle. That is normal: nothing is lost or failed.
    TempDir dir;
    FakeServer server({.idle_close_ms = 10});
    Outcome r = Drive(dir, Short(server, {"--rate", "100", "--mix", "static=1,dynamic=1,cookie=1",
                                          "--max-retries", "2"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.report.at("all").at("errors"), 0) << r.out;
    EXPECT_GT(server.idle_closes(), 50u);
    EXPECT_NE(r.out.find("retried: "), std::string::npos) << r.out;
    EXPECT_TRUE(r.report.at("passed").get<bool>());
}

TEST(QuorvloadAgainstAGoodServer, SendsAGetAgainWhenTheServerClosedBeforeTakingIt)
{
    // Every 5th module GET on a connection meets a server that closes without reading it (the
    // connection is reset): it goes again on a new connection and is counted as a retry. Past
    // --max-retries of all requests such retries fail the run.
    struct Case {
        const char* max_retries;
        int status;
    } cases[] = {{"50", 0}, {"0.1", 1}};
    for (const auto& c : cases) {
        TempDir dir;
        FakeServer server({.refuse_every = 5});
        Outcome r = Drive(
            dir, Short(server, {"--mix", "dynamic=1,cookie=1", "--max-retries", c.max_retries}));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.report.at("all").at("errors"), 0) << r.out;
        EXPECT_GT(server.refused(), 20u);
        EXPECT_EQ(r.report.at("retried").get<uint64_t>(), server.refused()) << r.out;
        EXPECT_NE(r.out.find(fmt::format("retried: {} of", server.refused())), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("too many") != std::string::npos, c.status != 0) << r.out;
    }
}

TEST(QuorvloadAgainstAWrongServer, CountsEveryDroppedRequestAndFails)
{
    // The server reads every 4th module request on a connection and closes it unanswered.
    TempDir dir;
    FakeServer server({.drop_every = 4});
    Outcome r = Drive(dir, Short(server, {"--mix", "dynamic=1,cookie=1"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    ASSERT_FALSE(r.report.is_null()) << r.err;
    uint64_t dropped = r.report.at("errors").at("dropped").at("count").get<uint64_t>();
    EXPECT_GT(server.dropped(), 50u);
    EXPECT_EQ(dropped, server.dropped()) << r.out;
    EXPECT_EQ(r.report.at("retried"), 0) << r.out;
    EXPECT_NE(r.out.find("  dropped: " + std::to_string(dropped)), std::string::npos) << r.out;
    EXPECT_FALSE(r.report.at("passed").get<bool>());
}

TEST(QuorvloadAgainstAWrongServer, ReportsEachFaultUnderItsCheck)
{
    struct Case {
        const char* check;
        FakeFaults faults;
    } cases[] = {
        {"ad-cookie", {.wrong_ad_every = 7}},
        {"body", {.wrong_body_every = 5}},
        {"content-length", {.short_length_every = 5}},
        {"post-log", {.drop_post = 3}},
    };
    const char* checks[] = {"status",    "content-length", "page-head",  "body",
                            "ad-cookie", "my-cookie",      "set-cookie", "post-log"};
    for (const auto& c : cases) {
        TempDir dir;
        FakeServer server(c.faults);
        Outcome r = Drive(dir, Short(server, {"--reset"}));
        EXPECT_EQ(r.status, 1) << c.check << "\n" << r.out << r.err;
        ASSERT_FALSE(r.report.is_null()) << c.check << r.err;
        EXPECT_GT(FailuresOf(r.report, c.check), 0u) << c.check << "\n" << r.out;
        // The fault is reported under its own check and no other.
        for (const char* other : checks) {
            if (std::string(other) == c.check)
                continue;
            EXPECT_EQ(FailuresOf(r.report, other), 0u) << c.check << " as " << other << "\n"
                                                       << r.out;
        }
        EXPECT_FALSE(r.report.at("validation_failures").at(c.check).at("examples").empty());
        EXPECT_NE(r.out.find(std::string("  ") + c.check + ": "), std::string::npos) << r.out;
        EXPECT_EQ(r.report.at("errors").at("http").at("count"), 0) << r.out;
    }
}

TEST(QuorvloadAgainstAWrongServer, RefusesAFileSetThatBreaksItsSizeRule)
{
    // One file is a byte short on the server's disk: the static answers agree with it, so only
    // the file set's own rule shows the damage.
    TempDir dir;
    FakeServer server({.damaged_file = true});
    Outcome r = Drive(dir, Short(server), false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the file set is damaged: GET /file_set/dir00001/class1_4 gave 4999 "
                         "bytes, but class1_4 holds (4+1) x 100 x 10^1 = 5000 bytes"),
              std::string::npos)
        << r.err;
}

TEST(QuorvloadOpenLoop, CountsAStallFromTheIntendedSendTimes)
{
    // The server stalls 600 ms once, half a second into the run. In the open loop every request
    // meant to go out meanwhile waits, and its latency shows it; in the closed loop only the few
    // requests in flight do.
    auto p90_and_max = [](const std::vector<std::string>& mode) {
        TempDir dir;
        FakeServer server({.stall_after = 100, .stall_ms = 600});
        std::vector<std::string> args = {server.url(), "--dirs", "2",  "--mix", "dynamic=1",
                                         "-c",         "4",      "-t", "1",     "-d",
                                         "2s",         "-w",     "0s", "-q"};
        args.insert(args.end(), mode.begin(), mode.end());
        Outcome r = Drive(dir, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const json& d = r.report.at("kinds").at("dynamic");
        return std::pair{d.at("p90_us").get<uint64_t>(), d.at("max_us").get<uint64_t>()};
    };
    auto [open_p90, open_max] = p90_and_max({"--rate", "200"});
    auto [closed_p90, closed_max] = p90_and_max({});
    EXPECT_GE(open_max, 500'000u);
    EXPECT_GE(closed_max, 500'000u);
    EXPECT_GE(open_p90, 200'000u);
    EXPECT_LT(closed_p90, 100'000u);
}

TEST(Quorvload, FailsClearlyWithoutAServerOrWithBadUsage)
{
    TempDir dir;
    std::string url = "http://127.0.0.1:" + std::to_string(FreePort());  // nothing listens

    Outcome down = Drive(dir, {url, "-d", "1s", "-q"});
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("quorvload: connect() to 127.0.0.1:"), std::string::npos) << down.err;
    EXPECT_NE(down.err.find("Connection refused"), std::string::npos) << down.err;

    FakeServer server;
    Outcome missing = Drive(dir, {server.url(), "--dirs", "3", "-d", "1s", "-q"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("status 404: the file set must have the 3 directories of --dirs"),
              std::string::npos)
        << missing.err;

    Outcome bad = Drive(dir, {url, "--mix", "nothing=1"}, false);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("quorvload: --mix"), std::string::npos) << bad.err;

    Outcome help = Drive(dir, {"--help"}, false);
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--connections", "--rate", "--reset", "--json", "--plot", "merge"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(Quorvload, ChecksItsOutputPathsBeforeTheRunAndShowsEverySecond)
{
    TempDir dir;
    FakeServer server;
    for (const char* option : {"--json", "--plot"}) {
        auto start = std::chrono::steady_clock::now();
        Outcome bad =
            Drive(dir, {server.url(), "-d", "30s", option, dir.path() + "/no/such/dir/x"}, false);
        EXPECT_EQ(bad.status, 1) << option;
        EXPECT_NE(bad.err.find("cannot write \"" + dir.path() + "/no/such/dir/x\""),
                  std::string::npos)
            << bad.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << option;
    }
    // Progress lines go to stderr, one a line when it is not a terminal: the last second too.
    Outcome r = Drive(dir, {server.url(), "--dirs", "2", "-c", "4", "-d", "2s", "-w", "1s",
                            "--plot", dir.path() + "/plot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warm-up 1/1s  "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1/2s  "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2/2s  "), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(dir.path() + "/plot").rfind("<svg", 0), 0u);  // the name as given
}

TEST(Quorvload, StopsAtASignalWhileWaitingOnTheServer)
{
    // A Reset or a Fetch that the server never answers would hold the driver for minutes; a
    // signal ends the wait at once, with a message and a failing status.
    struct Case {
        const char* name;
        FakeFaults faults;
        int sig;
        const char* waiting;  // the progress line shown while the driver waits
        const char* message;
    } cases[] = {
        {"reset",
         {.hang_reset = true},
         SIGINT,
         "sending the Reset command",
         "quorvload: interrupted while waiting for GET /quorvext?command/Reset"},
        {"fetch",
         {.hang_fetch = true},
         SIGTERM,
         "fetching the post log",
         "quorvload: interrupted while waiting for GET /quorvext?command/Fetch"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeServer server(c.faults);
        DriverProcess driver(dir, c.name,
                             {server.url(), "--dirs", std::to_string(FakeServer::kDirs), "-c", "4",
                              "-d", "500ms", "-w", "0s", "--reset"});
        ASSERT_TRUE(driver.WaitForText(c.waiting, std::chrono::seconds(20))) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the wait
        auto sent = std::chrono::steady_clock::now();
        driver.Signal(c.sig);
        Outcome r = driver.Wait(std::chrono::seconds(10));
        auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    }
}

TEST(Quorvload, FindsACapacityStepByStep)
{
    // The fake server holds a loose objective at every rate up to the ceiling given: the ramp
    // doubles up to it, each step is printed and kept in the JSON, and the result names it; a
    // longer run at that rate confirms it.
    TempDir dir;
    FakeServer server;
    Outcome r = Drive(dir, {server.url(),
                            "--dirs",
                            "2",
                            "-c",
                            "4",
                            "-t",
                            "1",
                            "-d",
                            "500ms",
                            "-w",
                            "200ms",
                            "-q",
                            "--find-capacity",
                            "--slo",
                            "p99=2s",
                            "--capacity-start",
                            "100",
                            "--capacity-max",
                            "400",
                            "--confirm",
                            "1s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("step 1: 100 req/s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("step 3: 400 req/s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("capacity: 400 req/s at p99 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", all answers valid"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("confirm 1: 400 req/s for 1s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the confirming run:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("confirmed: 400 req/s for 1s at p99 "), std::string::npos) << r.out;
    const auto& capacity = r.report.at("capacity");
    const auto& steps = capacity.at("steps");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1].at("rate"), 200);
    EXPECT_TRUE(steps[2].at("held").get<bool>());
    EXPECT_EQ(capacity.at("rate"), 400);
    EXPECT_EQ(r.report.at("rate"), 400);  // the figures are the capacity step's
    EXPECT_TRUE(capacity.at("confirmed").get<bool>());
    EXPECT_EQ(capacity.at("confirmed_rate"), 400);
    ASSERT_EQ(capacity.at("confirmations").size(), 1u);
    const auto& confirming = capacity.at("confirmations")[0].at("report");
    EXPECT_NEAR(confirming.at("duration_s").get<double>(), 1.0, 0.05);
    EXPECT_EQ(capacity.at("confirmed_p99_us"), confirming.at("all").at("p99_us"));
    EXPECT_EQ(capacity.at("confirmed_latency_us"), capacity.at("confirmed_p99_us"));

    // Without a confirmation, the search's figure stands alone.
    Outcome bare = Drive(dir, {server.url(),
                               "--dirs",
                               "2",
                               "-c",
                               "4",
                               "-t",
                               "1",
                               "-d",
                               "300ms",
                               "-w",
                               "100ms",
                               "-q",
                               "--find-capacity",
                               "--slo",
                               "p99=2s",
                               "--capacity-start",
                               "100",
                               "--capacity-max",
                               "100",
                               "--confirm",
                               "0"});
    EXPECT_EQ(bare.status, 0) << bare.out << bare.err;
    EXPECT_EQ(bare.out.find("confirmed:"), std::string::npos) << bare.out;
    EXPECT_FALSE(bare.report.at("capacity").at("confirmed").get<bool>());

    Outcome bad = Drive(dir, {server.url(), "--find-capacity", "--rate", "100"}, false);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("leave out --rate"), std::string::npos) << bad.err;
    Outcome stray = Drive(dir, {server.url(), "--confirm", "10s"}, false);
    EXPECT_EQ(stray.status, 2);
    EXPECT_NE(stray.err.find("belong to --find-capacity"), std::string::npos) << stray.err;
}

TEST(QuorvloadMerge, AddsRunsMadeTogetherAndRefusesRunsMadeApart)
{
    TempDir dir;
    FakeServer server;
    std::vector<std::string> together, apart;
    uint64_t total = 0;
    // Two drivers with one start time measure the same seconds.
    double start = static_cast<double>(std::time(nullptr)) + 2;
    {
        std::vector<std::unique_ptr<DriverProcess>> drivers;
        for (const char* name : {"a", "b"})
            drivers.push_back(std::make_unique<DriverProcess>(
                dir, name,
                Short(server,
                      {"--mix", "static=1,cookie=1", "--start-at", fmt::format("{:.0f}", start)})));
        for (auto& d : drivers) {
            Outcome r = d->Wait();
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            total += r.report.at("all").at("count").get<uint64_t>();
            EXPECT_NEAR(r.report.at("start_unix").get<double>(), start + 0.5, 0.05);
            together.push_back(d->report_path());
        }
    }
    Outcome m = Drive(dir, {"merge", together[0], together[1], "--plot", dir.path() + "/sum.svg",
                            "--report", dir.path() + "/sum.html"});
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    EXPECT_NE(ReadAll(dir.path() + "/sum.html").find("<h2>Drivers</h2>"), std::string::npos);
    ASSERT_EQ(m.report.at("drivers").size(), 2u);
    EXPECT_EQ(m.report.at("runs"), 2);
    EXPECT_EQ(m.report.at("all").at("count").get<uint64_t>(), total);
    EXPECT_NE(m.out.find("2 runs merged"), std::string::npos) << m.out;
    EXPECT_EQ(m.err.find("warning"), std::string::npos) << m.err;
    EXPECT_EQ(ReadAll(dir.path() + "/sum.svg").rfind("<svg", 0), 0u);

    // Two runs one after the other never ran side by side: refused, unless forced.
    for (const char* name : {"c.json", "d.json"}) {
        std::string mix = name[0] == 'c' ? "static=1" : "static=1,dynamic=1";
        ASSERT_EQ(Drive(dir, Short(server, {"--mix", mix})).status, 0);
        apart.push_back(dir.path() + "/" + name);
        std::rename((dir.path() + "/report.json").c_str(), apart.back().c_str());
    }
    Outcome refused = Drive(dir, {"merge", apart[0], apart[1]});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the runs did not measure at the same time"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("warning: \"" + apart[1] + "\" ran with other settings"),
              std::string::npos)
        << refused.err;
    Outcome forced = Drive(dir, {"merge", "--force", apart[0], apart[1]});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("warning: the runs did not measure"), std::string::npos);

    // Files no run could have written are refused by name, before they overflow a sum or make
    // the plot's work unbounded.
    struct Hostile {
        const char* field;
        nlohmann::json value;
        const char* message;
    } hostile[] = {{"connections", 2147483647, "connections add up past 2147483647"},
                   {"duration_s", 1e12, "duration_s 1000000000000 is out of range"}};
    for (const auto& h : hostile) {
        nlohmann::json j = nlohmann::json::parse(ReadAll(together[0]));
        j[h.field] = h.value;
        std::string path = dir.Write("hostile.json", j.dump());
        Outcome bad = Drive(dir, {"merge", path, path, "--plot", dir.path() + "/bad.svg"});
        EXPECT_EQ(bad.status, 1) << h.field;
        EXPECT_NE(bad.err.find(h.message), std::string::npos) << bad.err;
    }

    Outcome missing = Drive(dir, {"merge", dir.path() + "/none.json"}, false);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

// quorvload compare as a user runs it on their reports: runs of the same load compare, a run of
// another mix is refused unless forced, and a run whose answers were wrong fails the comparison.
TEST(QuorvloadCompare, RefusesAnotherLoadAndFailsOnAnInvalidRun)
{
    TempDir dir;
    FakeServer good;
    FakeServer dropping({.drop_every = 4});
    struct Run {
        const char* name;
        const FakeServer& server;
        const char* mix;
        int status;
    } runs[] = {{"a", good, "static=1,dynamic=1", 0},
                {"b", good, "static=1,dynamic=1", 0},
                {"other-mix", good, "static=1", 0},
                {"dropping", dropping, "static=1,dynamic=1", 1}};
    auto path = [&](const std::string& name) { return dir.path() + "/" + name + ".json"; };
    for (const auto& r : runs) {
        Outcome o = Drive(dir, Short(r.server, {"--mix", r.mix, "--json", path(r.name)}), false);
        ASSERT_EQ(o.status, r.status) << r.name << o.out << o.err;
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // in stdout, or "" for none
        const char* err;
    } cases[] = {
        {{path("a"), path("b")}, 0, "b.json: ", ""},
        {{path("a"), path("other-mix")}, 1, "", "did not run the same load"},
        {{"--force", path("a"), path("other-mix")}, 0, "differs (forced): mix", ""},
        {{path("a"), path("dropping")}, 1, "dropping.json: ", "not every run is valid"},
        {{path("a"), path("missing")}, 1, "", "cannot read"},
        {{path("a")}, 2, "", "give two reports or more"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"compare"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = Drive(dir, args, false);
        EXPECT_EQ(o.status, c.status) << c.args.back() << o.out << o.err;
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
    Outcome invalid = Drive(dir, {"compare", path("a"), path("dropping")}, false);
    EXPECT_NE(invalid.out.find("NOT VALID: "), std::string::npos) << invalid.out;
    EXPECT_NE(invalid.out.find("errors (dropped "), std::string::npos) << invalid.out;
}

TEST(BlockingClient, RefusesAnAnswerWithBytesBehindItsBody)
{
    // A one-answer server whose Content-Length is one byte short: a file learned from it would
    // be learned wrong, so the fetch fails instead.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([listener] {
        int fd = accept(listener, nullptr, nullptr);
        char buf[1024];
        recv(fd, buf, sizeof buf, 0);
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc";
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        recv(fd, buf, sizeof buf, 0);
        close(fd);
    });
    quorvload::Target target =
        quorvload::ResolveUrl("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    {
        quorvload::BlockingClient client(target, std::chrono::milliseconds(5000));
        try {
            client.Get("/file_set/dir00000/class0_0");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("more bytes than its answer held"),
                      std::string::npos)
                << e.what();
        }
    }
    server.join();
    close(listener);
}

}  // namespace
}  // namespace quorvtest
