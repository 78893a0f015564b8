// quorvload: the benchmark's load driver. See --help.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "quorvload/options.h"
#include "quorvload/report/compare.h"
#include "quorvload/report/html_report.h"
#include "quorvload/report/plot.h"
#include "quorvload/report/report.h"
#include "quorvload/run/capacity.h"
#include "quorvload/run/client.h"
#include "quorvload/run/engine.h"
#include "quorvload/setup.h"

namespace {

using namespace quorvload;

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
    RequestStop();
}

// Without SA_RESTART: a wait that a signal interrupts returns at once.
void CatchStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// One progress line on stderr: rewritten in place on a terminal, one line each time otherwise.
class ProgressLine {
public:
    explicit ProgressLine(bool quiet) : quiet_(quiet), tty_(isatty(STDERR_FILENO)) {}
    void Show(const std::string& text)
    {
        if (quiet_)
            return;
        if (tty_)
            std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
        else
            std::fprintf(stderr, "%s\n", text.c_str());
        shown_ = true;
    }
    void End()
    {
        if (shown_ && tty_)
            std::fputc('\n', stderr);
        shown_ = false;
    }

private:
    bool quiet_;
    bool tty_;
    bool shown_ = false;
};

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << fmt::format("quorvload: cannot write \"{}\"\n", path);
        return false;
    }
    return true;
}

// Whether the output files can be written, found before the run rather than after it: an
// existing file must be writable, a new one creatable (it is created and removed again).
bool OutputsWritable(const Options& o)
{
    for (const std::string* path : {&o.json, &o.plot, &o.report_html}) {
        if (path->empty())
            continue;
        bool existed = access(path->c_str(), F_OK) == 0;
        int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::cerr << fmt::format("quorvload: cannot write \"{}\" ({}: {})\n", *path, errno,
                                     std::strerror(errno));
            return false;
        }
        close(fd);
        if (!existed)
            unlink(path->c_str());
    }
    return true;
}

bool WriteOutputs(const Options& o, const Report& r)
{
    bool written = true;
    if (!o.json.empty())
        written = WriteFile(o.json, ToJson(r).dump(1) + "\n") && written;
    if (!o.plot.empty())
        written = WriteFile(o.plot, RenderPlot(r)) && written;
    if (!o.report_html.empty())
        written = WriteFile(o.report_html, RenderHtmlReport(r)) && written;
    return written;
}

// Prints the report and writes the files it was asked for; the exit status of the run.
int Finish(const Options& o, const Report& r)
{
    std::cout << FormatReport(r) << std::flush;
    bool written = WriteOutputs(o, r);
    return !r.Passed() || !written ? 1 : 0;
}

// Reads every input report; nothing when one cannot be read (already reported).
std::optional<std::vector<Report>> ReadInputs(const Options& o)
{
    std::vector<Report> runs;
    try {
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
    return Finish(o, runs->front());
}

// The names runs go by in a comparison: their file names, or the paths as given when two files
// share a name.
std::vector<std::string> RunNames(const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    for (const auto& p : paths) {
        size_t slash = p.rfind('/');
        names.push_back(slash == std::string::npos ? p : p.substr(slash + 1));
    }
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t k = 0; k < i; ++k) {
            if (names[i] == names[k])
                return paths;
        }
    }
    return names;
}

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
    if (check.error) {
        if (!o.force) {
            std::cerr << "quorvload: " << *check.error << "\n";
            return 1;
        }
        std::cerr << "quorvload: warning: " << *check.error << "\n";
    }
    Report merged;
    try {
        merged = Merge(runs, static_cast<size_t>(o.examples), o.inputs);
    } catch (const std::runtime_error& e) {
        std::cerr << "quorvload: " << e.what() << "\n";
        return 1;
    }
    return Finish(o, merged);
}

