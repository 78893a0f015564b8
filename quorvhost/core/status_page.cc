/*
 * Renders one board snapshot as text, JSON or metrics, and decides from a peer's address whether
 * it may read the result. Each renderer takes the server-wide figures from board.Total() and then
 * walks board.workers, whose index is printed as the slot. StatusFormatOf turns a query into a
 * format, and that format picks both the content type and the renderer, so the two switches have
 * to agree. ParseAddressRange reads the loopback ranges and the peer alike, which gives both sides
 * of the comparison in StatusAllowed the same byte layout.
 */
#include "quorvhost/core/status_page.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <ctime>

namespace quorvhost::core {

namespace {

// Both tables are indexed like WorkerSnapshot::requests, so their order must follow it. These
// names become JSON keys and metric label values, so changing one breaks whoever reads them; the
// texts below appear only on the plain page.
constexpr const char* kKindNames[kRequestKinds] = {"static", "module_http", "fastcgi"};
constexpr const char* kKindTexts[kRequestKinds] = {"static", "module over HTTP", "FastCGI"};

double Seconds(uint64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

uint32_t Connections(const WorkerSnapshot& w)
{
    return w.reading + w.writing + w.waiting;
}

std::string StateText(const WorkerSnapshot& w)
{
    // Tested first, so a dead worker is never shown as in a call, whatever in_call_ms holds.
    if (!w.alive)
        return "not running";
    // A negative value means no call is running; 0 is a call that began less than a millisecond
    // ago.
    if (w.in_call_ms >= 0)
        return fmt::format("in a module call since {} ms", w.in_call_ms);
    return "idle";
}

std::string IsoTime(int64_t epoch)
{
    time_t t = static_cast<time_t>(epoch);
    struct tm local;
    localtime_r(&t, &local);
    // Room for a form such as 2024-05-01T12:00:00+0200, which takes 24 characters and the
    // terminating null.
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

std::string RenderText(const BoardSnapshot& board)
{
    WorkerSnapshot t = board.Total();
    std::string out;
    auto o = std::back_inserter(out);
    fmt::format_to(o, "start time: {}\nuptime: {} s\n", IsoTime(board.start_time), board.uptime);
    fmt::format_to(o, "accepted connections: {}\n", t.accepted);
    fmt::format_to(o, "active connections: {} (reading {}, writing {}, waiting {})\n",
                   Connections(t), t.reading, t.writing, t.waiting);
    // The kinds are written out by hand here, while the JSON and metrics loop up to kRequestKinds:
    // a new kind has to be added to this line as well.
    fmt::format_to(o, "requests: {} ({} {}, {} {}, {} {})\n", t.Requests(), kKindTexts[0],
                   t.requests[0], kKindTexts[1], t.requests[1], kKindTexts[2], t.requests[2]);
    fmt::format_to(o, "answers: 1xx {}, 2xx {}, 3xx {}, 4xx {}, 5xx {}\n", t.statuses[0],
                   t.statuses[1], t.statuses[2], t.statuses[3], t.statuses[4]);
    fmt::format_to(o, "module calls: {}, {:.6f} s in all, p50 {:.6f} s, p99 {:.6f} s\n", t.calls,
                   Seconds(t.call_ns), CallQuantile(t.call_buckets, 0.5),
                   CallQuantile(t.call_buckets, 0.99));
    fmt::format_to(o, "bodies spooled to disk: {}\n\n", t.spooled);
    // The widths match those of the row format below; change both together or the columns no
    // longer line up.
    fmt::format_to(o, "{:<6}{:<10}{:<12}{:<10}{}\n", "slot", "pid", "connections", "requests",
                   "state");
    for (size_t i = 0; i < board.workers.size(); i++) {
        const WorkerSnapshot& w = board.workers[i];
        fmt::format_to(o, "{:<6}{:<10}{:<12}{:<10}{}\n", i, w.pid, Connections(w), w.Requests(),
                       StateText(w));
    }
    return out;
}

std::string RenderJson(const BoardSnapshot& board)
{
    WorkerSnapshot t = board.Total();
    std::string out;
    auto o = std::back_inserter(out);
    // Doubled braces are fmt's escape for a literal one. The pieces added with += are not format
    // strings, so their braces stand single.
    fmt::format_to(o, "{{\"start_time\":{},\"uptime\":{},", board.start_time, board.uptime);
    fmt::format_to(o,
                   "\"accepted_connections\":{},\"active_connections\":{},\"reading\":{},"
                   "\"writing\":{},\"waiting\":{},",
                   t.accepted, Connections(t), t.reading, t.writing, t.waiting);
    fmt::format_to(o, "\"requests\":{{\"total\":{}", t.Requests());
    for (size_t k = 0; k < kRequestKinds; k++)
        fmt::format_to(o, ",\"{}\":{}", kKindNames[k], t.requests[k]);
    out += "},\"answers\":{";
    // Index 0 is the 1xx class, hence k + 1. The comma goes before every entry but the first,
    // which leaves no trailing comma for a JSON parser to reject.
    for (size_t k = 0; k < t.statuses.size(); k++)
        fmt::format_to(o, "{}\"{}xx\":{}", k ? "," : "", k + 1, t.statuses[k]);
    fmt::format_to(o,
                   "}},\"module_calls\":{{\"count\":{},\"seconds\":{},\"p50_seconds\":{},"
                   "\"p99_seconds\":{}}},\"bodies_spooled\":{},\"workers\":[",
                   t.calls, Seconds(t.call_ns), CallQuantile(t.call_buckets, 0.5),
                   CallQuantile(t.call_buckets, 0.99), t.spooled);
    for (size_t i = 0; i < board.workers.size(); i++) {
        const WorkerSnapshot& w = board.workers[i];
        // Outside a call in_call_ms is written as null, not as the negative marker. The number
        // passes through std::to_string because both branches of the conditional have to become
        // one string type.
        fmt::format_to(o,
                       "{}{{\"slot\":{},\"pid\":{},\"state\":\"{}\",\"in_call_ms\":{},"
                       "\"connections\":{},\"requests\":{}}}",
                       i ? "," : "", i, w.pid,
                       !w.alive            ? "not running"
                       : w.in_call_ms >= 0 ? "in call"
                                           : "idle",
                       w.in_call_ms >= 0 ? std::to_string(w.in_call_ms) : "null", Connections(w),
                       w.Requests());
    }
    out += "]}\n";
    return out;
}

// Gathers the metrics text in one string. Call Family once for a name, then Sample for its values
// directly after it, since the format wants the lines of a family kept together.
class Metrics {
public:
    void Family(std::string_view name, std::string_view type, std::string_view help)
    {
        fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
    }
    // The labels come ready made and without their outer braces, as in state="reading". They are
    // not escaped here, so a value holding a quote, a backslash or a newline would need escaping
    // by the caller.
    template <typename V>
    void Sample(std::string_view name, std::string_view labels, V value)
    {
        if (labels.empty())
            fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
        else
            fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
    std::string& text() { return out_; }

private:
    std::string out_;
};

std::string RenderMetrics(const BoardSnapshot& board)
{
    WorkerSnapshot t = board.Total();
    Metrics m;
    m.Family("quorvhost_start_time_seconds", "gauge", "When the server started, in Unix time.");
    m.Sample("quorvhost_start_time_seconds", "", board.start_time);
    m.Family("quorvhost_uptime_seconds", "gauge", "Seconds since the server started.");
    m.Sample("quorvhost_uptime_seconds", "", board.uptime);
    m.Family("quorvhost_connections_accepted_total", "counter", "Connections accepted.");
    m.Sample("quorvhost_connections_accepted_total", "", t.accepted);
    m.Family("quorvhost_connections", "gauge", "Open connections by what they are doing.");
    m.Sample("quorvhost_connections", "state=\"reading\"", t.reading);
    m.Sample("quorvhost_connections", "state=\"writing\"", t.writing);
    m.Sample("quorvhost_connections", "state=\"waiting\"", t.waiting);
    m.Family("quorvhost_requests_total", "counter",
             "Requests answered, by kind: static files, the module over HTTP, FastCGI.");
    for (size_t k = 0; k < kRequestKinds; k++)
        m.Sample("quorvhost_requests_total", fmt::format("kind=\"{}\"", kKindNames[k]),
                 t.requests[k]);
    m.Family("quorvhost_responses_total", "counter", "Answers by status class.");
    for (size_t k = 0; k < t.statuses.size(); k++)
        m.Sample("quorvhost_responses_total", fmt::format("class=\"{}xx\"", k + 1), t.statuses[k]);
    m.Family("quorvhost_module_call_seconds", "histogram", "Time of the module calls.");
    // The snapshot counts each call in one bucket, but the format wants each le bucket to include
    // all the smaller ones: counts of 3, 2 and 4 are written as 3, 5 and 9.
    uint64_t cumulative = 0;
    for (size_t k = 0; k < kCallBucketsUs.size(); k++) {
        cumulative += t.call_buckets[k];
        // The bounds are held in microseconds and published in seconds. The cast comes before the
        // division to keep the fraction: 2500 gives 0.0025.
        m.Sample("quorvhost_module_call_seconds_bucket",
                 fmt::format("le=\"{}\"", static_cast<double>(kCallBucketsUs[k]) / 1e6),
                 cumulative);
    }
    // The +Inf bucket has to equal the _count sample, so both are written from t.calls.
    m.Sample("quorvhost_module_call_seconds_bucket", "le=\"+Inf\"", t.calls);
    m.Sample("quorvhost_module_call_seconds_sum", "", Seconds(t.call_ns));
    m.Sample("quorvhost_module_call_seconds_count", "", t.calls);
    // The percentiles as gauges of their own: a "quantile" label belongs to summaries, and the
    // histogram above already carries the sum and count.
    m.Family("quorvhost_module_call_p50_seconds", "gauge",
             "The median module call time since the start, from the histogram.");
    m.Sample("quorvhost_module_call_p50_seconds", "", CallQuantile(t.call_buckets, 0.5));
    m.Family("quorvhost_module_call_p99_seconds", "gauge",
             "The 99th percentile of the module call time since the start, from the histogram.");
    m.Sample("quorvhost_module_call_p99_seconds", "", CallQuantile(t.call_buckets, 0.99));
    m.Family("quorvhost_bodies_spooled_total", "counter",
             "Request bodies that went to a temporary file.");
    m.Sample("quorvhost_bodies_spooled_total", "", t.spooled);
    m.Family("quorvhost_worker_info", "gauge", "The process id of each worker slot.");
    // The value tells whether the worker is alive, 1 or 0; the pid travels as a label, so a new
    // process in a slot starts a new series.
    for (size_t i = 0; i < board.workers.size(); i++)
        m.Sample("quorvhost_worker_info",
                 fmt::format("slot=\"{}\",pid=\"{}\"", i, board.workers[i].pid),
                 board.workers[i].alive ? 1 : 0);
    m.Family("quorvhost_worker_connections", "gauge", "Open connections of each worker.");
    for (size_t i = 0; i < board.workers.size(); i++)
        m.Sample("quorvhost_worker_connections", fmt::format("slot=\"{}\"", i),
                 Connections(board.workers[i]));
    m.Family("quorvhost_worker_requests_total", "counter", "Requests answered by each worker.");
    for (size_t i = 0; i < board.workers.size(); i++)
        m.Sample("quorvhost_worker_requests_total", fmt::format("slot=\"{}\"", i),
                 board.workers[i].Requests());
    m.Family("quorvhost_worker_call_in_progress_seconds", "gauge",
             "How long the module call in progress in each worker has run; 0 when it is idle.");
    for (size_t i = 0; i < board.workers.size(); i++) {
        int64_t ms = board.workers[i].in_call_ms;
        // The negative marker for no call becomes 0, and 1500 ms becomes 1.5.
        m.Sample("quorvhost_worker_call_in_progress_seconds", fmt::format("slot=\"{}\"", i),
                 ms < 0 ? 0.0 : static_cast<double>(ms) / 1e3);
    }
    // text() returns a reference, so without the move the whole page would be copied; m is not
    // used again.
    return std::move(m.text());
}

}  // namespace

bool ParseAddressRange(std::string_view text, AddressRange& range)
{
    // Copied because inet_pton needs a terminating null, which a string_view does not promise.
    // Without a slash, substr takes the whole text.
    std::string address(text.substr(0, text.find('/')));
    range = {};
    if (inet_pton(AF_INET, address.c_str(), range.bytes) == 1)
        range.family = AF_INET;
    else if (inet_pton(AF_INET6, address.c_str(), range.bytes) == 1)
        range.family = AF_INET6;
    else
        return false;
    unsigned most = range.family == AF_INET ? 32 : 128;
    // A bare address gets the full length, so it matches only itself.
    range.prefix = most;
    size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return true;
    std::string_view bits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), range.prefix);
    // The number must fill the whole rest of the text: "/8x", "/" and "/-1" are refused, as is
    // "/33" for IPv4 while IPv6 goes up to 128.
    return !bits.empty() && ec == std::errc() && end == bits.data() + bits.size() &&
           range.prefix <= most;
}

bool StatusAllowed(const std::vector<AddressRange>& allowed, std::string_view address)
{
    // Built once, on the first call, and only read afterwards.
    static const std::vector<AddressRange> loopback = [] {
        std::vector<AddressRange> ranges(2);
        ParseAddressRange("127.0.0.0/8", ranges[0]);
        ParseAddressRange("::1/128", ranges[1]);
        return ranges;
    }();
    AddressRange peer;
    // A peer that is not a numeric address is refused, even when a range has prefix 0.
    if (!ParseAddressRange(address, peer))
        return false;
    for (const AddressRange& r : allowed.empty() ? loopback : allowed) {
        if (r.family != peer.family)
            continue;
        unsigned whole = r.prefix / 8, rest = r.prefix % 8;
        if (memcmp(r.bytes, peer.bytes, whole) != 0)
            continue;
        // This return also keeps the read below in bounds: a /128 has whole 16, one past the end
        // of bytes.
        if (rest == 0)
            return true;
        auto mask = static_cast<unsigned char>(0xff << (8 - rest));
        if ((r.bytes[whole] & mask) == (peer.bytes[whole] & mask))
            return true;
    }
    return false;
}

StatusFormat StatusFormatOf(std::string_view query)
{
    // The first parameter's name: a scraper that sets parameters sends "openmetrics=".
    query = query.substr(0, query.find_first_of("=&"));
    if (query == "json")
        return StatusFormat::kJson;
    if (query == "openmetrics")
        return StatusFormat::kMetrics;
    if (query == "ping")
        return StatusFormat::kPing;
    return StatusFormat::kText;
}

std::string_view StatusContentType(StatusFormat format)
{
    switch (format) {
        case StatusFormat::kJson:
            return "application/json";
        case StatusFormat::kMetrics:
            return "text/plain; version=0.0.4; charset=utf-8";
        case StatusFormat::kText:
        case StatusFormat::kPing:
            break;
    }
    return "text/plain; charset=utf-8";
}

std::string RenderStatus(const BoardSnapshot& board, StatusFormat format)
{
    switch (format) {
        case StatusFormat::kJson:
            return RenderJson(board);
        case StatusFormat::kMetrics:
            return RenderMetrics(board);
        // Answered without reading the snapshot.
        case StatusFormat::kPing:
            return "pong\n";
        case StatusFormat::kText:
            break;
    }
    return RenderText(board);
}

}  // namespace quorvhost::core
