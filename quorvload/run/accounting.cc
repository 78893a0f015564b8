/*
 * Answer and Error both end in Count, which moves the current bin on to the outcome's second, then
 * adds to that bin and, once measuring has begun, to the totals of its kind. Finished bins go to
 * the timeline, the only state the mutex guards, since AddSecond may read it while counting goes
 * on. Finish comes last: it stores the final bin and fills in the kinds' latencies.
 */
#include "quorvload/run/accounting.h"

#include <algorithm>

namespace quorvload {

void Accounting::Count(int64_t now, int64_t measure_end_ns, int kind, int64_t latency_ns,
                       bool answer, bool failed)
{
    if (now >= measure_end_ns)
        return;
    Roll(now);
    // Rounds to the nearest microsecond: 1499 ns gives 1, 1500 ns gives 2.
    uint64_t us = static_cast<uint64_t>(std::max<int64_t>(0, (latency_ns + 500) / 1000));
    if (answer) {
        ++bin_count_;
        bin_failures_ += failed;
        bin_latency_.Record(us);
    } else {
        ++bin_errors_;
    }
    if (now < measure_start_ns_)
        return;
    if (kind < 0) {
        ++connection_errors_;
        return;
    }
    KindStats& k = kinds_[static_cast<size_t>(kind)];
    if (answer) {
        ++k.count;
        k.failures += failed;
        kind_latency_[static_cast<size_t>(kind)].Record(us);
    } else {
        ++k.errors;
    }
}

void Accounting::Roll(int64_t now)
{
    int64_t second = SecondOf(now - measure_start_ns_);
    if (second != bin_second_) {
        Flush();
        bin_second_ = second;
    }
}

void Accounting::Flush()
{
    if (bin_count_ == 0 && bin_errors_ == 0)
        return;
    Bin b{bin_second_, bin_count_, bin_errors_, bin_failures_, bin_latency_.ToSparse()};
    {
        std::lock_guard lock(timeline_mutex_);
        timeline_.push_back(std::move(b));
    }
    bin_latency_.Clear();
    bin_count_ = bin_errors_ = bin_failures_ = 0;
}

void Accounting::Finish()
{
    Flush();
    for (size_t k = 0; k < kKindCount; ++k)
        kinds_[k].latency = kind_latency_[k].ToSparse();
}

void Accounting::AddSecond(int64_t second, Bin& into) const
{
    std::lock_guard lock(timeline_mutex_);
    for (auto it = timeline_.rbegin(); it != timeline_.rend(); ++it) {
        // Rows are appended in order of time, so an earlier second ends the search from the back.
        if (it->second < second)
            break;
        if (it->second == second) {
            into.count += it->count;
            into.errors += it->errors;
            into.failures += it->failures;
            into.latency.Add(it->latency);
        }
    }
}

}  // namespace quorvload