// Runs the load once with a progress line per second (each prefixed with `label`).
EngineResult RunEngine(const RunSettings& run, const Target& target, const SetupData& setup,
                       Findings& findings, ProgressLine& line, const std::string& label,
                       bool& interrupted)
{
    Engine engine(run, target, setup, findings);
    if (run.start_at_unix > 0)
        line.Show(fmt::format("waiting for the start at {:.3f}", run.start_at_unix));
    engine.Start();
    double total = Seconds(run.duration);
    double warm = Seconds(run.warmup);
    int64_t shown_second = INT64_MIN;
    // The second shown ends at `done` seconds into its part of the run.
    auto show_second = [&](const Bin& b) {
        shown_second = b.second;
        int64_t done = b.second + 1;
        std::string when = done <= 0 ? fmt::format("warm-up {:.0f}/{:.0f}s",
                                                   static_cast<double>(done) + warm, warm)
                                     : fmt::format("{}/{:.0f}s", done, total);
        line.Show(fmt::format("{}{}  {} req/s  errors {}  failures {}  p99 {}", label, when,
                              b.count, findings.ErrorCount(), findings.FailureCount(),
                              FormatLatency(b.latency.Percentile(99))));
    };
    while (!engine.Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_interrupted) {
            engine.Stop();
            g_interrupted = 0;
            // The stop is for the load; a second signal stops the post log's fetch.
            ClearStop();
            interrupted = true;
        }
        if (!engine.Started())
            continue;
        Progress p = engine.Snapshot();
        // Each second is shown once it is over and every thread has counted it.
        if (p.last_second.second == shown_second || p.elapsed_s - std::floor(p.elapsed_s) < 0.2 ||
            p.last_second.second < -std::ceil(warm))
            continue;
        show_second(p.last_second);
    }
    EngineResult result = engine.Wait();
    // The run's last second ends as the run does, before the loop above could show it.
    int64_t last = static_cast<int64_t>(std::ceil(result.measured_s)) - 1;
    if (last >= 0 && shown_second < last) {
        Bin closing{last, 0, 0, 0, {}};
        for (const Bin& b : result.timeline) {
            if (b.second == last)
                closing = b;
        }
        show_second(closing);
    }
    return result;
}

Report ReportOf(const RunSettings& run, EngineResult& result, const Findings& findings)
{
    Report r;
    r.run = run;
    r.mode = run.rate > 0 ? "open" : "closed";
    r.start_unix = result.start_unix;
    r.duration_s = result.measured_s;
    r.kinds = result.kinds;
    r.connection_errors = result.connection_errors;
    r.in_flight_at_end = result.in_flight_at_end;
    r.behind_at_end = result.behind_at_end;
    r.requests = result.requests;
    r.retried = result.retried;
    r.checks = findings.Checks();
    r.errors = findings.Errors();
    r.timeline = std::move(result.timeline);
    r.settings = SettingsText(run);
    return r;
}

// Fetches and checks the post log after the load; false when a signal stopped the fetch.
bool CheckLog(const Options& o, const Target& target, const SetupData& setup,
              std::vector<PostRecord> posts, Findings& findings, ProgressLine& line)
{
    line.Show("fetching the post log");
    try {
        CheckFetchedLog(o, target, setup, std::move(posts), findings);
        return true;
    } catch (const Interrupted& e) {
        line.End();
        std::cerr << fmt::format("quorvload: {}: the post log was not checked\n", e.what());
        return false;
    }
}

// Everything before the load; nothing when it failed (already reported).
std::optional<SetupData> Prepare(const Options& o, const Target& target, ProgressLine& line)
{
    try {
        return PrepareRun(o, target, [&line](const std::string& text) { line.Show(text); });
    } catch (const std::runtime_error& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << "\n";
    } catch (const Interrupted& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << ": stopped before the load, nothing measured\n";
    }
    return std::nullopt;
}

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
    if (interrupted) {
        line.End();
        std::cerr << fmt::format("quorvload: interrupted: the figures cover {:.1f}s\n",
                                 result.measured_s);
    }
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

// "30s", "1.5s", "500ms"
std::string FormatSeconds(std::chrono::nanoseconds length)
{
    double s = static_cast<double>(length.count()) / 1e9;
    if (s < 1)
        return fmt::format("{:.0f}ms", s * 1000);
    return fmt::format("{:g}s", s);
}

// The line that says whether the search's figure held for the length of a confirming run.
std::string ConfirmVerdict(const Options& o, const ConfirmResult& c)
{
    std::string length = FormatSeconds(o.confirm);
    if (c.confirmed) {
        std::string verdict = fmt::format("confirmed: {} req/s for {} at {} {}, all answers valid",
                                          GroupedRate(c.confirmed->rate), length, o.objective.name,
                                          FormatLatency(c.confirmed->latency_us));
        if (c.runs.size() > 1)
            verdict +=
                fmt::format(" ({} higher rate{}, from {} req/s, did not hold)", c.runs.size() - 1,
                            c.runs.size() > 2 ? "s" : "", GroupedRate(c.runs.front().rate));
        return verdict;
    }
    if (c.interrupted || c.runs.empty())
        return "confirmed: none: the confirmation was interrupted";
    const StepResult& last = c.runs.back();
    return fmt::format(
        "confirmed: none: no rate held for {}, from {} down to {} req/s in {} confirming runs "
        "(the last: {})",
        length, GroupedRate(c.runs.front().rate), GroupedRate(last.rate), c.runs.size(),
        last.problem);
}

