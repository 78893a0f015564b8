// The load itself: keep-alive connections spread over threads, each thread one epoll loop over
// its connections. Closed loop: a connection sends its next request as soon as the answer to the
// last one is in. Open loop (a rate): every connection has a fixed schedule of intended send
// times, together a constant total rate, and a request's latency counts from its intended time,
// so time spent waiting for a stalled server is counted, not hidden.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvload/check/ad_matcher.h"
#include "quorvload/check/answer_check.h"
#include "quorvload/check/file_model.h"
#include "quorvload/check/post_log.h"
#include "quorvload/core/figures.h"
#include "quorvload/core/findings.h"
#include "quorvload/core/mix.h"
#include "quorvload/core/settings.h"
#include "quorvload/run/client.h"
#include "quorvload/run/clock.h"

namespace quorvload {

struct EngineResult {
    std::array<KindStats, kKindCount> kinds;
    uint64_t connection_errors = 0;  // errors while no request was in hand (measured part)
    std::vector<Bin> timeline;
    std::vector<PostRecord> posts;  // every POST sent, warm-up included
    uint64_t in_flight_at_end = 0;  // requests still unanswered when the run ended
    uint64_t requests = 0;          // requests sent, warm-up included
    uint64_t retried = 0;           // of them, sent again on a new connection
    uint64_t behind_at_end = 0;     // open loop: requests due within the run but never sent
    double start_unix = 0;          // wall clock at the start of measuring
    double measured_s = 0;
};

struct Progress {
    double elapsed_s = 0;  // since measuring started; negative during the warm-up
    Bin last_second;       // the last whole second
};

class Worker;

class Engine {
public:
    // Runs the load of `settings` against `target`.
    Engine(RunSettings settings, Target target, const SetupData& setup, Findings& findings);
    ~Engine();

    // Starts the threads; with settings.start_at_unix they wait for that second first. Throws
    // std::runtime_error when that second has already passed.
    void Start();
    bool Started() const { return NowNs() >= start_ns_; }
    // Ends the measured part now (for an interrupted run).
    void Stop();
    bool Done() const { return done_threads_.load() == static_cast<int>(workers_.size()); }
    Progress Snapshot() const;
    // Waits for the threads and gathers their figures.
    EngineResult Wait();

    const RunSettings& settings() const { return settings_; }
    const Target& target() const { return target_; }
    const SetupData& setup() const { return setup_; }
    Findings& findings() { return findings_; }
    int64_t start_ns() const { return start_ns_; }
    int64_t measure_start_ns() const { return measure_start_ns_; }
    int64_t measure_end_ns() const { return measure_end_ns_.load(std::memory_order_relaxed); }
    int64_t NextClient() { return settings_.client_base + next_client_.fetch_add(1) + 1; }
    void ThreadDone() { done_threads_.fetch_add(1); }

private:
    RunSettings settings_;
    Target target_;
    const SetupData& setup_;
    Findings& findings_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    int64_t start_ns_ = 0;
    int64_t measure_start_ns_ = 0;
    std::atomic<int64_t> measure_end_ns_{0};
    double start_unix_ = 0;
    std::atomic<int64_t> next_client_{0};
    std::atomic<int> done_threads_{0};
};

}  // namespace quorvload
