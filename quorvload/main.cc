// quorvload: the benchmark's load driver. See --help.
#include <fmt/format.h>
#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <optional>

#include "quorvload/capacity_run.h"
#include "quorvload/drive.h"
#include "quorvload/options.h"
#include "quorvload/report/compare.h"
#include "quorvload/report/html_report.h"
#include "quorvload/report/report.h"
#include "quorvload/run/client.h"
#include "quorvload/setup.h"

namespace {

using namespace quorvload;

// Reads every input report; nothing when one cannot be read (already reported).
std::optional<std::vector<Report>> ReadInputs(const Options& o)
{
    std::vector<Report> runs;
    try {
        // Reports are added in command-line order, and RunCompare depends on that: RunNames works
        // from the same list, so index i stands for the same run in both vectors.
        for (const auto& path : o.inputs)
            runs.push_back(ReadReportFile(path));
    } catch (const std::runtime_error& e) {
        std::cerr << "quorvload: " << e.what() << "\n";
        return std::nullopt;
    }
    return runs;
}

// quorvload report RUN.json --report FILE.html: the pages again from the JSON alone.
int RunReportAgain(const Options& o)
{
    if (!OutputsWritable(o))
        return 1;
    auto runs = ReadInputs(o);
    if (!runs)
        return 1;
    // front() has an element to return because ReadCommand refuses the report command unless
    // exactly one input is given.
    return Finish(o, runs->front());
}

// The names runs go by in a comparison: their file names, or the paths as given when two files
// share a name.
std::vector<std::string> RunNames(const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    for (const auto& p : paths) {
        // "out/a.json" has its last slash at 3, so substr(4) gives "a.json"; a path without a
        // slash is its own name.
        size_t slash = p.rfind('/');
        names.push_back(slash == std::string::npos ? p : p.substr(slash + 1));
    }
    // One clash switches all runs to their paths: x/run.json and y/run.json would both be
    // "run.json". The same path given twice still yields equal names.
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t k = 0; k < i; ++k) {
            if (names[i] == names[k])
                return paths;
        }
    }
    return names;
}

// The table is printed and the page written even when a run is invalid; the warning and status 1
// tell of it. --force lifts the refusal over differing loads, not that status.
int RunCompare(const Options& o)
{
    if (!OutputsWritable(o))
        return 1;
    auto runs = ReadInputs(o);
    if (!runs)
        return 1;
    std::vector<std::string> names = RunNames(o.inputs);
    Comparison c = CompareRuns(*runs, names);
    if (!c.differences.empty() && !o.force) {
        std::cerr << "quorvload: the runs did not run the same load, so their figures do not "
                     "compare (compare them anyway with --force):\n";
        for (const auto& d : c.differences)
            std::cerr << "  " << d << "\n";
        return 1;
    }
    std::cout << FormatComparison(*runs, names, c) << std::flush;
    // Without --report the first operand is true and WriteFile is not called, so a missing page
    // does not count as a failed write.
    bool written =
        o.report_html.empty() || WriteFile(o.report_html, RenderComparisonHtml(*runs, names, c));
    if (!c.AllValid())
        std::cerr << "quorvload: not every run is valid: do not rank them\n";
    return c.AllValid() && written ? 0 : 1;
}

int RunMerge(const Options& o)
{
    if (!OutputsWritable(o))
        return 1;
    auto inputs = ReadInputs(o);
    if (!inputs)
        return 1;
    std::vector<Report>& runs = *inputs;
    MergeCheck check = CheckMergeable(runs, o.inputs);
    for (const auto& w : check.warnings)
        std::cerr << "quorvload: warning: " << w << "\n";
    // Warnings do not stop a merge. The error does, unless --force turns it into one more warning.
    if (check.error) {
        if (!o.force) {
            std::cerr << "quorvload: " << *check.error << "\n";
            return 1;
        }
        std::cerr << "quorvload: warning: " << *check.error << "\n";
    }
    Report merged;
    // --force does not cover a failure inside Merge: a runtime_error here still ends with status
    // 1, and Finish is not reached.
    try {
        merged = Merge(runs, static_cast<size_t>(o.examples), o.inputs);
    } catch (const std::runtime_error& e) {
        std::cerr << "quorvload: " << e.what() << "\n";
        return 1;
    }
    return Finish(o, merged);
}

// Each way out calls line.End() before it prints, so that the message does not run on from the
// progress line.
int RunReset(const Options& o, const Target& target)
{
    ProgressLine line(o.quiet);
    try {
        SendReset(o, target, [&line](const std::string& text) { line.Show(text); });
    } catch (const std::runtime_error& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << "\n";
        return 1;
    } catch (const Interrupted& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << "\n";
        return 1;
    }
    line.End();
    std::cout << fmt::format("the Reset is done: {}\n", ResetQuery(o, target));
    return 0;
}

int RunLoad(const Options& o, const Target& target)
{
    ProgressLine line(o.quiet);
    auto setup = Prepare(o, target, line);
    if (!setup)
        return 1;
    // The same findings go through RunEngine and CheckLog, so ReportOf has to come after both to
    // include what they add.
    Findings findings(static_cast<size_t>(o.examples));
    bool interrupted = false;
    EngineResult result;
    try {
        result = RunEngine(o.run, target, *setup, findings, line, "", interrupted);
    } catch (const std::runtime_error& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << "\n";
        return 1;
    }
    // An interrupted run still goes on to its report with the figures it has; the flag forces
    // status 1 at the end, whatever Finish returns.
    if (interrupted) {
        line.End();
        std::cerr << fmt::format("quorvload: interrupted: the figures cover {:.1f}s\n",
                                 result.measured_s);
    }
    // --no-validate switches the log check off even with --reset. When CheckLog returns false, the
    // report says the log was not checked and the run counts as interrupted.
    bool log_checked = (o.reset || o.check_post_log) && o.run.validate;
    if (log_checked && !CheckLog(o, target, *setup, result.posts, findings, line)) {
        log_checked = false;
        interrupted = true;
    }
    line.End();
    Report r = ReportOf(o.run, result, findings);
    r.post_log_checked = log_checked;
    int status = Finish(o, r);
    return interrupted ? 1 : status;
}

}  // namespace

int main(int argc, char** argv)
{
    // Writing to a connection the peer has closed raises SIGPIPE, which ends the process by
    // default. Ignored, the write fails with EPIPE instead and can be handled as an error of that
    // request.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection is a descriptor: allow as many as the system lets this process have.
    rlimit files{};
    // The soft limit is raised to the hard one. A failure here is not fatal: the run goes on with
    // the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    Options o;
    if (auto status = ParseOptions(argc, argv, o))
        return *status;
    // The subcommands are dispatched before the URL is resolved, since ParseOptions lets them
    // through without one.
    if (o.merge)
        return RunMerge(o);
    if (o.compare)
        return RunCompare(o);
    if (o.report_only)
        return RunReportAgain(o);
    Target target;
    try {
        target = ResolveUrl(o.run.url);
    } catch (const std::invalid_argument& e) {
        // A URL that does not resolve ends with 2, the status for bad usage, as in ParseOptions.
        std::cerr << "quorvload: " << e.what() << "\n";
        return 2;
    }
    if (!OutputsWritable(o))
        return 1;
    CatchStopSignals();
    if (o.reset_only)
        return RunReset(o, target);
    return o.find_capacity ? RunCapacity(o, target) : RunLoad(o, target);
}
