/*
 * Judges whether several load runs measured the same thing and sets their figures side by side, as
 * text or as an HTML page. CompareRuns comes first: it gathers differences, notes and validity
 * problems into a Comparison. Both renderers then take that Comparison with the same runs and
 * names, and match them by index. The first run is the reference for the checks and the ratios.
 * The renderers share the helpers that pick the kinds, compute a figure and format it, so page and
 * text agree. Differences are only recorded here; acting on them is left to the caller.
 */
#include "quorvload/report/compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "quorvload/report/html_report.h"
#include "quorvload/report/svg.h"

namespace quorvload {
namespace {

template <typename... Args>
void Add(std::string& out, fmt::format_string<Args...> format, Args&&... args)
{
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// The settings text ("mix static=60,... classes 35,50,14,1 dirs 10 script /quorvext validated
// duration 10s warm-up 2s") as name and value.
std::map<std::string, std::string> SettingsFields(const std::string& text)
{
    std::map<std::string, std::string> fields;
    std::vector<std::string> words;
    // Repeated spaces give no empty words, because a word is kept only when something lies between
    // at and the next space. The last word ends at text.size(), which moves at past the end and
    // stops the loop.
    for (size_t at = 0; at < text.size();) {
        size_t space = text.find(' ', at);
        if (space == std::string::npos)
            space = text.size();
        if (space > at)
            words.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    // Unknown words are skipped, and a repeated name overwrites its earlier value. "dirs 10 not
    // validated" gives dirs=10 and checks="not validated". A name standing last has no value and
    // is dropped by the i + 1 test.
    for (size_t i = 0; i < words.size(); ++i) {
        // w stays bound to the name while ++i below moves on to the value, so the value is stored
        // under the right key.
        const std::string& w = words[i];
        if (w == "validated")
            fields["checks"] = "validated";
        else if (w == "not" && i + 1 < words.size() && words[i + 1] == "validated")
            fields["checks"] = "not validated", ++i;
        else if (i + 1 < words.size() && (w == "mix" || w == "classes" || w == "dirs" ||
                                          w == "script" || w == "duration" || w == "warm-up"))
            fields[w] = words[++i];
    }
    return fields;
}

// Only a JSON object counts as a search result; null or any other type makes the run an ordinary
// one.
bool Capacity(const Report& r)
{
    return r.capacity.is_object();
}

// Empty when the field is missing or not a string, so two runs that both lack an objective compare
// as equal.
std::string CapacityObjective(const Report& r)
{
    auto it = r.capacity.find("objective");
    return it != r.capacity.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 0 stands for a missing or non-numeric rate; as the reference it makes Ratio print "-" instead of
// dividing by it.
double CapacityRate(const Report& r)
{
    auto it = r.capacity.find("rate");
    return it != r.capacity.end() && it->is_number() ? it->get<double>() : 0.0;
}

// One decimal matters only for small rates: 12.34 gives "12.3", 1234.6 gives "1235".
std::string RateText(double r)
{
    return r >= 100 ? fmt::format("{:.0f}", r) : fmt::format("{:.1f}", r);
}

// "x1.23" against the reference; "-" when the reference is 0.
std::string Ratio(double value, double reference)
{
    // Written as a negation so that a NaN reference also ends here. Otherwise 150 against 120
    // gives "x1.25".
    if (!(reference > 0))
        return "-";
    return fmt::format("x{:.2f}", value / reference);
}

// The kinds any run answered, then all (index kKindCount).
std::vector<int> KindsInUse(const std::vector<Report>& runs)
{
    std::vector<int> kinds;
    for (int i = 0; i < kKindCount; ++i) {
        // One run with answers or errors is enough to list a kind for all runs, so the tables have
        // the same rows per kind and a run without that kind shows zeros.
        if (std::any_of(runs.begin(), runs.end(),
                        [i](const Report& r) { return r.kinds[i].count || r.kinds[i].errors; }))
            kinds.push_back(i);
    }
    kinds.push_back(kKindCount);
    return kinds;
}

// kKindCount is one past the last kind and means the total. It must not be used as an index, so
// kinds from KindsInUse go through this function and KindName.
KindStats StatsOf(const Report& r, int kind)
{
    return kind == kKindCount ? r.All() : r.kinds[kind];
}

std::string_view KindName(int kind)
{
    return kind == kKindCount ? std::string_view("all") : kKindNames[kind];
}

// One figure of the tables. The percentile doubles as a selector, and 0 also tells the HTML page
// that a higher value is better.
struct Column {
    const char* name;
    double percentile;  // 0: the rate; 100: the maximum
};
constexpr Column kColumns[] = {{"rate/s", 0}, {"p50", 50},     {"p90", 90},
                               {"p99", 99},   {"p99.9", 99.9}, {"max", 100}};

// The rate is answers over the measured seconds, so 12000 answers in 10 s give 1200; a run of no
// duration gives 0. The other columns are latencies in microseconds, widened to double so that one
// ratio and one tone rule serve both.
double Figure(const Report& r, const KindStats& k, const Column& c)
{
    if (c.percentile == 0)
        return r.duration_s > 0 ? k.count / r.duration_s : 0;
    return static_cast<double>(k.latency.Percentile(c.percentile));
}

std::string FigureText(double v, const Column& c)
{
    return c.percentile == 0 ? RateText(v) : FormatLatency(static_cast<uint64_t>(v));
}

// Gives, for example, "open loop at 5000 req/s, 64 connections, 10.0 s"; the rate is left out when
// none was set.
std::string LoadText(const Report& r)
{
    std::string load = fmt::format("{} loop", r.mode);
    if (r.run.rate > 0)
        load += fmt::format(" at {} req/s", RateText(r.run.rate));
    return load + fmt::format(", {} connections, {:.1f} s", r.run.connections, r.duration_s);
}

}  // namespace

// Also true when there are no runs at all.
bool Comparison::AllValid() const
{
    return std::all_of(problems.begin(), problems.end(), [](const auto& p) { return p.empty(); });
}

// The names must be as many as the runs. The problems are filled before the early return, so that
// problems has one entry per run in every case.
Comparison CompareRuns(const std::vector<Report>& runs, const std::vector<std::string>& names)
{
    Comparison c;
    // A single ordinary run among searches turns this off, and the runs are then compared by loop,
    // rate and connections.
    c.capacities = !runs.empty() && std::all_of(runs.begin(), runs.end(), Capacity);
    for (const Report& r : runs)
        c.problems.push_back(RunProblems(r));
    if (runs.empty())
        return c;
    const Report& first = runs[0];
    // Has a side effect: it records a difference for settings that cannot be compared. It is
    // therefore called exactly once per run, the reference included, or the sentence would appear
    // twice.
    auto fields_of = [&](size_t i) {
        const std::string& s = runs[i].settings;
        if (s.empty())
            c.differences.push_back(fmt::format(
                "\"{}\" does not record its settings (made by an older quorvload)", names[i]));
        else if (s == "differ")
            c.differences.push_back(
                fmt::format("\"{}\" merges runs of differing settings", names[i]));
        return SettingsFields(s);
    };
    auto reference = fields_of(0);
    for (size_t i = 1; i < runs.size(); ++i) {
        const Report& r = runs[i];
        auto fields = fields_of(i);
        auto differ = [&](const char* what, const std::string& a, const std::string& b) {
            c.differences.push_back(
                fmt::format("{}: \"{}\" has {}, \"{}\" has {}", what, names[i], a, names[0], b));
        };
        // Without usable settings on both sides each field would look different, burying the one
        // sentence fields_of has already added.
        if (!r.settings.empty() && r.settings != "differ" && !first.settings.empty() &&
            first.settings != "differ") {
            // The values are compared as text, so "10s" and "10.0s" differ. operator[] yields an
            // empty string for a missing name, which makes a setting absent from both runs equal.
            for (const char* f : {"mix", "classes", "dirs", "duration"}) {
                if (fields[f] != reference[f])
                    differ(f, fields[f], reference[f]);
            }
            for (const char* f : {"script", "warm-up"}) {
                if (fields[f] != reference[f])
                    c.notes.push_back(fmt::format("{}: \"{}\" has {}, \"{}\" has {}", f, names[i],
                                                  fields[f], names[0], reference[f]));
            }
        }
        if (c.capacities) {
            if (CapacityObjective(r) != CapacityObjective(first))
                differ("the capacity objective", CapacityObjective(r), CapacityObjective(first));
        } else {
            // The rates are compared only within the same loop. The tolerance is relative, 0.001
            // req/s at 1000 req/s, and absorbs rounding from writing and reading the number.
            if (r.mode != first.mode)
                differ("the loop", r.mode, first.mode);
            else if (r.mode != "closed" && std::abs(r.run.rate - first.run.rate) >
                                               1e-6 * std::max(r.run.rate, first.run.rate))
                differ("the rate", RateText(r.run.rate) + " req/s",
                       RateText(first.run.rate) + " req/s");
            if ((r.mode == "closed" || r.mode == "mixed") &&
                r.run.connections != first.run.connections)
                differ("the connections", std::to_string(r.run.connections),
                       std::to_string(first.run.connections));
        }
        // An interrupted run measured less than it was asked to.
        double longer = std::max(r.duration_s, first.duration_s);
        // The limit is a tenth of the longer run: 10 s against 9.1 s passes, 10 s against 8.9 s is
        // reported. It applies to capacity searches as well.
        if (std::abs(r.duration_s - first.duration_s) > 0.1 * longer)
            differ("the measured seconds", fmt::format("{:.1f}", r.duration_s),
                   fmt::format("{:.1f}", first.duration_s));
    }
    return c;
}

// Needs at least one run, since the total's table reads runs[0], and a Comparison made from these
// same runs and names.
std::string FormatComparison(const std::vector<Report>& runs, const std::vector<std::string>& names,
                             const Comparison& c)
{
    std::string out;
    Add(out, "comparing {} runs, each against the first:\n", runs.size());
    // The first column is as wide as the longest run name, but no narrower than this, so the
    // headings and the rows line up.
    size_t width = 8;  // "capacity", the longest kind name
    for (const auto& n : names)
        width = std::max(width, n.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        Add(out, "  {}: {}, {}: {}\n", names[i], runs[i].run.url, LoadText(runs[i]),
            c.problems[i].empty()
                ? "valid"
                : "NOT VALID: " + fmt::format("{}", fmt::join(c.problems[i], "; ")));
    }
    for (const auto& d : c.differences)
        Add(out, "  differs (forced): {}\n", d);
    for (const auto& n : c.notes)
        Add(out, "  note: {}\n", n);
    if (c.capacities) {
        Add(out, "\n{:<{}} {:>12} {:>8}\n", "capacity", width, "req/s", "ratio");
        double ref = CapacityRate(runs[0]);
        for (size_t i = 0; i < runs.size(); ++i)
            Add(out, "{:<{}} {:>12} {:>8}\n", names[i], width, GroupedRate(CapacityRate(runs[i])),
                i ? Ratio(CapacityRate(runs[i]), ref) : "");
    }
    for (int kind : KindsInUse(runs)) {
        Add(out, "\n{:<{}}", KindName(kind), width);
        for (const Column& col : kColumns)
            Add(out, " {:>15}", col.name);
        out += "\n";
        KindStats ref = StatsOf(runs[0], kind);
        for (size_t i = 0; i < runs.size(); ++i) {
            KindStats k = StatsOf(runs[i], kind);
            Add(out, "{:<{}}", names[i], width);
            for (const Column& col : kColumns) {
                double v = Figure(runs[i], k, col);
                std::string cell = FigureText(v, col);
                // The ratio shares the cell with its figure, as in "1200 x1.23", so that the
                // column's fixed width covers both. The reference row carries none.
                if (i > 0)
                    cell += " " + Ratio(v, Figure(runs[0], ref, col));
                Add(out, " {:>15}", cell);
            }
            // The mark is repeated on the run's row in every table, so a table copied on its own
            // still shows it.
            out += c.problems[i].empty() ? "\n" : "  NOT VALID\n";
        }
    }
    return out;
}

// Names, targets, settings and problems are free text and pass through EscapeXml; kind and column
// names come from fixed tables and do not.
std::string RenderComparisonHtml(const std::vector<Report>& runs,
                                 const std::vector<std::string>& names, const Comparison& c)
{
    std::string out =
        HtmlPageStart("quorvload: comparison of " + std::to_string(runs.size()) + " runs");
    Add(out, "<h1>quorvload: comparison of {} runs</h1>\n", runs.size());
    // Green needs both: a valid set of runs with differing settings is still shown as bad. In the
    // headline, invalid runs take precedence over differing settings.
    bool good = c.AllValid() && c.differences.empty();
    Add(out, "<section class=\"verdict {}\"><h2>{}</h2><ul>\n", good ? "good" : "bad",
        !c.AllValid()           ? "Not every run is valid: do not rank them"
        : c.differences.empty() ? "Comparable: the same load, every run valid"
                                : "Compared although their settings differ (--force)");
    for (size_t i = 0; i < runs.size(); ++i) {
        Add(out, "<li><b>{}</b>: {}</li>\n", EscapeXml(names[i]),
            c.problems[i].empty()
                ? std::string("valid")
                : "NOT VALID: " + EscapeXml(fmt::format("{}", fmt::join(c.problems[i], "; "))));
    }
    for (const auto& d : c.differences)
        Add(out, "<li>differs: {}</li>\n", EscapeXml(d));
    for (const auto& n : c.notes)
        Add(out, "<li class=\"note\">note: {}</li>\n", EscapeXml(n));
    out += "</ul></section>\n";

    out +=
        "<section><h2>Runs</h2><table><thead><tr><th>run</th><th>target</th><th>load</th>"
        "<th>settings</th></tr></thead><tbody>\n";
    for (size_t i = 0; i < runs.size(); ++i)
        Add(out, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", EscapeXml(names[i]),
            EscapeXml(runs[i].run.url), EscapeXml(LoadText(runs[i])), EscapeXml(runs[i].settings));
    out += "</tbody></table></section>\n";
    if (c.capacities) {
        out +=
            "<section><h2>Capacity</h2><table><thead><tr><th>run</th><th class=\"n\">req/s</th>"
            "<th class=\"n\">ratio</th></tr></thead><tbody>\n";
        for (size_t i = 0; i < runs.size(); ++i)
            Add(out, "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>\n",
                EscapeXml(names[i]), GroupedRate(CapacityRate(runs[i])),
                i ? Ratio(CapacityRate(runs[i]), CapacityRate(runs[0])) : "");
        out += "</tbody></table></section>\n";
    }
    std::vector<int> kinds = KindsInUse(runs);
    // "all" first: the figure people look for.
    std::rotate(kinds.rbegin(), kinds.rbegin() + 1, kinds.rend());
    for (int kind : kinds) {
        Add(out, "<section><h2>{}</h2>\n<table><thead><tr><th>run</th>", KindName(kind));
        for (const Column& col : kColumns)
            Add(out, "<th class=\"n\">{}</th><th class=\"n\">ratio</th>", col.name);
        out += "</tr></thead><tbody>\n";
        // Filled completely before lines takes pointers into it below. Adding to it after that
        // could move the elements and leave those pointers dangling.
        std::vector<KindStats> stats;
        for (const Report& r : runs)
            stats.push_back(StatsOf(r, kind));
        for (size_t i = 0; i < runs.size(); ++i) {
            Add(out, "<tr><td>{}{}</td>", EscapeXml(names[i]),
                c.problems[i].empty() ? "" : " <b class=\"bad\">(not valid)</b>");
            for (const Column& col : kColumns) {
                double v = Figure(runs[i], stats[i], col);
                double ref = Figure(runs[0], stats[0], col);
                // Coloured when it differs by more than 5 %: a higher rate is better, a higher
                // latency worse.
                const char* tone = "";
                // The reference row and a zero reference stay plain. For a p99 of 12000 against
                // 10000, v > ref is true and the rate test false, so the cell is "worse"; a rate
                // up by the same share gives true twice, "better".
                if (i && ref > 0 && std::abs(v / ref - 1) > 0.05)
                    tone = (v > ref) == (col.percentile == 0) ? " better" : " worse";
                Add(out, "<td class=\"n\">{}</td><td class=\"n{}\">{}</td>", FigureText(v, col),
                    tone, i ? Ratio(v, ref) : "");
            }
            out += "</tr>\n";
        }
        out += "</tbody></table>\n";
        std::vector<SpectrumLine> lines;
        // The colour follows the run's index, so a run keeps its colour across the charts of all
        // kinds.
        for (size_t i = 0; i < runs.size(); ++i)
            lines.push_back({names[i], std::string(SeriesColor(i)), &stats[i].latency});
        out += RenderSpectrum(lines, fmt::format("{}: latency by percentile", KindName(kind)));
        out += "</section>\n";
    }
    out += HtmlPageEnd();
    return out;
}

}  // namespace quorvload
