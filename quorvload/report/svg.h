// Pieces shared by the pictures quorvload draws (the SVG plot, the HTML report's charts): text
// escaping, axis steps and their labels, and the charts of the report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvload/core/histogram.h"

namespace quorvload {

// The text with &, <, > and " written as entities, for SVG and HTML alike.
std::string EscapeXml(std::string_view text);
// A step of 1, 2 or 5 times a power of ten that cuts range into about `ticks` parts.
double NiceStep(double range, int ticks);
// 1.5k, 20k, 3M
std::string CountLabel(double v);
// 1us, 10us, ..., 1ms, 10ms, ..., 1s, 10s
std::string DecadeLabel(uint64_t us);

// One line of a percentile spectrum: a latency histogram and how to draw it.
struct SpectrumLine {
    std::string name;
    std::string color;
    const SparseHistogram* latency;
};
// The latency percentile spectrum: percentile on a log axis of 1/(1-p) from 0 to 99.999 %,
// latency on a log axis, one line per histogram (empty ones left out).
std::string RenderSpectrum(const std::vector<SpectrumLine>& lines, std::string_view title);

// The colours of series in charts, in order.
std::string_view SeriesColor(size_t i);

}  // namespace quorvload
