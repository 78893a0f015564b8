/*
 * Turns a run's figures into a text table or JSON, reads such JSON back, and adds several runs up
 * into one. Reading goes from ReadReportFile through ReportFromJson to small checked readers that
 * throw std::runtime_error on a figure out of bounds, and merging adds whole numbers through
 * helpers that refuse a sum past the same bounds, so that a merged report can be written and read
 * again. Histograms and counts are the source of truth: rates, percentiles and the total over all
 * kinds are worked out when printing or writing. CheckMergeable belongs before Merge, which does
 * not itself ask whether the runs overlapped.
 */
#include "quorvload/report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

namespace quorvload {
namespace {

using nlohmann::json;

// Written by ToJson and compared whole by ReportFromJson, so changing this string makes files
// written before unreadable.
constexpr const char* kFormat = "quorvload-report-1";
// Paired by index with kPercentileNames: KindJson makes its keys from the two together, so 99.9 is
// stored under "p99.9_us". An entry added to one array needs its partner at the same place in the
// other.
constexpr std::array<double, 4> kPercentiles = {50, 90, 99, 99.9};
constexpr std::array<const char*, 4> kPercentileNames = {"p50", "p90", "p99", "p99.9"};

// Each bucket becomes a pair of index and count, in the order the histogram holds them.
// HistogramFrom reads the pair by position and demands rising indexes.
json HistogramJson(const SparseHistogram& h)
{
    json buckets = json::array();
    for (const auto& [bucket, n] : h.buckets)
        buckets.push_back({bucket, n});
    return {
        {"count", h.count}, {"sum", h.sum}, {"min", h.min}, {"max", h.max}, {"buckets", buckets}};
}

// What a report file may hold. A file is read by scripts and by merge, which add its figures
// up; a figure past these bounds cannot come from a run and would overflow the sums or make the
// plot's work unbounded, so the file is refused instead.
//
// Counts stay within 2^53, the largest whole number every JSON reader keeps exact (a run would
// need 28 years at 10 million answers a second to pass it).
constexpr uint64_t kMaxCount = uint64_t{1} << 53;
// Seconds: the longest --duration (1e18 ns); times since the epoch up to the year 2286.
constexpr double kMaxSeconds = 1e9;
constexpr double kMaxUnixTime = 1e10;

// Reads a whole number from 0 up to the bound, or throws with the name in the message. A fraction
// is refused, even 3.0, since JSON holds it as a floating-point number.
uint64_t Count(const json& j, std::string_view name, uint64_t bound = kMaxCount)
{
    // The parser stores a number of 0 or more as unsigned, but a value made in code, such as the
    // json(0) default for "requests", is a signed integer. The second half of the test lets those
    // through.
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0))
        throw std::runtime_error(fmt::format("{} is not a whole number of 0 or more", name));
    uint64_t v = j.get<uint64_t>();
    if (v > bound)
        throw std::runtime_error(fmt::format("{} {} is out of range (at most {})", name, v, bound));
    return v;
}

// Reads any JSON number, whole or not, between low and high, both included.
double Real(const json& j, std::string_view name, double low, double high)
{
    if (!j.is_number())
        throw std::runtime_error(fmt::format("{} is not a number", name));
    double v = j.get<double>();
    // Written as a negation so that NaN, for which both comparisons are false, is refused as well.
    if (!(v >= low && v <= high))
        throw std::runtime_error(
            fmt::format("{} {} is out of range ({:g} to {:g})", name, v, low, high));
    return v;
}

// Reads a whole number from low to INT_MAX, both included.
int Whole(const json& j, std::string_view name, int low)
{
    if (!j.is_number_integer())
        throw std::runtime_error(fmt::format("{} is not a whole number", name));
    int64_t v = j.get<int64_t>();
    // An unsigned value too large for int64_t turns negative in the conversion above (2^64 - 1
    // becomes -1), and so falls below a low of 0 or 1 and is refused here.
    if (v < low || v > INT_MAX)
        throw std::runtime_error(
            fmt::format("{} {} is out of range ({} to {})", name, v, low, INT_MAX));
    return static_cast<int>(v);
}

