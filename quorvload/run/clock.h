// The two clocks of a run: the monotonic one that times requests and the wall clock that names
// seconds across machines.
#pragma once

#include <cstdint>
#include <ctime>

namespace quorvload {

// Monotonic clock in nanoseconds.
inline int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Wall clock in whole seconds since the epoch.
inline int64_t WallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

}  // namespace quorvload
