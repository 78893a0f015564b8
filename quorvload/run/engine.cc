#include "quorvload/run/engine.h"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>
#include <map>

#include "quorvload/run/accounting.h"
#include "quorvload/run/connection_loop.h"
#include "quorvload/run/request_builder.h"

namespace quorvload {
namespace {

// The start waits in steps of at most this long, to see a stop.
constexpr int64_t kStartPoll = 100'000'000;

}  // namespace

// A connection of the load: its socket (Link), the users it plays and the request in hand.
struct Conn : Link {
    Conn(const CheckConfig& config, int index, uint64_t seed)
        : Link(config), index(index), rng(seed)
    {
    }

    int index;
    Rng rng;

    // The users this connection plays, as a browser each: user index = first + slot × stride.
    int user_first = 0;
    int user_stride = 1;
    std::vector<int16_t> last_ads;

    int64_t next_due = 0;  // open loop: the intended time of the next request

    // The request in hand.
    Draw draw;
    Request request;
    int slot = 0;
    size_t post_index = 0;
    AdChoice expected_ad;
    int64_t intended = 0;
    int64_t sent = 0;
    int64_t wall_sent = 0;
    RequestFacts facts;  // what its check knows of it
};

// One load thread: the glue between its connection loop, what each request is, the checks'
// findings and the figures.
class Worker final : private ConnectionLoop::Glue {
public:
    Worker(Engine& engine, int id)
        : engine_(engine),
          settings_(engine.settings()),
          target_(engine.target()),
          setup_(engine.setup()),
          findings_(engine.findings()),
          chooser_(settings_.mix),
          check_config_{&setup_, settings_.validate, settings_.script_name, settings_.remote_addr},
          id_(id)
    {
    }

