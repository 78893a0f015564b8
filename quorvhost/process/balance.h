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
    kBusy,          // inside a module call: its count is stale and it takes nothing
};

// One slot of the shared memory; the master marks a slot dead when its worker exits.
struct WorkerShare {
    std::atomic<uint32_t> connections{0};
    std::atomic<WorkerState> state{WorkerState::kDead};
};

struct ShareView {
    uint32_t connections = 0;
    WorkerState state = WorkerState::kDead;
};

// Whether the worker of slot `mine` holds over its share: more than an eighth (and at least 2)
// over the average of itself and the other workers that can take connections now. Dead slots (0),
// busy ones (stale) and those that cannot take any are left out, so that a worker alone among
// them never turns connections away. Workers held back by their share still count: without them
// the last one that accepts would see no one but itself and take everything.
bool OverShare(std::span<const ShareView> slots, unsigned mine);

}  // namespace quorvhost::process
