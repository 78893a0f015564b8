/*
 * Keeps one worker's operating records: access log, figures for the status page, and log lines
 * about refusals, timeouts and slow module calls. Prepare stores the settings and creates the
 * scoreboard, so it comes before StartWorker, which claims a row there and opens the access log.
 * While serving, the request functions add to the row and the log; TickWithin shortens the event
 * loop's wait to the next thing due, and Tick then does it. All of this shares the State returned
 * by Me(), whose row is null when there are no figures to keep.
 */
#include "quorvhost/core/ops.h"

#include <strings.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

#include "quorvhost/core/log.h"

namespace quorvhost::core::ops {

namespace {

// The connection counts of the scoreboard are taken at most this often.
constexpr std::chrono::milliseconds kCountEvery{250};
// Lines about refused requests, dropped bodies and timeouts a worker writes in one second; the
// rest are counted and the count is logged, so that a flood of bad requests cannot fill the
// disk.
constexpr unsigned kLinesPerSecond = 20;

// Of 50 lines in one second, 20 are admitted and 30 counted. The count is logged when a later
// second begins, either by the next Admit or by Settle.
class LineBudget {
public:
    bool Admit()
    {
        time_t now = time(nullptr);
        if (now != second_)
            NewSecond(now);
        if (used_ < kLinesPerSecond) {
            used_++;
            return true;
        }
        suppressed_++;
        return false;
    }
    // Logs the count of the lines held back once their second is over.
    void Settle()
    {
        // Admit alone would not do: if no further line is asked for after a flood, the count would
        // stay unlogged.
        if (suppressed_ > 0 && time(nullptr) != second_)
            NewSecond(time(nullptr));
    }
    bool holding() const { return suppressed_ > 0; }

private:
    void NewSecond(time_t now)
    {
        if (suppressed_ > 0)
            log::Warn(
                "{} more lines about refused requests, dropped bodies and timeouts were "
                "left out (at most {} a second are written)",
                suppressed_, kLinesPerSecond);
        second_ = now;
        used_ = 0;
        suppressed_ = 0;
    }

