#include "quorvload/engine.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <queue>

#include "quorvload/page_text.h"
#include "quorvload/response.h"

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

int64_t FloorDiv(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

int64_t WallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

enum class State { kDown, kWaiting, kConnecting, kIdle, kBusy };

}  // namespace

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

struct Conn {
    Conn(const CheckConfig& config, int index, uint64_t seed)
        : index(index), rng(seed), check(config)
    {
    }

    int index;
    int fd = -1;
    uint64_t epoch = 0;  // counts the sockets this connection has had
    State state = State::kDown;
    bool out_armed = false;
    std::string out;
    size_t out_sent = 0;
    std::string local_addr;
    Rng rng;

    // The users this connection plays, as a browser each: user index = first + slot × stride.
    int user_first = 0;
    int user_stride = 1;
    std::vector<int16_t> last_ads;

    int answers_here = 0;         // answers on the current socket
    bool peer_closed = false;     // the server's close has come in on the current socket
    bool awaiting_reset = false;  // closed without an answer: did the server read the request?
    bool resend = false;          // send the request in hand again once connected
    bool retried = false;

    int64_t next_due = 0;  // open loop: the intended time of the next request
    uint64_t timer_gen = 0;
    int64_t deadline = 0;

    // The request in hand.
    Kind kind = Kind::kStatic;
    FileRef file;
    int slot = 0;
    int user_number = 0;
    int last_ad = 0;
    int64_t client = 0;
    size_t post_index = 0;
    AdChoice expected_ad;
    int64_t intended = 0;
    int64_t sent = 0;
    int64_t wall_sent = 0;

    std::string target;
    size_t query_at = std::string::npos;  // where the query begins in target
    std::string cookie;
    std::string form;

    // Its check.
    RequestFacts facts;
    AnswerCheck check;
};

class Worker {
public:
    Worker(Engine& engine, int id)
        : engine_(engine),
          cfg_(engine.config()),
          setup_(engine.setup()),
          findings_(engine.findings()),
          chooser_(cfg_.mix),
          check_config_{&setup_, cfg_.validate, cfg_.script_name, cfg_.remote_addr},
          id_(id),
          buf_(128 * 1024)
    {
    }

    void AddConn(int index)
    {
        auto c = std::make_unique<Conn>(check_config_, index, cfg_.seed * 0x100000001B3ull + index);
        size_t users = setup_.users.size();
        size_t conns = static_cast<size_t>(cfg_.connections);
        if (users >= conns) {
            c->user_first = index;
            c->user_stride = cfg_.connections;
            c->last_ads.resize((users - static_cast<size_t>(index) + conns - 1) / conns);
        } else if (users > 0) {
            // Fewer users than connections: connections share users, each keeping its own
            // browser state for them.
            c->user_first = static_cast<int>(static_cast<size_t>(index) % users);
            c->last_ads.resize(1);
        }
        // A user's first ad request carries a last-ad number drawn at random.
        for (auto& l : c->last_ads)
            l = static_cast<int16_t>(c->rng.Below(kAdCount));
        conns_.push_back(std::move(c));
    }

    void Run();

    // Results, read after the thread has ended.
    std::array<KindStats, kKindCount> kinds_;
    uint64_t connection_errors_ = 0;
    std::vector<PostRecord> posts_;
    uint64_t in_flight_at_end_ = 0;
    uint64_t requests_ = 0;  // requests sent, warm-up included; a retry counts once
    uint64_t retried_ = 0;
    uint64_t behind_at_end_ = 0;

    // The per-second figures, shared with the progress display.
    mutable std::mutex timeline_mutex_;
    std::vector<Bin> timeline_;

private:
    struct Timer {
        int64_t when;
        uint64_t gen;
        Conn* conn;
        bool operator>(const Timer& o) const { return when > o.when; }
    };