// into += v for the sums of a merge, refused past kMaxCount (a file that reads back).
void AddCount(uint64_t& into, uint64_t v, std::string_view name)
{
    // Compared by subtraction so that the sum is never formed before it is known to fit. This
    // relies on into being within kMaxCount already, which holds for a sum that starts at 0 and
    // grows only through this function.
    if (v > kMaxCount - into)
        throw std::runtime_error(fmt::format(
            "the merged runs' {} add up past {}, which no run can reach", name, kMaxCount));
    into += v;
}

// The same for the int settings of a merge, such as connections. The sum is made in 64 bits, where
// two ints cannot overflow, and narrowed only after the check.
int AddWhole(int into, int v, std::string_view name)
{
    int64_t sum = int64_t{into} + v;
    if (sum > INT_MAX)
        throw std::runtime_error(fmt::format("the merged runs' {} add up past {}", name, INT_MAX));
    return static_cast<int>(sum);
}

// Reads a histogram and checks that it agrees with itself: buckets in rising order, their counts
// adding up to the stated count, and the minimum not above the maximum.
SparseHistogram HistogramFrom(const json& j)
{
    SparseHistogram h;
    h.count = Count(j.at("count"), "a histogram's count");
    // A sum of microseconds: 2^62 is 146,000 years of latency, and the four kinds' sums still
    // add up to the total's without wrapping.
    h.sum = Count(j.at("sum"), "a histogram's sum", uint64_t{1} << 62);
    // With UINT64_MAX as bound no size is refused; the call still rejects negative numbers,
    // fractions and other types.
    h.min = Count(j.at("min"), "a histogram's minimum", UINT64_MAX);
    h.max = Count(j.at("max"), "a histogram's maximum", UINT64_MAX);
    uint64_t total = 0;
    uint32_t last = 0;
    for (const auto& b : j.at("buckets")) {
        // The index must lie within the bucket layout. That is also why the cast to uint32_t below
        // loses nothing.
        uint64_t bucket = Count(b.at(0), "a histogram bucket", kBucketCount - 1);
        uint64_t n = Count(b.at(1), "a histogram bucket's count", h.count);
        // Strictly rising, so a bucket listed twice is refused too. The test for empty is needed
        // because last starts at 0: without it, a first bucket with index 0 would count as out of
        // order.
        if (!h.buckets.empty() && bucket <= last)
            throw std::runtime_error("histogram buckets out of order");
        h.buckets.emplace_back(static_cast<uint32_t>(bucket), n);
        last = static_cast<uint32_t>(bucket);
        total += n;  // each n is within the count: stopping past it keeps the total from wrapping
        if (total > h.count)
            break;
    }
    // Catches both cases: a total that fell short, and one that went past the count and left the
    // loop early.
    if (total != h.count)
        throw std::runtime_error("histogram buckets do not add up to its count");
    // Checked only when there are values; in an empty histogram the minimum and maximum may stand
    // in any relation.
    if (h.count && h.min > h.max)
        throw std::runtime_error("a histogram's minimum is above its maximum");
    return h;
}

// Only the counts and the histogram are read back by KindFrom. The rate, percentiles, maximum and
// mean are there for other readers of the file, so editing them changes nothing when the report is
// loaded. A duration of 0 gives a rate of 0 instead of a division by zero.
json KindJson(const KindStats& k, double duration)
{
    json j = {{"count", k.count},
              {"errors", k.errors},
              {"failures", k.failures},
              {"rate", duration > 0 ? k.count / duration : 0.0},
              {"latency_us", HistogramJson(k.latency)}};
    for (size_t i = 0; i < kPercentiles.size(); ++i)
        j[std::string(kPercentileNames[i]) + "_us"] = k.latency.Percentile(kPercentiles[i]);
    j["max_us"] = k.latency.max;
    j["mean_us"] = k.latency.Mean();
    return j;
}

KindStats KindFrom(const json& j)
{
    KindStats k;
    k.count = Count(j.at("count"), "a kind's count");
    k.errors = Count(j.at("errors"), "a kind's errors");
    k.failures = Count(j.at("failures"), "a kind's failures");
    k.latency = HistogramFrom(j.at("latency_us"));
    return k;
}

// Tallies are keyed by name, not by position, so the order of the names can change without
// spoiling existing files. A tally of 0 is written too.
template <size_t N>
json TalliesJson(const std::array<Tally, N>& tallies, const std::array<std::string_view, N>& names)
{
    json j = json::object();
    for (size_t i = 0; i < N; ++i)
        j[std::string(names[i])] = {{"count", tallies[i].count}, {"examples", tallies[i].examples}};
    return j;
}

