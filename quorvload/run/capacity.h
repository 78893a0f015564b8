// The search for a server's capacity: the highest open-loop rate at which every answer is valid
// and a latency objective holds. A coarse ramp doubles the rate until a step fails, then a
// bisection narrows the rate between the last step that held and the first that did not until
// the two lie within a tolerance. A rate that misses only the latency objective is run once
// more before it counts as failed. The search only decides the next rate; running a step is the
// caller's (each step is a whole run with its own warm-up).
//
// The search's figure then goes through a confirmation: a longer run at that rate, and while it
// fails, at rates a tolerance lower each, up to a number of tries. A short step near the limit
// holds by luck as often as not on a shared machine; the confirmed figure is the one a user can
// quote, and the one a plain run of that length at that rate reproduces.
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

// The figures of one step's run that judge it.
struct StepFigures {
    double measured_s = 0;       // seconds measured
    uint64_t answers = 0;        // answers within them
    uint64_t latency_us = 0;     // the objective's percentile of their latency
    bool passed = true;          // no validation failure, no error, retries within their share
    uint64_t requests = 0;       // requests sent, warm-up included
    uint64_t behind_at_end = 0;  // requests due within the run that were never sent
};

// Judges a step from its figures: the rate achieved, its latency, whether it was valid, and
// whether it kept up with the rate (at most a thousandth of its requests due left unsent at the
// end). The rate, the interruption and the problem's text are the caller's to fill in.
StepResult JudgeStep(const StepFigures& f);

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

struct Confirmation {
    double tolerance = 0.05;  // each rate tried after a failure is this much below the last
    double min_rate = 1;
    int tries = 10;  // confirming runs at most, the first at the search's figure included
};

// What the confirmation does next.
struct ConfirmStep {
    enum class Action {
        kRun,        // run at `rate`
        kConfirmed,  // `rate` held: the confirmed figure
        kNone,       // no rate held within the tries (or the lowest rate failed, or a stop came)
    };
    Action action = Action::kNone;
    double rate = 0;
    bool operator==(const ConfirmStep&) const = default;
};

// Decides the confirmation's next move from the search's figure and the confirming runs so far
// (in order, each with its rate): the first run is at the figure itself; after a run that held,
// its rate is the confirmed one; after one that failed, the next is the failed rate divided by
// (1 + tolerance), in whole requests per second, while tries remain and it is at least min_rate.
ConfirmStep NextConfirmation(const Confirmation& c, const Objective& objective, double found,
                             const std::vector<StepResult>& runs);

struct ConfirmResult {
    std::vector<StepResult> runs;
    std::optional<StepResult> confirmed;  // the run that held
    bool interrupted = false;
};

// Runs confirming runs through run(rate) as NextConfirmation decides, and after each calls
// shown(run, its number).
ConfirmResult ConfirmCapacity(const Confirmation& c, const Objective& objective, double found,
                              const std::function<StepResult(double)>& run,
                              const std::function<void(const StepResult&, size_t)>& shown);

}  // namespace quorvload
