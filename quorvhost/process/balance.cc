/*
 * Tells from a snapshot of the slots whether one worker holds clearly too many connections.
 */
#include "quorvhost/process/balance.h"

#include <algorithm>

namespace quorvhost::process {

bool OverShare(std::span<const ShareView> slots, unsigned mine)
{
    if (mine >= slots.size())
        return false;
    uint64_t own = slots[mine].connections;
    uint64_t total = own;
    uint64_t counted = 1;
    for (size_t i = 0; i < slots.size(); i++) {
        if (i == mine || slots[i].state != WorkerState::kAccepting)
            continue;
        total += slots[i].connections;
        counted++;
    }
    uint64_t average = total / counted;
    // Counts of 10, 2 and 0 average 4, so the margin is 2 and 10 is over 6.
    return own > average + std::max<uint64_t>(average / 8, 2);
}

}  // namespace quorvhost::process