    time_t second_ = 0;
    unsigned used_ = 0;
    uint64_t suppressed_ = 0;
};

struct State {
    Settings settings;
    Scoreboard board;
    // Stays null without a status page or when the slot lies outside the board, so it is tested
    // before each use.
    WorkerFigures* row = nullptr;  // this worker's, when there is a status page
    unsigned slot = 0;
    AccessLog access_log;
    bool active = false;  // anything above asked for
    LineBudget budget;
    // Starts at the clock's zero point, so the first Tick counts at once.
    Clock::time_point next_count;
    // Set when a Tick came too early to count. It makes TickWithin shorten the wait, so the
    // figures catch up even if no further event arrives.
    bool counts_stale = false;
};

State& Me()
{
    static State state;
    return state;
}

// An empty result means that the status is not one of the refusals, and LogRefusal then looks for
// a dropped body instead.
std::string_view RefusalReason(int status)
{
    switch (status) {
        case 400:
            return "a malformed request";
        case 411:
            return "a body without a Content-Length (Transfer-Encoding)";
        case 413:
            return "a body over --max-body";
        case 414:
            return "a request target too long";
        case 431:
            return "a request head too large";
        case 501:
            return "a method the server does not implement";
        case 505:
            return "an HTTP version the server does not support";
        default:
            return {};
    }
}

std::string Described(const RequestRecord& r)
{
    std::string line = ", client: ";
    line += r.client.empty() ? std::string_view("-") : r.client;
    line += ", request: ";
    AppendRequestLine(line, r);
    return line;
}

// A negative content_length stands for a body of unknown length, 0 for none. The level is tested
// before the budget throughout, so that lines nobody would see do not use up the second's share.
void LogRefusal(const RequestRecord& r)
{
    std::string_view reason = RefusalReason(r.status);
    // A 501 with a body of unknown length refuses its transfer coding, not its method.
    if (r.status == 501 && r.content_length < 0)
        reason = "a transfer coding the server does not implement";
    if (!reason.empty()) {
        if (!log::Enabled(log::Level::kInfo) || !Me().budget.Admit())
            return;
        std::string body;
        if (r.content_length > 0)
            body = fmt::format(" (a body of {} bytes, not read)", r.content_length);
        else if (r.content_length < 0)
            body = " (a body of unknown length, not read)";
        log::Info("refused with {}: {}{}{}", r.status, reason, body, Described(r));
        return;
    }
    // A body that comes with a request for a file is read and dropped; a chunked one is left
    // unread, and the connection ends after the answer.
    if (r.kind == RequestKind::kStatic && r.content_length > 0 && log::Enabled(log::Level::kInfo) &&
        Me().budget.Admit())
        log::Info("dropped a request body of {} bytes: the request is not for the module{}",
                  r.content_length, Described(r));
    else if (r.kind == RequestKind::kStatic && r.content_length < 0 &&
             log::Enabled(log::Level::kInfo) && Me().budget.Admit())
        log::Info(
            "left a chunked request body unread and closed the connection: the request is "
            "not for the module{}",
            Described(r));
}

std::string RequestLineOf(const isapi::Request& request)
{
    std::string line(request.method);
    line += ' ';
    if (request.variables) {
        // REQUEST_URI is the target as the client sent it, query included, so nothing is appended
        // to it. Without it the line is put together: GET, "/a.dll" and "x=1" give "GET
        // /a.dll?x=1".
        auto uri = request.variables->Get("REQUEST_URI");
        if (uri)
            return line.append(*uri);
        line.append(request.variables->Get("SCRIPT_NAME").value_or(""));
    } else {
        line.append(request.script_name);
    }
    if (!request.query.empty())
        line.append("?").append(request.query);
    return line;
}

}  // namespace

bool Prepare(const Settings& settings, unsigned workers, std::string& error)
{
    State& me = Me();
    me.settings = settings;
    // Lets Tick, TickWithin and CallModule return early when nothing was asked for. The limit on
    // log lines works regardless of it.
    me.active =
        !settings.access_log.empty() || !settings.status_path.empty() || settings.slow_call_ms > 0;
    if (!settings.status_path.empty() && !me.board.Create(workers)) {
        error = log::SystemFailure("mmap", "the status page's figures", errno);
        return false;
    }
    return true;
}

bool StartWorker(unsigned slot, std::string& error)
{
    State& me = Me();
    me.slot = slot;
    if (me.board.ok() && slot < me.board.slots()) {
        me.board.Attach(slot, getpid());
        me.row = &me.board.row(slot);
    }
    // Without an access log there is nothing to open, and the start counts as successful.
    return me.settings.access_log.empty() || me.access_log.Open(me.settings.access_log, error);
}

// Gives the wait to use in place of timeout_ms, never a longer one; a negative value means no
// limit. It goes with Tick, which does the work that the shortened wait is for.
int TickWithin(int timeout_ms)
{
    State& me = Me();
    auto shorten = [&timeout_ms](int ms) {
        // A negative ms means that nothing is due, and leaves the wait alone.
        if (ms >= 0 && (timeout_ms < 0 || ms < timeout_ms))
            timeout_ms = ms;
    };
    // The count of the lines left out is logged soon after their second.
    if (me.budget.holding())
        shorten(250);
    if (!me.active)
        return timeout_ms;
    auto now = Clock::now();
    shorten(me.access_log.FlushDueInMs(now));
    // The lower limit of 0 matters: a count that is overdue gives a negative difference, which
    // shorten would take for nothing due.
    if (me.row && me.counts_stale)
        shorten(static_cast<int>(std::max<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(me.next_count - now).count(),
            0)));
    return timeout_ms;
}

void Tick(const EventLoop& loop)
{
    State& me = Me();
    // Before the test of active, since refusals and timeouts are logged even when no other record
    // is kept.
    me.budget.Settle();
    if (!me.active)
        return;
    auto now = Clock::now();
    me.access_log.FlushWhenDue(now);
    if (!me.row)
        return;
    // After a count at 0 ms, a Tick at 100 ms only marks the figures stale, and TickWithin then
    // limits the wait to the remaining 150 ms.
    if (now < me.next_count) {
        me.counts_stale = true;
        return;
    }
    std::array<uint32_t, 3> counts = loop.CountPhases();
    // Each figure stands by itself, so relaxed order is enough; a reader may see a new one beside
    // an old one.
    me.row->reading.store(counts[static_cast<size_t>(ConnectionPhase::kReading)],
                          std::memory_order_relaxed);
    me.row->writing.store(counts[static_cast<size_t>(ConnectionPhase::kWriting)],
                          std::memory_order_relaxed);
    me.row->waiting.store(counts[static_cast<size_t>(ConnectionPhase::kWaiting)],
                          std::memory_order_relaxed);
    me.next_count = now + kCountEvery;
    me.counts_stale = false;
}

void Reopen()
{
    if (Me().access_log.open())
        Me().access_log.Reopen();
}

void StopWorker()
{
    Me().access_log.Flush();
}

// A limit for slow calls alone does not count here, because CallModule logs those without a
// finished record.
bool Recording()
{
    return Me().access_log.open() || Me().row;
}

void NoteAccepted()
{
    if (Me().row)
        Bump(Me().row->accepted);
}

void RequestDone(const RequestRecord& record)
{
    State& me = Me();
    if (me.row) {
        Bump(me.row->requests[static_cast<size_t>(record.kind)]);
        int status_class = record.status / 100;
        // 404 / 100 is 4 and counts at index 3. A status outside 100 to 599, such as the 0 that
        // StatusCode gives for a text without a code, would fall outside the array and is left
        // out.
        if (status_class >= 1 && status_class <= 5)
            Bump(me.row->statuses[static_cast<size_t>(status_class - 1)]);
        if (record.spooled)
            Bump(me.row->spooled);
    }
    me.access_log.Append(record);
    // Successful requests are passed on too if they came with a body, since that body may have
    // been dropped.
    if (record.status >= 400 || record.content_length != 0)
        LogRefusal(record);
}