    void Connect(Conn& c, int64_t now);
    void OnConnected(Conn& c, int64_t now);
    void Ready(Conn& c, int64_t now);
    void SendNext(Conn& c, int64_t intended, int64_t now);
    void BeginCheck(Conn& c);
    bool MayResend(const Conn& c, bool refused) const;
    void NoAnswer(Conn& c, Error e, std::string detail, bool refused, int64_t now);
    void AwaitReset(Conn& c, int64_t now);
    void OnResetWait(Conn& c, bool timed_out, int64_t now);
    void Unanswered(Conn& c);
    void Write(Conn& c);
    void Read(Conn& c, int64_t now);
    void OnEof(Conn& c, int64_t now);
    void AnswerDone(Conn& c, bool extra_bytes);
    void ConnError(Conn& c, Error e, std::string detail, int64_t now);
    void CloseConn(Conn& c);
    void ArmOut(Conn& c, bool on);
    void Schedule(Conn& c, int64_t when);
    void CheckDeadlines(int64_t now);
    void PickUser(Conn& c);
    std::string Describe(const Conn& c) const;

    void Account(int64_t now, int kind, int64_t latency_ns, bool answer, bool failed);
    void RollBin(int64_t now);
    void FlushBin();

    Engine& engine_;
    const EngineConfig& cfg_;
    const SetupData& setup_;
    Findings& findings_;
    MixChooser chooser_;
    CheckConfig check_config_;
    int id_;
    int epfd_ = -1;
    bool stopping_ = false;
    int64_t interval_ns_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::vector<char> buf_;

    int64_t bin_second_ = INT64_MIN;
    Histogram bin_latency_;
    uint64_t bin_count_ = 0;
    uint64_t bin_errors_ = 0;
    uint64_t bin_failures_ = 0;
    std::array<Histogram, kKindCount> kind_latency_;
};

