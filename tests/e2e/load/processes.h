// Processes that the load driver's end-to-end tests start: servers on loopback and the driver
// itself, each bounded in time and stopped with SIGTERM, a wait, then SIGKILL.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

namespace quorvtest {

// A loopback port that was free a moment ago (bound to port 0 and released).
int FreePort();

// A server in the foreground, started from an argument vector.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts argv and waits up to 10 s until 127.0.0.1:port accepts; fails at once if the child
    // ends first. Its stderr goes to log_path.
    ::testing::AssertionResult Start(const std::vector<std::string>& argv, int port,
                                     const std::string& log_path);
    // SIGTERM, up to 5 s to end, then SIGKILL.
    void Stop();

private:
    pid_t pid_ = -1;
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    nlohmann::json report;  // what --json wrote, when asked for
};

// Runs argv to its end, its stdout and stderr into files; its exit status, or -1 when it was
// killed or had to be stopped after `limit`.
int RunToEnd(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
             std::chrono::seconds limit);

// Runs the built quorvload with args (plus --json into dir when json_report), waits at most a
// minute, and collects what it printed and wrote.
Outcome Drive(const TempDir& dir, std::vector<std::string> args, bool json_report = true);

// The built quorvload started in the background, its files named after `name` in dir (with
// --json into dir/NAME.json), for tests that run drivers side by side or signal one.
class DriverProcess {
public:
    DriverProcess(const TempDir& dir, std::string name, std::vector<std::string> args);
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    void Signal(int sig);
    // Waits at most `limit` until the driver's stderr holds `text`.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit);
    // Waits at most `limit` for the end (then stops it and fails the test) and collects what it
    // printed and wrote.
    Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string report_path() const { return base_ + ".json"; }

private:
    std::string base_;
    pid_t pid_ = -1;
};

std::string ReadAll(const std::string& path);

}  // namespace quorvtest
