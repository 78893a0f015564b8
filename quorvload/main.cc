// quorvload: the benchmark's load driver. See --help.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "quorvload/client.h"
#include "quorvload/engine.h"
#include "quorvload/options.h"
#include "quorvload/plot.h"
#include "quorvload/report.h"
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

// Prints the report and writes the files it was asked for; the exit status of the run.
int Finish(const Options& o, const Report& r)
{
    std::cout << FormatReport(r) << std::flush;
    bool written = true;
    if (!o.json.empty())
        written = WriteFile(o.json, ToJson(r).dump(1) + "\n") && written;
    if (!o.plot.empty())
        written = WriteFile(o.plot, RenderPlot(r)) && written;
    return !r.Passed() || !written ? 1 : 0;
}

int RunMerge(const Options& o)
{
    std::vector<Report> runs;
    for (const auto& path : o.inputs) {
        std::ifstream in(path);
        if (!in) {
            std::cerr << fmt::format("quorvload: cannot read \"{}\"\n", path);
            return 1;
        }
        try {
            runs.push_back(ReportFromJson(nlohmann::json::parse(in)));
        } catch (const std::exception& e) {
            std::cerr << fmt::format("quorvload: \"{}\": {}\n", path, e.what());
            return 1;
        }
    }
    return Finish(o, Merge(runs, static_cast<size_t>(o.examples)));
}

int RunLoad(const Options& o)
{
    Target target;
    try {
        target = ResolveUrl(o.url);
    } catch (const std::invalid_argument& e) {
        std::cerr << "quorvload: " << e.what() << "\n";
        return 2;
    }
    CatchStopSignals();
    ProgressLine line(o.quiet);
    SetupData setup;
    try {
        setup = PrepareRun(o, target, [&line](const std::string& text) { line.Show(text); });
    } catch (const std::runtime_error& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << "\n";
        return 1;
    } catch (const Interrupted& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << ": stopped before the load, nothing measured\n";
        return 1;
    }
    Findings findings(static_cast<size_t>(o.examples));
    EngineConfig config;
    config.target = target;
    config.connections = o.connections;
    config.threads = o.threads;
    config.rate = o.rate;
    config.warmup = o.warmup;
    config.duration = o.duration;
    config.timeout = o.timeout;
    config.validate = o.validate;
    config.mix = o.mix;
    config.script_name = o.script_name;
    config.remote_addr = o.remote_addr;
    config.seed = o.seed;
    config.client_base = o.client_base;
    Engine engine(config, setup, findings);
    engine.Start();
    double total = static_cast<double>(o.duration.count()) / 1e9;
    double warm = static_cast<double>(o.warmup.count()) / 1e9;
    int64_t shown_second = INT64_MIN;
    bool interrupted = false;
    while (!engine.Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_interrupted) {
            engine.Stop();
            g_interrupted = 0;
            // The stop is for the load; a second signal stops the post log's fetch.
            ClearStop();
            interrupted = true;
        }
        Progress p = engine.Snapshot();
        // Each second is shown once it is over and every thread has counted it.
        if (p.last_second.second == shown_second || p.elapsed_s - std::floor(p.elapsed_s) < 0.2 ||
            p.last_second.second < -std::ceil(warm))
            continue;
        shown_second = p.last_second.second;
        // The second shown ends at `done` seconds into its part of the run.
        int64_t done = p.last_second.second + 1;
        std::string when = done <= 0 ? fmt::format("warm-up {:.0f}/{:.0f}s",
                                                   static_cast<double>(done) + warm, warm)
                                     : fmt::format("{}/{:.0f}s", done, total);
        line.Show(fmt::format("{}  {} req/s  errors {}  failures {}  p99 {}", when,
                              p.last_second.count, findings.ErrorCount(), findings.FailureCount(),
                              FormatLatency(p.last_second.latency.Percentile(99))));
    }
    EngineResult result = engine.Wait();
    if (interrupted) {
        line.End();
        std::cerr << fmt::format("quorvload: interrupted: the figures cover {:.1f}s\n",
                                 result.measured_s);
    }
    bool log_checked = o.reset && o.validate;
    if (log_checked) {
        line.Show("fetching the post log");
        try {
            CheckFetchedLog(o, target, setup, result.posts, findings);
        } catch (const Interrupted& e) {
            line.End();
            std::cerr << fmt::format("quorvload: {}: the post log was not checked\n", e.what());
            log_checked = false;
            interrupted = true;
        }
    }
    line.End();

    Report r;
    r.url = o.url;
    r.mode = o.rate > 0 ? "open" : "closed";
    r.rate = o.rate;
    r.connections = o.connections;
    r.threads = o.threads;
    r.start_unix = result.start_unix;
    r.duration_s = result.measured_s;
    r.warmup_s = warm;
    r.validated = o.validate;
    r.post_log_checked = log_checked;
    r.kinds = result.kinds;
    r.connection_errors = result.connection_errors;
    r.in_flight_at_end = result.in_flight_at_end;
    r.behind_at_end = result.behind_at_end;
    r.requests = result.requests;
    r.retried = result.retried;
    r.max_retry_percent = o.max_retry_percent;
    r.checks = findings.Checks();
    r.errors = findings.Errors();
    r.timeline = std::move(result.timeline);
    int status = Finish(o, r);
    return interrupted ? 1 : status;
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
    return o.merge ? RunMerge(o) : RunLoad(o);
}
