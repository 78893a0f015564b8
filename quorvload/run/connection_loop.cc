#include "quorvload/run/connection_loop.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "quorvload/run/clock.h"

namespace quorvload {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// Housekeeping (timeouts, the per-second figures) runs at least this often.
constexpr int64_t kTick = 100'000'000;
// After a failed connect, a connection waits this long before it tries again, so that a server
// that is down is not hammered by a busy loop.
constexpr int64_t kConnectBackoff = 100'000'000;
// After a close without an answer, how long a reset may take to follow beyond four round trips.
constexpr int64_t kResetWait = 20'000'000;
// At the end, answers still on their way get this long (at most the request timeout).
constexpr int64_t kDrain = 2 * kSecond;

using State = Link::State;

}  // namespace

// The one rule for sending a request again. A server may close a kept connection that looks
// idle to it just as a request goes out on it. A GET may then go again on a new connection
// (HTTP/1.1 allows that for idempotent requests), but only when the server cannot have read it:
// the send failed before a byte of it was taken, or the server's system refused its bytes with
// a reset, as it does for data that reaches a socket its server had already closed. A server
// that read the request and then closed without answering sends no reset: that request is
// counted as dropped. A POST is never sent again: it may have been logged. Every retry is
// counted, and too many of them fail the run.
bool MayResend(const ResendCase& c)
{
    return c.in_hand && c.idempotent && c.answers_here > 0 && (!c.bytes_taken || c.refused) &&
           !c.retried && !c.in_answer;
}

ConnectionLoop::ConnectionLoop(Glue& glue, const Target& target, std::chrono::nanoseconds timeout)
    : glue_(glue),
      target_(target),
      timeout_ns_(timeout.count()),
      epfd_(epoll_create1(EPOLL_CLOEXEC)),
      buf_(128 * 1024)
{
}

ConnectionLoop::~ConnectionLoop()
{
    if (epfd_ >= 0)
        close(epfd_);
}

