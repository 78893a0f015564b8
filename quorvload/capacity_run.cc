#include "quorvload/capacity_run.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvload/drive.h"
#include "quorvload/report/report.h"
#include "quorvload/run/capacity.h"
#include "quorvload/setup.h"

namespace quorvload {
namespace {

// "30s", "1.5s", "500ms"
std::string FormatSeconds(std::chrono::nanoseconds length)
{
    double s = static_cast<double>(length.count()) / 1e9;
    if (s < 1)
        return fmt::format("{:.0f}ms", s * 1000);
    return fmt::format("{:g}s", s);
}

// --- Judging and showing one step -----------------------------------------------------------

StepFigures FiguresOf(const Report& r, const Objective& objective)
{
    KindStats all = r.All();
    StepFigures f;
    f.measured_s = r.duration_s;
    f.answers = all.count;
    f.latency_us = all.latency.Percentile(objective.percentile);
    f.passed = r.Passed();
    f.requests = r.requests;
    f.behind_at_end = r.behind_at_end;
    return f;
}

// Why the step failed, for the user; empty when it held.
std::string StepProblem(const StepResult& s, const Report& r, const Objective& objective)
{
    if (!s.valid)
        return fmt::format("{} validation failures, {} errors, {} retried", r.FailureCount(),
                           r.ErrorCount(), r.retried);
    if (!s.kept_up)
        return fmt::format("{} requests due were never sent", r.behind_at_end);
    if (s.latency_us > objective.bound_us)
        return fmt::format("{} {} over {}", objective.name, FormatLatency(s.latency_us),
                           FormatLatency(objective.bound_us));
    return std::string();
}

// The line printed after step (or confirming run) number n; length: a confirming run's, 0 for
// a step of the search.
std::string StepLine(const char* what, size_t n, const StepResult& s,
                     std::chrono::nanoseconds length, const Objective& objective)
{
    return fmt::format("{} {}{}: {} req/s{} ({} answered/s): {} {}, {} -> {}\n", what, n,
                       s.second_try ? " (again)" : "", GroupedRate(s.rate),
                       length.count() > 0 ? fmt::format(" for {}", FormatSeconds(length)) : "",
                       GroupedRate(s.achieved), objective.name, FormatLatency(s.latency_us),
                       s.valid ? "all answers valid" : "NOT all answers valid",
                       s.Held(objective) ? "holds" : "fails: " + s.problem);
}

// --- The runs ----------------------------------------------------------------------------------

// The steps and confirming runs made so far: each drives the engine once, and is kept in the
// JSON, with the best step's report and the confirming run's that held.
class CapacityRuns {
public:
    CapacityRuns(const Options& o, const Target& target, const SetupData& setup, ProgressLine& line)
        : o_(o), target_(target), setup_(setup), line_(line), step_(o.run)
    {
    }

    // One step (or, with confirm, a confirming run) of `length` at `rate`.
    StepResult Measure(double rate, std::chrono::nanoseconds length, bool confirm)
    {
        std::vector<nlohmann::json>& into = confirm ? confirmations : steps;
        bool interrupted = false;
        Findings findings(static_cast<size_t>(o_.examples));
        step_.duration = length;
        step_.rate = rate;
        EngineResult result =
            RunEngine(step_, target_, setup_, findings, line_,
                      fmt::format("{} {} at {} req/s: ", confirm ? "confirm" : "step",
                                  into.size() + 1, GroupedRate(rate)),
                      interrupted);
        posts.insert(posts.end(), result.posts.begin(), result.posts.end());
        // The report's settings name this run's length; its client base is the driver's.
        Report r = ReportOf(step_, result, findings);
        r.run.client_base = o_.run.client_base;
        // Each step numbers its POSTs after the last step's, so that the post log check at the
        // end can tell them all apart.
        step_.client_base += static_cast<int64_t>(result.posts.size());
        StepResult s = JudgeStep(FiguresOf(r, o_.objective));
        s.interrupted = interrupted;
        s.problem = StepProblem(s, r, o_.objective);
        bool held = s.Held(o_.objective) && !(confirm && s.interrupted);
        Keep(into, rate, s, held, !confirm && into.size() > 0 && into.back().at("rate") == rate, r);
        if (confirm && held)
            confirming = std::move(r);
        else if (!confirm && held && (!best || rate > best->run.rate))
            best = std::move(r);
        return s;
    }