// A name missing from the file leaves its tally as built, and a key that is not among the names is
// passed over. So a file that lacks one of the names still loads.
template <size_t N>
std::array<Tally, N> TalliesFrom(const json& j, const std::array<std::string_view, N>& names)
{
    std::array<Tally, N> out;
    for (size_t i = 0; i < N; ++i) {
        auto it = j.find(std::string(names[i]));
        if (it == j.end())
            continue;
        out[i].count = Count(it->at("count"), names[i]);
        out[i].examples = it->at("examples").get<std::vector<std::string>>();
    }
    return out;
}

// Adds a histogram of a merged run; its bucket counts are each within its count, so they stay
// within the checked total.
void AddHistogram(SparseHistogram& into, const SparseHistogram& from)
{
    // The count is checked on a copy, because Add below does the real addition; nothing in into
    // has changed if one of the two checks throws.
    uint64_t count = into.count;
    AddCount(count, from.count, "answers");
    // The sum has no bound of its own in a merge beyond what 64 bits hold, and the subtraction
    // tests that without wrapping.
    if (from.sum > UINT64_MAX - into.sum)
        throw std::runtime_error("the merged runs' latency sums overflow");
    into.Add(from);
}

// Used by Merge and also by Report::All, so the sum over one report's kinds is held to the same
// limits and can throw. The fields are added one after another: after a throw, into is partly
// updated and should be dropped.
void AddStats(KindStats& into, const KindStats& from)
{
    AddCount(into.count, from.count, "answers");
    AddCount(into.errors, from.errors, "errors");
    AddCount(into.failures, from.failures, "failures");
    AddHistogram(into.latency, from.latency);
}

void AddBin(Bin& into, const Bin& from)
{
    AddCount(into.count, from.count, "answers");
    AddCount(into.errors, from.errors, "errors");
    AddCount(into.failures, from.failures, "failures");
    AddHistogram(into.latency, from.latency);
}

// One decimal below 100, none from there on: 12.34 prints as "12.3" and 1234.6 as "1235".
std::string Rate(double r)
{
    return r >= 100 ? fmt::format("{:.0f}", r) : fmt::format("{:.1f}", r);
}

// Prints nothing, not even the title, when every tally is 0. Otherwise it lists the names that
// occurred, each with its examples indented below it.
template <size_t N>
void ListTallies(std::string& out, const char* title, const std::array<Tally, N>& tallies,
                 const std::array<std::string_view, N>& names)
{
    bool any = std::any_of(tallies.begin(), tallies.end(), [](const Tally& t) { return t.count; });
    if (!any)
        return;
    out += fmt::format("{}:\n", title);
    for (size_t i = 0; i < N; ++i) {
        if (!tallies[i].count)
            continue;
        out += fmt::format("  {}: {}\n", names[i], tallies[i].count);
        for (const auto& e : tallies[i].examples)
            out += fmt::format("    {}\n", e);
    }
}

}  // namespace

// Connection errors belong to no kind, so they are added after the kinds. The errors here
// therefore come from the kinds and the connections, whereas ErrorCount adds up the tallies by
// cause.
KindStats Report::All() const
{
    KindStats all;
    for (const auto& k : kinds)
        AddStats(all, k);
    all.errors += connection_errors;
    return all;
}

uint64_t Report::FailureCount() const
{
    uint64_t n = 0;
    for (const auto& t : checks)
        n += t.count;
    return n;
}

uint64_t Report::ErrorCount() const
{
    uint64_t n = 0;
    for (const auto& t : errors)
        n += t.count;
    return n;
}

// Strictly more than the limit: at 1 percent of 200 requests, 2 retries pass and 3 are too many. A
// run with no requests and no retries passes, as 0 is not above 0.
bool Report::TooManyRetries() const
{
    return static_cast<double>(retried) >
           run.max_retry_percent / 100 * static_cast<double>(requests);
}

