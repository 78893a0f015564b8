// quorvhost as a process: refusing to start, a worker that dies, a worker busy in a long
// module call, connections spread over the workers, and a clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the host as a separate process and judges it by what can be seen outside: exit status,
// error text, log, process list and replies over TCP. The start tests call RunToEnd and read what
// the process printed before it ended. The ProcessTest tests call StartHost first, then use two
// URLs of the scripted module: ?pid, whose reply body tells which worker holds a connection, and
// ?sleep, which keeps one worker inside a module call. Several tests set time limits, so their
// pauses and bounds depend on how long that call lasts.
TEST(QuorvhostStart, RefusesWithAClearMessage)
{
    TempDir root;
    // 210 characters pass the limit of 200 whatever the length of the temporary path before them.
    // The directory is really created, so the refusal can only be about length and not about a
    // missing path.
    std::string long_root = root.path() + "/" + std::string(210, 'r');
    std::filesystem::create_directories(long_root);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 goes with arguments refused for their form, status 1 with a module or directory
    // that turns out unusable. A document root that is too long counts as the first kind, although
    // it exists.
    const Case cases[] = {
        {"module refuses",
         {"--module", REFUSING_MODULE_PATH},
         1,
         "GetExtensionVersion returned FALSE"},
        {"export missing",
         {"--module", NOPROC_MODULE_PATH},
         1,
         "does not export HttpExtensionProc"},
        {"module missing", {"--module", root.path() + "/none.so"}, 1, "none.so"},
        {"document root missing", {"--docroot", root.path() + "/none"}, 1, "No such file"},
        {"document root too long", {"--docroot", long_root}, 2, "at most 200"},
        {"bad worker count", {"--workers", "0"}, 2, "--workers"},
        {"bad listen address", {"--listen", "nowhere"}, 2, "--listen"},
        {"unknown option", {"--frobnicate"}, 2, "frobnicate"},
    };
    for (const Case& c : cases) {
        // A full set of valid options comes first and the case's own are appended, so an option
        // may occur twice and the later one has to win: "--workers 2 ... --workers 0" must be
        // refused for the 0. Port 0 lets the system pick a free port.
        std::vector<std::string> args = {"--listen", "127.0.0.1:0",        "--docroot", root.path(),
                                         "--module", SCRIPTED_MODULE_PATH, "--workers", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(HostProcess::RunToEnd(args, out, err), c.status) << c.what << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << "\n" << err;
        EXPECT_NE(err.find("quorvhost"), std::string::npos) << c.what;
    }
}

TEST(QuorvhostStart, HelpGoesToStandardOutput)
{
    std::string out, err;
    EXPECT_EQ(HostProcess::RunToEnd({"--help"}, out, err), 0);
    EXPECT_NE(out.find("--script-name"), std::string::npos);
    EXPECT_EQ(err, "");
}

class ProcessTest : public ::testing::Test {
protected:
    void StartHost(int workers)
    {
        // The page is written before the host starts, so the first request can already find it.
        root_.Write("index.html", "<p>index</p>\n");
        ASSERT_TRUE(host_.Start({"--docroot", root_.path(), "--module", SCRIPTED_MODULE_PATH,
                                 "--workers", std::to_string(workers)}));
        ASSERT_EQ(host_.Workers().size(), static_cast<size_t>(workers));
    }
    // Members are destroyed in reverse order, so host_ goes before the directory it serves from.
    TempDir root_;
    HostProcess host_;
};

TEST_F(ProcessTest, KilledWorkerIsReplacedWhileOtherConnectionsGoOn)
{
    StartHost(2);
    // Connections until both workers hold one, so that one survives the kill.
    std::vector<std::unique_ptr<HttpClient>> clients;
    std::map<std::string, HttpClient*> by_pid;
    // The host decides which worker gets a connection, so the test keeps opening them, up to 64,
    // until two pids have answered. emplace keeps the first client of each pid: replies 501, 501,
    // 502 leave three open clients and two entries.
    for (int i = 0; i < 64 && by_pid.size() < 2; i++) {
        clients.push_back(std::make_unique<HttpClient>(host_.port()));
        HttpResponse r;
        ASSERT_TRUE(clients.back()->Send(Get("/quorvext?pid")));
        ASSERT_TRUE(clients.back()->Read(r));
        by_pid.emplace(r.body, clients.back().get());
    }
    ASSERT_EQ(by_pid.size(), 2u);
    pid_t victim = std::stoi(by_pid.begin()->first);
    HttpClient* survivor = std::next(by_pid.begin())->second;
    ASSERT_EQ(kill(victim, SIGKILL), 0);

    auto until = std::chrono::steady_clock::now() + seconds(10);
    std::vector<pid_t> workers;
    // A count of two is not enough to stop on, since the killed worker may still be listed; its
    // pid must be gone as well. After 10 s the loop gives up and the checks below report what was
    // found.
    do {
        std::this_thread::sleep_for(milliseconds(50));
        workers = host_.Workers();
    } while ((workers.size() != 2 || std::count(workers.begin(), workers.end(), victim)) &&
             std::chrono::steady_clock::now() < until);
    EXPECT_EQ(workers.size(), 2u);
    EXPECT_EQ(std::count(workers.begin(), workers.end(), victim), 0);
    EXPECT_NE(host_.Log().find("worker process " + std::to_string(victim) + " exited on signal 9"),
              std::string::npos)
        << host_.Log();

    HttpResponse r;
    // This connection was opened before the kill. The same pid in the reply shows that the same
    // process still serves it.
    ASSERT_TRUE(survivor->Send(Get("/quorvext?pid")));
    ASSERT_TRUE(survivor->Read(r));
    EXPECT_EQ(r.body, std::next(by_pid.begin())->first);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Fetch(host_.port(), Get("/index.html")).status, 200);
}

