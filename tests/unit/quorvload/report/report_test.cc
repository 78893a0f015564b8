// Reports: the JSON form keeps every figure, and merging runs adds them exactly.
#include "quorvload/report/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "quorvload/report/plot.h"

namespace quorvload {
namespace {

// These tests build small reports by hand and send them through the JSON form, the merge, the text
// table and the SVG plot. Of() turns a few latencies into a sparse histogram, and Sample() puts
// such histograms into a report with one failed check, two timeouts and a warm-up second. Reading
// and merging refuse bad figures by throwing std::runtime_error with the figure's name in the
// text, and the tests look for that name. The plot tests check the drawing's text, its line breaks
// and its size.
SparseHistogram Of(std::initializer_list<uint64_t> values)
{
    Histogram h;
    for (uint64_t v : values)
        h.Record(v);
    return h.ToSparse();
}

Report Sample(double start, std::initializer_list<uint64_t> static_latencies)
{
    Report r;
    r.run.url = "http://127.0.0.1:8080";
    r.run.connections = 8;
    r.run.threads = 2;
    r.start_unix = start;
    r.duration_s = 3;
    r.run.warmup = std::chrono::seconds(1);
    r.behind_at_end = 17;
    r.kinds[0].latency = Of(static_latencies);
    // Taken from the histogram, so the two agree whatever latencies a test passes.
    r.kinds[0].count = r.kinds[0].latency.count;
    r.kinds[3].count = 1;
    r.kinds[3].failures = 1;
    r.kinds[3].latency = Of({900});
    r.checks[static_cast<size_t>(Check::kBody)] = {1, {"post POST /quorvext: file bytes differ"}};
    r.errors[static_cast<size_t>(Error::kTimeout)] = {2, {"a", "b"}};
    // Second -1 is the one second of warm-up and second 0 the first measured one. The figures
    // after the second are answers, errors and failures.
    r.timeline = {{-1, 4, 0, 0, Of({1, 2, 3, 4})}, {0, 2, 1, 1, Of({100, 900})}};
    return r;
}

TEST(ReportJson, KeepsEveryFigure)
{
    Report r = Sample(1766000000.5, {10, 20, 3000});
    // Going through dump and parse tests the text as a file would hold it, not just the JSON
    // object in memory. The half second in the start time has an exact binary form, so it can be
    // compared for equality.
    Report back = ReportFromJson(nlohmann::json::parse(ToJson(r).dump()));
    EXPECT_EQ(back.run.url, r.run.url);
    EXPECT_EQ(back.start_unix, r.start_unix);
    EXPECT_EQ(back.behind_at_end, 17u);
    for (int i = 0; i < kKindCount; ++i) {
        EXPECT_EQ(back.kinds[i].count, r.kinds[i].count);
        EXPECT_EQ(back.kinds[i].failures, r.kinds[i].failures);
        EXPECT_EQ(back.kinds[i].latency, r.kinds[i].latency);
    }
    EXPECT_EQ(back.checks[static_cast<size_t>(Check::kBody)].examples,
              r.checks[static_cast<size_t>(Check::kBody)].examples);
    EXPECT_EQ(back.errors[static_cast<size_t>(Error::kTimeout)].count, 2u);
    ASSERT_EQ(back.timeline.size(), 2u);
    EXPECT_EQ(back.timeline[1].latency, r.timeline[1].latency);
    // The same failure stands under its kind and under its check, and it counts once.
    EXPECT_EQ(back.FailureCount(), 1u);
}

TEST(Report, FailsARunWithMoreRetriesThanItsShare)
{
    // The limit itself still passes: 10 of 10,000 is exactly 0.1 percent, and 11 is over it. A
    // limit of 0 allows no retry at all, and a run without requests passes.
    struct Case {
        uint64_t requests, retried;
        double percent;
        bool passed;
    } cases[] = {{10000, 10, 0.1, true},
                 {10000, 11, 0.1, false},
                 {10000, 0, 0, true},
                 {10000, 1, 0, false},
                 {0, 0, 0.1, true}};
    for (const auto& c : cases) {
        Report r;
        r.requests = c.requests;
        r.retried = c.retried;
        r.run.max_retry_percent = c.percent;
        EXPECT_EQ(r.Passed(), c.passed) << c.requests << " " << c.retried << " " << c.percent;
        std::string table = FormatReport(r);
        EXPECT_NE(table.find(fmt::format("retried: {} of {} requests", c.retried, c.requests)),
                  std::string::npos)
            << table;
        EXPECT_EQ(table.find("too many") != std::string::npos, !c.passed) << table;
        Report back = ReportFromJson(nlohmann::json::parse(ToJson(r).dump()));
        EXPECT_EQ(back.retried, c.retried);
        // The limit has to survive the JSON too. The first case passes with 0.1 percent retried
        // and the fourth fails with 0.01, so no one fixed limit would give both verdicts.
        EXPECT_EQ(back.Passed(), c.passed);
    }
}

TEST(ReportJson, RefusesAnotherLayoutOrBrokenHistograms)
{
    nlohmann::json j = ToJson(Sample(0, {1}));
    nlohmann::json other = j;
    // A bucket's index stands for the same latencies only under the same layout, so a file with
    // another one is refused and not misread.
    other["histogram_layout"]["sub_bucket_bits"] = 5;
    EXPECT_THROW(ReportFromJson(other), std::runtime_error);
    nlohmann::json wrong_count = j;
    // The sample holds a single static latency, so a count of 5 contradicts the buckets.
    wrong_count["kinds"]["static"]["latency_us"]["count"] = 5;
    EXPECT_THROW(ReportFromJson(wrong_count), std::runtime_error);
    EXPECT_THROW(ReportFromJson(nlohmann::json::object()), std::runtime_error);
}

TEST(Merge, AddsRunsExactlyAndLinesUpTheirSeconds)
{
    Report a = Sample(1000.0, {10, 20, 3000});
    Report b = Sample(1002.0, {15, 5'000'000});
    // The 3 limits the examples. Each run brings two for the timeout, so one of the four is
    // dropped, while the counts still add up in full.
    Report m = Merge({a, b}, 3);
    EXPECT_EQ(m.runs, 2);
    EXPECT_EQ(m.run.connections, 16);
    EXPECT_EQ(m.kinds[0].count, 5u);
    EXPECT_EQ(m.kinds[0].latency, Of({10, 20, 3000, 15, 5'000'000}));
    EXPECT_EQ(m.kinds[0].latency.max, 5'000'000u);
    EXPECT_EQ(m.checks[static_cast<size_t>(Check::kBody)].count, 2u);
    // Examples are kept up to the limit.
    EXPECT_EQ(m.errors[static_cast<size_t>(Error::kTimeout)].examples.size(), 3u);
    // b started two seconds later: its second -1 is the merged second 1.
    EXPECT_DOUBLE_EQ(m.start_unix, 1000.0);
    // a measures from 1000 to 1003 and b from 1002 to 1005. The merged duration is the span from
    // the first start to the last end, 5 s, not the sum of 6.
    EXPECT_DOUBLE_EQ(m.duration_s, 5.0);
    // a keeps its seconds -1 and 0, and b's become 1 and 2. Entry 2 is therefore b's warm-up
    // second with its four answers.
    ASSERT_EQ(m.timeline.size(), 4u);
    EXPECT_EQ(m.timeline[0].second, -1);
    EXPECT_EQ(m.timeline[2].second, 1);
    EXPECT_EQ(m.timeline[2].count, 4u);
    // Merging a merge adds up the same way.
    Report again = Merge({m, a}, 3);
    // The merged report counts as the two runs it holds, so 2 + 1 makes 3, and its 5 static
    // answers with a's 3 make 8.
    EXPECT_EQ(again.runs, 3);
    EXPECT_EQ(again.kinds[0].count, 8u);
}

TEST(FormatReport, ShowsTheKindsInUseAndEveryFailureWithExamples)
{
    std::string text = FormatReport(Sample(0, {10, 20, 3000}));
    EXPECT_NE(text.find("static"), std::string::npos);
    EXPECT_EQ(text.find("cookie "), std::string::npos);  // no answers of that kind
    EXPECT_NE(text.find("post "), std::string::npos);
    EXPECT_NE(text.find("\nall "), std::string::npos);
    // The indentation is part of what is checked: two spaces before a check, four before its
    // example.
    EXPECT_NE(text.find("  body: 1\n    post POST /quorvext: file bytes differ\n"),
              std::string::npos);
    EXPECT_NE(text.find("  timeout: 2\n"), std::string::npos);
}

TEST(FormatLatency, PicksAReadableUnit)
{
    // The input is in microseconds. Below 1000 it is shown whole; above that three digits are
    // kept, so 1234 gives 1.23ms and 12345 gives 12.3ms.
    EXPECT_EQ(FormatLatency(0), "0us");
    EXPECT_EQ(FormatLatency(999), "999us");
    EXPECT_EQ(FormatLatency(1234), "1.23ms");
    EXPECT_EQ(FormatLatency(12345), "12.3ms");
    EXPECT_EQ(FormatLatency(2'010'000), "2.01s");
}

TEST(RenderPlot, DrawsBothPanelsAsOneSvgDocument)
{
    Report r = Sample(0, {10});
    r.run.url = "http://a&b";
    std::string svg = RenderPlot(r);
    // A backward search from position 0 can match only there, so this says that the text starts
    // with the tag.
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("</svg>\n"), std::string::npos);
    EXPECT_NE(svg.find("answers per second"), std::string::npos);
    EXPECT_NE(svg.find("latency (log scale)"), std::string::npos);
    EXPECT_NE(svg.find("http://a&amp;b"), std::string::npos);
    // The second with a failure gets its red bar.
    EXPECT_NE(svg.find("second 0: 1 errors, 1 failures"), std::string::npos);
    // An empty report has no seconds and no latencies to take the axes from, and it must still
    // give a picture.
    EXPECT_NO_THROW(RenderPlot(Report{}));
}

TEST(RenderPlot, BreaksTheLatencyLinesWhereSecondsHaveNoAnswers)
{
    // Seconds 0 and 1, nothing in 2 to 4 (one merged run ended, the next began), then 5 and 6.
    Report r;
    for (int64_t second : {0, 1, 5, 6})
        r.timeline.push_back({second, 1, 0, 0, Of({100 + static_cast<uint64_t>(second)})});
    std::string svg = RenderPlot(r);
    size_t at = svg.find("stroke-linecap=\"round\"");
    ASSERT_NE(at, std::string::npos);
    // The path's data comes before this attribute in the tag, so the text is cut from the nearest
    // path start before it.
    std::string path = svg.substr(svg.rfind("<path d=\"", at), at - svg.rfind("<path d=\"", at));
    // Seconds 0 to 1 and 5 to 6 make two strokes, M L M L. One line drawn across the gap would
    // have one M and three L.
    EXPECT_EQ(std::count(path.begin(), path.end(), 'M'), 2) << path;
    EXPECT_EQ(std::count(path.begin(), path.end(), 'L'), 2) << path;
}

// A report file is input like any other: figures no run can reach would overflow merge's sums or
// make the plot's work unbounded, so they are refused by name.
TEST(ReportJson, RefusesFiguresNoRunCanReach)
{
    // Some values lie just past a limit: 2147483648 is INT_MAX + 1, and 2^53 + 1 is the first
    // whole number a double cannot hold. Second -1 for entry 1 repeats the second of entry 0, so a
    // repeated second is refused like a falling one.
    struct Case {
        const char* pointer;
        nlohmann::json value;
        const char* named;
    } cases[] = {
        {"/connections", 2147483648LL, "connections"},
        {"/connections", -1, "connections"},
        {"/runs", 0, "runs"},
        {"/threads", 1.5, "threads"},
        {"/duration_s", 1e12, "duration_s"},
        {"/start_unix", -5, "start_unix"},
        {"/timeline/1/second", INT64_MAX, "timeline second"},
        {"/timeline/1/second", -1, "out of order"},
        {"/requests", -3, "requests"},
        {"/kinds/static/count", 1e30, "count"},
        {"/kinds/static/count", (uint64_t{1} << 53) + 1, "count"},
        {"/kinds/static/latency_us/buckets/0/1", UINT64_MAX, "bucket's count"},
        {"/validation_failures/body/count", UINT64_MAX, "body"},
    };
    nlohmann::json good = ToJson(Sample(1766000000.5, {10, 20, 3000}));
    ASSERT_NO_THROW(ReportFromJson(good));
    for (const auto& c : cases) {
        nlohmann::json j = good;
        // With a pointer, nlohmann's operator[] adds a missing key instead of failing, so the
        // paths have to be spelled as ToJson writes them.
        j[nlohmann::json::json_pointer(c.pointer)] = c.value;
        try {
            ReportFromJson(j);
            ADD_FAILURE() << c.pointer << " = " << c.value << " was taken";
        } catch (const std::runtime_error& e) {
            // nlohmann's own exceptions do not derive from std::runtime_error and would escape
            // this catch, so a wrong type has to be reported by the reader itself, by name.
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
                << c.pointer << ": " << e.what();
        }
    }
}

TEST(Merge, RefusesSumsPastWhatAReportHolds)
{
    // Each value is set in both reports and is meant to fit in one alone; the sum is what goes too
    // far. For runs, INT_MAX / 2 + 1 twice is 2^31, one more than an int holds, and for requests
    // 2^52 + 1 twice is 2^53 + 2.
    struct Case {
        void (*set)(Report&);
        const char* named;
    } cases[] = {
        {[](Report& r) { r.run.connections = INT_MAX - 1; }, "connections"},
        {[](Report& r) { r.run.threads = INT_MAX; }, "threads"},
        {[](Report& r) { r.runs = INT_MAX / 2 + 1; }, "runs"},
        {[](Report& r) { r.requests = uint64_t{1} << 52 | 1; }, "requests"},
        {[](Report& r) { r.start_unix = r.start_unix + 2e9; }, "span"},
    };
    for (const auto& c : cases) {
        Report a = Sample(1000.0, {10});
        Report b = Sample(1000.0, {20});
        c.set(a);
        c.set(b);
        // The setter moved both starts by the same 2e9 seconds, which leaves no distance between
        // them. Putting b back makes the span.
        if (std::string_view(c.named) == "span")
            b.start_unix = 1000.0;
        try {
            Merge({a, b}, 3);
            ADD_FAILURE() << c.named << " was added";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

TEST(RenderPlot, DrawsALongRunInWorkThatFollowsItsTimeline)
{
    // A run as long as --duration allows, with a few seconds of answers: the picture stays small.
    Report r = Sample(0, {10});
    r.duration_s = 1e9;
    r.timeline.push_back({999'999'990, 5, 0, 0, Of({100})});
    std::string svg = RenderPlot(r);
    // The timeline has three entries over a billion seconds. Drawing something for every second,
    // empty ones included, would go far past this size.
    EXPECT_LT(svg.size(), 64u * 1024) << svg.size();
}

TEST(GroupedRate, GroupsThousands)
{
    EXPECT_EQ(GroupedRate(187000), "187,000");
    // Rounding comes before grouping: 999.6 becomes 1000 first, and so it needs the comma.
    EXPECT_EQ(GroupedRate(999.6), "1,000");
    EXPECT_EQ(GroupedRate(12), "12");
    EXPECT_EQ(GroupedRate(1234567), "1,234,567");
}

}  // namespace
}  // namespace quorvload