    void AddConn(int index)
    {
        auto c =
            std::make_unique<Conn>(check_config_, index, settings_.seed * 0x100000001B3ull + index);
        size_t users = setup_.users.size();
        size_t conns = static_cast<size_t>(settings_.connections);
        if (users >= conns) {
            c->user_first = index;
            c->user_stride = settings_.connections;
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
    Accounting accounting_;  // its timeline is read by the progress display while it runs
    std::vector<PostRecord> posts_;
    uint64_t in_flight_at_end_ = 0;
    uint64_t requests_ = 0;  // requests sent, warm-up included; a retry counts once
    uint64_t retried_ = 0;
    uint64_t behind_at_end_ = 0;

private:
    int64_t MeasureEnd() const override { return engine_.measure_end_ns(); }
    void Ready(Link& link, int64_t now) override;
    void BeginCheck(Link& link) override;
    void Answered(Link& link, int64_t now) override;
    void Failed(Link& link, Error e, std::string detail, bool in_hand, int64_t now) override;
    void Tick(int64_t now) override { accounting_.Roll(now); }

    void SendNext(Conn& c, int64_t intended, int64_t now);
    void PickUser(Conn& c);
    void Unanswered(Conn& c);

    Engine& engine_;
    const RunSettings& settings_;
    const Target& target_;
    const SetupData& setup_;
    Findings& findings_;
    MixChooser chooser_;
    CheckConfig check_config_;
    int id_;
    ConnectionLoop* loop_ = nullptr;  // while Run runs
    int64_t interval_ns_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;
};

void Worker::Run()
{
    // Wait for the start (--start-at), unless the run is stopped first.
    for (int64_t now = NowNs(); now < engine_.start_ns() && now < engine_.measure_end_ns();
         now = NowNs())
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::min<int64_t>(engine_.start_ns() - now, kStartPoll)));
    accounting_.Begin(engine_.measure_start_ns());
    ConnectionLoop loop(*this, target_, settings_.timeout);
    loop_ = &loop;
    if (settings_.rate > 0) {
        // Timers of the open loop should fire on time, not up to 50 µs late.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        interval_ns_ = static_cast<int64_t>(settings_.connections * 1e9 / settings_.rate);
    }
    for (auto& c : conns_) {
        // Connection i starts i / rate after the first, so that together they send evenly.
        if (settings_.rate > 0)
            c->next_due =
                engine_.start_ns() + static_cast<int64_t>(c->index * 1e9 / settings_.rate);
        loop.Add(c.get());
    }
    loop.Run();
    for (auto& c : conns_) {
        if (ConnectionLoop::Unanswered(*c))
            Unanswered(*c);
        // Open loop: requests whose intended time fell within the run but were never sent,
        // because the connection was still waiting for earlier answers.
        int64_t end = engine_.measure_end_ns();
        if (interval_ns_ > 0 && c->next_due < end)
            behind_at_end_ += static_cast<uint64_t>((end - 1 - c->next_due) / interval_ns_ + 1);
    }
    loop.CloseAll();
    retried_ = loop.retried();
    loop_ = nullptr;
    accounting_.Finish();
    engine_.ThreadDone();
}

void Worker::Ready(Link& link, int64_t now)
{
    Conn& c = static_cast<Conn&>(link);
    if (loop_->stopping())
        return;
    if (settings_.rate <= 0) {
        SendNext(c, now, now);
        return;
    }
    if (c.next_due <= now) {
        int64_t intended = c.next_due;
        c.next_due += interval_ns_;
        SendNext(c, intended, now);
    } else {
        loop_->Schedule(c, c.next_due);
    }
}

void Worker::PickUser(Conn& c)
{
    c.slot = static_cast<int>(c.rng.Below(c.last_ads.size()));
    int user = c.user_first + c.slot * c.user_stride;
    c.draw.user_number = kFirstUserNumber + user;
    c.draw.last_ad = c.last_ads[static_cast<size_t>(c.slot)];
}

void Worker::SendNext(Conn& c, int64_t intended, int64_t now)
{
    Draw& d = c.draw;
    d.kind = chooser_.NextKind(c.rng);
    d.file = chooser_.NextFile(c.rng);
    ++requests_;
    if (d.kind == Kind::kCookie) {
        PickUser(c);
    } else if (d.kind == Kind::kPost) {
        PickUser(c);
        d.client = engine_.NextClient();
    }
    BuildRequest(d, settings_.script_name, target_.host_header, c.request, c.out);
    c.intended = intended;
    c.sent = now;
    if (d.kind == Kind::kCookie) {
        if (settings_.validate)
            c.expected_ad =
                ChooseAd(setup_.users[static_cast<size_t>(d.user_number - kFirstUserNumber)],
                         setup_.ads, d.last_ad);
        c.wall_sent = WallSeconds();
    } else if (d.kind == Kind::kPost) {
        c.post_index = posts_.size();
        posts_.push_back({d.client, d.file.dir, d.file.cls, d.file.num, d.user_number, false});
    }
    c.idempotent = d.kind != Kind::kPost;
    BeginCheck(c);
    loop_->Send(c, now);
}

// Hands the request in hand to its answer's check, with the connection it goes out on.
void Worker::BeginCheck(Link& link)
{
    Conn& c = static_cast<Conn&>(link);
    RequestFacts& f = c.facts;
    f.kind = c.draw.kind;
    f.file = c.draw.file;
    f.query = c.request.Query();
    f.user_number = c.draw.user_number;
    f.expected_ad = c.expected_ad;
    f.local_addr = c.local_addr;
    f.wall_sent = c.wall_sent;
    c.check.Begin(f);
}

void Worker::Answered(Link& link, int64_t now)
{
    Conn& c = static_cast<Conn&>(link);
    const auto& failed = c.check.Finish(c.draw.kind == Kind::kCookie ? WallSeconds() : 0);
    for (const auto& f : failed) {
        findings_.Fail(f.check, findings_.WantsExample(f.check)
                                    ? fmt::format("{}: {}", Describe(c.draw, c.request), f.detail)
                                    : std::string());
    }
    int64_t latency = now - (settings_.rate > 0 ? c.intended : c.sent);
    accounting_.Answer(now, engine_.measure_end_ns(), c.draw.kind, latency, !failed.empty());
    if (c.draw.kind == Kind::kPost)
        posts_[c.post_index].answered = true;
    if (c.draw.kind == Kind::kCookie) {
        // A browser sends back the ad it was shown; after an unusable cookie, the expected one.
        const auto& got = c.check.got_ad();
        bool named = got && got->ad >= 0 && got->ad < kAdCount;
        if (named || settings_.validate)
            c.last_ads[static_cast<size_t>(c.slot)] =
                static_cast<int16_t>(named ? got->ad : c.expected_ad.ad);
    }
}

void Worker::Failed(Link& link, Error e, std::string detail, bool in_hand, int64_t now)
{
    Conn& c = static_cast<Conn&>(link);
    findings_.Fail(e, in_hand ? fmt::format("{}: {}", Describe(c.draw, c.request), detail)
                              : std::move(detail));
    accounting_.Error(now, engine_.measure_end_ns(),
                      in_hand ? std::optional<Kind>(c.draw.kind) : std::nullopt);
}

// A request still in the air when the run ended: counted under its kind as unanswered.
void Worker::Unanswered(Conn& c)
{
    ++in_flight_at_end_;
    findings_.Fail(Error::kUnanswered,
                   fmt::format("{}: no answer when the run ended", Describe(c.draw, c.request)));
    accounting_.Unanswered(c.draw.kind);
    c.resend = false;
}

Engine::Engine(RunSettings settings, Target target, const SetupData& setup, Findings& findings)
    : settings_(std::move(settings)), target_(std::move(target)), setup_(setup), findings_(findings)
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
    int threads = std::max(1, std::min(settings_.threads, settings_.connections));
    for (int i = 0; i < threads; ++i)
        workers_.push_back(std::make_unique<Worker>(*this, i));
    for (int g = 0; g < settings_.connections; ++g)
        workers_[static_cast<size_t>(g % threads)]->AddConn(g);
    start_ns_ = NowNs();
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    double wall_now = static_cast<double>(wall.tv_sec) + wall.tv_nsec / 1e9;
    double start_wall = wall_now;
    if (settings_.start_at_unix > 0) {
        // Drivers on several machines measure the same seconds: each starts its load at the
        // same wall-clock moment, whenever its own setup ended.
        double wait = settings_.start_at_unix - wall_now;
        if (wait < 0)
            throw std::runtime_error(fmt::format(
                "the start time {:.3f} (--start-at) passed {:.1f}s before the setup ended: give "
                "a later one",
                settings_.start_at_unix, -wait));
        start_ns_ += static_cast<int64_t>(wait * 1e9);
        start_wall = settings_.start_at_unix;
    }
    measure_start_ns_ = start_ns_ + settings_.warmup.count();
    measure_end_ns_ = measure_start_ns_ + settings_.duration.count();
    start_unix_ = start_wall + static_cast<double>(settings_.warmup.count()) / 1e9;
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
    int64_t second = SecondOf(now - measure_start_ns_) - 1;
    p.last_second.second = second;
    for (const auto& w : workers_)
        w->accounting_.AddSecond(second, p.last_second);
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
        const Accounting& a = w->accounting_;
        for (size_t k = 0; k < kKindCount; ++k) {
            r.kinds[k].count += a.kinds()[k].count;
            r.kinds[k].errors += a.kinds()[k].errors;
            r.kinds[k].failures += a.kinds()[k].failures;
            r.kinds[k].latency.Add(a.kinds()[k].latency);
        }
        r.connection_errors += a.connection_errors();
        r.in_flight_at_end += w->in_flight_at_end_;
        r.requests += w->requests_;
        r.retried += w->retried_;
        r.behind_at_end += w->behind_at_end_;
        r.posts.insert(r.posts.end(), w->posts_.begin(), w->posts_.end());
        for (const Bin& b : a.timeline()) {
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
