// The figures a run yields: counts and latencies by kind of request, and one row per second. The
// load threads fill them, reports keep, merge and show them.
#pragma once

#include <cstdint>

#include "quorvload/core/histogram.h"

namespace quorvload {

struct KindStats {
    uint64_t count = 0;
    uint64_t errors = 0;
    uint64_t failures = 0;
    SparseHistogram latency;  // microseconds
};

// One second of the run, counted by completion time from the start of measuring (negative
// seconds are the warm-up).
struct Bin {
    int64_t second = 0;
    uint64_t count = 0;
    uint64_t errors = 0;
    uint64_t failures = 0;
    SparseHistogram latency;
};

}  // namespace quorvload