// Gives one sentence for each reason to doubt the run, in a fixed order; an empty list means none
// was found.
std::vector<std::string> RunProblems(const Report& r)
{
    std::vector<std::string> out;
    // Joins the tallies that are not 0 as "name count, name count". It is generic because the
    // checks and the errors are arrays of different types.
    auto tallies = [](const auto& list, const auto& names) {
        std::string parts;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].count)
                parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", names[i], list[i].count);
        }
        return parts;
    };
    if (!r.run.validate)
        out.push_back("answers not checked (--no-validate)");
    if (uint64_t n = r.FailureCount())
        out.push_back(
            fmt::format("{} validation failures ({})", n, tallies(r.checks, kCheckNames)));
    if (uint64_t n = r.ErrorCount())
        out.push_back(fmt::format("{} errors ({})", n, tallies(r.errors, kErrorNames)));
    if (r.TooManyRetries())
        out.push_back(fmt::format("too many retries: {} of {} requests, more than {} %", r.retried,
                                  r.requests, r.run.max_retry_percent));
    // A capacity that is not an object means that no search was made. The order of the tests
    // matters: [] on a const object requires the key to exist, and get<double> throws on a value
    // that is not a number, such as null.
    if (r.capacity.is_object() && !(r.capacity.contains("rate") && r.capacity["rate"].is_number() &&
                                    r.capacity["rate"].get<double>() > 0))
        out.push_back("the capacity search found no rate that held");
    return out;
}

// Picks the unit and the decimals by size to keep the columns narrow: 999 gives "999us", 1500
// "1.50ms", 12345 "12.3ms" and 2500000 "2.50s".
std::string FormatLatency(uint64_t us)
{
    if (us < 1000)
        return fmt::format("{}us", us);
    double ms = us / 1000.0;
    if (ms < 10)
        return fmt::format("{:.2f}ms", ms);
    if (ms < 1000)
        return fmt::format("{:.1f}ms", ms);
    return fmt::format("{:.2f}s", ms / 1000.0);
}