void Worker::Run()
{
    // Wait for the start (--start-at), unless the run is stopped first.
    for (int64_t now = NowNs(); now < engine_.start_ns() && now < engine_.measure_end_ns();
         now = NowNs())
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::min<int64_t>(engine_.start_ns() - now, kTick)));
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (cfg_.rate > 0) {
        // Timers of the open loop should fire on time, not up to 50 µs late.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        interval_ns_ = static_cast<int64_t>(cfg_.connections * 1e9 / cfg_.rate);
    }
    int64_t now = NowNs();
    for (auto& c : conns_) {
        // Connection i starts i / rate after the first, so that together they send evenly.
        if (cfg_.rate > 0)
            c->next_due = engine_.start_ns() + static_cast<int64_t>(c->index * 1e9 / cfg_.rate);
        Connect(*c, now);
    }
    int64_t next_tick = now + kTick;
    int64_t drain_until = 0;
    bool have_pwait2 = true;
    epoll_event events[256];
    while (true) {
        now = NowNs();
        int64_t end = engine_.measure_end_ns();
        if (!stopping_ && now >= end) {
            stopping_ = true;
            drain_until = now + std::min<int64_t>(kDrain, cfg_.timeout.count());
        }
        if (stopping_) {
            bool busy = std::any_of(conns_.begin(), conns_.end(), [](const auto& c) {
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
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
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
            if (t.gen != t.conn->timer_gen)
                continue;
            if (t.conn->awaiting_reset)
                OnResetWait(*t.conn, true, now);
            else if (t.conn->state == State::kWaiting)
                Connect(*t.conn, now);
            else if (t.conn->state == State::kIdle)
                Ready(*t.conn, now);
        }
        if (now >= next_tick) {
            CheckDeadlines(now);
            RollBin(now);
            next_tick = now + kTick;
        }
    }
    for (auto& c : conns_) {
        if (c->state == State::kBusy || c->resend)
            Unanswered(*c);
        // Open loop: requests whose intended time fell within the run but were never sent,
        // because the connection was still waiting for earlier answers.
        int64_t end = engine_.measure_end_ns();
        if (interval_ns_ > 0 && c->next_due < end)
            behind_at_end_ += static_cast<uint64_t>((end - 1 - c->next_due) / interval_ns_ + 1);
        CloseConn(*c);
    }
    close(epfd_);
    FlushBin();
    for (int k = 0; k < kKindCount; ++k)
        kinds_[k].latency = kind_latency_[k].ToSparse();
    engine_.ThreadDone();
}

void Worker::ArmOut(Conn& c, bool on)
{
    if (c.out_armed == on)
        return;
    epoll_event ev{};
    ev.events = on ? (EPOLLIN | EPOLLRDHUP | EPOLLOUT) : (EPOLLIN | EPOLLRDHUP);
    ev.data.ptr = &c;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
    c.out_armed = on;
}

void Worker::Schedule(Conn& c, int64_t when)
{
    timers_.push({when, ++c.timer_gen, &c});
}

void Worker::CloseConn(Conn& c)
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

void Worker::Connect(Conn& c, int64_t now)
{
    // No new connections at the end, but for a request that goes again.
    if (stopping_ && !c.resend) {
        c.state = State::kDown;
        return;
    }
    c.fd = StartConnect(cfg_.target);
    if (c.fd < 0) {
        ConnError(c, Error::kConnect, SystemError("connect", cfg_.target.host_header, errno), now);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
    ev.data.ptr = &c;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
    c.out_armed = true;
    c.state = State::kConnecting;
    c.deadline = now + cfg_.timeout.count();
}

void Worker::OnConnected(Conn& c, int64_t now)
{
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        ConnError(c, Error::kConnect, SystemError("connect", cfg_.target.host_header, err), now);
        return;
    }
    c.local_addr = LocalAddress(c.fd);
    ArmOut(c, false);
    c.check.NewConnection();
    c.answers_here = 0;
    if (c.resend) {
        c.resend = false;
        c.out_sent = 0;
        c.deadline = now + cfg_.timeout.count();
        c.state = State::kBusy;
        BeginCheck(c);
        Write(c);
        return;
    }
    c.state = State::kIdle;
    Ready(c, now);
}

void Worker::Ready(Conn& c, int64_t now)
{
    if (stopping_)
        return;
    if (cfg_.rate <= 0) {
        SendNext(c, now, now);
        return;
    }
    if (c.next_due <= now) {
        int64_t intended = c.next_due;
        c.next_due += interval_ns_;
        SendNext(c, intended, now);
    } else {
        Schedule(c, c.next_due);
    }
}

void Worker::PickUser(Conn& c)
{
    c.slot = static_cast<int>(c.rng.Below(c.last_ads.size()));
    int user = c.user_first + c.slot * c.user_stride;
    c.user_number = kFirstUserNumber + user;
    c.last_ad = c.last_ads[static_cast<size_t>(c.slot)];
}

void Worker::SendNext(Conn& c, int64_t intended, int64_t now)
{
    c.kind = chooser_.NextKind(c.rng);
    c.file = chooser_.NextFile(c.rng);
    c.out.clear();
    c.out_sent = 0;
    c.retried = false;
    ++requests_;
    c.target.clear();
    c.query_at = std::string::npos;
    const std::string_view host = cfg_.target.host_header;
    switch (c.kind) {
        case Kind::kStatic:
            AppendFilePath(c.target, c.file);
            AppendGet(c.out, c.target, host);
            break;
        case Kind::kDynamic:
        case Kind::kCookie: {
            c.target.append(cfg_.script_name).append("?");
            c.query_at = c.target.size();
            AppendFilePath(c.target, c.file);
            if (c.kind == Kind::kDynamic) {
                AppendGet(c.out, c.target, host);
                break;
            }
            PickUser(c);
            c.cookie.clear();
            AppendCookie(c.cookie, c.user_number, c.last_ad);
            AppendGet(c.out, c.target, host, c.cookie);
            if (cfg_.validate)
                c.expected_ad =
                    ChooseAd(setup_.users[static_cast<size_t>(c.user_number - kFirstUserNumber)],
                             setup_.ads, c.last_ad);
            break;
        }
        case Kind::kPost: {
            c.target = cfg_.script_name;
            PickUser(c);
            c.client = engine_.NextClient();
            c.cookie.clear();
            AppendCookie(c.cookie, c.user_number, c.last_ad);
            c.form.clear();
            AppendPostForm(c.form, c.file, c.client);
            AppendPost(c.out, c.target, host, c.cookie, c.form);
            c.post_index = posts_.size();
            posts_.push_back({c.client, c.file.dir, c.file.cls, c.file.num, c.user_number, false});
            break;
        }
    }
    c.intended = intended;
    c.sent = now;
    c.deadline = now + cfg_.timeout.count();
    if (c.kind == Kind::kCookie)
        c.wall_sent = WallSeconds();
    BeginCheck(c);
    c.state = State::kBusy;
    Write(c);
}

// Hands the request in hand to its answer's check, with the connection it goes out on.
void Worker::BeginCheck(Conn& c)
{
    RequestFacts& f = c.facts;
    f.kind = c.kind;
    f.file = c.file;
    f.query = c.query_at != std::string::npos ? std::string_view(c.target).substr(c.query_at)
                                              : std::string_view();
    f.user_number = c.user_number;
    f.expected_ad = c.expected_ad;
    f.local_addr = c.local_addr;
    f.wall_sent = c.wall_sent;
    c.check.Begin(f);
}

// The one rule for sending a request again. A server may close a kept connection that looks
// idle to it just as a request goes out on it. A GET may then go again on a new connection
// (HTTP/1.1 allows that for idempotent requests), but only when the server cannot have read it:
// the send failed before a byte of it was taken, or the server's system refused its bytes with
// a reset, as it does for data that reaches a socket its server had already closed. A server
// that read the request and then closed without answering sends no reset: that request is
// counted as dropped. A POST is never sent again: it may have been logged. Every retry is
// counted, and too many of them fail the run.
bool Worker::MayResend(const Conn& c, bool refused) const
{
    return c.state == State::kBusy && c.kind != Kind::kPost && c.answers_here > 0 &&
           (c.out_sent == 0 || refused) && !c.retried && !c.check.InAnswer();
}

// The connection ended while a request was in hand and no answer had come; `refused`: with a
// reset (or a failed send), which says the server did not take the request.
void Worker::NoAnswer(Conn& c, Error e, std::string detail, bool refused, int64_t now)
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
void Worker::AwaitReset(Conn& c, int64_t now)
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

void Worker::OnResetWait(Conn& c, bool timed_out, int64_t now)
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

// A request still in the air when the run ended: counted under its kind as unanswered.
void Worker::Unanswered(Conn& c)
{
    ++in_flight_at_end_;
    findings_.Fail(Error::kUnanswered,
                   fmt::format("{}: no answer when the run ended", Describe(c)));
    kinds_[static_cast<size_t>(c.kind)].errors++;
    c.resend = false;
}

void Worker::Write(Conn& c)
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
            NoAnswer(c, Error::kSend, SystemError("send", cfg_.target.host_header, errno), true,
                     NowNs());
            return;
        } else {
            ConnError(c, Error::kSend, SystemError("send", cfg_.target.host_header, errno),
                      NowNs());
            return;
        }
    }
    ArmOut(c, false);
}

