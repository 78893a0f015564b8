// quorvload's reading of a report file (--json, as merge, compare and report read it) and
// everything made from what it reads: the table, the plot, the HTML report, a merge and a
// comparison. The input is the file's text.
//
// Checked: any text is read or refused without a memory error, an overflow or unbounded work;
// a report that was read writes a file that reads back with the same figures; a merge of it with
// itself, when its sums fit, reads back too; a run compared with itself differs in nothing but
// what its own settings lack.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "fuzz/check.h"
#include "quorvload/report/compare.h"
#include "quorvload/report/html_report.h"
#include "quorvload/report/plot.h"
#include "quorvload/report/report.h"

namespace {

using namespace quorvload;

Report ReadBack(const Report& r)
{
    return ReportFromJson(nlohmann::json::parse(ToJson(r).dump()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
    if (j.is_discarded())
        return 0;
    Report r;
    try {
        r = ReportFromJson(j);
    } catch (const std::runtime_error&) {
        return 0;
    }
    Report back = ReadBack(r);
    CHECK(back.FailureCount() == r.FailureCount() && back.ErrorCount() == r.ErrorCount());
    CHECK(back.All().latency == r.All().latency && back.timeline.size() == r.timeline.size());
    FormatReport(r);
    RenderPlot(r);
    RenderHtmlReport(r);
    try {
        Report m = Merge({r, r}, 3, {"a", "b"});
        CHECK(ReadBack(m).All().count == 2 * r.All().count);
        RenderHtmlReport(m);
    } catch (const std::runtime_error&) {
        // Sums past what a report holds are refused.
    }
    Comparison c = CompareRuns({r, r}, {"a", "b"});
    if (!r.settings.empty() && r.settings != "differ")
        CHECK(c.differences.empty());
    FormatComparison({r, r}, {"a", "b"}, c);
    RenderComparisonHtml({r, r}, {"a", "b"}, c);
    return 0;
}
