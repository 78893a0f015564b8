// One worker's event loop: epoll over the listeners, the connections of every protocol and the
// worker's own signal pipe, and a coarse sweep for the connections' timeouts. It knows no
// protocol; an HTTP or FastCGI connection is a Connection to it (see socket_connection.h).
//
// Its rule: nothing is freed while a batch of events is being dispatched. A connection closed
// during the batch (by its peer, a timeout sweep or a stop) is released, and destroyed only
// after the batch, since later events of the same batch may still point at it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "quorvhost/core/spool.h"

namespace quorvhost::core {

using Clock = std::chrono::steady_clock;

class EventHandler {
public:
    virtual ~EventHandler() = default;
    // Called with the epoll events that came for the handler's descriptor.
    virtual void OnEvents(uint32_t events) = 0;
};

// What a connection is doing, as the status page counts them: reading a request (its head or
// body), writing an answer, or waiting for the next request.
enum class ConnectionPhase { kReading, kWriting, kWaiting };

// A client connection of any protocol.
class Connection : public EventHandler {
public:
    virtual ConnectionPhase phase() const { return ConnectionPhase::kReading; }
    // Called every kSweepInterval: closes the connection when the deadline of its present state
    // has passed; a connection that waits may also give back memory it does not need.
    virtual void CheckTimeout(Clock::time_point now) = 0;
    // The server is stopping: close at once when no request is in hand, otherwise after the
    // response to the request in hand.
    virtual void BeginStop() = 0;
};

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool ok() const { return epoll_fd_ >= 0; }

    // Registers, changes or removes interest in a descriptor; false (errno set) on failure.
    bool Add(int fd, uint32_t events, EventHandler* handler);
    bool Modify(int fd, uint32_t events, EventHandler* handler);
    void Remove(int fd);

    // The loop owns its connections; Release destroys one at the end of the present RunOnce
    // (never during a batch), so a handler may release itself or another. The connection must
    // have closed its descriptor.
    Connection* Adopt(std::unique_ptr<Connection> connection);
    void Release(Connection* connection);
    size_t connection_count() const { return connections_.size(); }
    // How many connections are in each phase, indexed by ConnectionPhase.
    std::array<uint32_t, 3> CountPhases() const;

    // A connection gave back this much memory (its buffers, or itself). Once a burst of
    // connections has given back enough, the loop returns the free memory to the system
    // (malloc_trim), at most once a second; the allocator alone keeps most of it.
    void NoteFreed(size_t bytes) { freed_ += bytes; }

    // What the answer spools of this loop's connections may hold in temporary files together.
    SpoolBudget& spool_budget() { return spool_budget_; }

    // Tells every connection that the server stops (see Connection::BeginStop). Those that
    // close are freed at the end of the present RunOnce, like any other.
    void StopConnections();

    // Waits up to timeout_ms for events, dispatches them, runs the timeout sweep when due and
    // destroys released connections.
    void RunOnce(int timeout_ms);

private:
    template <typename Fn>
    void ForEachConnection(Fn fn);
    void Sweep(Clock::time_point now);
    void DestroyReleased();
    void TrimWhenDue(Clock::time_point now);

    int epoll_fd_ = -1;
    SpoolBudget spool_budget_;  // before the connections, whose spools use it to the end
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Connection>> released_;
    Clock::time_point next_sweep_;
    size_t freed_ = 0;
    Clock::time_point next_trim_;
};

// How often the timeouts are checked; they are given in whole seconds, so this bounds their
// error to a quarter of a second.
constexpr std::chrono::milliseconds kSweepInterval{250};

}  // namespace quorvhost::core