void Worker::Read(Conn& c, int64_t now)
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
        ConnError(c, Error::kReceive, SystemError("recv", cfg_.target.host_header, errno), now);
        return;
    }
}

void Worker::OnEof(Conn& c, int64_t now)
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

void Worker::AnswerDone(Conn& c, bool extra_bytes)
{
    int64_t now = NowNs();
    const auto& failed = c.check.Finish(c.kind == Kind::kCookie ? WallSeconds() : 0);
    for (const auto& f : failed) {
        findings_.Fail(f.check, findings_.WantsExample(f.check)
                                    ? fmt::format("{}: {}", Describe(c), f.detail)
                                    : std::string());
    }
    ++c.answers_here;
    int64_t latency = now - (cfg_.rate > 0 ? c.intended : c.sent);
    Account(now, static_cast<int>(c.kind), latency, true, !failed.empty());
    if (c.kind == Kind::kPost)
        posts_[c.post_index].answered = true;
    if (c.kind == Kind::kCookie) {
        // A browser sends back the ad it was shown; after an unusable cookie, the expected one.
        const auto& got = c.check.got_ad();
        bool named = got && got->ad >= 0 && got->ad < kAdCount;
        if (named || cfg_.validate)
            c.last_ads[static_cast<size_t>(c.slot)] =
                static_cast<int16_t>(named ? got->ad : c.expected_ad.ad);
    }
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
    Ready(c, now);
}

