// The comparison of runs (server A against server B, this build against the last): first
// whether they can be compared at all (the same load, asked the same way), then per kind the
// rate and latency percentiles of each run with the ratio to the first. A run whose answers were
// not all valid is marked, so that nobody ranks a server that answered wrong.
#pragma once

#include <string>
#include <vector>

#include "quorvload/report/report.h"

namespace quorvload {

struct Comparison {
    // Settings that differ between the runs (the comparison is refused unless forced), one
    // sentence each naming the runs and their values.
    std::vector<std::string> differences;
    // Differences that do not make the figures incomparable (the script's path, the warm-up).
    std::vector<std::string> notes;
    // Per run: why its figures cannot be trusted (empty: valid).
    std::vector<std::vector<std::string>> problems;
    // Every run is a capacity search: their capacities are compared rather than their rates.
    bool capacities = false;

    bool AllValid() const;
};

// Checks that runs (named by names, the first the reference) can be compared: the same mix,
// classes, directories and duration, the same loop with the same rate (open loop) or the same
// connections (closed loop), or for capacity searches the same objective; and whether each run
// was valid.
Comparison CompareRuns(const std::vector<Report>& runs, const std::vector<std::string>& names);

// The text form: each run with its verdict, then a table per kind (kinds answered in any run,
// then all) of rate/s, p50, p90, p99, p99.9 and max with the ratio to the first run.
std::string FormatComparison(const std::vector<Report>& runs, const std::vector<std::string>& names,
                             const Comparison& c);

// The comparison as one self-contained HTML page: the verdicts, the differences, the tables, and
// per kind the runs' latency spectra overlaid.
std::string RenderComparisonHtml(const std::vector<Report>& runs,
                                 const std::vector<std::string>& names, const Comparison& c);

}  // namespace quorvload
