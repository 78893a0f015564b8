// The generators replace their files whole: a new file is renamed over the old one, and a failed
// write leaves the old file and no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "kit_support.h"
#include "temp_dir.h"

namespace kittest {
namespace {

struct Generator {
    const char* program;
    std::vector<std::string> args;
    const char* file;
};

const Generator kGenerators[] = {
    {PROFMAKE_PATH, {"-n", "10", "-t", "1"}, "User.Personality"},
    {SPOTMAKE_PATH, {"-e", "60", "-t", "1", "-30", "600"}, "Custom.Ads"},
};

std::vector<std::string> ArgsIn(const quorvtest::TempDir& dir, const Generator& g)
{
    std::vector<std::string> args = {"-C", dir.path()};
    args.insert(args.end(), g.args.begin(), g.args.end());
    return args;
}

TEST(AtomicFile, NewFileIsRenamedOverTheOldOne)
{
    for (const Generator& g : kGenerators) {
        SCOPED_TRACE(g.file);
        quorvtest::TempDir dir;
        const std::string path = dir.Write(g.file, "old\n");
        // A reader that opened the old file keeps reading the old file whole.
        int reader = open(path.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        ToolRun run = RunTool(g.program, ArgsIn(dir, g));
        ASSERT_EQ(run.status, 0) << run.err;
        char buf[16] = {};
        EXPECT_EQ(pread(reader, buf, sizeof buf, 0), 4);
        EXPECT_STREQ(buf, "old\n");
        close(reader);
        EXPECT_NE(dir.Read(g.file), "old\n");
        EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{g.file});
    }
}

TEST(AtomicFile, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryOne)
{
    for (const Generator& g : kGenerators) {
        SCOPED_TRACE(g.file);
        quorvtest::TempDir dir;
        dir.Write(g.file, "old\n");
        // Both files are over 10,000 bytes: the write past 4,096 fails with EFBIG.
        ToolRun run = RunTool(g.program, ArgsIn(dir, g), {.max_file_size = 4096});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("write() \"" + dir.path() + "/." + g.file + "."), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("failed (27: File too large)"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(dir.Read(g.file), "old\n");
        EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{g.file});
    }
}

}  // namespace
}  // namespace kittest
