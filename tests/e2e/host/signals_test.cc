// quorvhost and the signals a user sends it: a terminal's Ctrl-C to the whole process group
// while a body is still arriving, a stop signal repeated soon after the first or later, to the
// master or to the whole group, SIGQUIT, and SIGHUP, which stops nothing; both kinds to the
// group while a Reset runs the generators, which they must not reach. One worker, so that every
// connection shares it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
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

class SignalsTest : public ::testing::Test {
protected:
    void StartHost(std::vector<std::string> extra = {})
    {
        root_.Write("index.html", "<p>index</p>\n");
        std::vector<std::string> args = {"--docroot",          root_.path(), "--module",
                                         SCRIPTED_MODULE_PATH, "--workers",  "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        host_.set_own_group(true);
        ASSERT_TRUE(host_.Start(args));
        ASSERT_EQ(host_.Workers().size(), 1u);
    }
    // Whether any worker ended on a signal (a crash, or a kill the test did not ask for).
    bool WorkerDiedOnSignal() const { return host_.Log().find("on signal") != std::string::npos; }
    TempDir root_;
    HostProcess host_;
};

// Ctrl-C in a terminal sends SIGINT to the master and the worker at once, and a wrapper script
// may forward it to the master as SIGTERM as well: one graceful stop all the same. The POST
// whose body is still arriving is answered whole, the kept connections that send their next
// request get a whole answer or a clean close, and the server exits 0.
TEST_F(SignalsTest, CtrlCToTheProcessGroupFinishesTheBodyStillArriving)
{
    for (bool forwarded : {false, true}) {
        SCOPED_TRACE(forwarded ? "SIGINT to the group, then SIGTERM to the master"
                               : "SIGINT to the group");
        StartHost({"--preload", "16"});
        std::vector<std::unique_ptr<HttpClient>> kept;
        for (int i = 0; i < 40; i++) {
            kept.push_back(std::make_unique<HttpClient>(host_.port()));
            HttpResponse r;
            ASSERT_TRUE(kept.back()->Send(Get("/index.html")));
            ASSERT_TRUE(kept.back()->Read(r));
            ASSERT_EQ(r.status, 200);
        }
        const std::string body(4000, 'b');
        HttpClient post(host_.port());
        std::string request = Post("/quorvext?echo", body);
        size_t first = request.size() - body.size() + 100;
        ASSERT_TRUE(post.Send(request.substr(0, first)));
        std::this_thread::sleep_for(milliseconds(200));

        ASSERT_EQ(kill(-host_.pid(), SIGINT), 0);
        if (forwarded) {
            std::this_thread::sleep_for(milliseconds(100));
            ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
        }
        for (auto& c : kept)
            c->Send(Get("/index.html"));
        // The rest of the body comes in pieces over a second.
        for (size_t at = first; at < request.size(); at += 500) {
            std::this_thread::sleep_for(milliseconds(100));
            ASSERT_TRUE(post.Send(request.substr(at, 500)));
        }
        HttpResponse r;
        ASSERT_TRUE(post.Read(r)) << host_.Log();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.rfind("available=16 total=4000 reads=", 0), 0u) << r.body;
        EXPECT_EQ(r.body.substr(r.body.find('\n') + 1), body);
        for (auto& c : kept) {
            HttpResponse next;
            if (c->Read(next, false, seconds(5)))
                EXPECT_EQ(next.body, "<p>index</p>\n");
            else
                EXPECT_EQ(next.body, "") << "an answer cut off";
        }
        EXPECT_EQ(host_.Stop(seconds(15), 0), 0) << host_.Log();
        EXPECT_FALSE(WorkerDiedOnSignal()) << host_.Log();
        EXPECT_NE(host_.Log().find("stopped"), std::string::npos) << host_.Log();
    }
}

