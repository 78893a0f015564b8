// The load driver's processes in its end-to-end tests: the built quorvload run to its end or in
// the background, each bounded in time (servers come from host_process.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_process.h"
#include "process.h"
#include "temp_dir.h"

namespace quorvtest {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    nlohmann::json report;  // what --json wrote, when asked for
};

// Runs argv to its end, its stdout and stderr into files; its exit status, or -1 when it had to
// be stopped after `limit` (a test failure then).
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
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    void Signal(int sig) { process_.Signal(sig); }
    // Waits at most `limit` until the driver's stderr holds `text`.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit);
    // Waits at most `limit` for the end (then stops it and fails the test) and collects what it
    // printed and wrote.
    Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string report_path() const { return base_ + ".json"; }

private:
    std::string base_;
    Process process_;
};

// quorvkit init ROOT --dirs 1 (work holds its log): the file set with ad placeholders, the data
// files, the post log.
::testing::AssertionResult BuildDocroot(const TempDir& work, const std::string& root);

inline std::string ReadAll(const std::string& path)
{
    return ReadFile(path);
}

}  // namespace quorvtest
