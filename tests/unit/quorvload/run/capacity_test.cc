// The capacity search against model servers whose capacity is known: it must end within its
// tolerance below the true figure, never above it, whatever rate it starts from.
#include "quorvload/run/capacity.h"

#include <gtest/gtest.h>

namespace quorvload {
namespace {

// These tests run the capacity search and its confirmation against functions that stand in for a
// load run, so the right answer is known. ParseObjective reads the latency bound and JudgeStep
// turns a run's figures into a StepResult. FindCapacity calls the given function with one rate
// after another and narrows down to the highest that holds; ConfirmCapacity then runs at such a
// figure and steps down until a rate holds or the tries are used up. A step holds if its latency
// meets the objective, its answers are valid and the driver kept up.
TEST(ParseObjective, ReadsAPercentileAndABound)
{
    // The percentile has to be above 0 and may be 100, and a bound of zero is refused like an
    // unknown unit. Bounds are kept in microseconds, so 2s becomes 2,000,000.
    struct Case {
        const char* text;
        bool ok;
        double percentile;
        uint64_t bound_us;
    } cases[] = {
        {"p99=10ms", true, 99, 10'000},
        {"p99.9=2s", true, 99.9, 2'000'000},
        {"p50=500ms", true, 50, 500'000},
        {"p100=1ms", true, 100, 1'000},
        {"p99", false, 0, 0},
        {"99=10ms", false, 0, 0},
        {"p0=1ms", false, 0, 0},
        {"p101=1ms", false, 0, 0},
        {"p99=10xs", false, 0, 0},
        {"p99=0ms", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto o = ParseObjective(c.text);
        ASSERT_EQ(o.has_value(), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(o->percentile, c.percentile) << c.text;
        EXPECT_EQ(o->bound_us, c.bound_us) << c.text;
    }
    // The name is the part before the equals sign, with the percentile as it was written.
    EXPECT_EQ(ParseObjective("p99.9=1ms")->name, "p99.9");
}

TEST(JudgeStep, KeepsUpWhileAThousandthOrLessOfTheRequestsWasNeverSent)
{
    // 1000 answers in 2.0 s make a rate of 500. The last figure, requests left unsent, is held
    // against the one before it: 2 of 2000 is a thousandth and passes, 2 of 1999 is more and
    // fails. With nothing sent, a single request left over is already too many.
    struct Case {
        StepFigures figures;
        double achieved;
        bool valid;
        bool kept_up;
    } cases[] = {
        {{2.0, 1000, 500, true, 1200, 0}, 500, true, true},
        {{2.0, 1000, 500, true, 1200, 1}, 500, true, true},
        {{2.0, 1000, 500, true, 2000, 2}, 500, true, true},   // exactly a thousandth
        {{2.0, 1000, 500, true, 1999, 2}, 500, true, false},  // just over it
        {{2.0, 1000, 500, false, 1200, 0}, 500, false, true},
        {{0.0, 0, 0, true, 0, 0}, 0, true, true},  // nothing measured: no rate, no division
        {{0.0, 0, 0, true, 0, 1}, 0, true, false},
    };
    for (const auto& c : cases) {
        StepResult s = JudgeStep(c.figures);
        EXPECT_EQ(s.achieved, c.achieved) << c.figures.requests << " " << c.figures.behind_at_end;
        EXPECT_EQ(s.latency_us, c.figures.latency_us);
        EXPECT_EQ(s.valid, c.valid) << c.figures.requests << " " << c.figures.behind_at_end;
        EXPECT_EQ(s.kept_up, c.kept_up) << c.figures.requests << " " << c.figures.behind_at_end;
    }
}

// A server that keeps the objective up to `capacity` requests per second: latency grows with
// the load and passes the bound there.
StepResult Model(double rate, double capacity, const Objective& o)
{
    // At half the capacity this gives half the bound, and at the capacity the bound itself. The
    // rate field is left unset, because the search fills it in from the rate it asked for.
    StepResult s;
    s.achieved = rate;
    s.latency_us = static_cast<uint64_t>(o.bound_us * rate / capacity);
    return s;
}

TEST(FindCapacity, EndsWithinItsToleranceBelowTheTrueCapacity)
{
    // The starts lie on both sides of the capacities, so the search has to work its way down, as
    // from 1,000 to 33, as well as up.
    for (double capacity : {187'000.0, 950.0, 1'000.0, 33.0, 5'000'000.0}) {
        for (double start : {1'000.0, 100'000.0}) {
            CapacitySearch search;
            search.start_rate = start;
            std::vector<double> tried;
            auto result = FindCapacity(
                search,
                [&](double rate) {
                    tried.push_back(rate);
                    return Model(rate, capacity, search.objective);
                },
                [](const StepResult&, size_t) {});
            ASSERT_TRUE(result.capacity) << capacity << " from " << start;
            double found = result.capacity->rate;
            EXPECT_LE(found, capacity) << capacity << " from " << start;
            // With a tolerance of 5 percent and a capacity of 950 the lowest figure accepted is
            // 950 / 1.05 - 1, about 903.8. The 1 leaves a little room at low rates.
            EXPECT_GE(found, capacity / (1 + search.tolerance) - 1)
                << capacity << " from " << start;
            EXPECT_EQ(result.steps.size(), tried.size());
            // Going from 1,000 to 5,000,000 in fixed steps of 1,000 would take thousands of runs,
            // so this limit asks for steps that grow with the rate.
            EXPECT_LT(tried.size(), 40u);
        }
    }
}

TEST(FindCapacity, CountsAnInvalidOrLaggingStepAsFailed)
{
    // Latency holds at every rate, but answers go wrong above 10,000 req/s, and the driver
    // falls behind above 20,000: only validity decides.
    for (bool invalid : {true, false}) {
        CapacitySearch search;
        auto result = FindCapacity(
            search,
            [&](double rate) {
                StepResult s;
                s.latency_us = 100;
                // One flag is changed per pass and the other keeps its default, so each is shown
                // to fail a step by itself.
                if (invalid)
                    s.valid = rate <= 10'000;
                else
                    s.kept_up = rate <= 20'000;
                return s;
            },
            [](const StepResult&, size_t) {});
        ASSERT_TRUE(result.capacity);
        double limit = invalid ? 10'000 : 20'000;
        EXPECT_LE(result.capacity->rate, limit);
        EXPECT_GE(result.capacity->rate, limit / 1.05 - 1);
    }
}

TEST(FindCapacity, RunsARateThatMissedTheObjectiveOnceMore)
{
    // A server of 50,000 req/s that stalls once, at the first step of 32,000.
    CapacitySearch search;
    int calls_at_32k = 0;
    auto result = FindCapacity(
        search,
        [&](double rate) {
            StepResult s = Model(rate, 50'000, search.objective);
            // The counter goes up only at 32,000, since the right side of && is skipped at other
            // rates. The first run there is three times over the bound; the second gets the
            // model's 6,400 us and holds.
            if (rate == 32'000 && calls_at_32k++ == 0)
                s.latency_us = search.objective.bound_us * 3;
            return s;
        },
        [](const StepResult&, size_t) {});
    ASSERT_TRUE(result.capacity);
    // Had the stall been final, the search would have ended below 32,000, far from the 47,618
    // asked for here.
    EXPECT_GE(result.capacity->rate, 50'000 / 1.05 - 1);
    EXPECT_EQ(calls_at_32k, 2);
    // A failure of validity is not tried again.
    size_t runs = 0;
    FindCapacity(
        search,
        [&](double) {
            ++runs;
            StepResult s;
            s.valid = false;
            return s;
        },
        [](const StepResult&, size_t) {});
    // Half of 1.95 is below the lowest rate, so the last run is at that rate itself. Running each
    // one twice would make 22.
    EXPECT_EQ(runs, 11u);  // 1000, 500, ..., 1.95, 1: one run each
}

TEST(FindCapacity, ReportsNoCapacityOrTheCeiling)
{
    CapacitySearch search;
    search.max_rate = 64'000;
    auto never = FindCapacity(
        search,
        [](double) {
            StepResult s;
            s.valid = false;
            return s;
        },
        [](const StepResult&, size_t) {});
    EXPECT_FALSE(never.capacity);
    // The search gives up only after the lowest rate has failed too.
    EXPECT_EQ(never.steps.back().rate, search.min_rate);

    auto always = FindCapacity(
        search, [](double) { return StepResult{}; }, [](const StepResult&, size_t) {});
    ASSERT_TRUE(always.capacity);
    // The ceiling is run itself and reported exactly, with no tolerance taken off.
    EXPECT_EQ(always.capacity->rate, 64'000);

    // A stop ends the search after the step it came in.
    size_t calls = 0;
    auto stopped = FindCapacity(
        search,
        [&](double) {
            StepResult s;
            // True on the second call alone, so a third call would show that the search went on
            // after the stop.
            s.interrupted = ++calls == 2;
            return s;
        },
        [](const StepResult&, size_t) {});
    EXPECT_TRUE(stopped.interrupted);
    EXPECT_EQ(calls, 2u);
}

TEST(NextConfirmation, RunsAtTheFigureThenStepsDownUntilARateHolds)
{
    using Action = ConfirmStep::Action;
    Objective objective;  // p99 <= 10 ms
    // A confirming run so far: its rate and how it went.
    enum Outcome { kHeld, kSlow, kInvalid, kBehind, kStopped };
    struct Run {
        double rate;
        Outcome outcome;
    };
    // The next rate is the last one divided by 1 + tolerance and rounded to a whole number:
    // 100,000 / 1.05 gives 95,238, and that / 1.05 is 90,702.9, so 90,703. At 10 the result 9.5
    // would round back to 10, which is why a step goes down by at least one. An empty want is a
    // default ConfirmStep, which neither runs nor confirms.
    struct Case {
        const char* what;
        double found;
        double tolerance;
        int tries;
        std::vector<Run> runs;
        ConfirmStep want;
    } cases[] = {
        {"the first run is at the figure", 100'000, 0.05, 5, {}, {Action::kRun, 100'000}},
        {"a figure below the lowest rate is not run", 0.5, 0.05, 5, {}, {}},
        {"the figure held", 100'000, 0.05, 5, {{100'000, kHeld}}, {Action::kConfirmed, 100'000}},
        {"too slow: a tolerance lower",
         100'000,
         0.05,
         5,
         {{100'000, kSlow}},
         {Action::kRun, 95'238}},
        {"invalid answers step down too",
         100'000,
         0.05,
         5,
         {{100'000, kInvalid}},
         {Action::kRun, 95'238}},
        {"so does falling behind", 100'000, 0.10, 5, {{100'000, kBehind}}, {Action::kRun, 90'909}},
        {"a lower rate held",
         100'000,
         0.05,
         5,
         {{100'000, kSlow}, {95'238, kHeld}},
         {Action::kConfirmed, 95'238}},
        {"each step from the last rate tried",
         100'000,
         0.05,
         5,
         {{100'000, kSlow}, {95'238, kSlow}},
         {Action::kRun, 90'703}},
        {"the tries are used up", 100'000, 0.05, 2, {{100'000, kSlow}, {95'238, kSlow}}, {}},
        {"the last try may still hold",
         100'000,
         0.05,
         2,
         {{100'000, kSlow}, {95'238, kHeld}},
         {Action::kConfirmed, 95'238}},
        {"one try: the figure or nothing", 100'000, 0.05, 1, {{100'000, kSlow}}, {}},
        {"a stop ends the confirmation", 100'000, 0.05, 5, {{100'000, kStopped}}, {}},
        {"a low rate steps down by one at least", 10, 0.05, 5, {{10, kSlow}}, {Action::kRun, 9}},
        {"nothing below the lowest rate", 1, 0.05, 5, {{1, kSlow}}, {}},
    };
    for (const auto& c : cases) {
        Confirmation confirmation;
        confirmation.tolerance = c.tolerance;
        confirmation.tries = c.tries;
        std::vector<StepResult> runs;
        for (const Run& run : c.runs) {
            StepResult s;
            s.rate = run.rate;
            // 12,000 us is over the 10 ms bound and 2,000 us within it. Every outcome but kHeld
            // spoils just one property of the step.
            s.latency_us = run.outcome == kSlow ? 12'000 : 2'000;
            s.valid = run.outcome != kInvalid;
            s.kept_up = run.outcome != kBehind;
            s.interrupted = run.outcome == kStopped;
            runs.push_back(s);
        }
        // The decision is made from the figure and the list of runs so far, so any point of a
        // confirmation can be tested without playing the runs before it.
        ConfirmStep got = NextConfirmation(confirmation, objective, c.found, runs);
        EXPECT_EQ(got.action, c.want.action) << c.what;
        EXPECT_EQ(got.rate, c.want.rate) << c.what;
    }
}

TEST(ConfirmCapacity, ReportsTheRateThatHeldOrNone)
{
    // A server that keeps the objective up to 90,000 req/s for a confirming run's length.
    Objective objective;
    Confirmation confirmation;
    std::vector<double> tried;
    auto run = [&](double rate) {
        tried.push_back(rate);
        return Model(rate, 90'000, objective);
    };
    auto result =
        ConfirmCapacity(confirmation, objective, 100'000, run, [](const StepResult&, size_t) {});
    ASSERT_TRUE(result.confirmed);
    EXPECT_EQ(result.confirmed->rate, 86'384);
    // The model gives 10,078 us at 90,703, still over the bound, and 9,598 us at 86,384, the first
    // rate to hold.
    EXPECT_EQ(tried, (std::vector<double>{100'000, 95'238, 90'703, 86'384}));
    EXPECT_EQ(result.runs.size(), tried.size());

    tried.clear();
    // Three tries end at 90,703, one step short of the rate that would have held.
    confirmation.tries = 3;
    auto none =
        ConfirmCapacity(confirmation, objective, 100'000, run, [](const StepResult&, size_t) {});
    EXPECT_FALSE(none.confirmed);
    // Running out of tries is a result of its own and must not look like a stop.
    EXPECT_FALSE(none.interrupted);
    EXPECT_EQ(tried.size(), 3u);
}

}  // namespace
}  // namespace quorvload