void Worker::ConnError(Conn& c, Error e, std::string detail, int64_t now)
{
    bool in_hand = c.state == State::kBusy;
    findings_.Fail(e, in_hand ? fmt::format("{}: {}", Describe(c), detail) : std::move(detail));
    Account(now, in_hand ? static_cast<int>(c.kind) : -1, 0, false, false);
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

void Worker::CheckDeadlines(int64_t now)
{
    for (auto& c : conns_) {
        if ((c->state == State::kBusy || c->state == State::kConnecting) && now >= c->deadline) {
            bool connecting = c->state == State::kConnecting;
            ConnError(*c, connecting ? Error::kConnect : Error::kTimeout,
                      fmt::format("{} within {} ms", connecting ? "not connected" : "no answer",
                                  cfg_.timeout.count() / 1'000'000),
                      now);
        }
    }
}

std::string Worker::Describe(const Conn& c) const
{
    switch (c.kind) {
        case Kind::kStatic:
            return fmt::format("static GET {}", c.target);
        case Kind::kDynamic:
            return fmt::format("dynamic GET {}", c.target);
        case Kind::kCookie:
            return fmt::format("cookie GET {} (user_id={}&last_ad={})", c.target, c.user_number,
                               c.last_ad);
        case Kind::kPost:
            return fmt::format("post POST {} (client={} dir={} class={} num={} user={})", c.target,
                               c.client, c.file.dir, c.file.cls, c.file.num, c.user_number);
    }
    return {};
}

void Worker::Account(int64_t now, int kind, int64_t latency_ns, bool answer, bool failed)
{
    if (now >= engine_.measure_end_ns())
        return;
    int64_t second = FloorDiv(now - engine_.measure_start_ns(), kSecond);
    if (second != bin_second_) {
        FlushBin();
        bin_second_ = second;
    }
    uint64_t us = static_cast<uint64_t>(std::max<int64_t>(0, (latency_ns + 500) / 1000));
    if (answer) {
        ++bin_count_;
        bin_failures_ += failed;
        bin_latency_.Record(us);
    } else {
        ++bin_errors_;
    }
    if (now < engine_.measure_start_ns())
        return;
    if (kind < 0) {
        ++connection_errors_;
        return;
    }
    KindStats& k = kinds_[static_cast<size_t>(kind)];
    if (answer) {
        ++k.count;
        k.failures += failed;
        kind_latency_[static_cast<size_t>(kind)].Record(us);
    } else {
        ++k.errors;
    }
}

void Worker::RollBin(int64_t now)
{
    int64_t second = FloorDiv(now - engine_.measure_start_ns(), kSecond);
    if (second != bin_second_) {
        FlushBin();
        bin_second_ = second;
    }
}

void Worker::FlushBin()
{
    if (bin_count_ == 0 && bin_errors_ == 0)
        return;
    Bin b{bin_second_, bin_count_, bin_errors_, bin_failures_, bin_latency_.ToSparse()};
    {
        std::lock_guard lock(timeline_mutex_);
        timeline_.push_back(std::move(b));
    }
    bin_latency_.Clear();
    bin_count_ = bin_errors_ = bin_failures_ = 0;
}

Engine::Engine(EngineConfig config, const SetupData& setup, Findings& findings)
    : config_(std::move(config)), setup_(setup), findings_(findings)
{
}

Engine::~Engine()
{
    for (auto& t : threads_) {
        if (t.joinable())
            t.join();
    }
}

void Engine::Start()
{
    int threads = std::max(1, std::min(config_.threads, config_.connections));
    for (int i = 0; i < threads; ++i)
        workers_.push_back(std::make_unique<Worker>(*this, i));
    for (int g = 0; g < config_.connections; ++g)
        workers_[static_cast<size_t>(g % threads)]->AddConn(g);
    start_ns_ = NowNs();
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    double wall_now = static_cast<double>(wall.tv_sec) + wall.tv_nsec / 1e9;
    double start_wall = wall_now;
    if (config_.start_at_unix > 0) {
        // Drivers on several machines measure the same seconds: each starts its load at the
        // same wall-clock moment, whenever its own setup ended.
        double wait = config_.start_at_unix - wall_now;
        if (wait < 0)
            throw std::runtime_error(fmt::format(
                "the start time {:.3f} (--start-at) passed {:.1f}s before the setup ended: give "
                "a later one",
                config_.start_at_unix, -wait));
        start_ns_ += static_cast<int64_t>(wait * 1e9);
        start_wall = config_.start_at_unix;
    }
    measure_start_ns_ = start_ns_ + config_.warmup.count();
    measure_end_ns_ = measure_start_ns_ + config_.duration.count();
    start_unix_ = start_wall + static_cast<double>(config_.warmup.count()) / 1e9;
    for (auto& w : workers_)
        threads_.emplace_back([w = w.get()] { w->Run(); });
}

void Engine::Stop()
{
    int64_t now = NowNs();
    int64_t end = measure_end_ns_.load();
    while (now < end && !measure_end_ns_.compare_exchange_weak(end, now)) {
    }
}

Progress Engine::Snapshot() const
{
    Progress p;
    int64_t now = NowNs();
    p.elapsed_s = static_cast<double>(now - measure_start_ns_) / 1e9;
    int64_t second = FloorDiv(now - measure_start_ns_, kSecond) - 1;
    p.last_second.second = second;
    for (const auto& w : workers_) {
        std::lock_guard lock(w->timeline_mutex_);
        for (auto it = w->timeline_.rbegin(); it != w->timeline_.rend(); ++it) {
            if (it->second < second)
                break;
            if (it->second == second) {
                p.last_second.count += it->count;
                p.last_second.errors += it->errors;
                p.last_second.failures += it->failures;
                p.last_second.latency.Add(it->latency);
            }
        }
    }
    return p;
}

EngineResult Engine::Wait()
{
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    EngineResult r;
    std::map<int64_t, Bin> bins;
    for (auto& w : workers_) {
        for (int k = 0; k < kKindCount; ++k) {
            r.kinds[k].count += w->kinds_[k].count;
            r.kinds[k].errors += w->kinds_[k].errors;
            r.kinds[k].failures += w->kinds_[k].failures;
            r.kinds[k].latency.Add(w->kinds_[k].latency);
        }
        r.connection_errors += w->connection_errors_;
        r.in_flight_at_end += w->in_flight_at_end_;
        r.requests += w->requests_;
        r.retried += w->retried_;
        r.behind_at_end += w->behind_at_end_;
        r.posts.insert(r.posts.end(), w->posts_.begin(), w->posts_.end());
        for (const Bin& b : w->timeline_) {
            Bin& into = bins[b.second];
            into.second = b.second;
            into.count += b.count;
            into.errors += b.errors;
            into.failures += b.failures;
            into.latency.Add(b.latency);
        }
    }
    for (auto& [s, b] : bins)
        r.timeline.push_back(std::move(b));
    r.start_unix = start_unix_;
    r.measured_s =
        std::max<double>(0, static_cast<double>(measure_end_ns() - measure_start_ns_) / 1e9);
    return r;
}

}  // namespace quorvload