// Rounds to a whole number and groups it by thousands. The rate must be 0 or more, since a
// negative one would wrap to a huge number in the cast.
std::string GroupedRate(double rate)
{
    auto whole = static_cast<uint64_t>(std::llround(rate));
    std::string digits = std::to_string(whole);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits still to come are a multiple of three: in 1234567 before
        // the 2 (six left) and before the 5 (three left), which gives "1,234,567". The test on i
        // keeps a number such as 123 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string FormatReport(const Report& r)
{
    std::string out;
    out +=
        fmt::format("{:<8} {:>10} {:>10} {:>8} {:>8} {:>8} {:>8} {:>8} {:>7} {:>8}\n", "kind",
                    "count", "rate/s", "p50", "p90", "p99", "p99.9", "max", "errors", "failures");
    // The widths must stay the same as in the heading above, or the columns no longer line up.
    auto row = [&](std::string_view name, const KindStats& k) {
        out += fmt::format(
            "{:<8} {:>10} {:>10} {:>8} {:>8} {:>8} {:>8} {:>8} {:>7} {:>8}\n", name, k.count,
            Rate(r.duration_s > 0 ? k.count / r.duration_s : 0),
            FormatLatency(k.latency.Percentile(50)), FormatLatency(k.latency.Percentile(90)),
            FormatLatency(k.latency.Percentile(99)), FormatLatency(k.latency.Percentile(99.9)),
            FormatLatency(k.latency.max), k.errors, k.failures);
    };
    // Kinds without answers or errors are left out of the table, while the row for all is printed
    // even when everything is 0.
    for (int i = 0; i < kKindCount; ++i) {
        if (r.kinds[i].count || r.kinds[i].errors)
            row(kKindNames[i], r.kinds[i]);
    }
    KindStats all = r.All();
    row("all", all);
    std::string how = r.runs > 1 ? fmt::format("{} runs merged, ", r.runs) : std::string();
    how += fmt::format("{} loop", r.mode);
    if (r.run.rate > 0)
        how += fmt::format(" at {} req/s", Rate(r.run.rate));
    how += fmt::format(", {} connections", r.run.connections);
    if (r.runs == 1)
        how += fmt::format(" on {} thread{}", r.run.threads, r.run.threads == 1 ? "" : "s");
    out += fmt::format("\n{} answers in {:.1f}s: {}; latency from each request's {} send time\n",
                       all.count, r.duration_s, how, r.mode == "closed" ? "actual" : "intended");
    if (r.in_flight_at_end)
        out += fmt::format("{} requests were still unanswered when the run ended\n",
                           r.in_flight_at_end);
    // The percentage is only for display, with 0.0 for a run without requests; the verdict at the
    // end comes from TooManyRetries, so rounding to three decimals cannot change it.
    out +=
        fmt::format("retried: {} of {} requests ({:.3f} %, at most {} % pass){}\n", r.retried,
                    r.requests, r.requests ? 100.0 * r.retried / r.requests : 0.0,
                    r.run.max_retry_percent, r.TooManyRetries() ? ": too many, the run fails" : "");
    if (r.behind_at_end)
        out += fmt::format(
            "{} requests due within the run were never sent: the server fell behind the rate, and "
            "their latency is not in the figures\n",
            r.behind_at_end);
    if (!r.run.validate)
        out += "answers were not checked (--no-validate)\n";
    uint64_t failures = r.FailureCount();
    uint64_t errors = r.ErrorCount();
    if (r.run.validate)
        out += fmt::format("validation failures: {}{}, errors: {} (warm-up included)\n", failures,
                           r.post_log_checked ? " (post log checked)" : "", errors);
    else
        out += fmt::format("errors: {} (warm-up included)\n", errors);
    // The leading line break in the title puts a blank line before the list, and since ListTallies
    // prints nothing without tallies, no stray blank line is left behind.
    ListTallies(out, "\nvalidation failures by check", r.checks, kCheckNames);
    ListTallies(out, "\nerrors by cause", r.errors, kErrorNames);
    return out;
}

// The keys must match those that ReportFromJson looks up. "all" and "passed" are worked out here
// for other readers of the file and are not read back.
json ToJson(const Report& r)
{
    json kinds = json::object();
    for (int i = 0; i < kKindCount; ++i)
        kinds[std::string(kKindNames[i])] = KindJson(r.kinds[i], r.duration_s);
    json timeline = json::array();
    for (const Bin& b : r.timeline) {
        timeline.push_back({{"second", b.second},
                            {"count", b.count},
                            {"errors", b.errors},
                            {"failures", b.failures},
                            {"latency_us", HistogramJson(b.latency)}});
    }
    json out = {{"format", kFormat},
                {"histogram_layout",
                 {{"unit", "us"}, {"sub_bucket_bits", kSubBucketBits}, {"value_bits", kValueBits}}},
                {"url", r.run.url},
                {"mode", r.mode},
                {"rate", r.run.rate},
                {"connections", r.run.connections},
                {"threads", r.run.threads},
                {"runs", r.runs},
                {"start_unix", r.start_unix},
                {"duration_s", r.duration_s},
                {"warmup_s", Seconds(r.run.warmup)},
                {"validated", r.run.validate},
                {"post_log_checked", r.post_log_checked},
                {"kinds", kinds},
                {"all", KindJson(r.All(), r.duration_s)},
                {"connection_errors", r.connection_errors},
                {"in_flight_at_end", r.in_flight_at_end},
                {"behind_at_end", r.behind_at_end},
                {"requests", r.requests},
                {"retried", r.retried},
                {"max_retry_percent", r.run.max_retry_percent},
                {"passed", r.Passed()},
                {"settings", r.settings},
                {"client_base", r.run.client_base},
                {"start_at_unix", r.run.start_at_unix},
                {"validation_failures", TalliesJson(r.checks, kCheckNames)},
                {"errors", TalliesJson(r.errors, kErrorNames)},
                {"timeline", timeline},
                {"capacity", r.capacity}};
    // Merge fills in the drivers as an array; for a report without one the key is left out
    // altogether.
    if (r.drivers.is_array())
        out["drivers"] = r.drivers;
    return out;
}

// Builds a report or throws std::runtime_error. Keys read with at() are required; those read with
// value() may be missing and then take the default given there, such as 0 requests or a retry
// limit of 0.1 percent.
Report ReportFromJson(const json& j)
{
    try {
        if (j.at("format").get<std::string>() != kFormat)
            throw std::runtime_error(fmt::format("not a {} file", kFormat));
        // Checked before any histogram is read: a bucket is stored only as an index, and under
        // another layout the same index would stand for another latency.
        const json& layout = j.at("histogram_layout");
        if (layout.at("unit") != "us" || layout.at("sub_bucket_bits") != kSubBucketBits ||
            layout.at("value_bits") != kValueBits)
            throw std::runtime_error("its histograms have another bucket layout");
        Report r;
        r.run.url = j.at("url").get<std::string>();
        r.mode = j.at("mode").get<std::string>();
        r.run.rate = Real(j.at("rate"), "rate", 0, 1e12);
        r.run.connections = Whole(j.at("connections"), "connections", 0);
        r.run.threads = Whole(j.at("threads"), "threads", 0);
        r.runs = Whole(j.at("runs"), "runs", 1);
        r.start_unix = Real(j.at("start_unix"), "start_unix", 0, kMaxUnixTime);
        r.duration_s = Real(j.at("duration_s"), "duration_s", 0, kMaxSeconds);
        // The bound keeps the product within 1e9 * 1e9 = 1e18 nanoseconds, which fits the 64-bit
        // result of llround.
        r.run.warmup = std::chrono::nanoseconds(
            std::llround(Real(j.at("warmup_s"), "warmup_s", 0, kMaxSeconds) * 1e9));
        r.run.validate = j.at("validated").get<bool>();
        r.post_log_checked = j.at("post_log_checked").get<bool>();
        for (int i = 0; i < kKindCount; ++i)
            r.kinds[i] = KindFrom(j.at("kinds").at(std::string(kKindNames[i])));
        r.connection_errors = Count(j.at("connection_errors"), "connection_errors");
        r.in_flight_at_end = Count(j.at("in_flight_at_end"), "in_flight_at_end");
        r.behind_at_end = Count(j.at("behind_at_end"), "behind_at_end");
        r.requests = Count(j.value("requests", json(0)), "requests");
        r.retried = Count(j.value("retried", json(0)), "retried");
        r.run.max_retry_percent =
            Real(j.value("max_retry_percent", json(0.1)), "max_retry_percent", 0, 100);
        r.settings = j.value("settings", std::string());
        r.run.client_base = j.value("client_base", int64_t{0});
        r.run.start_at_unix =
            Real(j.value("start_at_unix", json(0.0)), "start_at_unix", 0, kMaxUnixTime);
        r.checks = TalliesFrom(j.at("validation_failures"), kCheckNames);
        r.errors = TalliesFrom(j.at("errors"), kErrorNames);
        for (const auto& b : j.at("timeline")) {
            const json& second = b.at("second");
            // The sign is allowed because the seconds of the warm-up are negative; the size is
            // bounded on both sides of the start.
            if (!second.is_number_integer() || std::abs(second.get<int64_t>()) > kMaxSeconds)
                throw std::runtime_error(
                    fmt::format("a timeline second {} is out of range (within {:g} of the start)",
                                second.dump(), kMaxSeconds));
            int64_t s = second.get<int64_t>();
            // A repeated second is refused as well. The plot depends on this order: it takes the
            // first and last bins as the ends of its time axis and fills the seconds between
            // neighbours with zeros.
            if (!r.timeline.empty() && s <= r.timeline.back().second)
                throw std::runtime_error("the timeline's seconds are out of order");
            r.timeline.push_back({s, Count(b.at("count"), "a second's count"),
                                  Count(b.at("errors"), "a second's errors"),
                                  Count(b.at("failures"), "a second's failures"),
                                  HistogramFrom(b.at("latency_us"))});
        }
        if (j.contains("capacity") && j.at("capacity").is_object())
            r.capacity = j.at("capacity");
        if (j.contains("drivers") && j.at("drivers").is_array())
            r.drivers = j.at("drivers");
        return r;
    } catch (const json::exception& e) {
        // Missing keys and wrong types surface as json exceptions, which do not derive from
        // std::runtime_error. They are turned into one here, while the range errors thrown above
        // pass through with their own wording.
        throw std::runtime_error(fmt::format("malformed report ({})", e.what()));
    }
}

// Every failure is reported with the path in its message, as several files may be read for one
// merge.
Report ReadReportFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(fmt::format("cannot read \"{}\"", path));
    try {
        return ReportFromJson(json::parse(in));
    } catch (const json::exception& e) {
        // Only json::parse can end up here, since ReportFromJson has already turned its own json
        // exceptions into std::runtime_error, which the next handler takes.
        throw std::runtime_error(fmt::format("\"{}\": not JSON ({})", path, e.what()));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(fmt::format("\"{}\": {}", path, e.what()));
    }
}

