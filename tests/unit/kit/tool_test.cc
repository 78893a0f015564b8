// The command-line rule the kit's programs share: --help tells the usage and exits 0; bad usage
// is reported as "name: message" with a hint at --help and exits 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "kit_support.h"
#include "temp_dir.h"

namespace kittest {
namespace {

// Holds the kit's programs to one command-line convention by running a table of them through the
// same three tests: help, version and an unknown option. A row describes a program or one of its
// subcommands, so a new tool is covered by adding a row. The expected texts are built from the
// row's usage and name.
struct Tool {
    const char* program;
    // Stands before the help flag; it holds the subcommand, or nothing when the program itself is
    // asked.
    std::vector<std::string> prefix;
    std::string usage;
    // The name that opens messages; both quorvkit rows have the same one, since a subcommand
    // reports under its program's name.
    std::string name;
    // Arguments that are complete, so that nothing but an added option can be wrong; DIR stands
    // for a temporary folder.
    std::vector<std::string> complete;
};

const Tool kTools[] = {
    {PROFMAKE_PATH,
     {},
     "Usage: profmake [OPTIONS]",
     "profmake",
     {"-C", "DIR", "-n", "1", "-t", "1"}},
    {SPOTMAKE_PATH,
     {},
     "Usage: spotmake [OPTIONS] EXP1 EXP2",
     "spotmake",
     {"-C", "DIR", "-e", "1", "-t", "1", "0", "0"}},
    {QUORVKIT_PATH, {}, "Usage: quorvkit [OPTIONS] SUBCOMMAND", "quorvkit", {"init", "DIR/root"}},
    {QUORVKIT_PATH,
     {"init"},
     "Usage: quorvkit init [OPTIONS] DIR",
     "quorvkit",
     {"init", "DIR/root", "--dirs", "1"}},
};

TEST(ToolCommandLine, HelpShowsTheUsageAndExitsZero)
{
    for (const Tool& t : kTools) {
        for (const char* flag : {"--help", "-h"}) {
            std::vector<std::string> args = t.prefix;
            args.push_back(flag);
            ToolRun run = RunTool(t.program, args);
            SCOPED_TRACE(t.usage + " " + flag);
            EXPECT_EQ(run.status, 0);
            EXPECT_NE(run.out.find(t.usage), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("Exit status: 0"), std::string::npos) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST(ToolCommandLine, VersionNamesTheToolAndExitsZero)
{
    for (const Tool& t : kTools) {
        // The version belongs to the program, so the row for a subcommand would only repeat a run.
        if (!t.prefix.empty())
            continue;
        ToolRun run = RunTool(t.program, {"--version"});
        SCOPED_TRACE(t.name);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind(t.name + " ", 0), 0u) << run.out;
        // The size is tested first so that the index stays inside the text. For "profmake" the
        // space is at 8 and the version's first digit must be at 9.
        EXPECT_TRUE(run.out.size() > t.name.size() + 1 && isdigit(run.out[t.name.size() + 1]))
            << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST(ToolCommandLine, UnknownOptionIsBadUsage)
{
    for (const Tool& t : kTools) {
        quorvtest::TempDir dir;
        std::vector<std::string> args;
        // Only the leading DIR is replaced: "DIR/root" becomes the folder's path plus "/root".
        for (const std::string& arg : t.complete)
            args.push_back(arg.rfind("DIR", 0) == 0 ? dir.path() + arg.substr(3) : arg);
        args.push_back("--bogus");
        ToolRun run = RunTool(t.program, args);
        SCOPED_TRACE(t.usage);
        // The bad option comes last, after arguments that would do real work, so an empty folder
        // shows that the whole line is checked before anything is created.
        EXPECT_TRUE(ListFolder(dir.path()).empty());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind(t.name + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("--bogus"), std::string::npos) << run.err;
        // The hint names the program alone, also for the init row: 'quorvkit --help'.
        EXPECT_NE(run.err.find("Try '" + t.name + " --help' for more information.\n"),
                  std::string::npos)
            << run.err;
    }
}

}  // namespace
}  // namespace kittest
