// The figures of every worker, in memory the master maps before it forks them, so that the
// worker that answers the status page reads those of all: one row per worker slot, written by
// that slot's worker alone (plain relaxed stores, no locked instruction on the request path)
// and read by any. Counters stay with the slot when its worker is replaced, so that totals
// never go back; the gauges (connections, the call in progress) start again with the new one.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quorvhost::core {

// The upper bounds of the module call histogram, in microseconds; a last bucket takes the rest.
inline constexpr std::array<uint64_t, 16> kCallBucketsUs = {
    100,   250,    500,    1000,   2500,    5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr size_t kCallBuckets = kCallBucketsUs.size() + 1;

enum class RequestKind { kStatic, kModuleHttp, kFastcgi };
inline constexpr size_t kRequestKinds = 3;

// One worker's row. Every field is written by its worker only.
struct alignas(64) WorkerFigures {
    std::atomic<int32_t> pid{0};
    // CLOCK_MONOTONIC nanoseconds at which the module call in progress began; 0 when none.
    std::atomic<int64_t> call_since_ns{0};
    std::atomic<uint32_t> reading{0}, writing{0}, waiting{0};
    std::atomic<uint64_t> accepted{0};
    std::array<std::atomic<uint64_t>, kRequestKinds> requests{};
    std::array<std::atomic<uint64_t>, 5> statuses{};  // 1xx to 5xx
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> call_ns{0};
    std::array<std::atomic<uint64_t>, kCallBuckets> call_buckets{};
    std::atomic<uint64_t> spooled{0};  // request bodies that went to a temporary file
};

// A copy of one row, taken by the reader.
struct WorkerSnapshot {
    int32_t pid = 0;
    bool alive = false;
    int64_t in_call_ms = -1;  // -1: idle
    uint32_t reading = 0, writing = 0, waiting = 0;
    uint64_t accepted = 0;
    std::array<uint64_t, kRequestKinds> requests{};
    std::array<uint64_t, 5> statuses{};
    uint64_t calls = 0;
    uint64_t call_ns = 0;
    std::array<uint64_t, kCallBuckets> call_buckets{};
    uint64_t spooled = 0;
    uint64_t Requests() const { return requests[0] + requests[1] + requests[2]; }
};

struct BoardSnapshot {
    int64_t start_time = 0;  // seconds since the epoch
    int64_t uptime = 0;      // seconds
    std::vector<WorkerSnapshot> workers;
    // The sum over the workers (pid, state and the like left out).
    WorkerSnapshot Total() const;
};

class Scoreboard {
public:
    // Maps the shared rows; false (errno set) when the mapping fails.
    bool Create(unsigned slots);
    bool ok() const { return rows_ != nullptr; }
    unsigned slots() const { return slots_; }
    WorkerFigures& row(unsigned slot) { return rows_[slot]; }
    // A worker takes its slot: its pid in, the gauges of its predecessor out.
    void Attach(unsigned slot, pid_t pid);
    BoardSnapshot Snapshot() const;

private:
    WorkerFigures* rows_ = nullptr;
    unsigned slots_ = 0;
    int64_t start_time_ = 0;
    int64_t start_mono_ns_ = 0;
};

// Adds to a field of the worker's own row: a load and a store, since no one else writes it.
inline void Bump(std::atomic<uint64_t>& field, uint64_t by = 1)
{
    field.store(field.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// CLOCK_MONOTONIC in nanoseconds, the same in every process.
int64_t MonotonicNs();

// The index of the histogram bucket of a call that took `ns`.
size_t CallBucket(uint64_t ns);
// The q-quantile (0 < q < 1) of the histogram, in seconds, interpolated inside its bucket; 0
// when it is empty. The last bucket counts as twice the last bound wide.
double CallQuantile(const std::array<uint64_t, kCallBuckets>& buckets, double q);

}  // namespace quorvhost::core
