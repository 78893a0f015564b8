// The HTML report: one page that loads nothing, with every part a run's JSON holds.
#include "quorvload/report/html_report.h"

#include <gtest/gtest.h>

#include <cctype>

namespace quorvload {
namespace {

// These tests render hand-built reports to one HTML page and search its text. Sample() gives a
// finished run with one failed check and one failed static answer, so the verdict on it is "Not
// valid". Each test changes a report before or between renders and passes its first page to
// ExpectSelfContained, which fails on anything a browser would fetch. Capacity and driver results
// are raw JSON in the report, so the last test also feeds shapes the page does not expect.
Report Sample()
{
    Report r;
    r.run.url = "http://127.0.0.1:8080/<x>";
    r.run.connections = 8;
    r.run.threads = 2;
    r.duration_s = 2;
    r.requests = 40;
    r.settings =
        "mix static=1,dynamic=0,cookie=0,post=0 classes 1,1,1,1 dirs 1 script /q "
        "validated duration 2s warm-up 1s";
    Histogram h;
    for (uint64_t us : {100, 200, 300, 5000})
        h.Record(us);
    r.kinds[0].count = 4;
    r.kinds[0].failures = 1;
    r.kinds[0].latency = h.ToSparse();
    r.checks[static_cast<size_t>(Check::kBody)] = {1, {"static GET /f: bytes <differ>"}};
    r.timeline = {{0, 2, 0, 0, h.ToSparse()}, {1, 2, 0, 1, h.ToSparse()}};
    return r;
}

// Whatever a browser would fetch: a source, a link, a style's url() or import, a script.
void ExpectSelfContained(const std::string& html)
{
    // A match counts when the next character after blanks is '=', so src = "x" is caught as well
    // as src="x". The word alone passes: in default-src 'none' the next character is a quote.
    for (std::string attribute : {"src", "href", "action"}) {
        for (size_t at = html.find(attribute); at != std::string::npos;
             at = html.find(attribute, at + 1)) {
            size_t next = html.find_first_not_of(" \t\n", at + attribute.size());
            EXPECT_FALSE(next != std::string::npos && html[next] == '=') << html.substr(at, 60);
        }
    }
    EXPECT_EQ(html.find("url("), std::string::npos);
    EXPECT_EQ(html.find("@import"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // With this content security policy a browser refuses to load whatever the searches above do
    // not look for.
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
}

TEST(RenderHtmlReport, PutsTheVerdictFirstAndLoadsNothing)
{
    std::string html = RenderHtmlReport(Sample());
    ExpectSelfContained(html);
    size_t verdict = html.find("<h2>Not valid</h2>");
    ASSERT_NE(verdict, std::string::npos);
    EXPECT_LT(verdict, html.find("<h2>Settings</h2>"));
    // The failing check with its first example, escaped.
    EXPECT_NE(html.find("1 validation failures (body 1)"), std::string::npos);
    // The example and the URL both carry angle brackets, and both come from outside the page, so
    // they have to arrive as text and not as tags.
    EXPECT_NE(html.find("bytes &lt;differ&gt;"), std::string::npos);
    EXPECT_NE(html.find("http://127.0.0.1:8080/&lt;x&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<x>"), std::string::npos);
    for (const char* part : {"Answers by kind", "Over time", "Latency spectrum",
                             "Errors and retries", "answers per second"})
        EXPECT_NE(html.find(part), std::string::npos) << part;
    // Sample() sets neither capacity nor drivers, so their sections leave no heading behind.
    EXPECT_EQ(html.find("Capacity search"), std::string::npos);
    EXPECT_EQ(html.find("Drivers"), std::string::npos);

    Report good = Sample();
    // The failure stands in two places, the check and the static kind. Both are cleared, so
    // nothing of it is left to count against the run.
    good.checks = {};
    good.kinds[0].failures = 0;
    EXPECT_NE(RenderHtmlReport(good).find("<h2>Valid</h2>"), std::string::npos);
}

TEST(RenderHtmlReport, ShowsEveryCapacityStepAndEveryDriver)
{
    Report r = Sample();
    // nlohmann reads a braced list whose elements are all pairs led by a string as an object, and
    // other lists as an array. So this is an object, and its "steps" an array of three objects.
    r.capacity = {{"objective", "p99=10000us"},
                  {"tolerance_percent", 5},
                  {"rate", 2000},
                  {"verdict", "capacity: 2,000 req/s at p99 1.00ms, all answers valid"},
                  {"steps",
                   {{{"rate", 1000},
                     {"achieved", 999},
                     {"p99_us", 900},
                     {"valid", true},
                     {"kept_up", true},
                     {"held", true},
                     {"problem", ""}},
                    {{"rate", 2000},
                     {"achieved", 1990},
                     {"p99_us", 1000},
                     {"valid", true},
                     {"kept_up", true},
                     {"held", true},
                     {"problem", ""}},
                    {{"rate", 4000},
                     {"achieved", 2500},
                     {"p99_us", 90000},
                     {"valid", true},
                     {"kept_up", false},
                     {"held", false},
                     {"problem", "1500 requests due"}}}}};
    r.drivers = {{{"name", "client1.json"}, {"passed", true}, {"count", 10}},
                 {{"name", "client2.json"}, {"passed", false}, {"count", 12}}};
    std::string html = RenderHtmlReport(r);
    ExpectSelfContained(html);
    EXPECT_NE(html.find("capacity: 2,000 req/s at p99 1.00ms"), std::string::npos);
    // The third step, 4000 asked and 2500 achieved at 90000 us, with thousands grouped and the
    // latency in a readable unit.
    EXPECT_NE(html.find("<td class=\"n\">4,000</td><td class=\"n\">2,500</td><td "
                        "class=\"n\">90.0ms</td>"),
              std::string::npos);
    EXPECT_NE(html.find("1500 requests due"), std::string::npos);
    // Each step a dot in both charts.
    size_t dots = 0;
    for (size_t at = 0; (at = html.find("<circle", at)) != std::string::npos; ++at)
        ++dots;
    // Three steps in two charts make six. The count is exact, so no other part of the page may
    // draw a circle.
    EXPECT_EQ(dots, 6u);
    EXPECT_NE(html.find("client2.json"), std::string::npos);

    // Figures added to the result are shown, those of an object one level down too, but not a
    // whole report inside it.
    r.capacity["confirmed"] = {{"rate", 1990}, {"report", {{"url", "http://inner"}}}};
    html = RenderHtmlReport(r);
    // A nested figure is named by its path, with a dot, and its value stands as it is, without the
    // grouping the step table has.
    EXPECT_NE(html.find("<td>confirmed.rate</td><td>1990</td>"), std::string::npos);
    EXPECT_EQ(html.find("http://inner"), std::string::npos);

    // A capacity result of another shape is shown as far as it goes, never a crash.
    r.capacity = {{"steps", {1, "x", {{"rate", "fast"}}}}, {"objective", 5}};
    // Here the entries are no objects at all, and nlohmann throws when a member is read from a
    // number or a string. The types have to be checked before the reading.
    r.drivers = {1, "x"};
    EXPECT_NO_THROW(RenderHtmlReport(r));
}

}  // namespace
}  // namespace quorvload
