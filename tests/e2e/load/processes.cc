/*
 * Runs the load driver and the docroot builder as child processes and turns what they leave in
 * files into values a test can check. Drive and BuildDocroot block in RunToEnd, while
 * DriverProcess starts its child in the constructor and collects only in Wait. Both driver paths
 * end in Collect, which needs a child that has ended.
 */
#include "processes.h"

#include <cstdio>
#include <thread>

namespace quorvtest {

namespace {

Outcome Collect(int status, const std::string& out, const std::string& err,
                const std::string& report)
{
    Outcome r;
    r.status = status;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    std::string text = ReadFile(report);
    // The parser throws on empty text, so without this check a run with no report would not get as
    // far as its status; report stays null instead.
    if (!text.empty())
        r.report = nlohmann::json::parse(text);
    return r;
}

}  // namespace

int RunToEnd(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
             std::chrono::seconds limit)
{
    Process p;
    if (!p.Start(argv, out, err)) {
        ADD_FAILURE() << "fork failed for " << argv[0];
        return -1;
    }
    int status = p.Wait(limit);
    if (status < 0)
        ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " s";
    return status;
}

Outcome Drive(const TempDir& dir, std::vector<std::string> args, bool json_report)
{
    std::string report = dir.path() + "/report.json";
    // Calls may share one dir, and Collect reads this path even without --json, so an earlier
    // run's report would pass for this one's.
    std::remove(report.c_str());
    if (json_report)
        args.insert(args.end(), {"--json", report});
    args.insert(args.begin(), QUORVLOAD_PATH);
    std::string out = dir.path() + "/stdout", err = dir.path() + "/stderr";
    int status = RunToEnd(args, out, err, std::chrono::seconds(60));
    return Collect(status, out, err, report);
}

::testing::AssertionResult BuildDocroot(const TempDir& work, const std::string& root)
{
    std::string log = work.path() + "/quorvkit.log";
    int rc = RunToEnd({QUORVKIT_PATH, "init", root, "--dirs", "1", "--seed", "7"}, log, log,
                      std::chrono::seconds(60));
    if (rc != 0)
        return ::testing::AssertionFailure() << "quorvkit failed: " << ReadFile(log);
    return ::testing::AssertionSuccess();
}

DriverProcess::DriverProcess(const TempDir& dir, std::string name, std::vector<std::string> args)
    : base_(dir.path() + "/" + name)
{
    std::remove(report_path().c_str());
    args.insert(args.end(), {"--json", report_path()});
    args.insert(args.begin(), QUORVLOAD_PATH);
    if (!process_.Start(args, base_ + ".out", base_ + ".err"))
        ADD_FAILURE() << "fork failed for quorvload";
}

bool DriverProcess::WaitForText(const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole file is read again on each pass, so text that arrives in two writes is still
    // found.
    while (ReadFile(base_ + ".err").find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Outcome DriverProcess::Wait(std::chrono::milliseconds limit)
{
    int status = process_.Wait(limit);
    if (status < 0) {
        ADD_FAILURE() << "quorvload did not end within " << limit.count() << " ms";
        // The default Outcome has status -1, and a half-written report is never parsed.
        return Outcome();
    }
    return Collect(status, base_ + ".out", base_ + ".err", report_path());
}

}  // namespace quorvtest