void ConnectionLoop::Run()
{
    int64_t now = NowNs();
    for (Link* c : links_)
        Connect(*c, now);
    int64_t next_tick = now + kTick;
    int64_t drain_until = 0;
    bool have_pwait2 = true;
    epoll_event events[256];
    while (true) {
        now = NowNs();
        int64_t end = glue_.MeasureEnd();
        if (!stopping_ && now >= end) {
            stopping_ = true;
            drain_until = now + std::min<int64_t>(kDrain, timeout_ns_);
        }
        if (stopping_) {
            bool busy = std::any_of(links_.begin(), links_.end(), [](const Link* c) {
                return c->state == State::kBusy || (c->resend && c->state == State::kConnecting);
            });
            if (!busy || now >= drain_until)
                break;
        }
        int64_t wake = std::min(next_tick, stopping_ ? drain_until : end);
        if (!timers_.empty())
            wake = std::min(wake, timers_.top().when);
        int64_t wait = std::max<int64_t>(0, wake - now);
        int n;
        if (have_pwait2) {
            timespec ts{static_cast<time_t>(wait / kSecond), static_cast<long>(wait % kSecond)};
            n = epoll_pwait2(epfd_, events, 256, &ts, nullptr);
            if (n < 0 && errno == ENOSYS) {
                have_pwait2 = false;
                continue;
            }
        } else {
            n = epoll_wait(epfd_, events, 256, static_cast<int>((wait + 999'999) / 1'000'000));
        }
        now = NowNs();
        for (int i = 0; i < n; ++i) {
            Link& c = *static_cast<Link*>(events[i].data.ptr);
            uint32_t ev = events[i].events;
            if (c.state == State::kConnecting) {
                OnConnected(c, now);
                continue;
            }
            if (c.awaiting_reset) {
                OnResetWait(c, false, now);
                continue;
            }
            uint64_t epoch = c.epoch;
            if (ev & (EPOLLRDHUP | EPOLLHUP))
                c.peer_closed = true;
            if ((ev & EPOLLOUT) && c.state == State::kBusy)
                Write(c);
            // A failed write has closed the socket this event was for.
            if (c.epoch == epoch && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)))
                Read(c, now);
        }
        if (!timers_.empty())
            now = NowNs();
        while (!timers_.empty() && timers_.top().when <= now) {
            Timer t = timers_.top();
            timers_.pop();
            if (t.gen != t.link->timer_gen)
                continue;
            if (t.link->awaiting_reset)
                OnResetWait(*t.link, true, now);
            else if (t.link->state == State::kWaiting)
                Connect(*t.link, now);
            else if (t.link->state == State::kIdle)
                glue_.Ready(*t.link, now);
        }
        if (now >= next_tick) {
            CheckDeadlines(now);
            glue_.Tick(now);
            next_tick = now + kTick;
        }
    }
}

void ConnectionLoop::CloseAll()
{
    for (Link* c : links_)
        CloseConn(*c);
    close(epfd_);
    epfd_ = -1;
}

void ConnectionLoop::ArmOut(Link& c, bool on)
{
    if (c.out_armed == on)
        return;
    epoll_event ev{};
    ev.events = on ? (EPOLLIN | EPOLLRDHUP | EPOLLOUT) : (EPOLLIN | EPOLLRDHUP);
    ev.data.ptr = &c;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
    c.out_armed = on;
}

void ConnectionLoop::Schedule(Link& c, int64_t when)
{
    timers_.push({when, ++c.timer_gen, &c});
}

void ConnectionLoop::CloseConn(Link& c)
{
    if (c.fd >= 0) {
        close(c.fd);
        ++c.epoch;
    }
    c.fd = -1;
    c.out_armed = false;
    c.peer_closed = false;
    c.awaiting_reset = false;
    c.state = State::kDown;
}

void ConnectionLoop::Connect(Link& c, int64_t now)
{
    // No new connections at the end, but for a request that goes again.
    if (stopping_ && !c.resend) {
        c.state = State::kDown;
        return;
    }
    c.fd = StartConnect(target_);
    if (c.fd < 0) {
        ConnError(c, Error::kConnect, SystemError("connect", target_.host_header, errno), now);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
    ev.data.ptr = &c;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
    c.out_armed = true;
    c.state = State::kConnecting;
    c.deadline = now + timeout_ns_;
}

void ConnectionLoop::OnConnected(Link& c, int64_t now)
{
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        ConnError(c, Error::kConnect, SystemError("connect", target_.host_header, err), now);
        return;
    }
    c.local_addr = LocalAddress(c.fd);
    ArmOut(c, false);
    c.check.NewConnection();
    c.answers_here = 0;
    if (c.resend) {
        c.resend = false;
        c.out_sent = 0;
        c.deadline = now + timeout_ns_;
        c.state = State::kBusy;
        glue_.BeginCheck(c);
        Write(c);
        return;
    }
    c.state = State::kIdle;
    glue_.Ready(c, now);
}

bool ConnectionLoop::MayResend(const Link& c, bool refused) const
{
    return quorvload::MayResend({c.state == State::kBusy, c.idempotent, c.answers_here,
                                 c.out_sent > 0, refused, c.retried, c.check.InAnswer()});
}

// The connection ended while a request was in hand and no answer had come; `refused`: with a
// reset (or a failed send), which says the server did not take the request.
void ConnectionLoop::NoAnswer(Link& c, Error e, std::string detail, bool refused, int64_t now)
{
    if (!MayResend(c, refused)) {
        ConnError(c, e, std::move(detail), now);
        return;
    }
    ++retried_;
    c.retried = true;
    c.resend = true;
    CloseConn(c);
    Connect(c, now);
}

// A close without an answer came on a kept connection after a GET went out. If the server had
// closed before the request reached it, its system answers the request's bytes with a reset
// within a round trip; wait that long (listening for errors only) before calling it dropped.
void ConnectionLoop::AwaitReset(Link& c, int64_t now)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    int64_t rtt_ns = getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0
                         ? static_cast<int64_t>(info.tcpi_rtt) * 1000
                         : 0;
    epoll_event ev{};
    ev.data.ptr = &c;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
    c.out_armed = false;
    c.awaiting_reset = true;
    Schedule(c, now + std::min<int64_t>(kSecond, kResetWait + 4 * rtt_ns));
}

void ConnectionLoop::OnResetWait(Link& c, bool timed_out, int64_t now)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (!timed_out)
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (!timed_out && err == 0)
        return;
    c.awaiting_reset = false;
    ++c.timer_gen;
    if (err == ECONNRESET || err == EPIPE)
        NoAnswer(c, Error::kDropped, "the server reset the connection without answering", true,
                 now);
    else
        NoAnswer(c, Error::kDropped, "the server closed the connection without answering", false,
                 now);
}

