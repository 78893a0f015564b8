// The command line of quorvload and of its subcommands merge, compare and report.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvload/core/mix.h"
#include "quorvload/core/settings.h"
#include "quorvload/run/capacity.h"

namespace quorvload {

struct Options {
    RunSettings run;
    bool reset = false;
    bool reset_only = false;      // send the Reset and end
    bool check_post_log = false;  // fetch and check the post log at the end (implied by --reset)
    int maxload = 0;              // 0: --connections
    int pttime = 0;               // 0: warm-up plus duration
    int maxthread = 0;            // 0: --threads
    std::string exp;              // empty: -pttime,pttime
    std::string json;
    std::string plot;
    std::string report_html;  // --report: the HTML report
    int examples = 3;
    bool quiet = false;

    // --find-capacity
    bool find_capacity = false;
    Objective objective;
    double capacity_start = 1000;
    double capacity_max = 10'000'000;
    double capacity_tolerance = 5;  // percent
    // The confirming runs' length (0: the search's figure is not confirmed) and how many of
    // them may be made, each a tolerance below the last that failed.
    std::chrono::nanoseconds confirm{std::chrono::seconds(30)};
    int confirm_tries = 10;

    bool merge = false;
    bool compare = false;      // quorvload compare A.json B.json ...
    bool report_only = false;  // quorvload report RUN.json --report FILE.html
    bool force = false;
    std::vector<std::string> inputs;
};

// Reads --start-at: seconds since the epoch ("1766570400", "@1766570400.5") or a time of day
// "HH:MM[:SS]" in this machine's local time, today; nothing when it is neither.
std::optional<double> ParseStartAt(std::string_view text, double now_unix);

// Fills options from the command line. Returns nothing when the run should go on, or the exit
// status to end with: 0 after --help, 2 after a usage error (already reported on stderr).
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

}  // namespace quorvload
