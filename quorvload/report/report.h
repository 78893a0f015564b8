// The figures of a run, or of several runs merged, and their three forms: the end table, the
// JSON file (mergeable: the histograms keep their fixed buckets) and, in plot.h, the SVG plot.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quorvload/core/figures.h"
#include "quorvload/core/findings.h"
#include "quorvload/core/settings.h"

namespace quorvload {

// The settings of a report before a run fills them: no connections, no warm-up.
inline RunSettings NoRunSettings()
{
    RunSettings s;
    s.connections = 0;
    s.warmup = std::chrono::nanoseconds(0);
    return s;
}

struct Report {
    // The run's settings. A report read from its JSON has those the JSON keeps: url, rate,
    // connections, threads, warmup, validate, max_retry_percent, client_base, start_at_unix; the
    // rest of what shapes the load only as `settings`, in text. After a merge: the rates,
    // connections and threads added up, the longest warm-up, validate when every run validated.
    RunSettings run = NoRunSettings();
    std::string mode = "closed";  // "closed", "open", or "mixed" after merging both
    int runs = 1;
    double start_unix = 0;  // when measuring started
    double duration_s = 0;  // measured seconds
    bool post_log_checked = false;
    std::array<KindStats, kKindCount> kinds;
    uint64_t connection_errors = 0;  // measured errors while no request was open
    uint64_t in_flight_at_end = 0;
    uint64_t behind_at_end = 0;
    uint64_t requests = 0;  // requests sent, warm-up included
    uint64_t retried = 0;   // of them, sent again after the server closed a kept connection
    // Over the whole run, warm-up included.
    std::array<Tally, kCheckCount> checks;
    std::array<Tally, kErrorCount> errors;
    std::vector<Bin> timeline;
    // What a merge compares beside the client base and the shared start: the settings that shape
    // the load (mix, classes, dirs, script, checks, duration, warm-up) as text.
    std::string settings;
    // --find-capacity: the search's steps and result.
    nlohmann::json capacity;
    // merge: a row per driver (its name, settings and main figures), in the JSON of a merge only.
    nlohmann::json drivers;

    KindStats All() const;
    uint64_t FailureCount() const;
    uint64_t ErrorCount() const;
    bool TooManyRetries() const;
    // Whether the run passed: no failure, no error, retries within their share.
    bool Passed() const { return !FailureCount() && !ErrorCount() && !TooManyRetries(); }
};

// Why the run's figures cannot be trusted, one reason a line ("2 validation failures (body 2)",
// "answers not checked (--no-validate)"); empty for a valid run: answers checked, every check
// passed, no error, retries within their share.
std::vector<std::string> RunProblems(const Report& r);

// The end table and, below it, every failure and error by kind with its first examples.
std::string FormatReport(const Report& r);
// 850us, 1.23ms, 12.3ms, 2.01s
std::string FormatLatency(uint64_t us);
// "187,000"
std::string GroupedRate(double rate);

nlohmann::json ToJson(const Report& r);
// Throws std::runtime_error naming what is missing, does not fit, or lies past what a run can
// reach (counts past 2^53, seconds past 1e9, out-of-order timelines).
Report ReportFromJson(const nlohmann::json& j);
// Reads the report file at path; throws std::runtime_error with the path in its text.
Report ReadReportFile(const std::string& path);
// Adds runs that ran side by side (from several client machines, say): counts and histograms add
// exactly, timelines line up by wall-clock second, examples are kept up to `examples` per kind;
// each run becomes a row of `drivers`, named after names[i]. Throws std::runtime_error when the
// sums would pass what a report may hold.
Report Merge(const std::vector<Report>& runs, size_t examples,
             const std::vector<std::string>& names = {});

// Whether runs can be merged into one: an error text when some run's measured interval does not
// overlap the others' (they did not run side by side); warnings when targets or settings differ.
struct MergeCheck {
    std::optional<std::string> error;
    std::vector<std::string> warnings;
};
MergeCheck CheckMergeable(const std::vector<Report>& runs, const std::vector<std::string>& names);

}  // namespace quorvload
