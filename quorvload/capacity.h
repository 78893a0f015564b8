// The search for a server's capacity: the highest open-loop rate at which every answer is valid
// and a latency objective holds. A coarse ramp doubles the rate until a step fails, then a
// bisection narrows the rate between the last step that held and the first that did not until
// the two lie within a tolerance. A rate that misses only the latency objective is run once
// more before it counts as failed. The search only decides the next rate; running a step is the
// caller's (each step is a whole run with its own warm-up).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvload {

// "p99=10ms": a percentile of the latency of all answers and its bound.
struct Objective {
    double percentile = 99;
    std::string name = "p99";
    uint64_t bound_us = 10'000;
};
// Reads "pNN=DURATION" (p50, p90, p99, p99.9 or any pNN between 0 and 100); nothing when the
// text is not of that form.
std::optional<Objective> ParseObjective(std::string_view text);

struct StepResult {
    double rate = 0;          // asked for
    double achieved = 0;      // answers per second measured
    uint64_t latency_us = 0;  // the objective's percentile
    bool valid = true;        // no validation failure, no error, retries within their share
    bool kept_up = true;      // every request due within the step was sent
    bool interrupted = false;
    bool second_try = false;  // the rate run again after it missed only the objective
    std::string problem;      // why the step failed, for the user
    bool Held(const Objective& o) const { return valid && kept_up && latency_us <= o.bound_us; }
};

struct CapacitySearch {
    Objective objective;
    double start_rate = 1000;
    double max_rate = 10'000'000;
    double min_rate = 1;
    double tolerance = 0.05;    // the bisection stops when (high - low) <= tolerance x low
    bool second_chance = true;  // a rate that missed only the latency objective runs again
};

struct CapacityResult {
    std::vector<StepResult> steps;
    std::optional<StepResult> capacity;  // the highest step that held
    bool interrupted = false;
};

// Runs steps through run(rate) as the search decides, and after each calls shown(step).
CapacityResult FindCapacity(const CapacitySearch& search,
                            const std::function<StepResult(double)>& run,
                            const std::function<void(const StepResult&, size_t)>& shown);

// "187,000"
std::string GroupedRate(double rate);

}  // namespace quorvload
