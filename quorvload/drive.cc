/*
 * Carries a run through its stages: stop signals, output file probe, setup, engine, post log
 * check, report and exit status. One Findings object links them: the engine and the log check are
 * handed it, and ReportOf copies its tallies, so CheckLog has to run before ReportOf for its
 * findings to appear in the report. A stop signal reaches the engine through a flag that RunEngine
 * polls.
 */
#include "quorvload/drive.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "quorvload/report/html_report.h"
#include "quorvload/report/plot.h"
#include "quorvload/setup.h"

namespace quorvload {
namespace {

// A handler may portably write only such a type; RunEngine resets it once it has passed the stop
// on.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
    RequestStop();
}

}  // namespace

// Without SA_RESTART: a wait that a signal interrupts returns at once.
void CatchStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffered text, so a full disk may show only now; the test of the stream
    // has to come after it.
    out.close();
    if (!out) {
        std::cerr << fmt::format("quorvload: cannot write \"{}\"\n", path);
        return false;
    }
    return true;
}

bool OutputsWritable(const Options& o)
{
    for (const std::string* path : {&o.json, &o.plot, &o.report_html}) {
        if (path->empty())
            continue;
        // Must be asked before open, whose O_CREAT makes a missing file: only a file that this
        // probe made is removed again. Without O_TRUNC, an existing file keeps its contents.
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

int Finish(const Options& o, const Report& r)
{
    // Flushed first, so the report is out before any file is written, even if writing then fails.
    std::cout << FormatReport(r) << std::flush;
    bool written = WriteOutputs(o, r);
    return !r.Passed() || !written ? 1 : 0;
}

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
    // No real second has this value, so the first one to arrive counts as not yet shown.
    int64_t shown_second = INT64_MIN;
    // The second shown ends at `done` seconds into its part of the run.
    auto show_second = [&](const Bin& b) {
        shown_second = b.second;
        // With a 2 s warm-up, second -2 gives done = -1 and shows "warm-up 1/2s", second -1 shows
        // "2/2s", and second 0 is the first of the run proper, "1/" of the total.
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
            // The loop goes on after the stop until the engine reports itself done, so progress
            // and the final result still come through the normal path.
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
        // Polls in the first 0.2 s of a second are passed over to let the threads catch up; at 50
        // ms a poll, many chances remain before the second ends.
        show_second(p.last_second);
    }
    EngineResult result = engine.Wait();
    // The run's last second ends as the run does, before the loop above could show it.
    int64_t last = static_cast<int64_t>(std::ceil(result.measured_s)) - 1;
    if (last >= 0 && shown_second < last) {
        // Starts out empty, so a last second without any completions is shown as 0 requests rather
        // than left out.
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
    // Moved rather than copied, so the caller must not read result.timeline afterwards; the other
    // fields stay usable.
    r.timeline = std::move(result.timeline);
    r.settings = SettingsText(run);
    return r;
}

bool CheckLog(const Options& o, const Target& target, const SetupData& setup,
              std::vector<PostRecord> posts, Findings& findings, ProgressLine& line)
{
    line.Show("fetching the post log");
    try {
        CheckFetchedLog(o, target, setup, std::move(posts), findings);
        return true;
    } catch (const Interrupted& e) {
        // Ends the rewritten terminal line first, or the message would be written onto it.
        // Exceptions other than Interrupted pass on to the caller.
        line.End();
        std::cerr << fmt::format("quorvload: {}: the post log was not checked\n", e.what());
        return false;
    }
}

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
    // Reached from both handlers, each of which has already printed its reason, so the caller need
    // only stop.
    return std::nullopt;
}

}  // namespace quorvload
