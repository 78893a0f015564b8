// How the workers share the connections. Every worker that watches the listeners is woken for a
// new connection and they race for it; whichever wakes first takes it, and in a burst that is
// mostly the same one (it once took 4,950 of 6,000 slow clients). So each worker tells the others
// how many connections it holds and whether it takes new ones, in memory the master shares with
// all of them, and one with well over the average takes none until it is back under. (One socket
// per worker with SO_REUSEPORT spreads them evenly too, but gives a worker inside a long module
// call its share of new connections, which then wait for it; exclusive wakeups favour one worker
// even more.)
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace quorvhost::process {

enum class WorkerState : uint32_t {
    kDead = 0,      // no worker in the slot (or not yet one in its loop)
    kAccepting,     // in its event loop: takes new connections unless over its share
    kNotAccepting,  // takes none whatever the others hold: out of descriptors, or stopping
    kBusy,          // inside a module call: it takes nothing until the call returns
};

// A module call that has run this long may run for seconds more (a Reset): its worker's count
// is left out of the others' average, so that they do not turn connections away meanwhile.
// Shorter calls are the ordinary ones of a loaded worker, whose count still holds.
constexpr uint32_t kLongCallMs = 50;

// Milliseconds of a coarse monotonic clock, cheap enough to read on every module call; it
// wraps, and only differences of it are used.
uint32_t CoarseMilliseconds();

// One slot of the shared memory; the master marks a slot dead when its worker exits.
struct WorkerShare {
    std::atomic<uint32_t> connections{0};
    std::atomic<WorkerState> state{WorkerState::kDead};
    std::atomic<uint32_t> busy_since{0};  // CoarseMilliseconds() when its module call began
};

struct ShareView {
    uint32_t connections = 0;
    WorkerState state = WorkerState::kDead;
    uint32_t busy_ms = 0;  // kBusy: how long its module call has run
};

// Whether the worker of slot `mine` holds over its share: more than a sixteenth (and at least
// 1) over the average of itself and the other workers that can take connections now. With 64
// clients on two workers a split of 35 to 29 already put the first past what it could answer
// at a rate the two together could. Workers in a short module call count, as a loaded worker
// is in one most of the time; dead slots (0), those in a long call (kLongCallMs) and those that
// cannot take any are left out, so that a worker alone among them never turns connections
// away. Workers held back by their share still count: without them the last one that accepts
// would see no one but itself and take everything.
bool OverShare(std::span<const ShareView> slots, unsigned mine);

}  // namespace quorvhost::process
