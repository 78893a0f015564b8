/*
 * Builds a latency percentile chart as SVG text and provides the escaping, axis and colour helpers
 * that charts share. RenderSpectrum derives one LatencyScale from the non-empty lines, draws the
 * axes, then each curve with its legend entry, appending everything to one string. SVG paints
 * later elements over earlier ones, so this order keeps the curves above the grid. Grid and curves
 * take their positions from the same XOfNines and LatencyScale::Y, which keeps them aligned.
 */
#include "quorvload/report/svg.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "quorvload/report/report.h"

namespace quorvload {

// Works byte by byte in one pass, so UTF-8 passes through unchanged, but text already escaped is
// escaped again. An apostrophe is kept as it is: in an attribute, put the result between double
// quotes.
std::string EscapeXml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Rounds range / ticks up to the next step, so the parts never outnumber ticks by much: range 870
// with 5 ticks gives raw 174, power 100 and a step of 200.
double NiceStep(double range, int ticks)
{
    // Written as a negation so that NaN, like zero and negative ranges, ends here and not in
    // log10.
    if (!(range > 0))
        return 1;
    double raw = range / ticks;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    // 10 is needed for a raw step above 5 times its power: 0.7 has power 0.1 and gets the step 1.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw)
            return m * power;
    }
    return 10 * power;
}

std::string CountLabel(double v)
{
    if (v >= 1e6)
        return fmt::format("{:g}M", v / 1e6);
    if (v >= 1e3)
        return fmt::format("{:g}k", v / 1e3);
    return fmt::format("{:g}", v);
}

// The divisions drop the remainder, so only powers of ten get an exact label: 1500 would read 1ms.
std::string DecadeLabel(uint64_t us)
{
    if (us < 1000)
        return fmt::format("{}us", us);
    if (us < 1'000'000)
        return fmt::format("{}ms", us / 1000);
    return fmt::format("{}s", us / 1'000'000);
}

// Colours repeat after the eighth series: index 8 gets the colour of index 0.
std::string_view SeriesColor(size_t i)
{
    static constexpr std::array<std::string_view, 8> kColors = {
        "#2b7bba", "#e6891f", "#35a02c", "#c22a2a", "#8e5ac8", "#8c564b", "#d45fb0", "#6b6b6b"};
    return kColors[i % kColors.size()];
}