void ConnectionLoop::Write(Link& c)
{
    while (c.out_sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            ArmOut(c, true);
            return;
        } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            NoAnswer(c, Error::kSend, SystemError("send", target_.host_header, errno), true,
                     NowNs());
            return;
        } else {
            ConnError(c, Error::kSend, SystemError("send", target_.host_header, errno), NowNs());
            return;
        }
    }
    ArmOut(c, false);
}

void ConnectionLoop::Read(Link& c, int64_t now)
{
    for (int round = 0; round < 4; ++round) {
        ssize_t n = recv(c.fd, buf_.data(), buf_.size(), 0);
        if (n > 0) {
            if (c.state != State::kBusy) {
                ConnError(c, Error::kHttp, "the server sent bytes while no request was open", now);
                return;
            }
            size_t used = 0;
            auto r = c.check.Feed(buf_.data(), static_cast<size_t>(n), used);
            if (r == AnswerCheck::Step::kMalformed) {
                ConnError(c, Error::kHttp, c.check.error(), now);
                return;
            }
            if (r == AnswerCheck::Step::kDone) {
                AnswerDone(c, used < static_cast<size_t>(n));
                return;
            }
            if (static_cast<size_t>(n) < buf_.size())
                return;
            continue;
        }
        if (n == 0) {
            OnEof(c, now);
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return;
        if (errno == ECONNRESET && c.state != State::kBusy) {
            // A kept connection reset while no request was open: open another.
            CloseConn(c);
            Connect(c, now);
            return;
        }
        if (errno == ECONNRESET && !c.check.InAnswer()) {
            NoAnswer(c, Error::kDropped, "the server reset the connection without answering", true,
                     now);
            return;
        }
        ConnError(c, Error::kReceive, SystemError("recv", target_.host_header, errno), now);
        return;
    }
}

void ConnectionLoop::OnEof(Link& c, int64_t now)
{
    if (c.state == State::kBusy) {
        auto r = c.check.Eof();
        if (r == AnswerCheck::Step::kDone) {
            AnswerDone(c, false);
            return;
        }
        if (r == AnswerCheck::Step::kMore) {
            if (MayResend(c, true))
                AwaitReset(c, now);
            else
                NoAnswer(c, Error::kDropped, "the server closed the connection without answering",
                         false, now);
            return;
        }
        ConnError(c, Error::kReceive, c.check.error(), now);
        return;
    }
    // The server closed a kept connection that had no request open: open another.
    CloseConn(c);
    Connect(c, now);
}

void ConnectionLoop::AnswerDone(Link& c, bool extra_bytes)
{
    int64_t now = NowNs();
    glue_.Answered(c, now);
    ++c.answers_here;
    c.state = State::kIdle;
    bool reusable = c.check.Reusable();
    if (extra_bytes && reusable) {
        ConnError(c, Error::kHttp, "the server sent more bytes than its answer held", now);
        return;
    }
    // The close already seen: the next request goes out on a new connection, not into one that
    // the server has closed.
    if (!reusable || c.peer_closed) {
        CloseConn(c);
        Connect(c, now);
        return;
    }
    glue_.Ready(c, now);
}

void ConnectionLoop::ConnError(Link& c, Error e, std::string detail, int64_t now)
{
    glue_.Failed(c, e, std::move(detail), c.state == State::kBusy, now);
    CloseConn(c);
    if (stopping_)
        return;
    if (e == Error::kConnect) {
        c.state = State::kWaiting;
        Schedule(c, now + kConnectBackoff);
    } else {
        Connect(c, now);
    }
}

void ConnectionLoop::CheckDeadlines(int64_t now)
{
    for (Link* c : links_) {
        if ((c->state == State::kBusy || c->state == State::kConnecting) && now >= c->deadline) {
            bool connecting = c->state == State::kConnecting;
            ConnError(*c, connecting ? Error::kConnect : Error::kTimeout,
                      fmt::format("{} within {} ms", connecting ? "not connected" : "no answer",
                                  timeout_ns_ / 1'000'000),
                      now);
        }
    }
}

}  // namespace quorvload
