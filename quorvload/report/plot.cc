#include "quorvload/report/plot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quorvload/report/svg.h"

namespace quorvload {
namespace {

constexpr double kWidth = 960;
constexpr double kHeight = 680;
constexpr double kLeft = 90;
constexpr double kRight = 30;
constexpr double kPlotWidth = kWidth - kLeft - kRight;

struct Panel {
    double top;
    double height;
};
constexpr Panel kRatePanel{80, 220};
constexpr Panel kLatencyPanel{380, 230};

struct Series {
    const char* name;
    const char* color;
    double percentile;  // 100: the maximum
};
constexpr Series kSeries[] = {{"p50", "#2b7bba", 50},
                              {"p90", "#35a02c", 90},
                              {"p99", "#e6891f", 99},
                              {"max", "#c22a2a", 100}};

template <typename... Args>
void Add(std::string& out, fmt::format_string<Args...> format, Args&&... args)
{
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// A grid line across the plot at height y, labelled on the left.
void YTick(std::string& svg, double y, std::string_view label)
{
    Add(svg, "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#e4e4e4\"/>\n",
        kLeft, y, kLeft + kPlotWidth);
    Add(svg, "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n", kLeft - 6, y + 4,
        label);
}

void YTitle(std::string& svg, const Panel& p, std::string_view title)
{
    Add(svg, "<text transform=\"translate(24 {}) rotate(-90)\" text-anchor=\"middle\">{}</text>\n",
        p.top + p.height / 2, title);
}

// The seconds both panels share, from the warm-up's first (negative) to the run's end, and
// where a second lies across the plot.
struct TimeAxis {
    int64_t first;
    int64_t last;
    double X(double second) const
    {
        return kLeft + (second - static_cast<double>(first)) / static_cast<double>(last - first) *
                           kPlotWidth;
    }
};

TimeAxis TimeAxisOf(const Report& r)
{
    int64_t first = r.timeline.empty() ? 0 : std::min<int64_t>(0, r.timeline.front().second);
    int64_t last = std::max<int64_t>(static_cast<int64_t>(std::ceil(r.duration_s)),
                                     r.timeline.empty() ? 1 : r.timeline.back().second + 1);
    if (last <= first)
        last = first + 1;
    return {first, last};
}

// The picture's frame and its two lines of title: the server, the load and its main figures.
void AddHeading(std::string& svg, const Report& r)
{
    Add(svg,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} "
        "{}\" font-family=\"sans-serif\" font-size=\"12\">\n",
        kWidth, kHeight, kWidth, kHeight);
    Add(svg, "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
    KindStats all = r.All();
    Add(svg, "<text x=\"{}\" y=\"28\" font-size=\"17\" font-weight=\"bold\">quorvload: {}</text>\n",
        kLeft, EscapeXml(r.run.url));
    Add(svg,
        "<text x=\"{}\" y=\"50\">{} loop{}, {} connections, {} answers in {:.1f} s, p99 {}, "
        "{} validation failures, {} errors</text>\n",
        kLeft, r.mode, r.run.rate > 0 ? fmt::format(" at {:g} req/s", r.run.rate) : std::string(),
        r.run.connections, all.count, r.duration_s, FormatLatency(all.latency.Percentile(99)),
        r.FailureCount(), r.ErrorCount());
}

// Warm-up shading and the x axis of both panels.
void AddTimeAxes(std::string& svg, const TimeAxis& t)
{
    for (const Panel& p : {kRatePanel, kLatencyPanel}) {
        if (t.first < 0)
            Add(svg,
                "<rect x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" fill=\"#eeeeee\"/>\n",
                t.X(static_cast<double>(t.first)), p.top,
                t.X(0) - t.X(static_cast<double>(t.first)), p.height);
        Add(svg,
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n",
            kLeft, p.top, kPlotWidth, p.height);
        // Whole seconds at least, each tick counted from the first (a sum of steps would drift).
        double step = std::max(1.0, NiceStep(static_cast<double>(t.last - t.first), 10));
        for (double k = std::ceil(static_cast<double>(t.first) / step); k * step <= t.last; ++k) {
            double s = k * step + 0.0;  // + 0.0: no "-0" label
            double x = t.X(s);
            Add(svg,
                "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#e4e4e4\"/>\n",
                x, p.top, p.top + p.height);
            Add(svg, "<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{:g}</text>\n", x,
                p.top + p.height + 16, s);
        }
        Add(svg,
            "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">seconds from the start of "
            "measuring{}</text>\n",
            kLeft + kPlotWidth / 2, p.top + p.height + 34, t.first < 0 ? " (grey: warm-up)" : "");
    }
}

// --- The rate panel ----------------------------------------------------------------------------

// The answers of a second, per second. The first second of the warm-up and the last of the run
// are often cut short (a warm-up of 0.3 s, a run of 1.5 s); their answers are counted over the
// part of the second they cover, so that a cut second does not look like a drop. Parts under a
// quarter second are taken as a quarter, so that a few answers in a sliver do not look like a
// burst.
double PerSecond(const Report& r, const Bin& b)
{
    double from = std::max(static_cast<double>(b.second), -Seconds(r.run.warmup));
    double to = std::min(static_cast<double>(b.second) + 1, std::max(r.duration_s, 0.0));
    double covered = std::clamp(to - from, 0.25, 1.0);
    return static_cast<double>(b.count) / covered;
}

// The rate panel's scale: from 0 to ymax in steps of ystep.
struct RateScale {
    double ystep;
    double ymax;
    double Y(double v) const { return kRatePanel.top + kRatePanel.height * (1 - v / ymax); }
};

RateScale RateScaleOf(const Report& r)
{
    double peak = 1;
    for (const Bin& b : r.timeline)
        peak = std::max({peak, PerSecond(r, b), static_cast<double>(b.errors + b.failures)});
    double ystep = NiceStep(peak, 5);
    return {ystep, std::ceil(peak / ystep) * ystep};
}

// Errors plus validation failures, a red bar for each second that had any.
void AddFailureBars(std::string& svg, const Report& r, const TimeAxis& t, const RateScale& y)
{
    double bar = std::max(1.0, kPlotWidth / static_cast<double>(t.last - t.first) * 0.6);
    for (const Bin& b : r.timeline) {
        uint64_t bad = b.errors + b.failures;
        if (bad == 0)
            continue;
        double h = std::max(3.0, kRatePanel.height * static_cast<double>(bad) / y.ymax);
        Add(svg,
            "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
            "fill=\"#d62728\"><title>second {}: {} errors, {} failures</title></rect>\n",
            t.X(static_cast<double>(b.second) + 0.5) - bar / 2,
            kRatePanel.top + kRatePanel.height - h, bar, h, b.second, b.errors, b.failures);
    }
}

// The answers per second as a path: one point per second, a second without answers at 0; a run
// of such seconds is drawn by its two ends, so that the work follows the timeline's length, not
// the seconds it spans.
std::string RatePath(const Report& r, const TimeAxis& t, const RateScale& y)
{
    std::string path;
    auto point = [&](int64_t s, double count) {
        path += fmt::format("{}{:.1f},{:.1f} ", path.empty() ? "M" : "L",
                            t.X(static_cast<double>(s) + 0.5), y.Y(count));
    };
    auto zeros = [&](int64_t from, int64_t to) {  // the seconds [from, to) had no answers
        if (from >= to)
            return;
        point(from, 0);
        if (to - 1 > from)
            point(to - 1, 0);
    };
    int64_t next_second = t.first;
    for (const Bin& b : r.timeline) {
        if (b.second < t.first || b.second >= t.last)
            continue;
        zeros(next_second, b.second);
        point(b.second, PerSecond(r, b));
        next_second = b.second + 1;
    }
    // Empty seconds run on to the end, but not into a last sliver of under a quarter second
    // (a merge whose runs end a little apart), which would draw a drop that did not happen.
    int64_t end =
        std::max<int64_t>(next_second, static_cast<int64_t>(std::ceil(r.duration_s - 0.25)));
    zeros(next_second, std::min(t.last, end));
    return path;
}

// Answers per second, and errors plus validation failures as red bars.
void AddRatePanel(std::string& svg, const Report& r, const TimeAxis& t)
{
    RateScale y = RateScaleOf(r);
    for (double v = 0; v <= y.ymax + y.ystep / 2; v += y.ystep)
        YTick(svg, y.Y(v), CountLabel(v));
    YTitle(svg, kRatePanel, "answers per second");
    AddFailureBars(svg, r, t, y);
    Add(svg, "<path d=\"{}\" fill=\"none\" stroke=\"#2b7bba\" stroke-width=\"2\"/>\n",
        RatePath(r, t, y));
    Add(svg, "<text x=\"{}\" y=\"{}\" fill=\"#2b7bba\">answers/s</text>\n", kLeft + 8,
        kRatePanel.top - 8);
    Add(svg, "<text x=\"{}\" y=\"{}\" fill=\"#d62728\">errors + validation failures/s</text>\n",
        kLeft + 100, kRatePanel.top - 8);
}

// --- The latency panel -------------------------------------------------------------------------

// The latency panel's log scale, over whole decades from dlo to dhi.
struct LatencyScale {
    double dlo;
    double dhi;
    double Y(uint64_t us) const
    {
        double v = std::log10(static_cast<double>(std::max<uint64_t>(us, 1)));
        v = std::clamp(v, dlo, dhi);
        return kLatencyPanel.top + kLatencyPanel.height * (1 - (v - dlo) / (dhi - dlo));
    }
};

// From the lowest median of a second to the highest maximum.
LatencyScale LatencyScaleOf(const Report& r)
{
    uint64_t lo = UINT64_MAX, hi = 1;
    for (const Bin& b : r.timeline) {
        if (b.latency.count == 0)
            continue;
        lo = std::min(lo, std::max<uint64_t>(1, b.latency.Percentile(50)));
        hi = std::max(hi, b.latency.max);
    }
    if (lo == UINT64_MAX)
        lo = 1;
    double dlo = std::floor(std::log10(static_cast<double>(lo)));
    double dhi = std::max(dlo + 1, std::ceil(std::log10(static_cast<double>(hi) + 1)));
    return {dlo, dhi};
}

// One percentile's line over the seconds. A second without answers is a gap in the line, not a
// straight stroke across it; a second alone between gaps is drawn as a dot.
std::string LatencyLine(const Report& r, const TimeAxis& t, const LatencyScale& y, const Series& s)
{
    std::string line;
    int64_t previous = INT64_MIN;
    for (const Bin& b : r.timeline) {
        if (b.latency.count == 0)
            continue;
        bool joined = previous != INT64_MIN && b.second == previous + 1;
        line += fmt::format("{}{:.1f},{:.1f} {}", joined ? "L" : "M",
                            t.X(static_cast<double>(b.second) + 0.5),
                            y.Y(b.latency.Percentile(s.percentile)), joined ? "" : "l0,0 ");
        previous = b.second;
    }
    return line;
}

// Latency percentiles per second, log scale over whole decades.
void AddLatencyPanel(std::string& svg, const Report& r, const TimeAxis& t)
{
    LatencyScale y = LatencyScaleOf(r);
    for (double d = y.dlo; d <= y.dhi; ++d) {
        uint64_t us = static_cast<uint64_t>(std::llround(std::pow(10.0, d)));
        YTick(svg, y.Y(us), DecadeLabel(us));
    }
    YTitle(svg, kLatencyPanel, "latency (log scale)");
    double legend_x = kLeft + 8;
    for (const Series& s : kSeries) {
        std::string line = LatencyLine(r, t, y, s);
        if (!line.empty())
            Add(svg,
                "<path d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.8\" "
                "stroke-linecap=\"round\"/>\n",
                line, s.color);
        Add(svg, "<text x=\"{:.0f}\" y=\"{}\" fill=\"{}\">{}</text>\n", legend_x,
            kLatencyPanel.top - 8, s.color, s.name);
        legend_x += 50;
    }
}

}  // namespace

std::string RenderPlot(const Report& r)
{
    std::string svg;
    TimeAxis t = TimeAxisOf(r);
    AddHeading(svg, r);
    AddTimeAxes(svg, t);
    AddRatePanel(svg, r, t);
    AddLatencyPanel(svg, r, t);
    Add(svg, "</svg>\n");
    return svg;
}

}  // namespace quorvload
