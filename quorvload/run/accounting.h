// What one load thread counts: every answer and error in the second it completed in (the
// timeline, warm-up included, shared with the progress display), and the measured part's totals
// by kind of request. Outcomes from the end of measuring on are not counted.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvload/core/figures.h"
#include "quorvload/core/histogram.h"
#include "quorvload/core/mix.h"

namespace quorvload {

inline constexpr int64_t kSecondNs = 1'000'000'000;

// The whole second that `ns` falls in, rounded down (so that the warm-up's seconds are negative).
inline int64_t SecondOf(int64_t ns)
{
    return ns >= 0 ? ns / kSecondNs : -((-ns + kSecondNs - 1) / kSecondNs);
}

class Accounting {
public:
    // The measured part starts at measure_start_ns (monotonic); the timeline's seconds count from
    // there.
    void Begin(int64_t measure_start_ns) { measure_start_ns_ = measure_start_ns; }

    // An answer complete at `now` after latency_ns; `failed`: it failed a check. measure_end_ns:
    // the end of measuring as it stands now (a stop moves it).
    void Answer(int64_t now, int64_t measure_end_ns, Kind kind, int64_t latency_ns, bool failed)
    {
        Count(now, measure_end_ns, static_cast<int>(kind), latency_ns, true, failed);
    }
    // An error at `now`, with the request of `kind` in hand, or none.
    void Error(int64_t now, int64_t measure_end_ns, std::optional<Kind> kind)
    {
        Count(now, measure_end_ns, kind ? static_cast<int>(*kind) : -1, 0, false, false);
    }
    // A request still unanswered when the run ended, counted as an error of its kind.
    void Unanswered(Kind kind) { ++kinds_[static_cast<size_t>(kind)].errors; }
    // Adds the current second to the timeline once `now` has left it.
    void Roll(int64_t now);
    // At the end: adds the current second to the timeline and fixes the kinds' latencies.
    void Finish();

    // After Finish.
    const std::array<KindStats, kKindCount>& kinds() const { return kinds_; }
    uint64_t connection_errors() const { return connection_errors_; }
    const std::vector<Bin>& timeline() const { return timeline_; }
    // While the thread runs: adds the timeline's row for `second`, if it has one, into `into`.
    void AddSecond(int64_t second, Bin& into) const;

private:
    // kind < 0: an error with no request in hand.
    void Count(int64_t now, int64_t measure_end_ns, int kind, int64_t latency_ns, bool answer,
               bool failed);
    void Flush();

    int64_t measure_start_ns_ = 0;
    std::array<KindStats, kKindCount> kinds_;
    std::array<Histogram, kKindCount> kind_latency_;
    uint64_t connection_errors_ = 0;

    int64_t bin_second_ = INT64_MIN;
    Histogram bin_latency_;
    uint64_t bin_count_ = 0;
    uint64_t bin_errors_ = 0;
    uint64_t bin_failures_ = 0;
    mutable std::mutex timeline_mutex_;
    std::vector<Bin> timeline_;
};

}  // namespace quorvload