// --find-capacity: open-loop steps at rates the search chooses, each a whole run with its
// warm-up, then the confirming runs; the report is the capacity step's, with every step and
// every confirming run in the JSON.
int RunCapacity(const Options& o, const Target& target)
{
    ProgressLine line(o.quiet);
    auto setup = Prepare(o, target, line);
    if (!setup)
        return 1;
    std::vector<PostRecord> posts;
    std::optional<Report> best;
    std::optional<Report> confirming;
    std::vector<nlohmann::json> steps;
    std::vector<nlohmann::json> confirmations;
    RunSettings step = o.run;
    // One step or confirming run of `length` at `rate`, kept in `into`; `confirm`: a
    // confirming run.
    auto measure = [&](double rate, std::chrono::nanoseconds length, bool confirm) {
        std::vector<nlohmann::json>& into = confirm ? confirmations : steps;
        StepResult s;
        Findings findings(static_cast<size_t>(o.examples));
        step.duration = length;
        step.rate = rate;
        EngineResult result =
            RunEngine(step, target, *setup, findings, line,
                      fmt::format("{} {} at {} req/s: ", confirm ? "confirm" : "step",
                                  into.size() + 1, GroupedRate(rate)),
                      s.interrupted);
        posts.insert(posts.end(), result.posts.begin(), result.posts.end());
        // The report's settings name this run's length; its client base is the driver's.
        Report r = ReportOf(step, result, findings);
        r.run.client_base = o.run.client_base;
        // Each step numbers its POSTs after the last step's, so that the post log check at the
        // end can tell them all apart.
        step.client_base += static_cast<int64_t>(result.posts.size());
        KindStats all = r.All();
        s.achieved = r.duration_s > 0 ? all.count / r.duration_s : 0;
        s.latency_us = all.latency.Percentile(o.objective.percentile);
        s.valid = r.Passed();
        // A request or two due at the very end may miss the end by a scheduling delay; more
        // than a thousandth of them means the server (or the driver) fell behind the rate.
        s.kept_up = r.behind_at_end * 1000 <= r.requests;
        if (!s.valid)
            s.problem = fmt::format("{} validation failures, {} errors, {} retried",
                                    r.FailureCount(), r.ErrorCount(), r.retried);
        else if (!s.kept_up)
            s.problem = fmt::format("{} requests due were never sent", r.behind_at_end);
        else if (s.latency_us > o.objective.bound_us)
            s.problem = fmt::format("{} {} over {}", o.objective.name, FormatLatency(s.latency_us),
                                    FormatLatency(o.objective.bound_us));
        bool held = s.Held(o.objective) && !(confirm && s.interrupted);
        into.push_back(
            {{"rate", rate},
             {"achieved", s.achieved},
             {o.objective.name + "_us", s.latency_us},
             {"valid", s.valid},
             {"kept_up", s.kept_up},
             {"held", held},
             {"second_try", !confirm && into.size() > 0 && into.back().at("rate") == rate},
             {"problem", s.problem},
             {"start_unix", r.start_unix},
             {"report", ToJson(r)}});
        if (confirm && held)
            confirming = std::move(r);
        else if (!confirm && held && (!best || rate > best->run.rate))
            best = std::move(r);
        return s;
    };
    auto shown = [&](const char* what, std::chrono::nanoseconds length) {
        return [&, what, length](const StepResult& s, size_t n) {
            line.End();
            std::cout << fmt::format(
                             "{} {}{}: {} req/s{} ({} answered/s): {} {}, {} -> {}\n", what, n,
                             s.second_try ? " (again)" : "", GroupedRate(s.rate),
                             length.count() > 0 ? fmt::format(" for {}", FormatSeconds(length))
                                                : "",
                             GroupedRate(s.achieved), o.objective.name, FormatLatency(s.latency_us),
                             s.valid ? "all answers valid" : "NOT all answers valid",
                             s.Held(o.objective) ? "holds" : "fails: " + s.problem)
                      << std::flush;
        };
    };
    CapacitySearch search;
    search.objective = o.objective;
    search.start_rate = o.capacity_start;
    search.max_rate = o.capacity_max;
    search.tolerance = o.capacity_tolerance / 100;
    Confirmation confirmation;
    confirmation.tolerance = search.tolerance;
    confirmation.min_rate = search.min_rate;
    confirmation.tries = o.confirm_tries;
    CapacityResult found;
    ConfirmResult confirmed;
    bool confirm = o.confirm.count() > 0;
    try {
        found = FindCapacity(
            search, [&](double rate) { return measure(rate, o.run.duration, false); },
            shown("step", std::chrono::nanoseconds(0)));
        if (found.capacity && !found.interrupted && confirm)
            confirmed = ConfirmCapacity(
                confirmation, o.objective, found.capacity->rate,
                [&](double rate) { return measure(rate, o.confirm, true); },
                shown("confirm", o.confirm));
    } catch (const std::runtime_error& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << "\n";
        return 1;
    }
    bool interrupted = found.interrupted || confirmed.interrupted;
    Findings log_findings(static_cast<size_t>(o.examples));
    bool log_checked = (o.reset || o.check_post_log) && o.run.validate && !interrupted;
    if (log_checked && !CheckLog(o, target, *setup, posts, log_findings, line)) {
        log_checked = false;
        interrupted = true;
    }
    line.End();
    std::string verdict;
    if (found.capacity) {
        const StepResult& c = *found.capacity;
        verdict = fmt::format("capacity: {} req/s at {} {}, all answers valid", GroupedRate(c.rate),
                              o.objective.name, FormatLatency(c.latency_us));
        if (c.rate >= o.capacity_max)
            verdict += " (the highest rate tried: --capacity-max)";
    } else {
        verdict = fmt::format(
            "capacity: none: not even {} req/s held {} <= {} with every answer "
            "valid",
            GroupedRate(found.steps.empty() ? 0 : found.steps.back().rate), o.objective.name,
            FormatLatency(o.objective.bound_us));
    }
    // Whether the figure must be confirmed, and the verdict on it.
    bool to_confirm = found.capacity && confirm && !found.interrupted;
    std::string confirm_verdict;
    if (to_confirm)
        confirm_verdict = ConfirmVerdict(o, confirmed);
    Report r = best ? *best : Report{};
    if (!best) {
        r.run.url = o.run.url;
        r.run.connections = o.run.connections;
        r.run.threads = o.run.threads;
    }
    r.post_log_checked = log_checked;
    auto log_checks = log_findings.Checks();
    for (int i = 0; i < kCheckCount; ++i) {
        r.checks[i].count += log_checks[i].count;
        for (auto& e : log_checks[i].examples)
            r.checks[i].examples.push_back(e);
    }
    const StepResult* held = confirmed.confirmed ? &*confirmed.confirmed : nullptr;
    r.capacity = {
        {"objective", fmt::format("{}={}us", o.objective.name, o.objective.bound_us)},
        {"tolerance_percent", o.capacity_tolerance},
        {"rate", found.capacity ? found.capacity->rate : 0.0},
        {"latency_us", found.capacity ? found.capacity->latency_us : 0},
        {"verdict", verdict},
        {"steps", steps},
        {"confirm_s", static_cast<double>(o.confirm.count()) / 1e9},
        {"confirm_tries", o.confirm_tries},
        {"confirmed", held != nullptr},
        {"confirmed_rate", held ? held->rate : 0.0},
        {"confirmed_latency_us", held ? held->latency_us : 0},
        {"confirmed_p99_us", confirming ? confirming->All().latency.Percentile(99) : uint64_t{0}},
        {"confirmed_verdict", confirm_verdict},
        {"confirmations", confirmations}};
    if (best)
        std::cout << "\nthe capacity step:\n";
    int status = 1;
    if (best)
        status = Finish(o, r);
    else
        WriteOutputs(o, r);
    if (confirming)
        std::cout << "\nthe confirming run:\n" << FormatReport(*confirming);
    std::cout << verdict << "\n";
    if (to_confirm)
        std::cout << confirm_verdict << "\n";
    if (interrupted)
        std::cerr << "quorvload: interrupted: the search did not finish\n";
    if (to_confirm && !held)
        status = 1;
    return interrupted || !found.capacity ? 1 : status;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection is a descriptor: allow as many as the system lets this process have.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    Options o;
    if (auto status = ParseOptions(argc, argv, o))
        return *status;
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
