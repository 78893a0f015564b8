// The settings of one run: what the command line fills, the engine runs and the report records,
// one value handed along rather than copied field by field.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvload/core/mix.h"

namespace quorvload {

struct RunSettings {
    std::string url;
    int connections = 16;
    int threads = 0;  // set by the options: the cores, at most 4, at most the connections
    double rate = 0;  // total requests per second of the open loop; 0: closed loop
    std::chrono::nanoseconds duration{std::chrono::seconds(10)};
    std::chrono::nanoseconds warmup{std::chrono::seconds(2)};
    std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
    MixConfig mix;
    std::string script_name = "/quorvext";
    bool validate = true;
    std::string remote_addr;  // expected REMOTE_ADDR; empty: each connection's own address
    uint64_t seed = 1;
    int64_t client_base = 0;         // the POSTs' client numbers start after it
    double start_at_unix = 0;        // wall-clock second the load starts at; 0: at once
    double max_retry_percent = 0.1;  // more retries than this share of the requests fail the run
};

// The settings that shape a run's load, as text, so that merged runs can be compared.
std::string SettingsText(const RunSettings& s);

// Reads "30s", "500ms", "2m", "1h" or a plain number of seconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

inline double Seconds(std::chrono::nanoseconds length)
{
    return static_cast<double>(length.count()) / 1e9;
}

}  // namespace quorvload
