// quorvkit init: the document root it builds, and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "kit_support.h"
#include "temp_dir.h"

namespace kittest {
namespace {

namespace fs = std::filesystem;

const std::string kPlaceholder = "<!QUORVADS><IMG SRC=\"/file_set/dirNNNNN/classX_Y\"><!/QUORVADS>";

// The search resumes one character after each match, so overlapping matches would count too.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The totals follow from the sizes checked below. One directory holds 4 classes of 9 files: 100 *
// (1 + ... + 9) = 4500 bytes in class 0, times 1 + 10 + 100 + 1000 = 1111 over the classes, which
// is 4,999,500. Two directories make 72 files and 9,999,000 bytes.
TEST(QuorvkitInit, BuildsTheFileSetGeneratorsDataFilesAndAnEmptyPostLog)
{
    quorvtest::TempDir top;
    const std::string root = top.path() + "/root";
    ToolRun run = RunTool(QUORVKIT_PATH, {"init", root, "--dirs", "2", "--seed", "9"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("profmake: wrote 1000 user profiles"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("spotmake: wrote 360 ads"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("quorvkit: built " + root +
                           ": file_set of 2 directories (72 files, "
                           "9999000 bytes)"),
              std::string::npos)
        << run.out;

    // The whole listing is compared, so a temporary file left in the root by a generator would
    // fail the test.
    EXPECT_EQ(ListFolder(root),
              (std::vector<std::string>{"Custom.Ads", "User.Personality", "file_set", "post.log",
                                        "profmake", "spotmake"}));
    EXPECT_EQ(ListFolder(root + "/file_set"), (std::vector<std::string>{"dir00000", "dir00001"}));
    for (int dir = 0; dir < 2; ++dir) {
        char folder[64];
        std::snprintf(folder, sizeof folder, "%s/file_set/dir%05d", root.c_str(), dir);
        EXPECT_EQ(ListFolder(folder).size(), 36u);
        for (int cls = 0; cls < 4; ++cls) {
            for (int file = 0; file < 9; ++file) {
                const std::string name = "class" + std::to_string(cls) + "_" + std::to_string(file);
                SCOPED_TRACE(std::string(folder) + "/" + name);
                const std::string text = ReadFile(std::string(folder) + "/" + name);
                // File f of class c has (f + 1) * 100 * 10^c bytes: class0_0 has 100, class2_4 has
                // 5 * 100 * 100 = 50000 and class3_8 has 900000.
                size_t size = size_t(file + 1) * 100;
                for (int k = 0; k < cls; ++k)
                    size *= 10;
                ASSERT_EQ(text.size(), size);
                EXPECT_EQ(CountOf(text, kPlaceholder), size < 1000 ? 1u : 3u);
                // A whole placeholder holds the word twice, in its opening and closing marks. Any
                // other count would mean a mark that is cut off or stands outside a placeholder.
                EXPECT_EQ(CountOf(text, "QUORVADS"), 2 * CountOf(text, kPlaceholder));
                EXPECT_EQ(text.back(), '\n');
                // Printable ASCII and line feeds only. Bytes from 0x80 up fail whether char is
                // signed (negative) or unsigned (above 0x7F).
                for (char ch : text)
                    ASSERT_TRUE(ch == '\n' || (ch >= ' ' && ch < 0x7F)) << int(ch);
            }
        }
    }

    // The fresh log is just a count of zero, padded with spaces to ten characters.
    EXPECT_EQ(ReadFile(root + "/post.log"), "         0\n");
    EXPECT_EQ(ReadProfiles(root + "/User.Personality").size(), 1000u);
    EXPECT_EQ(ReadAds(root + "/Custom.Ads").size(), 360u);
    for (const char* generator : {"profmake", "spotmake"})
        EXPECT_EQ(access((root + "/" + generator).c_str(), X_OK), 0) << generator;
    // The installed generators work on their own, as the module's Reset runs them.
    EXPECT_EQ(RunTool(root + "/profmake", {"-C", root, "-n", "1", "-t", "1"}).status, 0);
    // 100 profiles for -n 1 in place of the earlier 1000 show that the installed copy ran and
    // replaced the file in the root.
    EXPECT_EQ(ReadProfiles(root + "/User.Personality").size(), 100u);
}

TEST(QuorvkitInit, SameSeedGivesTheSameTree)
{
    // Both targets exist already but are empty, which init accepts without --force.
    quorvtest::TempDir a, b;
    for (const quorvtest::TempDir* dir : {&a, &b})
        ASSERT_EQ(
            RunTool(QUORVKIT_PATH, {"init", dir->path(), "--dirs", "1", "--seed", "3"}).status, 0);
    for (const char* file :
         {"User.Personality", "file_set/dir00000/class3_8", "file_set/dir00000/class0_0"})
        EXPECT_EQ(a.Read(file), b.Read(file)) << file;
}

TEST(QuorvkitInit, RefusesAFolderThatIsNotEmptyUnlessForced)
{
    quorvtest::TempDir root;
    root.Write("mine.txt", "keep me");
    ToolRun refused = RunTool(QUORVKIT_PATH, {"init", root.path(), "--dirs", "1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "quorvkit: \"" + root.path() + "\" is not empty; use --force to build over it\n");
    // The refusal must come before anything is built, so the listing still shows the one file.
    EXPECT_EQ(ListFolder(root.path()), std::vector<std::string>{"mine.txt"});

    // Forced, it builds over the folder and leaves files of others alone.
    root.Write("post.log", "         5\nrecords\n");
    ToolRun forced = RunTool(QUORVKIT_PATH, {"init", root.path(), "--dirs", "1", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(root.Read("mine.txt"), "keep me");
    EXPECT_EQ(root.Read("post.log"), "         0\n");
    EXPECT_EQ(fs::file_size(root.path() + "/file_set/dir00000/class2_4"), 50000u);
}

TEST(QuorvkitInit, FailsWithoutChangingAnythingOnAnUnusableTarget)
{
    quorvtest::TempDir top;
    const std::string file = top.Write("plain", "x");
    // --force lets init build over a folder's contents, but it does not make a plain file
    // acceptable as the target.
    ToolRun on_file = RunTool(QUORVKIT_PATH, {"init", file, "--force"});
    EXPECT_EQ(on_file.status, 1);
    EXPECT_EQ(on_file.err, "quorvkit: \"" + file + "\" exists and is not a folder\n");

    // The generators are checked before anything is built.
    quorvtest::TempDir empty;
    ToolRun no_generators =
        RunTool(QUORVKIT_PATH, {"init", top.path() + "/root", "--generators", empty.path()});
    EXPECT_EQ(no_generators.status, 1);
    EXPECT_EQ(no_generators.err, "quorvkit: cannot run \"" + empty.path() +
                                     "/profmake\" (No such file or directory); name the "
                                     "generators' folder with --generators\n");
    // The root did not exist before the run, so its absence shows that the check of the generators
    // came before the folder was made.
    EXPECT_FALSE(fs::exists(top.path() + "/root"));
}

TEST(QuorvkitInit, RunsTheInstalledGeneratorsWithTheResetsArgumentShape)
{
    // Stand-in generators record the arguments they receive; spotmake fails when asked.
    quorvtest::TempDir fakes, top;
    // $0 is the path the script was started by, so the arguments are recorded beside the copy that
    // ran. Finding the records under root proves that init ran the installed copies and not those
    // in `fakes`.
    const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$0.args\"\n";
    for (const char* name : {"profmake", "spotmake"})
        chmod(fakes.Write(name, record).c_str(), 0755);
    const std::string root = top.path() + "/root";
    ToolRun run = RunTool(
        QUORVKIT_PATH, {"init", root, "--dirs", "1", "--generators", fakes.path(), "--seed", "4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(top.Read("root/profmake.args"),
              root + "/profmake\n-C\n" + root + "\n-n\n10\n-t\n4\n--seed\n4\n");
    EXPECT_EQ(top.Read("root/spotmake.args"),
              root + "/spotmake\n-C\n" + root + "\n-e\n60\n-t\n4\n--seed\n4\n-30\n600\n");

    // The root is now full, hence --force below. The build must also install this new script over
    // the earlier copy, or the run would succeed.
    chmod(fakes.Write("spotmake", "#!/bin/sh\nexit 3\n").c_str(), 0755);
    ToolRun failed = RunTool(
        QUORVKIT_PATH, {"init", root, "--dirs", "1", "--force", "--generators", fakes.path()});
    // The generator's own status appears in the message, while quorvkit itself ends with 1, its
    // status for a failed run.
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "quorvkit: \"" + root + "/spotmake\" ended with status 3\n");
}

TEST(QuorvkitInit, BadUsageExitsTwoAndBuildsNothing)
{
    quorvtest::TempDir top;
    // This folder does not exist, and no case may create it. It is checked after each case, so the
    // failure names the arguments that built something.
    const std::string root = top.path() + "/root";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "A subcommand is required"},
        {{"build", root}, "unknown command 'build'; the command is init"},
        {{"init"}, "DIR is required"},
        {{"init", ""}, "DIR: the folder name is empty"},
        {{"init", root, "--dirs", "0"}, "--dirs: '0' is not a whole number from 1 to 100000"},
        {{"init", root, "--dirs", "100001"}, "'100001'"},
        {{"init", root, "--dirs", "ten"}, "'ten'"},
        {{"init", root, "--seed", "x"}, "--seed: 'x'"},
        {{"init", root, "other"}, "other"},
    };
    for (const Case& c : cases) {
        ToolRun run = RunTool(QUORVKIT_PATH, c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("quorvkit: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(root));
    }
}

}  // namespace
}  // namespace kittest