// A second stop signal at least a second after the first, or SIGQUIT, stops at once: the
// request in flight is cut off and the exit status says so. One sooner is the same stop: the
// request in flight is answered and the exit status is 0.
TEST_F(SignalsTest, SecondStopLaterOrQuitStopsAtOnceAndOneSoonerIsTheSameStop)
{
    struct Signal {
        int after_ms;  // since the one before
        bool group;    // to the whole process group, as a terminal sends it
        int signo;
    };
    struct Case {
        const char* what;
        std::vector<Signal> signals;
        bool at_once;
    };
    const Case cases[] = {
        {"SIGTERM twice", {{0, false, SIGTERM}, {1200, false, SIGTERM}}, true},
        {"SIGINT to the group, then SIGTERM", {{0, true, SIGINT}, {1200, false, SIGTERM}}, true},
        {"SIGQUIT", {{0, false, SIGQUIT}}, true},
        {"SIGQUIT to the group", {{0, true, SIGQUIT}}, true},
        {"SIGINT to the group, SIGTERM soon after",
         {{0, true, SIGINT}, {100, false, SIGTERM}, {300, true, SIGINT}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartHost();
        HttpClient busy(host_.port());
        ASSERT_TRUE(busy.Send(Get("/quorvext?sleep")));  // a module call of 2 s
        std::this_thread::sleep_for(milliseconds(200));
        auto start = std::chrono::steady_clock::now();
        int sent_ms = 0;
        for (const Signal& s : c.signals) {
            std::this_thread::sleep_for(milliseconds(s.after_ms));
            sent_ms += s.after_ms;
            ASSERT_EQ(kill(s.group ? -host_.pid() : host_.pid(), s.signo), 0);
        }
        if (c.at_once) {
            EXPECT_EQ(host_.Stop(seconds(10), 0), 3) << host_.Log();
            EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(sent_ms + 500))
                << "the stop waited for the module call";
            EXPECT_TRUE(busy.ClosedByServer()) << "an answer came after a stop at once";
            EXPECT_NE(host_.Log().find("stopping at once"), std::string::npos) << host_.Log();
        } else {
            HttpResponse r;
            EXPECT_TRUE(busy.Read(r)) << host_.Log();
            EXPECT_EQ(r.body, "slept");
            EXPECT_EQ(host_.Stop(seconds(10), 0), 0) << host_.Log();
            EXPECT_EQ(host_.Log().find("stopping at once"), std::string::npos) << host_.Log();
        }
        EXPECT_EQ(host_.Log().find("exited on signal"), std::string::npos)
            << "a worker's end was logged as a crash\n"
            << host_.Log();
    }
}

// SIGHUP, to the worker or to the master, ends nothing: the same worker serves on, the kept
// connection included.
TEST_F(SignalsTest, HangUpStopsNoWorker)
{
    StartHost();
    HttpClient kept(host_.port());
    HttpResponse r;
    ASSERT_TRUE(kept.Send(Get("/quorvext?pid")));
    ASSERT_TRUE(kept.Read(r));
    pid_t worker = std::stoi(r.body);
    ASSERT_EQ(host_.Workers(), std::vector<pid_t>{worker});

    ASSERT_EQ(kill(worker, SIGHUP), 0);
    ASSERT_EQ(kill(host_.pid(), SIGHUP), 0);
    ASSERT_EQ(kill(-host_.pid(), SIGHUP), 0);
    std::this_thread::sleep_for(milliseconds(300));

    ASSERT_TRUE(kept.Send(Get("/quorvext?pid")));
    ASSERT_TRUE(kept.Read(r)) << host_.Log();
    EXPECT_EQ(r.body, std::to_string(worker));
    EXPECT_EQ(Fetch(host_.port(), Get("/quorvext?pid")).body, std::to_string(worker));
    EXPECT_EQ(host_.Workers(), std::vector<pid_t>{worker});
    EXPECT_EQ(host_.Log().find("exited"), std::string::npos) << host_.Log();
    EXPECT_EQ(host_.Stop(), 0);
}

// A hang-up or a Ctrl-C to the server's process group while a Reset runs its generators: the
// generators, in a group of their own, finish, and the Reset succeeds; after Ctrl-C the server
// then stops gracefully. A server started under nohup passes the ignored hang-up on to them.
TEST(SignalsDuringReset, ReachNoGeneratorAndTheResetFinishes)
{
    struct Case {
        const char* what;
        int signo;         // to the group while the generators run; 0: none
        bool nohup;        // the server starts with SIGHUP ignored
        const char* body;  // of the stand-in generators
    };
    const Case cases[] = {
        {"hang-up to the group", SIGHUP, false, "sleep 0.5\n"},
        {"Ctrl-C to the group", SIGINT, false, "sleep 0.5\n"},
        {"started under nohup, a generator hung up", 0, true, "kill -HUP $$\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string root = dir.path() + "/root";
        std::string out, err;
        ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root, "--dirs", "1"}, out, err), 0) << err;
        for (const char* name : {"profmake", "spotmake"}) {
            std::string path = root + "/" + name;
            std::ofstream(path) << "#!/bin/sh\n" << c.body;
            chmod(path.c_str(), 0755);
        }
        HostProcess host;
        host.set_own_group(true);
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = c.nohup ? SIG_IGN : SIG_DFL;
        sigaction(SIGHUP, &ignore, &old);
        bool started =
            host.Start({"--docroot", root, "--module", QUORVEXT_MODULE_PATH, "--workers", "1"});
        sigaction(SIGHUP, &old, nullptr);
        ASSERT_TRUE(started);
        HttpClient reset(host.port());
        ASSERT_TRUE(
            reset.Send(Get("/quorvext?command/Reset?maxload=20&pttime=30&maxthread=2"
                           "&exp=60,120&urlroot=http://127.0.0.1:8080/file_set")));
        if (c.signo != 0) {
            std::this_thread::sleep_for(milliseconds(250));
            ASSERT_EQ(kill(-host.pid(), c.signo), 0);
        }
        HttpResponse r;
        ASSERT_TRUE(reset.Read(r, false, seconds(10))) << host.Log();
        EXPECT_NE(r.body.find("UrlRoot saved as "), std::string::npos) << r.body;
        if (c.signo != SIGINT) {
            EXPECT_EQ(Fetch(host.port(), Get("/quorvext?command/Fetch")).status, 200);
        }
        EXPECT_EQ(host.Stop(seconds(15), c.signo == SIGINT ? 0 : SIGTERM), 0) << host.Log();
        EXPECT_EQ(host.Log().find("exited"), std::string::npos) << host.Log();
    }
}

}  // namespace
}  // namespace quorvtest
