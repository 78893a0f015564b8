/*
 * Waits on epoll, hands each event to the handler stored with its descriptor, then does the
 * periodic work: timeouts, destruction of released connections and the return of heap memory. A
 * connection that is let go moves from connections_ to released_ and is destroyed at the end of
 * RunOnce, so the handler pointers of the current batch stay valid. The sweep and the trim both
 * shorten the wait, which keeps them on time when no descriptor becomes ready.
 */
#include "quorvhost/core/event_loop.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorvhost/core/log.h"

namespace quorvhost::core {

namespace {

// What a burst must give back before the free memory is returned, and how often at most: one
// trim walks the whole heap, so it is not done for every closed connection.
constexpr size_t kTrimAfter = 1024 * 1024;
constexpr std::chrono::seconds kTrimInterval{1};

}  // namespace

EventLoop::EventLoop() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)), next_sweep_(Clock::now())
{
    if (epoll_fd_ < 0)
        log::Error("{}", log::SystemFailure("epoll_create1", "", errno));
}

EventLoop::~EventLoop()
{
    connections_.clear();
    released_.clear();
    if (epoll_fd_ >= 0)
        close(epoll_fd_);
}

bool EventLoop::Add(int fd, uint32_t events, EventHandler* handler)
{
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::Modify(int fd, uint32_t events, EventHandler* handler)
{
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::Remove(int fd)
{
    // Only fails for a descriptor that is not registered; closing it deregisters it anyway.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

Connection* EventLoop::Adopt(std::unique_ptr<Connection> connection)
{
    Connection* raw = connection.get();
    connections_.emplace(raw, std::move(connection));
    return raw;
}

// Ownership moves to released_ before the map entry is erased, so the erase drops an empty pointer
// and the object lives on. A second release of the same connection finds no entry and does
// nothing.
void EventLoop::Release(Connection* connection)
{
    auto it = connections_.find(connection);
    if (it == connections_.end())
        return;
    released_.push_back(std::move(it->second));
    connections_.erase(it);
}

template <typename Fn>
void EventLoop::ForEachConnection(Fn fn)
{
    // Over a copy: a connection may release itself (or another) on the way.
    std::vector<Connection*> all;
    all.reserve(connections_.size());
    for (auto& [raw, owned] : connections_)
        all.push_back(raw);
    // The look-up skips connections released earlier in this pass. They stay allocated until
    // DestroyReleased, so no new connection can have taken such an address meanwhile.
    for (Connection* c : all)
        if (connections_.count(c))
            fn(*c);
}

std::array<uint32_t, 3> EventLoop::CountPhases() const
{
    std::array<uint32_t, 3> counts{};
    // The three values of ConnectionPhase are the indexes of this array; a fourth would need a
    // larger one.
    for (const auto& [raw, owned] : connections_)
        counts[static_cast<size_t>(raw->phase())]++;
    return counts;
}

void EventLoop::StopConnections()
{
    ForEachConnection([](Connection& c) { c.BeginStop(); });
}

void EventLoop::Sweep(Clock::time_point now)
{
    ForEachConnection([now](Connection& c) { c.CheckTimeout(now); });
}

void EventLoop::DestroyReleased()
{
    released_.clear();
}

void EventLoop::RunOnce(int timeout_ms)
{
    constexpr int kBatch = 256;
    struct epoll_event events[kBatch];
    auto now = Clock::now();
    // With 120 ms left to the sweep, a timeout of 1000 or of -1 (no limit) becomes 120, and one of
    // 50 stays. Without connections there is nothing to sweep.
    if (!connections_.empty()) {
        auto until_sweep =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep_ - now).count();
        if (until_sweep < 0)
            until_sweep = 0;
        if (timeout_ms < 0 || until_sweep < timeout_ms)
            timeout_ms = static_cast<int>(until_sweep);
    }
    if (freed_ >= kTrimAfter) {
        auto until_trim = std::max<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next_trim_ - now).count(), 0);
        if (timeout_ms < 0 || until_trim < timeout_ms)
            timeout_ms = static_cast<int>(until_trim);
    }
    int n = epoll_wait(epoll_fd_, events, kBatch, timeout_ms);
    if (n < 0 && errno != EINTR)
        log::Error("{}", log::SystemFailure("epoll_wait", "", errno));
    for (int i = 0; i < n; i++)
        static_cast<EventHandler*>(events[i].data.ptr)->OnEvents(events[i].events);
    now = Clock::now();
    if (now >= next_sweep_) {
        Sweep(now);
        next_sweep_ = now + kSweepInterval;
    }
    // After the dispatch and the sweep, since either may release connections, and before the trim,
    // so that their memory is already free when the heap is trimmed.
    DestroyReleased();
    TrimWhenDue(now);
}

void EventLoop::TrimWhenDue(Clock::time_point now)
{
    if (freed_ < kTrimAfter || now < next_trim_)
        return;
    malloc_trim(0);
    freed_ = 0;
    next_trim_ = now + kTrimInterval;
}

}  // namespace quorvhost::core
