// The command line: defaults that follow other options, and usage errors.
#include "quorvload/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvload {
namespace {

using namespace std::chrono_literals;

// Runs ParseOptions on argument lists as main would get them and checks the filled Options or the
// returned status. No value means the program should go on with the options; a value is the status
// to exit with, 2 for bad usage and 0 for help or version. Parse supplies the program name and
// keeps printed text out of the test output.
std::optional<int> Parse(std::vector<std::string> args, Options& o)
{
    args.insert(args.begin(), "quorvload");
    // The pointers lead into the strings of args, so the program name must be inserted before this
    // and args must not change afterwards.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // Both captures must be ended again below, before the next call starts new ones. The text
    // itself is dropped.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto r = ParseOptions(static_cast<int>(argv.size()), argv.data(), o);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
}

TEST(ParseOptions, FillsTheResetDefaultsFromTheRun)
{
    Options o;
    ASSERT_FALSE(Parse({"http://h:1", "-c", "8", "-t", "2", "-d", "20s", "-w", "5s"}, o));
    EXPECT_EQ(o.run.url, "http://h:1");
    EXPECT_EQ(o.run.duration, std::chrono::nanoseconds(20s));
    // These were not given and follow from the run: 8 from -c, 2 from -t, and 25 from 20 s of
    // duration plus 5 s of warm-up, which also sets both ends of exp.
    EXPECT_EQ(o.maxload, 8);
    EXPECT_EQ(o.maxthread, 2);
    EXPECT_EQ(o.pttime, 25);
    EXPECT_EQ(o.exp, "-25,25");
    EXPECT_TRUE(o.run.validate);
    Options m;
    ASSERT_FALSE(Parse({"merge", "a.json", "b.json", "--json", "sum.json"}, m));
    EXPECT_TRUE(m.merge);
    EXPECT_EQ(m.inputs, (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_EQ(m.json, "sum.json");
    Options c;
    ASSERT_FALSE(Parse({"compare", "a.json", "b.json", "c.json", "--report", "c.html"}, c));
    EXPECT_TRUE(c.compare);
    EXPECT_EQ(c.inputs.size(), 3u);
    EXPECT_EQ(c.report_html, "c.html");
    Options r;
    ASSERT_FALSE(Parse({"report", "a.json", "--report", "a.html"}, r));
    EXPECT_TRUE(r.report_only);
}

TEST(ParseOptions, BadUsageEndsWithStatus2AndHelpWith0)
{
    // Some entries are well formed but leave nothing to do: a mix whose weights are all 0, a
    // compare with a single run, a report without an output file.
    std::vector<std::vector<std::string>> bad = {
        {},
        {"http://h", "--mix", "static=0"},
        {"http://h", "--mix", "gif=1"},
        {"http://h", "--classes", "1,2"},
        {"http://h", "-d", "ten"},
        {"http://h", "-d", "0"},
        {"http://h", "-c", "0"},
        {"http://h", "-c", "many"},
        {"http://h", "--rate", "-5"},
        {"http://h", "--script-name", "quorvext"},
        {"http://h", "--exp", "5"},
        {"http://h", "--bogus"},
        {"merge"},
        {"compare", "a.json"},
        {"report", "a.json"},
        {"report", "a.json", "b.json", "--report", "r.html"},
    };
    for (const auto& args : bad) {
        // Fresh options for each list, so that no value from an earlier one can make a later one
        // pass or fail.
        Options o;
        EXPECT_EQ(Parse(args, o), 2) << (args.empty() ? "(none)" : args.back());
    }
    Options o;
    EXPECT_EQ(Parse({"--help"}, o), 0);
    EXPECT_EQ(Parse({"--version"}, o), 0);
}

}  // namespace
}  // namespace quorvload
