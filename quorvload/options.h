// The command line of quorvload and of its subcommands merge, compare and report.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvload/capacity.h"
#include "quorvload/mix.h"

namespace quorvload {

struct Options {
    std::string url;
    int connections = 16;
    int threads = 0;  // 0: set from the machine's cores
    std::chrono::nanoseconds duration{std::chrono::seconds(10)};
    std::chrono::nanoseconds warmup{std::chrono::seconds(2)};
    std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
    double rate = 0;
    MixConfig mix;
    std::string script_name = "/quorvext";
    bool reset = false;
    bool reset_only = false;      // send the Reset and end
    bool check_post_log = false;  // fetch and check the post log at the end (implied by --reset)
    int maxload = 0;              // 0: --connections
    int pttime = 0;               // 0: warm-up plus duration
    int maxthread = 0;            // 0: --threads
    std::string exp;              // empty: -pttime,pttime
    bool validate = true;
    std::string json;
    std::string plot;
    std::string report_html;  // --report: the HTML report
    int examples = 3;
    double max_retry_percent = 0.1;
    uint64_t seed = 1;
    int64_t client_base = 0;
    std::string remote_addr;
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
    // --start-at: wall-clock second of the load's start; 0: at once
    double start_at_unix = 0;

    bool merge = false;
    bool compare = false;      // quorvload compare A.json B.json ...
    bool report_only = false;  // quorvload report RUN.json --report FILE.html
    bool force = false;
    std::vector<std::string> inputs;
};

// The settings that shape a run's load, as text, so that merged runs can be compared.
std::string SettingsText(const Options& o);

// Reads --start-at: seconds since the epoch ("1766570400", "@1766570400.5") or a time of day
// "HH:MM[:SS]" in this machine's local time, today; nothing when it is neither.
std::optional<double> ParseStartAt(std::string_view text, double now_unix);

// Reads "30s", "500ms", "2m", "1h" or a plain number of seconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Fills options from the command line. Returns nothing when the run should go on, or the exit
// status to end with: 0 after --help, 2 after a usage error (already reported on stderr).
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

}  // namespace quorvload