// One driver's share of a merge as a flat row of main figures, kept because the merged report
// holds only the sums. The histogram is not part of it, so percentiles cannot be worked out anew
// from these rows.
json DriverRow(const Report& r, const std::string& name)
{
    KindStats all = r.All();
    return {{"name", name},
            {"url", r.run.url},
            {"mode", r.mode},
            {"rate", r.run.rate},
            {"connections", r.run.connections},
            {"threads", r.run.threads},
            {"start_unix", r.start_unix},
            {"duration_s", r.duration_s},
            {"count", all.count},
            {"answers_per_s", r.duration_s > 0 ? all.count / r.duration_s : 0.0},
            {"p50_us", all.latency.Percentile(50)},
            {"p99_us", all.latency.Percentile(99)},
            {"max_us", all.latency.max},
            {"failures", r.FailureCount()},
            {"errors", r.ErrorCount()},
            {"retried", r.retried},
            {"passed", r.Passed()}};
}

// Adds the runs up as if they had been one. Its time goes from the earliest start to the latest
// end: runs of 10 s that start at 100 and 102 make one of 12 s from 100. At most the given number
// of examples is kept per check and per error cause. An empty list gives a default report; a sum
// out of bounds throws.
Report Merge(const std::vector<Report>& runs, size_t examples,
             const std::vector<std::string>& names)
{
    Report m;
    if (runs.empty())
        return m;
    // Set to 0 because the loop adds each input's own number of runs: a merge of 3 runs merged
    // with a single run counts as 4.
    m.runs = 0;
    m.run.url = runs[0].run.url;
    m.mode = runs[0].mode;
    m.start_unix = runs[0].start_unix;
    double end = 0;
    for (const Report& r : runs) {
        m.start_unix = std::min(m.start_unix, r.start_unix);
        end = std::max(end, r.start_unix + r.duration_s);
    }
    m.duration_s = end - m.start_unix;
    // The same bound that ReportFromJson puts on duration_s, so that the merged report can be read
    // back.
    if (m.duration_s > kMaxSeconds)
        throw std::runtime_error(
            fmt::format("the merged runs span {:g} s, more than {:g}", m.duration_s, kMaxSeconds));
    std::map<int64_t, Bin> bins;
    for (const Report& r : runs) {
        if (r.run.url != m.run.url && m.run.url.find(r.run.url) == std::string::npos)
            m.run.url += ", " + r.run.url;
        if (r.mode != m.mode)
            m.mode = "mixed";
        m.run.rate += r.run.rate;
        m.run.connections = AddWhole(m.run.connections, r.run.connections, "connections");
        m.run.threads = AddWhole(m.run.threads, r.run.threads, "threads");
        m.runs = AddWhole(m.runs, r.runs, "runs");
        m.run.warmup = std::max(m.run.warmup, r.run.warmup);
        // One run whose answers were not checked makes the whole merge count as not checked.
        m.run.validate = m.run.validate && r.run.validate;
        m.post_log_checked = m.post_log_checked || r.post_log_checked;
        for (int i = 0; i < kKindCount; ++i)
            AddStats(m.kinds[i], r.kinds[i]);
        AddCount(m.connection_errors, r.connection_errors, "connection errors");
        AddCount(m.in_flight_at_end, r.in_flight_at_end, "requests in flight");
        AddCount(m.behind_at_end, r.behind_at_end, "requests never sent");
        AddCount(m.requests, r.requests, "requests");
        AddCount(m.retried, r.retried, "retries");
        m.run.max_retry_percent = r.run.max_retry_percent;
        for (int i = 0; i < kCheckCount; ++i) {
            AddCount(m.checks[i].count, r.checks[i].count, "validation failures");
            // The limit holds for the merged list, not for each run, so earlier runs fill it
            // first. The count above still includes the failures whose examples are dropped.
            for (const auto& e : r.checks[i].examples) {
                if (m.checks[i].examples.size() < examples)
                    m.checks[i].examples.push_back(e);
            }
        }
        for (int i = 0; i < kErrorCount; ++i) {
            AddCount(m.errors[i].count, r.errors[i].count, "errors");
            for (const auto& e : r.errors[i].examples) {
                if (m.errors[i].examples.size() < examples)
                    m.errors[i].examples.push_back(e);
            }
        }
        // Seconds count from each run's own start of measuring; line them up on the earliest.
        int64_t offset = std::llround(r.start_unix - m.start_unix);
        // The offset is rounded to whole seconds, as bins cannot be split: a run that began 1.6 s
        // after the earliest has offset 2, so its second 0 is added to the merged second 2, and
        // seconds can be off by up to half a second.
        for (const Bin& b : r.timeline) {
            // The map makes an empty bin the first time a second turns up, and further runs add to
            // it.
            Bin& into = bins[b.second + offset];
            into.second = b.second + offset;
            AddBin(into, b);
        }
    }
    // The map is walked in rising order of its keys, which gives the timeline the order that
    // ReportFromJson insists on.
    for (auto& [s, b] : bins)
        m.timeline.push_back(std::move(b));
    m.settings = runs[0].settings;
    m.run.start_at_unix = runs[0].run.start_at_unix;
    // Starts from the first run's values and drops them at the first disagreement: the settings
    // become "differ" and the start time 0, and later runs cannot bring the old values back.
    for (const Report& r : runs) {
        if (r.settings != m.settings)
            m.settings = "differ";
        if (r.run.start_at_unix != m.run.start_at_unix)
            m.run.start_at_unix = 0;
    }
    m.run.client_base = runs[0].run.client_base;
    // A row per driver; a merge of merges keeps the rows of the drivers it was made of.
    m.drivers = json::array();
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].drivers.is_array() && !runs[i].drivers.empty()) {
            for (const auto& row : runs[i].drivers)
                m.drivers.push_back(row);
        } else {
            // Names are optional here: without one for the second report, its row is called "run
            // 2".
            m.drivers.push_back(
                DriverRow(runs[i], i < names.size() ? names[i] : fmt::format("run {}", i + 1)));
        }
    }
    return m;
}

