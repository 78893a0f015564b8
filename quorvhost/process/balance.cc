#include "quorvhost/process/balance.h"

#include <time.h>

#include <algorithm>

namespace quorvhost::process {

uint32_t CoarseMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

bool OverShare(std::span<const ShareView> slots, unsigned mine)
{
    if (mine >= slots.size())
        return false;
    uint64_t own = slots[mine].connections;
    uint64_t total = own;
    uint64_t counted = 1;
    for (size_t i = 0; i < slots.size(); i++) {
        const ShareView& slot = slots[i];
        bool counts = slot.state == WorkerState::kAccepting ||
                      (slot.state == WorkerState::kBusy && slot.busy_ms < kLongCallMs);
        if (i == mine || !counts)
            continue;
        total += slot.connections;
        counted++;
    }
    uint64_t average = total / counted;
    return own > average + std::max<uint64_t>(average / 16, 1);
}

}  // namespace quorvhost::process
