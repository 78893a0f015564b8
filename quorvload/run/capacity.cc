#include "quorvload/run/capacity.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "quorvload/core/settings.h"

namespace quorvload {

std::optional<Objective> ParseObjective(std::string_view text)
{
    size_t eq = text.find('=');
    if (text.size() < 2 || text[0] != 'p' || eq == std::string_view::npos)
        return std::nullopt;
    std::string_view number = text.substr(1, eq - 1);
    double p = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), p);
    if (ec != std::errc() || end != number.data() + number.size() || !(p > 0) || !(p <= 100))
        return std::nullopt;
    auto bound = ParseDuration(text.substr(eq + 1));
    if (!bound || bound->count() < 1000)
        return std::nullopt;
    Objective o;
    o.percentile = p;
    o.name = std::string(text.substr(0, eq));
    o.bound_us = static_cast<uint64_t>(bound->count() / 1000);
    return o;
}

StepResult JudgeStep(const StepFigures& f)
{
    StepResult s;
    s.achieved = f.measured_s > 0 ? f.answers / f.measured_s : 0;
    s.latency_us = f.latency_us;
    s.valid = f.passed;
    // A request or two due at the very end may miss the end by a scheduling delay; more than a
    // thousandth of them means the server (or the driver) fell behind the rate.
    s.kept_up = f.behind_at_end * 1000 <= f.requests;
    return s;
}

CapacityResult FindCapacity(const CapacitySearch& search,
                            const std::function<StepResult(double)>& run,
                            const std::function<void(const StepResult&, size_t)>& shown)
{
    CapacityResult r;
    auto step = [&](double rate) {
        StepResult s = run(rate);
        s.rate = rate;
        r.steps.push_back(s);
        shown(r.steps.back(), r.steps.size());
        if (s.interrupted)
            r.interrupted = true;
        // A step that failed on latency alone (every answer valid, the rate kept) runs once
        // more: one stall of a shared machine should not set the capacity; an overloaded
        // server misses the objective again.
        if (!s.Held(search.objective) && s.valid && s.kept_up && !r.interrupted &&
            search.second_chance) {
            s = run(rate);
            s.rate = rate;
            s.second_try = true;
            r.steps.push_back(s);
            shown(r.steps.back(), r.steps.size());
            if (s.interrupted)
                r.interrupted = true;
        }
        bool held = s.Held(search.objective);
        if (held && (!r.capacity || rate > r.capacity->rate))
            r.capacity = s;
        return held;
    };
    // The ramp: doubling up from the start while steps hold, halving down while they do not.
    double low = 0, high = 0;
    double rate = std::clamp(search.start_rate, search.min_rate, search.max_rate);
    if (step(rate)) {
        low = rate;
        while (!r.interrupted && low < search.max_rate) {
            rate = std::min(low * 2, search.max_rate);
            if (!step(rate)) {
                high = rate;
                break;
            }
            low = rate;
        }
        if (high == 0)
            return r;  // held up to the highest rate allowed
    } else {
        high = rate;
        while (!r.interrupted && high > search.min_rate) {
            rate = std::max(high / 2, search.min_rate);
            if (step(rate)) {
                low = rate;
                break;
            }
            high = rate;
        }
        if (low == 0)
            return r;  // not even the lowest rate held
    }
    // The bisection, on whole requests per second.
    while (!r.interrupted && high - low > search.tolerance * low && high - low > 1) {
        rate = std::round((low + high) / 2);
        if (step(rate))
            low = rate;
        else
            high = rate;
    }
    return r;
}

ConfirmStep NextConfirmation(const Confirmation& c, const Objective& objective, double found,
                             const std::vector<StepResult>& runs)
{
    using Action = ConfirmStep::Action;
    if (runs.empty())
        return found >= c.min_rate ? ConfirmStep{Action::kRun, found} : ConfirmStep{};
    const StepResult& last = runs.back();
    if (last.interrupted)
        return {};
    if (last.Held(objective))
        return {Action::kConfirmed, last.rate};
    if (static_cast<int>(runs.size()) >= c.tries)
        return {};
    double next = std::round(last.rate / (1 + c.tolerance));
    // At low rates the division may round back to the rate that failed: one less, then.
    next = std::min(next, last.rate - 1);
    if (next < c.min_rate)
        return {};
    return {Action::kRun, next};
}

ConfirmResult ConfirmCapacity(const Confirmation& c, const Objective& objective, double found,
                              const std::function<StepResult(double)>& run,
                              const std::function<void(const StepResult&, size_t)>& shown)
{
    ConfirmResult r;
    while (true) {
        ConfirmStep next = NextConfirmation(c, objective, found, r.runs);
        if (next.action == ConfirmStep::Action::kConfirmed) {
            r.confirmed = r.runs.back();
            break;
        }
        if (next.action == ConfirmStep::Action::kNone)
            break;
        StepResult s = run(next.rate);
        s.rate = next.rate;
        r.runs.push_back(s);
        shown(r.runs.back(), r.runs.size());
        if (s.interrupted)
            r.interrupted = true;
    }
    return r;
}

}  // namespace quorvload