    // What prints each step (what: "step" or "confirm") once it is over.
    std::function<void(const StepResult&, size_t)> Shown(const char* what,
                                                         std::chrono::nanoseconds length)
    {
        return [this, what, length](const StepResult& s, size_t n) {
            line_.End();
            std::cout << StepLine(what, n, s, length, o_.objective) << std::flush;
        };
    }

    std::vector<PostRecord> posts;     // every POST of every run, for the post log's check
    std::optional<Report> best;        // the highest step that held
    std::optional<Report> confirming;  // the confirming run that held
    std::vector<nlohmann::json> steps;
    std::vector<nlohmann::json> confirmations;

private:
    void Keep(std::vector<nlohmann::json>& into, double rate, const StepResult& s, bool held,
              bool second_try, const Report& r)
    {
        into.push_back({{"rate", rate},
                        {"achieved", s.achieved},
                        {o_.objective.name + "_us", s.latency_us},
                        {"valid", s.valid},
                        {"kept_up", s.kept_up},
                        {"held", held},
                        {"second_try", second_try},
                        {"problem", s.problem},
                        {"start_unix", r.start_unix},
                        {"report", ToJson(r)}});
    }

    const Options& o_;
    const Target& target_;
    const SetupData& setup_;
    ProgressLine& line_;
    RunSettings step_;  // the next run's settings
};

// --- The search's settings and verdicts ---------------------------------------------------

CapacitySearch SearchOf(const Options& o)
{
    CapacitySearch search;
    search.objective = o.objective;
    search.start_rate = o.capacity_start;
    search.max_rate = o.capacity_max;
    search.tolerance = o.capacity_tolerance / 100;
    return search;
}

Confirmation ConfirmationOf(const Options& o, const CapacitySearch& search)
{
    Confirmation confirmation;
    confirmation.tolerance = search.tolerance;
    confirmation.min_rate = search.min_rate;
    confirmation.tries = o.confirm_tries;
    return confirmation;
}

// The line that names the search's figure, or says that no rate held.
std::string CapacityVerdict(const Options& o, const CapacityResult& found)
{
    if (!found.capacity)
        return fmt::format(
            "capacity: none: not even {} req/s held {} <= {} with every answer "
            "valid",
            GroupedRate(found.steps.empty() ? 0 : found.steps.back().rate), o.objective.name,
            FormatLatency(o.objective.bound_us));
    const StepResult& c = *found.capacity;
    std::string verdict =
        fmt::format("capacity: {} req/s at {} {}, all answers valid", GroupedRate(c.rate),
                    o.objective.name, FormatLatency(c.latency_us));
    if (c.rate >= o.capacity_max)
        verdict += " (the highest rate tried: --capacity-max)";
    return verdict;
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

// --- The report ------------------------------------------------------------------------------

// What the search ended with, for its report.
struct CapacityOutcome {
    CapacityResult found;
    ConfirmResult confirmed;
    bool to_confirm = false;  // the figure had to be confirmed
    std::string verdict;
    std::string confirm_verdict;  // when to_confirm
};

// The report: the capacity step's (or, when no step held, one that names the server), with the
// post log's checks added and every step and confirming run under "capacity".
Report CapacityReport(const Options& o, CapacityRuns& runs, const CapacityOutcome& out,
                      const Findings& log_findings, bool log_checked)
{
    Report r = runs.best ? *runs.best : Report{};
    if (!runs.best) {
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
    const CapacityResult& found = out.found;
    const StepResult* held = out.confirmed.confirmed ? &*out.confirmed.confirmed : nullptr;
    r.capacity = {{"objective", fmt::format("{}={}us", o.objective.name, o.objective.bound_us)},
                  {"tolerance_percent", o.capacity_tolerance},
                  {"rate", found.capacity ? found.capacity->rate : 0.0},
                  {"latency_us", found.capacity ? found.capacity->latency_us : 0},
                  {"verdict", out.verdict},
                  {"steps", runs.steps},
                  {"confirm_s", static_cast<double>(o.confirm.count()) / 1e9},
                  {"confirm_tries", o.confirm_tries},
                  {"confirmed", held != nullptr},
                  {"confirmed_rate", held ? held->rate : 0.0},
                  {"confirmed_latency_us", held ? held->latency_us : 0},
                  {"confirmed_p99_us",
                   runs.confirming ? runs.confirming->All().latency.Percentile(99) : uint64_t{0}},
                  {"confirmed_verdict", out.confirm_verdict},
                  {"confirmations", runs.confirmations}};
    return r;
}

// Prints the capacity step's report, the confirming run's and the verdicts, and writes the
// files; the exit status.
int PrintCapacity(const Options& o, const CapacityRuns& runs, const CapacityOutcome& out,
                  const Report& r, bool interrupted)
{
    if (runs.best)
        std::cout << "\nthe capacity step:\n";
    int status = 1;
    if (runs.best)
        status = Finish(o, r);
    else
        WriteOutputs(o, r);
    if (runs.confirming)
        std::cout << "\nthe confirming run:\n" << FormatReport(*runs.confirming);
    std::cout << out.verdict << "\n";
    if (out.to_confirm)
        std::cout << out.confirm_verdict << "\n";
    if (interrupted)
        std::cerr << "quorvload: interrupted: the search did not finish\n";
    if (out.to_confirm && !out.confirmed.confirmed)
        status = 1;
    return interrupted || !out.found.capacity ? 1 : status;
}

}  // namespace

int RunCapacity(const Options& o, const Target& target)
{
    ProgressLine line(o.quiet);
    auto setup = Prepare(o, target, line);
    if (!setup)
        return 1;
    CapacityRuns runs(o, target, *setup, line);
    CapacitySearch search = SearchOf(o);
    CapacityOutcome out;
    bool confirm = o.confirm.count() > 0;
    try {
        out.found = FindCapacity(
            search, [&](double rate) { return runs.Measure(rate, o.run.duration, false); },
            runs.Shown("step", std::chrono::nanoseconds(0)));
        if (out.found.capacity && !out.found.interrupted && confirm)
            out.confirmed = ConfirmCapacity(
                ConfirmationOf(o, search), o.objective, out.found.capacity->rate,
                [&](double rate) { return runs.Measure(rate, o.confirm, true); },
                runs.Shown("confirm", o.confirm));
    } catch (const std::runtime_error& e) {
        line.End();
        std::cerr << "quorvload: " << e.what() << "\n";
        return 1;
    }
    bool interrupted = out.found.interrupted || out.confirmed.interrupted;
    Findings log_findings(static_cast<size_t>(o.examples));
    bool log_checked = (o.reset || o.check_post_log) && o.run.validate && !interrupted;
    if (log_checked && !CheckLog(o, target, *setup, runs.posts, log_findings, line)) {
        log_checked = false;
        interrupted = true;
    }
    line.End();
    out.verdict = CapacityVerdict(o, out.found);
    out.to_confirm = out.found.capacity && confirm && !out.found.interrupted;
    if (out.to_confirm)
        out.confirm_verdict = ConfirmVerdict(o, out.confirmed);
    Report r = CapacityReport(o, runs, out, log_findings, log_checked);
    return PrintCapacity(o, runs, out, r, interrupted);
}

}  // namespace quorvload