namespace {

template <typename... Args>
void Add(std::string& out, fmt::format_string<Args...> format, Args&&... args)
{
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// The spectrum's x axis: 0 at the 0th percentile, 1 at the 90th, 2 at the 99th, ... 5 at the
// 99.999th.
constexpr double kNines = 5;
constexpr int kPointsPerNine = 40;

// The spectrum's frame.
constexpr double kWidth = 900, kHeight = 380, kLeft = 80, kRight = 150, kTop = 36, kBottom = 44;
// The plot area is 670 by 300; the wide right margin holds the legend.
constexpr double kPlotWidth = kWidth - kLeft - kRight, kPlotHeight = kHeight - kTop - kBottom;

// The 99th percentile, nines = 2, lands at 80 + 2 / 5 * 670 = 348.
double XOfNines(double nines)
{
    return kLeft + nines / kNines * kPlotWidth;
}

// Latency on a log scale over whole decades: the body of the answers (p50 to p99) and the tail
// (p99.9 to the maximum) are often two decades apart, and a linear scale flattens the body,
// where servers differ most, into the axis.
struct LatencyScale {
    double dlo;
    double dhi;
    double Y(uint64_t us) const
    {
        // Zero is raised to 1 because its logarithm is not finite, and the clamp keeps every point
        // inside the frame. On a scale from 2 to 4, 1000us gives v = 3 and y = 36 + 300 * 0.5 =
        // 186; the 1 - turns the axis over, since y grows downwards in SVG.
        double v = std::clamp(std::log10(static_cast<double>(std::max<uint64_t>(us, 1))), dlo, dhi);
        return kTop + kPlotHeight * (1 - (v - dlo) / (dhi - dlo));
    }
};

// From the lowest minimum of the lines to the highest maximum.
LatencyScale LatencyScaleOf(const std::vector<SpectrumLine>& lines)
{
    uint64_t lo = UINT64_MAX, hi = 1;
    for (const auto& l : lines) {
        // RenderSpectrum leaves these lines out too, so they must not affect the scale.
        if (!l.latency->count)
            continue;
        lo = std::min(lo, std::max<uint64_t>(1, l.latency->min));
        hi = std::max(hi, l.latency->max);
    }
    // No line has data: the axis then runs from 1us to 10us.
    if (lo == UINT64_MAX)
        lo = 1;
    double dlo = std::floor(std::log10(static_cast<double>(lo)));
    // The + 1 gives a maximum that is itself a power of ten room above it: 1000us ends the axis at
    // 10ms. The lower bound of dlo + 1 keeps Y from dividing by zero. A minimum of 850us and a
    // maximum of 12300us give 2 and 5, that is 100us to 100ms.
    double dhi = std::max(dlo + 1, std::ceil(std::log10(static_cast<double>(hi) + 1)));
    return {dlo, dhi};
}

// The frame, the title, the grid of both axes and their labels.
void AddSpectrumAxes(std::string& svg, const LatencyScale& y, std::string_view title)
{
    Add(svg,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\" role=\"img\">\n",
        kWidth, kHeight);
    Add(svg, "<title>{}</title>\n", EscapeXml(title));
    Add(svg, "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
    Add(svg, "<text x=\"{}\" y=\"20\" font-weight=\"bold\">{}</text>\n", kLeft, EscapeXml(title));
    // Both bounds are whole numbers, so counting up by one reaches dhi exactly and the top edge
    // gets its line and label.
    for (double d = y.dlo; d <= y.dhi; ++d) {
        // Rounded, since a cast alone would cut a power that comes out just below its whole
        // number.
        uint64_t decade = static_cast<uint64_t>(std::llround(std::pow(10.0, d)));
        for (uint64_t m : {2, 5}) {
            // Above the last decade these lines would be clamped onto the top edge.
            if (d < y.dhi)
                Add(svg,
                    "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" "
                    "stroke=\"#f2f2f2\"/>\n",
                    kLeft, y.Y(decade * m), kLeft + kPlotWidth);
        }
        Add(svg, "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#dddddd\"/>\n",
            kLeft, y.Y(decade), kLeft + kPlotWidth);
        Add(svg, "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n", kLeft - 6,
            y.Y(decade) + 4, DecadeLabel(decade));
    }
    static constexpr std::array<const char*, 6> kTicks = {"0%",    "90%",    "99%",
                                                          "99.9%", "99.99%", "99.999%"};
    for (size_t n = 0; n < kTicks.size(); ++n) {
        double x = XOfNines(static_cast<double>(n));
        Add(svg, "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#e4e4e4\"/>\n",
            x, kTop, kTop + kPlotHeight);
        Add(svg, "<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", x,
            kTop + kPlotHeight + 16, kTicks[n]);
    }
    Add(svg, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n",
        kLeft, kTop, kPlotWidth, kPlotHeight);
    Add(svg,
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">percentile (log scale of 1/(1-p))</text>\n",
        kLeft + kPlotWidth / 2, kHeight - 8);
    Add(svg,
        "<text transform=\"translate(18 {}) rotate(-90)\" text-anchor=\"middle\">latency (log "
        "scale)</text>\n",
        kTop + kPlotHeight / 2);
}

// One line of the spectrum with its summary as a tooltip, and its entry in the legend at
// legend_y.
void AddSpectrumLine(std::string& svg, const SpectrumLine& l, const LatencyScale& y,
                     double legend_y)
{
    std::string path;
    // 201 points, both ends included. Point 80 has nines = 2, hence p = 99. The curve stops at the
    // 99.999th percentile, so the maximum is given only in the tooltip.
    for (int i = 0; i <= kNines * kPointsPerNine; ++i) {
        double nines = static_cast<double>(i) / kPointsPerNine;
        double p = 100 * (1 - std::pow(10.0, -nines));
        uint64_t us = l.latency->Percentile(p);
        Add(path, "{}{:.1f},{:.1f} ", path.empty() ? "M" : "L", XOfNines(nines), y.Y(us));
    }
    Add(svg,
        "<path d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"2\"><title>{}: p50 {}, "
        "p99 {}, p99.9 {}, max {}</title></path>\n",
        path, l.color, EscapeXml(l.name), FormatLatency(l.latency->Percentile(50)),
        FormatLatency(l.latency->Percentile(99)), FormatLatency(l.latency->Percentile(99.9)),
        FormatLatency(l.latency->max));
    Add(svg,
        "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"{3}\" "
        "stroke-width=\"3\"/>\n",
        kLeft + kPlotWidth + 12, legend_y - 4, kLeft + kPlotWidth + 32, l.color);
    // The legend has room for about 18 characters; a longer name keeps its end, where file
    // names differ.
    std::string shown = l.name;
    // Lengths are in bytes. A name of 20 bytes loses its first 5 and, with the dots, fills 18.
    if (shown.size() > 18) {
        size_t cut = shown.size() - 15;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. Moving forward past them can only
        // shorten the name, so it still fits.
        while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80)
            ++cut;  // not inside a character of several bytes
        shown = "..." + shown.substr(cut);
    }
    // Escaped after the cut, so no entity is split and entities do not count towards the length.
    Add(svg, "<text x=\"{}\" y=\"{:.1f}\">{}</text>\n", kLeft + kPlotWidth + 38, legend_y,
        EscapeXml(shown));
}

}  // namespace

// Reads each histogram through its pointer, which must be non-null and stay valid during the call.
// Without any data the result is still a complete picture, with axes and no curves.
std::string RenderSpectrum(const std::vector<SpectrumLine>& lines, std::string_view title)
{
    LatencyScale y = LatencyScaleOf(lines);
    std::string svg;
    AddSpectrumAxes(svg, y, title);
    double legend_y = kTop + 12;
    for (const auto& l : lines) {
        if (!l.latency->count)
            continue;
        AddSpectrumLine(svg, l, y, legend_y);
        // Moves on only after a drawn line, so skipped ones leave no gap in the legend.
        legend_y += 18;
    }
    Add(svg, "</svg>\n");
    return svg;
}

}  // namespace quorvload