// A worker that had started and served is replaced at once, however often it is killed; the
// growing pause is for workers that cannot start.
TEST_F(ProcessTest, WorkerKilledAfterServingIsReplacedAtOnceEveryTime)
{
    StartHost(1);
    // Each round kills the worker that has just answered, so from the second round on the victim
    // is itself a replacement that has served.
    for (int kill_count = 1; kill_count <= 5; kill_count++) {
        SCOPED_TRACE(kill_count);
        HttpResponse r = Fetch(host_.port(), Get("/quorvext?pid"));
        ASSERT_EQ(r.status, 200);
        pid_t victim = std::stoi(r.body);
        ASSERT_EQ(kill(victim, SIGKILL), 0);
        auto killed = std::chrono::steady_clock::now();
        std::string pid;
        while (std::chrono::steady_clock::now() - killed < seconds(2)) {
            r = Fetch(host_.port(), Get("/quorvext?pid"));
            // Fetches may fail while no worker is up, so only a 200 carrying a different pid ends
            // the wait.
            if (r.status == 200 && r.body != std::to_string(victim)) {
                pid = r.body;
                break;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        ASSERT_FALSE(pid.empty()) << "no new worker 2 s after the kill\n" << host_.Log();
        // The 2 s window tells a late worker from none: one that answers after 1.2 s passes the
        // check above and fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - killed, milliseconds(900));
    }
}

TEST_F(ProcessTest, WorkerInALongModuleCallTakesNoNewConnections)
{
    StartHost(2);
    HttpClient busy(host_.port());
    ASSERT_TRUE(busy.Send(Get("/quorvext?sleep")));
    // Gives the request time to reach a worker and enter the module before the clock starts.
    std::this_thread::sleep_for(milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(Fetch(host_.port(), Get("/index.html")).status, 200);
    // A connection given to the sleeping worker would wait for the call to end. The bound shows
    // this only while the module sleeps longer than about 300 + 1500 ms, so change these numbers
    // together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500))
        << "new connections waited for the busy worker";
    HttpResponse r;
    ASSERT_TRUE(busy.Read(r));
    EXPECT_EQ(r.body, "slept");
}

// While one worker is inside a long module call, the other takes every new connection: the busy
// worker's stale count does not put it over an average.
TEST_F(ProcessTest, ConnectionsHeldBesideABusyWorkerAreNotTurnedAway)
{
    StartHost(2);
    HttpClient busy(host_.port());
    ASSERT_TRUE(busy.Send(Get("/quorvext?sleep")));
    std::this_thread::sleep_for(milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    // The clients stay open, so the counts drift apart: by the end the free worker holds about 60
    // connections and the busy one 1, an average near 30.
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 60; i++) {
        held.push_back(std::make_unique<HttpClient>(host_.port()));
        HttpResponse r;
        ASSERT_TRUE(held.back()->Send(Get("/index.html")));
        ASSERT_TRUE(held.back()->Read(r));
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1200))
        << "new connections waited for the busy worker";
    HttpResponse r;
    ASSERT_TRUE(busy.Read(r));
    EXPECT_EQ(r.body, "slept");
}

// A burst of connections made before any is used: each worker holds about its share (100
// here), not whichever was quickest to wake (which took 86 % of such a burst before the workers
// balanced them).
TEST_F(ProcessTest, ABurstOfConnectionsIsSpreadOverTheWorkers)
{
    StartHost(4);
    std::vector<std::unique_ptr<HttpClient>> clients;
    // No request is sent until the last connection is made, so the spread comes from accepting
    // alone.
    for (int i = 0; i < 400; i++) {
        clients.push_back(std::make_unique<HttpClient>(host_.port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    std::map<std::string, int> per_worker;
    for (auto& c : clients) {
        HttpResponse r;
        ASSERT_TRUE(c->Send(Get("/quorvext?pid")));
        ASSERT_TRUE(c->Read(r));
        per_worker[r.body]++;
    }
    // A worker that got nothing has no entry in the map and would escape the limit below, hence
    // the check on the size. The limit of 160 allows 60 % above the even share of 400 / 4 = 100.
    EXPECT_EQ(per_worker.size(), 4u);
    for (const auto& [pid, count] : per_worker)
        EXPECT_LE(count, 160) << "worker " << pid << " took " << count << " of 400";
}

TEST_F(ProcessTest, TermOrIntFinishesTheRequestInFlightAndExitsZero)
{
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        StartHost(2);
        // Never sends a request; the stop must close it too instead of waiting for one.
        HttpClient idle(host_.port());
        HttpClient busy(host_.port());
        ASSERT_TRUE(busy.Send(Get("/quorvext?sleep")));
        std::this_thread::sleep_for(milliseconds(300));
        std::vector<pid_t> workers = host_.Workers();
        // Stop runs on its own thread because the reply in flight has to be read while the host is
        // shutting down. Until the join, use EXPECT and not ASSERT: an early return would destroy
        // a joinable thread, which terminates the test program.
        std::thread stopper([&] { EXPECT_EQ(host_.Stop(seconds(10), signo), 0); });
        HttpResponse r;
        EXPECT_TRUE(busy.Read(r));
        EXPECT_EQ(r.body, "slept");
        EXPECT_TRUE(busy.ClosedByServer());
        EXPECT_TRUE(idle.ClosedByServer());
        stopper.join();
        // Signal 0 delivers nothing and only asks whether the pid exists, so a failing call means
        // the worker is gone.
        for (pid_t w : workers)
            EXPECT_NE(kill(w, 0), 0) << "worker " << w << " outlived the master";
        EXPECT_FALSE(HttpClient(host_.port()).connected());
        EXPECT_NE(host_.Log().find("stopped"), std::string::npos) << host_.Log();
    }
}

TEST_F(ProcessTest, WorkersEndWhenTheMasterIsKilled)
{
    StartHost(2);
    // Taken now, because the pids are needed after the master is dead.
    std::vector<pid_t> workers = host_.Workers();
    ASSERT_EQ(kill(host_.pid(), SIGKILL), 0);
    // Reads the first three fields of the stat file: pid, name and state. If the file is no longer
    // there, the extraction fails and the process counts as gone.
    auto gone = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, comm, state;
        // A worker that has ended but is not reaped yet counts as gone.
        return !(stat >> pid_text >> comm >> state) || state == "Z";
    };
    auto until = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < until &&
           !std::all_of(workers.begin(), workers.end(), gone))
        std::this_thread::sleep_for(milliseconds(50));
    for (pid_t w : workers)
        EXPECT_TRUE(gone(w)) << "worker " << w << " outlived its master";
    EXPECT_FALSE(HttpClient(host_.port()).connected()) << "the port is still served";
}

}  // namespace
}  // namespace quorvtest
