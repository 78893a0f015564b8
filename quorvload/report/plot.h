// The run over time as an SVG picture for a browser: answers per second (with errors and
// validation failures) above, the latency percentiles of each second on a log scale below.
#pragma once

#include <string>

#include "quorvload/report/report.h"

namespace quorvload {

std::string RenderPlot(const Report& r);

}  // namespace quorvload