// Judges whether a merge makes sense without making it or throwing: the error is for runs that
// shared no time, the warnings for differences to know about. There must be a name for each run,
// since names are indexed without a check, unlike in Merge. Fewer than two runs give an empty
// result.
MergeCheck CheckMergeable(const std::vector<Report>& runs, const std::vector<std::string>& names)
{
    MergeCheck c;
    if (runs.size() < 2)
        return c;
    // The runs must have measured some seconds together: the latest start before the earliest
    // end. Runs made one after another would add up to a run that never took place.
    size_t latest = 0, earliest = 0;
    for (size_t i = 1; i < runs.size(); ++i) {
        if (runs[i].start_unix > runs[latest].start_unix)
            latest = i;
        if (runs[i].start_unix + runs[i].duration_s <
            runs[earliest].start_unix + runs[earliest].duration_s)
            earliest = i;
    }
    // All runs overlap exactly when the latest start lies before the earliest end, so this one
    // pair decides for any number of them. A run from 100 to 130 and one from 135 give a gap of 5;
    // runs that only touch give 0, which also counts as an error.
    double gap = runs[latest].start_unix - (runs[earliest].start_unix + runs[earliest].duration_s);
    if (gap >= 0)
        c.error = fmt::format(
            "the runs did not measure at the same time: \"{}\" ended {:.1f}s before \"{}\" "
            "began (start them together with --start-at, or merge anyway with --force)",
            names[earliest], gap, names[latest]);
    // URL, settings and start time are compared with the first run only, which is enough to reveal
    // any difference among them.
    for (size_t i = 1; i < runs.size(); ++i) {
        if (runs[i].run.url != runs[0].run.url)
            c.warnings.push_back(fmt::format("\"{}\" drove {}, \"{}\" drove {}", names[i],
                                             runs[i].run.url, names[0], runs[0].run.url));
        if (runs[i].settings != runs[0].settings)
            c.warnings.push_back(fmt::format("\"{}\" ran with other settings than \"{}\": {} / {}",
                                             names[i], names[0], runs[i].settings,
                                             runs[0].settings));
        if (runs[i].run.start_at_unix != runs[0].run.start_at_unix)
            c.warnings.push_back(
                fmt::format("\"{}\" and \"{}\" had other start times", names[i], names[0]));
        // Here each pair is compared, because two later runs can share a client base that the
        // first does not have.
        for (size_t k = 0; k < i; ++k) {
            // Index 3 is the kind the message calls POSTs, so this line depends on the order of
            // the kinds. Runs without answers of that kind on both sides raise no warning, even
            // with equal bases.
            bool posted = runs[i].kinds[3].count > 0 && runs[k].kinds[3].count > 0;
            if (posted && runs[i].run.client_base == runs[k].run.client_base)
                c.warnings.push_back(
                    fmt::format("\"{}\" and \"{}\" numbered their POSTs from the same "
                                "--client-base {}: their post log records cannot be told apart",
                                names[i], names[k], runs[i].run.client_base));
        }
    }
    return c;
}

}  // namespace quorvload
