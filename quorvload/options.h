// The command line of quorvload and of `quorvload merge`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    int maxload = 0;    // 0: --connections
    int pttime = 0;     // 0: warm-up plus duration
    int maxthread = 0;  // 0: --threads
    std::string exp;    // empty: -pttime,pttime
    bool validate = true;
    std::string json;
    std::string plot;
    int examples = 3;
    double max_retry_percent = 0.1;
    uint64_t seed = 1;
    int64_t client_base = 0;
    std::string remote_addr;
    bool quiet = false;

    bool merge = false;
    std::vector<std::string> inputs;
};

// Reads "30s", "500ms", "2m", "1h" or a plain number of seconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Fills options from the command line. Returns nothing when the run should go on, or the exit
// status to end with: 0 after --help, 2 after a usage error (already reported on stderr).
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

}  // namespace quorvload
