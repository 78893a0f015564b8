// quorvload's HTML reports as a user opens them: a real short run, a capacity search and a
// comparison against quorvhost, each page opened in headless Chromium, which must load it with
// no error and no request for anything but the file, and draw its charts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "browser.h"
#include "fake_host.h"
#include "processes.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

struct Page {
    std::string name;
    std::vector<std::string> colors;  // chart colours that must cover some pixels
};

// Opens the page and checks it; the screenshot goes beside it (and, when QUORV_SCREENSHOTS
// names a folder, there too, to be looked at).
void ExpectDrawnInBrowser(const TempDir& work, const Page& p)
{
    std::string path = work.path() + "/" + p.name + ".html";
    std::string profile = work.path() + "/chromium-" + p.name;
    std::filesystem::create_directories(profile);
    PageLoad load = OpenInBrowser(CHROMIUM_PATH, path, profile);
    ASSERT_EQ(load.failure, "") << ReadAll(profile + "/chromium.log");
    for (const auto& e : load.errors)
        ADD_FAILURE() << p.name << ": " << e;
    ASSERT_FALSE(load.requests.empty()) << p.name;
    for (const auto& url : load.requests)
        EXPECT_EQ(url, "file://" + path) << p.name << " asked for more than itself";
    work.Write(p.name + ".png", load.png);
    if (const char* keep = std::getenv("QUORV_SCREENSHOTS"))
        std::filesystem::copy_file(work.path() + "/" + p.name + ".png",
                                   std::string(keep) + "/" + p.name + ".png",
                                   std::filesystem::copy_options::overwrite_existing);
    Rgb image = DecodePng(load.png);
    ASSERT_GT(image.width, 0) << p.name << ": the screenshot is no PNG";
    EXPECT_GT(image.height, 1500) << p.name << ": the page is shorter than its charts";
    for (const auto& color : p.colors)
        EXPECT_GT(CountColor(image, color), 400u) << p.name << ": too little " << color;
}

TEST(QuorvloadHtmlReport, OpensInABrowserWithNoErrorNoRequestAndItsChartsDrawn)
{
    if (std::string(CHROMIUM_PATH).empty())
        GTEST_SKIP() << "chromium is not installed";
    TempDir work;
    std::string root = work.path() + "/htdocs";
    ASSERT_TRUE(BuildDocroot(work, root));
    HostProcess host;
    ASSERT_TRUE(host.Start({"--docroot", root, "--module", QUORVEXT_PATH, "--workers", "2"}));
    std::string url = "http://127.0.0.1:" + std::to_string(host.port());
    auto file = [&](const std::string& name) { return work.path() + "/" + name; };
    std::vector<std::string> load = {"--dirs", "1", "-c", "4", "-t", "2", "-q"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), load.begin(), load.end());
        args.insert(args.begin(), url);
        return args;
    };

    Outcome a = Drive(work,
                      with({"--reset", "-d", "1500ms", "-w", "300ms", "--json", file("a.json"),
                            "--report", file("run.html")}),
                      false);
    ASSERT_EQ(a.status, 0) << a.out << a.err << host.Log();
    Outcome b = Drive(work, with({"-d", "1500ms", "-w", "300ms", "--json", file("b.json")}), false);
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    Outcome capacity = Drive(work,
                             with({"--find-capacity", "--capacity-start", "200", "--capacity-max",
                                   "400", "--slo", "p99=1s", "-d", "600ms", "-w", "200ms", "--json",
                                   file("capacity.json"), "--report", file("capacity.html")}),
                             false);
    ASSERT_EQ(capacity.status, 0) << capacity.out << capacity.err;
    Outcome compare = Drive(
        work, {"compare", file("a.json"), file("b.json"), "--report", file("compare.html")}, false);
    ASSERT_EQ(compare.status, 0) << compare.out << compare.err;
    EXPECT_NE(compare.out.find("b.json: " + url + ", closed loop, 4 connections"),
              std::string::npos)
        << compare.out;

    // The report is made from the JSON alone: made again later, it is the same page.
    Outcome again = Drive(work, {"report", file("a.json"), "--report", file("again.html")}, false);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(ReadAll(file("again.html")), ReadAll(file("run.html")));

    // Blue: the first series of every chart; orange: the second run of the comparison; green:
    // the capacity steps that held.
    for (const Page& p : {Page{"run", {"#2b7bba"}}, Page{"capacity", {"#2b7bba", "#35a02c"}},
                          Page{"compare", {"#2b7bba", "#e6891f"}}})
        ExpectDrawnInBrowser(work, p);
}

}  // namespace
}  // namespace quorvtest
