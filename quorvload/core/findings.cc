/*
 * Both Fail overloads go through Note, which raises an atomic counter first and takes the mutex
 * only to store an example; the totals read the counters without locking.
 */
#include "quorvload/core/findings.h"

namespace quorvload {

void Findings::Note(Slot& slot, std::string example)
{
    uint64_t before = slot.count.fetch_add(1);
    // With kept_ at 3, callers that saw 0, 1 or 2 store their text; later ones are counted but
    // skip the lock.
    if (before >= kept_)
        return;
    std::lock_guard lock(mutex_);
    if (slot.examples.size() < kept_)
        slot.examples.push_back(std::move(example));
}

void Findings::Fail(Check c, std::string example)
{
    Note(checks_[Index(c)], std::move(example));
}

void Findings::Fail(Error e, std::string example)
{
    Note(errors_[static_cast<size_t>(e)], std::move(example));
}

std::array<Tally, kCheckCount> Findings::Checks() const
{
    // A count can run ahead of its examples here, as Note raises it before locking.
    std::lock_guard lock(mutex_);
    return Copy(checks_);
}

std::array<Tally, kErrorCount> Findings::Errors() const
{
    std::lock_guard lock(mutex_);
    return Copy(errors_);
}

uint64_t Findings::FailureCount() const
{
    uint64_t n = 0;
    for (const auto& s : checks_)
        n += s.count.load();
    return n;
}

uint64_t Findings::ErrorCount() const
{
    uint64_t n = 0;
    for (const auto& s : errors_)
        n += s.count.load();
    return n;
}

}  // namespace quorvload