// Wraps the module call with timing. When nothing is recorded it goes straight to the bridge, and
// record.module_ns is left untouched.
isapi::Outcome CallModule(isapi::Bridge& bridge, const isapi::Request& request,
                          isapi::Channel& channel, RequestRecord& record)
{
    State& me = Me();
    if (!me.active)
        return bridge.Call(request, channel);
    int64_t start = MonotonicNs();
    // Holds the start time during the call and 0 otherwise, so a reader of the board can tell that
    // a call is running and for how long.
    if (me.row)
        me.row->call_since_ns.store(start, std::memory_order_relaxed);
    isapi::Outcome outcome = bridge.Call(request, channel);
    int64_t ns = MonotonicNs() - start;
    record.module_ns = ns;
    if (me.row) {
        me.row->call_since_ns.store(0, std::memory_order_relaxed);
        Bump(me.row->calls);
        Bump(me.row->call_ns, static_cast<uint64_t>(ns));
        Bump(me.row->call_buckets[CallBucket(static_cast<uint64_t>(ns))]);
    }
    // Whole milliseconds are compared: with a limit of 500, a call of 499999999 ns counts as 499
    // and is not logged. A limit of 0 turns this off.
    if (me.settings.slow_call_ms > 0 && ns / 1000000 >= me.settings.slow_call_ms) {
        std::string_view client = request.variables
                                      ? request.variables->Get("REMOTE_ADDR").value_or("-")
                                      : request.remote_addr;
        log::Warn("slow module call: {} ms in worker {} (slot {}), request: \"{}\", client: {}",
                  ns / 1000000, getpid(), me.slot, RequestLineOf(request), client);
    }
    return outcome;
}

void NoteTimeout(ConnectionPhase phase, std::string_view client)
{
    // An idle connection that runs out of time between requests is ordinary, so it is logged at
    // debug level; the other two phases cut a request or an answer short.
    log::Level level = phase == ConnectionPhase::kWaiting ? log::Level::kDebug : log::Level::kInfo;
    if (!log::Enabled(level) || !Me().budget.Admit())
        return;
    std::string_view what = phase == ConnectionPhase::kReading   ? "while reading a request"
                            : phase == ConnectionPhase::kWriting ? "while sending an answer"
                                                                 : "waiting for the next request";
    log::Write(level, fmt::format("closed a connection that timed out {}, client: {}", what,
                                  client.empty() ? std::string_view("the unix socket") : client));
}

// An empty setting switches its path off; without that test an empty request path would match it.
bool IsOwnPath(std::string_view path)
{
    const Settings& s = Me().settings;
    return (!s.status_path.empty() && path == s.status_path) ||
           (!s.ping_path.empty() && path == s.ping_path);
}

// Expects a path that IsOwnPath accepted: whatever is not the status path is answered as a ping.
// If both settings name the same path, the status page wins.
OwnAnswer AnswerOwnPath(std::string_view path, std::string_view query, std::string_view client)
{
    State& me = Me();
    OwnAnswer answer;
    StatusFormat format =
        path == me.settings.status_path ? StatusFormatOf(query) : StatusFormat::kPing;
    // The ping path tells nothing but that the worker answers: anyone may ask it.
    if (path == me.settings.status_path && !StatusAllowed(me.settings.status_allow, client)) {
        // The refusal carries the status alone; content type and body are not filled in here.
        answer.status = 403;
        return answer;
    }
    answer.content_type = StatusContentType(format);
    if (format == StatusFormat::kPing || !me.board.ok())
        answer.body = RenderStatus({}, StatusFormat::kPing);
    else
        answer.body = RenderStatus(me.board.Snapshot(), format);
    return answer;
}

int StatusCode(std::string_view status_text)
{
    int code = 0;
    auto [end, ec] = std::from_chars(
        status_text.data(), status_text.data() + std::min<size_t>(status_text.size(), 3), code);
    // All three characters must be used up: "404 Not Found" gives 404, while "40" and "4x4" stop
    // early and give 0.
    return ec == std::errc() && end == status_text.data() + 3 ? code : 0;
}

// The first header of that name wins, whatever its case. A missing header and one with an empty
// value both give an empty view.
std::string_view HeaderValue(std::span<const isapi::HeaderField> headers, std::string_view name)
{
    for (const isapi::HeaderField& h : headers)
        if (h.name.size() == name.size() &&
            strncasecmp(h.name.data(), name.data(), name.size()) == 0)
            return h.value;
    return {};
}

}  // namespace quorvhost::core::ops
