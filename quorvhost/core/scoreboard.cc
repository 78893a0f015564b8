/*
 * Keeps one row of counters and gauges per worker slot in shared memory and turns those rows into
 * the numbers a status reader needs. Create must succeed before the workers are forked, since they
 * reach the rows through the inherited mapping. Attach then binds a process to its slot, and
 * Snapshot copies the rows field by field without a lock, so figures of one row may be a few
 * updates apart. Total sums such a copy, and CallQuantile estimates a latency from its histogram.
 */
#include "quorvhost/core/scoreboard.h"

#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace quorvhost::core {

namespace {

template <typename T>
T Load(const std::atomic<T>& field)
{
    return field.load(std::memory_order_relaxed);
}

template <typename T, size_t N>
void AddAll(std::array<T, N>& to, const std::array<T, N>& from)
{
    for (size_t i = 0; i < N; i++)
        to[i] += from[i];
}

}  // namespace

int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Bounds are inclusive: 250000 ns gives index 1 and 250001 ns index 2. A call longer than the last
// bound gets the extra index 16.
size_t CallBucket(uint64_t ns)
{
    for (size_t i = 0; i < kCallBucketsUs.size(); i++)
        if (ns <= kCallBucketsUs[i] * 1000)
            return i;
    return kCallBucketsUs.size();
}

double CallQuantile(const std::array<uint64_t, kCallBuckets>& buckets, double q)
{
    uint64_t total = 0;
    for (uint64_t n : buckets)
        total += n;
    if (total == 0)
        return 0;
    // With 4 calls in bucket 0, 6 in bucket 1 and q = 0.5, the rank is 5. Bucket 0 ends at 4, so
    // bucket 1 (100 to 250 us) is interpolated at (5 - 4) / 6, giving 125 us, returned as
    // 0.000125.
    double rank = q * static_cast<double>(total);
    uint64_t below = 0;
    for (size_t i = 0; i < kCallBuckets; i++) {
        if (buckets[i] == 0 || static_cast<double>(below + buckets[i]) < rank) {
            below += buckets[i];
            continue;
        }
        double low = i == 0 ? 0.0 : static_cast<double>(kCallBucketsUs[i - 1]);
        double high = i < kCallBucketsUs.size() ? static_cast<double>(kCallBucketsUs[i])
                                                : 2.0 * static_cast<double>(kCallBucketsUs.back());
        double within = (rank - static_cast<double>(below)) / static_cast<double>(buckets[i]);
        return (low + (high - low) * within) / 1e6;
    }
    return static_cast<double>(kCallBucketsUs.back()) * 2 / 1e6;
}

bool Scoreboard::Create(unsigned slots)
{
    void* rows = mmap(nullptr, sizeof(WorkerFigures) * slots, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (rows == MAP_FAILED)
        return false;
    // Placement new runs the field initialisers in the mapping, so every slot starts with pid 0,
    // which Snapshot reports as not alive.
    rows_ = new (rows) WorkerFigures[slots];
    slots_ = slots;
    start_time_ = time(nullptr);
    start_mono_ns_ = MonotonicNs();
    return true;
}

void Scoreboard::Attach(unsigned slot, pid_t pid)
{
    WorkerFigures& row = rows_[slot];
    row.call_since_ns.store(0, std::memory_order_relaxed);
    row.reading.store(0, std::memory_order_relaxed);
    row.writing.store(0, std::memory_order_relaxed);
    row.waiting.store(0, std::memory_order_relaxed);
    row.pid.store(pid, std::memory_order_relaxed);
}

BoardSnapshot Scoreboard::Snapshot() const
{
    BoardSnapshot board;
    int64_t now = MonotonicNs();
    board.start_time = start_time_;
    board.uptime = (now - start_mono_ns_) / 1000000000;
    for (unsigned i = 0; i < slots_; i++) {
        const WorkerFigures& row = rows_[i];
        WorkerSnapshot w;
        // Signal 0 only tests whether the process exists, and EPERM means that it does, under
        // another user. A pid of 0 must not reach kill(), where it would address the caller's
        // whole process group.
        w.pid = Load(row.pid);
        // A worker that died keeps its row until its successor takes the slot; it holds no
        // connection and no call meanwhile.
        w.alive = w.pid > 0 && (kill(w.pid, 0) == 0 || errno == EPERM);
        if (w.alive) {
            int64_t since = Load(row.call_since_ns);
            w.in_call_ms = since > 0 ? (now - since) / 1000000 : -1;
            w.reading = Load(row.reading);
            w.writing = Load(row.writing);
            w.waiting = Load(row.waiting);
        }
        // Counters are copied for a dead worker too, so its past work stays in the totals.
        w.accepted = Load(row.accepted);
        for (size_t k = 0; k < kRequestKinds; k++)
            w.requests[k] = Load(row.requests[k]);
        for (size_t k = 0; k < w.statuses.size(); k++)
            w.statuses[k] = Load(row.statuses[k]);
        w.calls = Load(row.calls);
        w.call_ns = Load(row.call_ns);
        for (size_t k = 0; k < kCallBuckets; k++)
            w.call_buckets[k] = Load(row.call_buckets[k]);
        w.spooled = Load(row.spooled);
        board.workers.push_back(w);
    }
    return board;
}

WorkerSnapshot BoardSnapshot::Total() const
{
    WorkerSnapshot total;
    for (const WorkerSnapshot& w : workers) {
        total.reading += w.reading;
        total.writing += w.writing;
        total.waiting += w.waiting;
        total.accepted += w.accepted;
        AddAll(total.requests, w.requests);
        AddAll(total.statuses, w.statuses);
        total.calls += w.calls;
        total.call_ns += w.call_ns;
        AddAll(total.call_buckets, w.call_buckets);
        total.spooled += w.spooled;
    }
    return total;
}

}  // namespace quorvhost::core
