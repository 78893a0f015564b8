// The comparison of runs: which pairs compare and which are refused or marked, and its table.
#include "quorvload/report/compare.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace quorvload {
namespace {

// Builds small reports by hand and checks how CompareRuns judges them and how the text and HTML
// show them. CompareRuns keeps two findings apart: differences, which say that two runs were not
// put under the same load, and problems, held per run, which say that a run is not valid by
// itself. FormatComparison and RenderComparisonHtml then take the same reports and labels together
// with that result. The tests change this settings text piece by piece, so its wording has to stay
// in step with what the comparison reads.
constexpr const char* kSettings =
    "mix static=60,dynamic=15,cookie=15,post=10 classes 35,50,14,1 dirs 10 script /quorvext "
    "validated duration 10s warm-up 2s";

// A closed-loop run of 10 s whose static answers all took `us` and came `count` in all.
Report ClosedRun(uint64_t us, uint64_t count)
{
    // The mode is left at its default, which the comparison shows as a closed loop.
    Report r;
    r.run.url = "http://127.0.0.1:8080";
    r.run.connections = 16;
    r.run.threads = 2;
    r.duration_s = 10;
    r.requests = count;
    r.settings = kSettings;
    Histogram h;
    // With one value recorded throughout, every percentile and the maximum equal it, so the
    // expected table cells are known exactly.
    for (uint64_t i = 0; i < count; ++i)
        h.Record(us);
    r.kinds[0].count = count;
    r.kinds[0].latency = h.ToSparse();
    return r;
}

std::string With(std::string text, const std::string& from, const std::string& to)
{
    // The text must contain the searched part: otherwise find returns npos and replace throws.
    // Just the first occurrence is changed.
    return text.replace(text.find(from), from.size(), to);
}

TEST(CompareRuns, RefusesRunsOfAnotherLoadAndMarksInvalidRuns)
{
    struct Case {
        const char* name;
        std::function<void(Report&)> change;   // made to the second run
        std::vector<std::string> differences;  // a word each difference names, in order
        bool second_valid;
    } cases[] = {
        {"same settings", [](Report&) {}, {}, true},
        {"another server", [](Report& r) { r.run.url = "http://127.0.0.1:9090"; }, {}, true},
        {"different mix",
         [](Report& r) { r.settings = With(kSettings, "post=10", "post=0"); },
         {"mix"},
         true},
        {"different classes and dirs",
         [](Report& r) {
             // Two changes in one text must give two differences, in the order the case lists
             // them.
             r.settings = With(With(kSettings, "35,50", "50,35"), "dirs 10", "dirs 2");
         },
         {"classes", "dirs"},
         true},
        {"different duration",
         [](Report& r) { r.settings = With(kSettings, "duration 10s", "duration 30s"); },
         {"duration"},
         true},
        {"interrupted", [](Report& r) { r.duration_s = 4; }, {"measured seconds"}, true},
        {"other connections", [](Report& r) { r.run.connections = 64; }, {"connections"}, true},
        {"open against closed",
         [](Report& r) {
             // Mode and rate both change, yet one difference about the loop is expected and none
             // about the rate.
             r.mode = "open";
             r.run.rate = 1000;
         },
         {"loop"},
         true},
        {"another warm-up and script only",
         [](Report& r) {
             // Warm-up and script name may differ between runs that are still comparable.
             r.settings = With(With(kSettings, "warm-up 2s", "warm-up 5s"), "/quorvext", "/cgi");
         },
         {},
         true},
        {"no settings recorded", [](Report& r) { r.settings.clear(); }, {"older quorvload"}, true},
        {"one invalid run",
         [](Report& r) { r.checks[static_cast<size_t>(Check::kBody)].count = 3; },
         {},
         false},
        {"answers not checked", [](Report& r) { r.run.validate = false; }, {}, false},
        {"too many retries", [](Report& r) { r.retried = r.requests; }, {}, false},
    };
    for (const auto& c : cases) {
        // The runs already differ in latency and request count. Those are results and not
        // settings, so they must not appear among the differences.
        Report a = ClosedRun(100, 1000), b = ClosedRun(200, 500);
        c.change(b);
        Comparison cmp = CompareRuns({a, b}, {"a.json", "b.json"});
        // An assertion, because the loop below indexes both lists by the same position.
        ASSERT_EQ(cmp.differences.size(), c.differences.size()) << c.name;
        for (size_t i = 0; i < c.differences.size(); ++i) {
            EXPECT_NE(cmp.differences[i].find(c.differences[i]), std::string::npos)
                << c.name << ": " << cmp.differences[i];
            // A difference has to name the run that departs from the first one.
            EXPECT_NE(cmp.differences[i].find("b.json"), std::string::npos) << c.name;
        }
        ASSERT_EQ(cmp.problems.size(), 2u);
        // Problems are listed per run, and the unchanged first run must stay free of them whatever
        // is wrong with the second.
        EXPECT_TRUE(cmp.problems[0].empty()) << c.name;
        EXPECT_EQ(cmp.problems[1].empty(), c.second_valid) << c.name;
        EXPECT_EQ(cmp.AllValid(), c.second_valid) << c.name;
    }
}

TEST(CompareRuns, ComparesCapacitySearchesByTheirObjective)
{
    Report a = ClosedRun(100, 1000), b = ClosedRun(200, 500);
    a.mode = b.mode = "open";
    a.run.rate = 8000;
    b.run.rate = 6000;
    a.capacity = {{"objective", "p99=10000us"}, {"rate", 8000}};
    b.capacity = {{"objective", "p99=10000us"}, {"rate", 6000}};
    Comparison same = CompareRuns({a, b}, {"a", "b"});
    EXPECT_TRUE(same.capacities);
    // The rates 8000 and 6000 are what the two searches found, so they do not count as a
    // difference here.
    EXPECT_TRUE(same.differences.empty()) << same.differences.front();
    // 6000 against 8000 gives the ratio x0.75.
    EXPECT_NE(FormatComparison({a, b}, {"a", "b"}, same).find("\nb               6,000    x0.75\n"),
              std::string::npos)
        << FormatComparison({a, b}, {"a", "b"}, same);
    // Changes the objective alone, which makes it the single difference.
    b.capacity["objective"] = "p99=5000us";
    Comparison other = CompareRuns({a, b}, {"a", "b"});
    ASSERT_EQ(other.differences.size(), 1u);
    EXPECT_NE(other.differences[0].find("objective"), std::string::npos);
    // A search that found nothing cannot be ranked.
    b.capacity = {{"objective", "p99=10000us"}, {"rate", 0}};
    // The objectives match again, so it is the found rate of 0 that makes the run invalid.
    EXPECT_FALSE(CompareRuns({a, b}, {"a", "b"}).AllValid());
}

TEST(FormatComparison, GivesEachFigureAndItsRatioToTheFirstRun)
{
    Report a = ClosedRun(100, 1000), b = ClosedRun(200, 500);
    // A single failed check is enough to mark the second run, while its figures are still shown.
    b.checks[static_cast<size_t>(Check::kStatus)].count = 1;
    Comparison cmp = CompareRuns({a, b}, {"a.json", "b.json"});
    std::string text = FormatComparison({a, b}, {"a.json", "b.json"}, cmp);
    // Rates 100/s and 50/s, every latency 100us and 200us (the buckets of both are exact).
    auto row = [](const char* name, std::vector<std::string> cells, const char* end) {
        // Repeats the table's layout: the label fills 8 columns on the left, and each cell is a
        // space plus 15 columns aligned right.
        std::string line = fmt::format("{:<8}", name);
        for (const auto& c : cells)
            line += fmt::format(" {:>15}", c);
        return line + end;
    };
    std::string head = row("static", {"rate/s", "p50", "p90", "p99", "p99.9", "max"}, "\n");
    std::string first = row("a.json", {"100", "100us", "100us", "100us", "100us", "100us"}, "\n");
    std::string second = row(
        "b.json",
        {"50.0 x0.50", "200us x2.00", "200us x2.00", "200us x2.00", "200us x2.00", "200us x2.00"},
        "  NOT VALID\n");
    // The three rows are searched as one block, so they must follow one another directly. 1000 and
    // 500 requests in 10 s give 100 and 50.0 per second, hence x0.50, and 200us against 100us
    // gives x2.00.
    EXPECT_NE(text.find("\n" + head + first + second), std::string::npos) << text;
    EXPECT_NE(text.find("b.json: http://127.0.0.1:8080, closed loop, 16 connections, 10.0 s: NOT "
                        "VALID: 1 validation failures (status 1)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nall "), std::string::npos);
    EXPECT_EQ(text.find("\ncookie "), std::string::npos);  // answered in neither run

    // The second label now holds markup characters, which must come out escaped; the comparison
    // made with the plain labels is reused.
    std::string html = RenderComparisonHtml({a, b}, {"a.json", "b<&>.json"}, cmp);
    EXPECT_NE(html.find("b&lt;&amp;&gt;.json"), std::string::npos);
    EXPECT_EQ(html.find("b<&>"), std::string::npos);
    EXPECT_NE(html.find("Not every run is valid"), std::string::npos);
    // A spectrum per kind (static, all), each with a line per run.
    size_t spectra = 0, lines = 0;
    // The search position moves inside the condition, and the step by one keeps the same match
    // from being found again.
    for (size_t at = 0; (at = html.find("latency by percentile</title>", at)) != std::string::npos;
         ++at)
        ++spectra;
    for (size_t at = 0; (at = html.find("stroke-width=\"2\"><title>", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(spectra, 2u);
    // Two spectra with one line for each of the two runs.
    EXPECT_EQ(lines, 4u);
}

}  // namespace
}  // namespace quorvload
