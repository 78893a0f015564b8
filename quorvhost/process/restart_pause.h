// How long the master waits before it replaces a worker that died. A worker that dies before it
// is ready (the module will not load, the user cannot be taken) would die again at once, so its
// slot waits longer each time, up to half a minute; a worker that was ready and serving died of
// something else (a crash in a request, a kill) and is replaced at once, with only a short pause
// of its own when it keeps dying soon after its start, so that a module that crashes by itself
// right after loading does not make the master fork without pause.
#pragma once

#include <chrono>

namespace quorvhost::process {

// The pauses of one worker slot, carried from one death to the next.
struct RestartPause {
    std::chrono::milliseconds start{0};    // after deaths before ready
    std::chrono::milliseconds serving{0};  // after quick deaths of ready workers
};

// A death this soon after its start counts as quick.
constexpr std::chrono::seconds kQuickDeath{1};
constexpr std::chrono::seconds kLongestStartPause{30};
constexpr std::chrono::milliseconds kShortestServingPause{10};
constexpr std::chrono::milliseconds kLongestServingPause{100};

// The pause before the slot's next worker starts, after one that died `lived` after its start,
// having reported ready or not; updates the slot's pauses.
std::chrono::milliseconds NextRestartPause(RestartPause& pause, bool was_ready,
                                           std::chrono::steady_clock::duration lived);

}  // namespace quorvhost::process
