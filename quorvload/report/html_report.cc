/*
 * Turns a finished Report into one self-contained HTML page, built as a single string to which the
 * sections append in order. RenderHtmlReport drives it: page start, headline, verdict, settings,
 * drivers, tables, charts, errors, capacity search and page end. The drivers and the capacity
 * search arrive as raw JSON and are read through Number, Flag and Text, which turn a missing or
 * mistyped field into 0, false or an empty string, so a damaged field costs one cell and not the
 * page. HtmlPageStart, HtmlPageEnd and the shared style also serve the comparison page, which is
 * why they stand outside the unnamed namespace.
 */
#include "quorvload/report/html_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "quorvload/report/plot.h"
#include "quorvload/report/svg.h"

namespace quorvload {
namespace {

using nlohmann::json;

template <typename... Args>
void Add(std::string& out, fmt::format_string<Args...> format, Args&&... args)
{
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Fields of the capacity result and its steps, read with care: the report file is outside
// input, and a field of another type is taken as absent.
double Number(const json& j, const char* key)
{
    // The order of the tests matters: at() throws on a value that is not an object or lacks the
    // key, so it runs only after both are ruled out. The caller cannot tell an absent field from a
    // real 0.
    if (!j.is_object() || !j.contains(key) || !j.at(key).is_number())
        return 0;
    double v = j.at(key).get<double>();
    // Infinity or NaN would spoil the chart's axis maximum and with it every coordinate.
    return std::isfinite(v) ? v : 0;
}

// Absent means false, so a driver without "passed" is shown as not valid and a step without "held"
// as failed.
bool Flag(const json& j, const char* key)
{
    return j.is_object() && j.contains(key) && j.at(key).is_boolean() && j.at(key).get<bool>();
}

std::string Text(const json& j, const char* key)
{
    if (!j.is_object() || !j.contains(key) || !j.at(key).is_string())
        return {};
    return j.at(key).get<std::string>();
}

std::string Utc(double unix_time)
{
    // Catches an unset time of 0 as well as NaN, which a plain "<= 0" would let through.
    if (!(unix_time > 0))
        return "-";
    time_t t = static_cast<time_t>(unix_time);
    tm utc{};
    // gmtime_r fills our own struct, unlike gmtime, whose shared buffer another thread could
    // overwrite.
    gmtime_r(&t, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// 01:32:50.5, the time of day in UTC: drivers of one run start on the same day.
std::string TimeOfDay(double unix_time)
{
    if (!(unix_time > 0))
        return "-";
    time_t t = static_cast<time_t>(unix_time);
    tm utc{};
    gmtime_r(&t, &utc);
    // The cast to time_t cut off the fraction, which is added back to the seconds here:
    // 1766570400.5 gives 10:00:00.5. The width of 4 counts the point and the decimal, so 5.5 s is
    // padded to "05.5".
    return fmt::format("{:02}:{:02}:{:04.1f}", utc.tm_hour, utc.tm_min,
                       utc.tm_sec + (unix_time - static_cast<double>(t)));
}

std::string RateText(double r)
{
    return r >= 100 ? fmt::format("{:.0f}", r) : fmt::format("{:.1f}", r);
}

// Tallies and names are matched by index, and the shared N makes arrays of different lengths a
// compile error. The rows fit the three-column table that Verdict opens. Examples are escaped, the
// fixed names are not.
template <size_t N>
void TallyRows(std::string& out, const std::array<Tally, N>& tallies,
               const std::array<std::string_view, N>& names)
{
    for (size_t i = 0; i < N; ++i) {
        if (!tallies[i].count)
            continue;
        Add(out, "<tr><td>{}</td><td class=\"n\">{}</td><td>", names[i], tallies[i].count);
        for (const auto& e : tallies[i].examples)
            Add(out, "<code>{}</code><br>", EscapeXml(e));
        out += "</td></tr>\n";
    }
}

// RunProblems alone decides between valid and not valid, as it does in the comparison, so both
// pages judge a run alike.
void Verdict(std::string& out, const Report& r)
{
    std::vector<std::string> problems = RunProblems(r);
    if (problems.empty()) {
        Add(out,
            "<section class=\"verdict good\"><h2>Valid</h2><p>Every answer passed its checks{}, "
            "no request failed, {} of {} requests retried (at most {} % pass).</p>",
            r.post_log_checked ? ", the post log included" : "", r.retried, r.requests,
            r.run.max_retry_percent);
    } else {
        out += "<section class=\"verdict bad\"><h2>Not valid</h2><ul>\n";
        for (const auto& p : problems)
            Add(out, "<li>{}</li>\n", EscapeXml(p));
        out += "</ul>\n";
    }
    // Text returns an empty string when there was no search, so an ordinary run needs no test of
    // its own. The line appears whether or not the run is valid.
    std::string verdict = Text(r.capacity, "verdict");
    if (!verdict.empty())
        Add(out, "<p class=\"capacity\">{}</p>\n", EscapeXml(verdict));
    // Both tallies go into one table, failed checks first, then errors. The outer test keeps an
    // empty table off the page.
    if (r.FailureCount() || r.ErrorCount()) {
        out +=
            "<table><thead><tr><th>what failed</th><th>count</th><th>first "
            "examples</th></tr></thead><tbody>\n";
        TallyRows(out, r.checks, kCheckNames);
        TallyRows(out, r.errors, kErrorNames);
        out += "</tbody></table>\n";
    }
    out += "</section>\n";
}

// Breaks the errors down by kind, where Verdict breaks them down by cause. Errors that occurred
// with no request open belong to no kind and get a row of their own, printed even when it is 0.
void ErrorsByKind(std::string& out, const Report& r)
{
    out +=
        "<section><h2>Errors and retries</h2><table><thead><tr><th>kind</th><th>answers</th>"
        "<th>errors</th><th>validation failures</th></tr></thead><tbody>\n";
    for (int i = 0; i < kKindCount; ++i) {
        const KindStats& k = r.kinds[i];
        if (!k.count && !k.errors && !k.failures)
            continue;
        Add(out,
            "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n{}\">{}</td><td "
            "class=\"n{}\">{}</td></tr>\n",
            kKindNames[i], k.count, k.errors ? " bad" : "", k.errors, k.failures ? " bad" : "",
            k.failures);
    }
    Add(out,
        "<tr><td>no request open</td><td></td><td class=\"n{}\">{}</td><td></td></tr>\n"
        "</tbody></table>\n",
        r.connection_errors ? " bad" : "", r.connection_errors);
    // 3 retries in 2000 requests give 0.150 %; a run without requests gives 0 instead of dividing
    // by zero. The paragraph stays open so that the sentences below can join it.
    Add(out, "<p>Retried: {} of {} requests ({:.3f} %, at most {} % pass){}.", r.retried,
        r.requests, r.requests ? 100.0 * r.retried / r.requests : 0.0, r.run.max_retry_percent,
        r.TooManyRetries() ? ": too many, the run fails" : "");
    if (r.in_flight_at_end)
        Add(out, " {} requests were still unanswered when the run ended.", r.in_flight_at_end);
    if (r.behind_at_end)
        Add(out,
            " {} requests due within the run were never sent: the server fell behind the rate, "
            "and their latency is not in the figures.",
            r.behind_at_end);
    out += "</p></section>\n";
}

// Writes one row per driver, and nothing at all when the list is missing or empty. The table is
// wide, so it sits in a div that scrolls by itself.
void Drivers(std::string& out, const Report& r)
{
    if (!r.drivers.is_array() || r.drivers.empty())
        return;
    out +=
        "<section><h2>Drivers</h2><div class=\"wide\"><table "
        "class=\"compact\"><thead><tr><th>driver, "
        "target</th><th>start (UTC)</th><th class=\"n\">s</th><th class=\"n\">conn.</th>"
        "<th class=\"n\">answers</th><th class=\"n\">rate/s</th><th class=\"n\">p50</th>"
        "<th class=\"n\">p99</th><th class=\"n\">max</th><th class=\"n\">failures</th>"
        "<th class=\"n\">errors</th><th class=\"n\">retried</th><th>valid</th></tr></thead>"
        "<tbody>\n";
    for (const auto& d : r.drivers) {
        bool passed = Flag(d, "passed");
        // Number returns a double even for counts, hence the {:.0f}. The order of the arguments
        // must follow the heading cells above, since nothing ties the two together.
        Add(out,
            "<tr><td>{}<br><span class=\"note\">{}</span></td><td>{}</td><td "
            "class=\"n\">{:.1f}</td><td "
            "class=\"n\">{:.0f}</td><td class=\"n\">{:.0f}</td><td class=\"n\">{}</td><td "
            "class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td "
            "class=\"n\">{:.0f}</td><td class=\"n\">{:.0f}</td><td class=\"n\">{:.0f}</td><td "
            "class=\"{}\">{}</td></tr>\n",
            EscapeXml(Text(d, "name")), EscapeXml(Text(d, "url")),
            TimeOfDay(Number(d, "start_unix")), Number(d, "duration_s"), Number(d, "connections"),
            Number(d, "count"), RateText(Number(d, "answers_per_s")),
            FormatLatency(static_cast<uint64_t>(Number(d, "p50_us"))),
            FormatLatency(static_cast<uint64_t>(Number(d, "p99_us"))),
            FormatLatency(static_cast<uint64_t>(Number(d, "max_us"))), Number(d, "failures"),
            Number(d, "errors"), Number(d, "retried"), passed ? "good" : "bad",
            passed ? "yes" : "no");
    }
    out += "</tbody></table></div></section>\n";
}

// The capacity search's steps: rate asked against the rate reached, and against the objective's
// percentile, each step a dot (green: held, red: failed) numbered as in the table.
std::string StepChart(const json& steps, const std::string& objective, double bound_us)
{
    // The layout in SVG units. Each panel is (900 - 80 - 30 - 90) / 2 = 350 wide and 300 - 36 - 44
    // = 220 high, so the second one runs from 520 to 870, leaving the right margin of 30.
    constexpr double kWidth = 900, kHeight = 300, kLeft = 80, kRight = 30, kTop = 36, kBottom = 44,
                     kGap = 90;
    constexpr double kPanel = (kWidth - kLeft - kRight - kGap) / 2,
                     kPlotHeight = kHeight - kTop - kBottom;
    // Starting at 1 keeps the axes from having no length when there are no steps. Starting the
    // latency at the bound keeps the objective's line inside the panel even when all steps stayed
    // far below it.
    double rate_top = 1, latency_top = std::max(1.0, bound_us);
    for (const auto& s : steps) {
        rate_top = std::max({rate_top, Number(s, "rate"), Number(s, "achieved")});
        latency_top = std::max(latency_top, Number(s, objective.c_str()));
    }
    // The axis ends on a whole number of steps: with a step of 1000, a top of 4200 becomes 5000.
    double rstep = NiceStep(rate_top, 5), rmax = std::ceil(rate_top / rstep) * rstep;
    double lstep = NiceStep(latency_top, 5), lmax = std::ceil(latency_top / lstep) * lstep;
    std::string svg;
    Add(svg,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\" role=\"img\">\n"
        "<title>capacity search steps</title>\n<rect width=\"100%\" height=\"100%\" "
        "fill=\"white\"/>\n",
        kWidth, kHeight);
    struct Panel {
        double left;
        double ymax, ystep;
        const char* title;
        bool latency;
    };
    for (const Panel& p : {Panel{kLeft, rmax, rstep, "answers per second reached", false},
                           Panel{kLeft + kPanel + kGap, lmax, lstep, "", true}}) {
        // Both panels share the rate axis, so a step's dot has the same horizontal position in
        // each.
        auto x_of = [&](double rate) { return p.left + rate / rmax * kPanel; };
        // SVG counts y downwards, hence 1 - v / ymax: 0 lands at 256, the bottom of the frame, and
        // ymax at 36, its top.
        auto y_of = [&](double v) { return kTop + kPlotHeight * (1 - v / p.ymax); };
        // Cuts off "_us", so "p99_us" is titled "p99 latency".
        std::string title =
            p.latency ? objective.substr(0, objective.size() - 3) + " latency" : p.title;
        Add(svg, "<text x=\"{}\" y=\"20\" font-weight=\"bold\">{}</text>\n", p.left,
            EscapeXml(title));
        // v is a running sum and may end slightly above ymax; the extra half step makes sure the
        // topmost line is still drawn.
        for (double v = 0; v <= p.ymax + p.ystep / 2; v += p.ystep) {
            Add(svg,
                "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#e4e4e4\"/>\n"
                "<text x=\"{3}\" y=\"{4:.1f}\" text-anchor=\"end\">{5}</text>\n",
                p.left, y_of(v), p.left + kPanel, p.left - 6, y_of(v) + 4,
                p.latency ? FormatLatency(static_cast<uint64_t>(v)) : CountLabel(v));
        }
        for (double v = 0; v <= rmax + rstep / 2; v += rstep)
            Add(svg, "<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", x_of(v),
                kTop + kPlotHeight + 16, CountLabel(v));
        Add(svg,
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n"
            "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">rate asked (requests per "
            "second)</text>\n",
            p.left, kTop, kPanel, kPlotHeight, p.left + kPanel / 2, kHeight - 8);
        if (p.latency && bound_us > 0)
            Add(svg,
                "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#c22a2a\" "
                "stroke-dasharray=\"6 4\"/>\n<text x=\"{3}\" y=\"{4:.1f}\" text-anchor=\"end\" "
                "fill=\"#c22a2a\">objective {5}</text>\n",
                p.left, y_of(bound_us), p.left + kPanel, p.left + kPanel - 4, y_of(bound_us) - 4,
                FormatLatency(static_cast<uint64_t>(bound_us)));
        // The diagonal marks answers equal to the rate asked. A dot below it is a step where the
        // server did not reach that rate.
        if (!p.latency)
            Add(svg,
                "<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#bbb\" "
                "stroke-dasharray=\"4 4\"/>\n",
                p.left, y_of(0), x_of(std::min(rmax, p.ymax)), y_of(std::min(rmax, p.ymax)));
        size_t n = 0;
        for (const auto& s : steps) {
            ++n;
            // Only the height of the dot is capped at the top of the frame; its tooltip shows the
            // value itself.
            double v = p.latency ? Number(s, objective.c_str()) : Number(s, "achieved");
            bool held = Flag(s, "held");
            double x = x_of(Number(s, "rate")), y = y_of(std::min(v, p.ymax));
            Add(svg,
                "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"5\" fill=\"{}\"><title>step {}: {} "
                "req/s asked, {}</title></circle>\n<text x=\"{:.1f}\" y=\"{:.1f}\" "
                "font-size=\"10\">{}</text>\n",
                x, y, held ? "#35a02c" : "#c22a2a", n, GroupedRate(Number(s, "rate")),
                p.latency ? FormatLatency(static_cast<uint64_t>(v))
                          : GroupedRate(v) + " answered/s",
                x + 7, y - 5, n);
        }
    }
    Add(svg, "</svg>\n");
    return svg;
}

void Capacity(std::string& out, const Report& r)
{
    const json& c = r.capacity;
    if (!c.is_object())
        return;
    // Stands in when the steps are missing or not a list. It has to be a named variable that
    // outlives steps, because steps is a reference and not a copy.
    const json empty = json::array();
    const json& steps = c.contains("steps") && c.at("steps").is_array() ? c.at("steps") : empty;
    // The objective reads "p99=10000us"; each step names its percentile "p99_us".
    std::string objective = Text(c, "objective");
    // For "p99=10000us", eq is 3, the key becomes "p99_us" and atof reads 10000, stopping at the
    // unit. Without "=" the key falls back to "p99_us" and the bound to 0, which leaves the
    // objective's line off the chart.
    size_t eq = objective.find('=');
    std::string key =
        (eq == std::string::npos ? std::string("p99") : objective.substr(0, eq)) + "_us";
    double bound_us = eq == std::string::npos ? 0 : std::atof(objective.c_str() + eq + 1);
    Add(out,
        "<section><h2>Capacity search</h2><p>{} Objective: {} = {} over all answers; "
        "tolerance {} %.</p>\n",
        EscapeXml(Text(c, "verdict")), EscapeXml(key.substr(0, key.size() - 3)),
        FormatLatency(static_cast<uint64_t>(bound_us)), Number(c, "tolerance_percent"));
    // Figures the result holds beyond the search's own (a confirming run's, say), as they are:
    // plain values, and the plain values of an object one level down ("confirmed.rate"); whole
    // reports and lists inside are left out.
    std::string others;
    // dump() would put quotes around a string, so strings are taken out directly; numbers,
    // booleans and null are printed as JSON.
    auto other = [&](const std::string& name, const json& value) {
        Add(others, "<tr><td>{}</td><td>{}</td></tr>\n", EscapeXml(name),
            EscapeXml(value.is_string() ? value.get<std::string>() : value.dump()));
    };
    // The names skipped here are the search's own. With "confirmed" holding a rate of 5000 and a
    // nested report, one row results, "confirmed.rate" with 5000, and the report is dropped
    // because it is structured.
    for (const auto& [name, value] : c.items()) {
        if (name == "steps" || name == "verdict" || name == "objective" ||
            name == "tolerance_percent" || name == "rate" || name == "latency_us" ||
            value.is_array())
            continue;
        if (!value.is_object()) {
            other(name, value);
            continue;
        }
        for (const auto& [inner, v] : value.items()) {
            if (!v.is_structured())
                other(name + "." + inner, v);
        }
    }
    if (!others.empty())
        Add(out, "<table class=\"kv\"><tbody>{}</tbody></table>\n", others);
    out += StepChart(steps, key, bound_us);
    Add(out,
        "<table><thead><tr><th>step</th><th>rate asked</th><th>rate reached</th><th>{}</th>"
        "<th>all valid</th><th>kept up</th><th>held</th><th>why not</th></tr></thead><tbody>\n",
        EscapeXml(key.substr(0, key.size() - 3)));
    // Counts from 1 in list order, as StepChart does, so a row and its dots carry the same number.
    size_t n = 0;
    for (const auto& s : steps) {
        ++n;
        bool held = Flag(s, "held");
        Add(out,
            "<tr><td class=\"n\">{}{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td "
            "class=\"n\">{}</td><td>{}</td><td>{}</td><td class=\"{}\">{}</td><td>{}</td></tr>\n",
            n, Flag(s, "second_try") ? " (again)" : "", GroupedRate(Number(s, "rate")),
            GroupedRate(Number(s, "achieved")),
            FormatLatency(static_cast<uint64_t>(Number(s, key.c_str()))),
            Flag(s, "valid") ? "yes" : "no", Flag(s, "kept_up") ? "yes" : "no",
            held ? "good" : "bad", held ? "held" : "failed", EscapeXml(Text(s, "problem")));
    }
    out += "</tbody></table></section>\n";
}

// Passed to fmt as an argument, not as part of the pattern, so the braces of the CSS need no
// doubling. The markup refers to these classes by name, so renaming one means changing both.
// "better" and "worse" are used by the comparison page.
constexpr const char* kStyle = R"(
body { font-family: sans-serif; margin: 24px auto; max-width: 1100px; color: #222; padding: 0 16px; }
h1 { font-size: 22px; margin-bottom: 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { border-bottom: 1px solid #ddd; padding: 3px 10px; text-align: left; vertical-align: top; }
td:first-child { white-space: nowrap; }
th { background: #f3f3f3; font-weight: 600; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
table.kv td:first-child { color: #555; white-space: nowrap; }
.verdict { border-left: 6px solid; padding: 4px 16px 10px; margin: 16px 0; }
.verdict h2 { margin-top: 8px; }
.verdict.good { border-color: #35a02c; background: #f1faf0; }
.verdict.bad { border-color: #c22a2a; background: #fdf1f1; }
td.good { color: #22801c; font-weight: 600; }
td.bad, td.n.bad { color: #b01f1f; font-weight: 600; }
td.worse { color: #b01f1f; }
td.better { color: #22801c; }
code { font-size: 12px; }
div.wide { overflow-x: auto; }
table.compact th, table.compact td { padding: 3px 6px; }
svg.chart, section > svg { max-width: 100%; height: auto; display: block; margin: 8px 0; }
.note { color: #555; font-size: 13px; }
)";

}  // namespace

// Leaves the body open: the caller appends its sections and then HtmlPageEnd. The title is escaped
// here, so callers pass it as plain text.
std::string HtmlPageStart(std::string_view title)
{
    std::string out;
    // The policy lets the page use its own inline style and nothing else: no script, no
    // image, no font, no request of any kind.
    Add(out,
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n<meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\">\n<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n",
        EscapeXml(title), kStyle);
    return out;
}

std::string HtmlPageEnd()
{
    return "</body>\n</html>\n";
}

std::string HtmlKindTable(const Report& r)
{
    std::string out =
        "<table class=\"kinds\"><thead><tr><th>kind</th><th class=\"n\">count</th><th "
        "class=\"n\">rate/s</th><th class=\"n\">p50</th><th class=\"n\">p90</th><th "
        "class=\"n\">p99</th><th class=\"n\">p99.9</th><th class=\"n\">max</th><th "
        "class=\"n\">errors</th><th class=\"n\">failures</th></tr></thead><tbody>\n";
    // Counts of errors and failures turn red only when they are not 0: the class is "n" or "n
    // bad".
    auto row = [&](std::string_view name, const KindStats& k) {
        Add(out,
            "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td "
            "class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td "
            "class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n{}\">{}</td><td "
            "class=\"n{}\">{}</td></tr>\n",
            name, k.count, RateText(r.duration_s > 0 ? k.count / r.duration_s : 0),
            FormatLatency(k.latency.Percentile(50)), FormatLatency(k.latency.Percentile(90)),
            FormatLatency(k.latency.Percentile(99)), FormatLatency(k.latency.Percentile(99.9)),
            FormatLatency(k.latency.max), k.errors ? " bad" : "", k.errors,
            k.failures ? " bad" : "", k.failures);
    };
    // Kinds without answers and errors are left out, while the "all" row is written even for a run
    // that got no answer.
    for (int i = 0; i < kKindCount; ++i) {
        if (r.kinds[i].count || r.kinds[i].errors)
            row(kKindNames[i], r.kinds[i]);
    }
    row("all", r.All());
    out += "</tbody></table>\n";
    return out;
}

std::string HtmlSettings(const Report& r)
{
    std::string out = "<table class=\"kv\"><tbody>\n";
    // Escapes the value but not the name, so names must be literals.
    auto kv = [&](std::string_view name, const std::string& value) {
        Add(out, "<tr><td>{}</td><td>{}</td></tr>\n", name, EscapeXml(value));
    };
    kv("target", r.run.url);
    // Built up in pieces, for example "closed loop, 64 connections on 4 threads (3 runs merged)";
    // the rate and the merge note appear only when they apply.
    std::string load = fmt::format("{} loop", r.mode);
    if (r.run.rate > 0)
        load += fmt::format(" at {} req/s", RateText(r.run.rate));
    load += fmt::format(", {} connections on {} thread{}", r.run.connections, r.run.threads,
                        r.run.threads == 1 ? "" : "s");
    if (r.runs > 1)
        load += fmt::format(" ({} runs merged)", r.runs);
    kv("load", load);
    kv("measured", fmt::format("{:.1f} s from {}, after a warm-up of {:g} s", r.duration_s,
                               Utc(r.start_unix), Seconds(r.run.warmup)));
    // The starting point decides what a latency contains. Counted from the intended time, a
    // request sent 5 ms late has those 5 ms in its figure; in a closed loop it does not.
    kv("latency from",
       fmt::format("each request's {} send time", r.mode == "closed" ? "actual" : "intended"));
    kv("settings", r.settings.empty() ? "-" : r.settings);
    // Switched-off validation is tested first, so it is reported as "none" whatever the post log's
    // flag says.
    kv("checks", !r.run.validate      ? "none (--no-validate)"
                 : r.post_log_checked ? "every answer and the post log"
                                      : "every answer (the post log was not checked)");
    if (r.run.client_base)
        kv("client base", std::to_string(r.run.client_base));
    if (r.run.start_at_unix > 0)
        kv("started together at", Utc(r.run.start_at_unix));
    out += "</tbody></table>\n";
    return out;
}

// Drivers and Capacity write nothing when the report holds no such data, so they are called
// without a test.
std::string RenderHtmlReport(const Report& r)
{
    std::string out = HtmlPageStart("quorvload: " + r.run.url);
    // Kept in a variable, because the spectrum below takes a pointer to its latency; a temporary
    // would be gone before the chart is drawn.
    KindStats all = r.All();
    Add(out,
        "<h1>quorvload: {}</h1>\n<p class=\"note\">{} answers in {:.1f} s, {} answers/s, "
        "p99 {}</p>\n",
        EscapeXml(r.run.url), all.count, r.duration_s,
        RateText(r.duration_s > 0 ? all.count / r.duration_s : 0),
        FormatLatency(all.latency.Percentile(99)));
    Verdict(out, r);
    out += "<section><h2>Settings</h2>\n" + HtmlSettings(r) + "</section>\n";
    Drivers(out, r);
    out += "<section><h2>Answers by kind</h2>\n" + HtmlKindTable(r) + "</section>\n";
    out += "<section><h2>Over time</h2>\n" + RenderPlot(r) + "</section>\n";
    std::vector<SpectrumLine> lines;
    // All kinds are passed on, even those without answers, and the colour comes from the kind's
    // index, so a kind has the same colour in every report.
    for (int i = 0; i < kKindCount; ++i)
        lines.push_back(
            {std::string(kKindNames[i]), std::string(SeriesColor(i)), &r.kinds[i].latency});
    lines.push_back({"all", "#222222", &all.latency});
    out += "<section><h2>Latency spectrum</h2>\n" +
           RenderSpectrum(lines, "latency by percentile, per kind") + "</section>\n";
    ErrorsByKind(out, r);
    Capacity(out, r);
    out += HtmlPageEnd();
    return out;
}

}  // namespace quorvload
