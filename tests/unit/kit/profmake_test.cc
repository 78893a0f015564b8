// profmake: the user-profile file the module's ad rotation reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_host.h"
#include "kit_support.h"
#include "temp_dir.h"

namespace kittest {
namespace {

// The run makes 100 profiles for each unit of -n, so 1001 gives 100,100, and numbers starting at
// 10000 end at 10000 + 100100 - 1 = 110099.
TEST(Profmake, WritesOneWideEnoughProfilePerUserInSequence)
{
    quorvtest::TempDir dir;
    // 100,100 users, so the indices run past five digits.
    ToolRun run = RunTool(PROFMAKE_PATH, {"-C", dir.path(), "-n", "1001", "-t", "7"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(
        run.out.rfind("profmake: wrote 100100 user profiles (user numbers 10000 to 110099)", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find("maxload 1001, maxthread 7, seed "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;

    const std::string path = dir.path() + "/User.Personality";
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 100100u);
    for (const std::string& line : lines) {
        // The module reads lines of up to 62 characters and sizes its table as size / 15.
        ASSERT_GE(line.size() + 1, 15u) << line;
        ASSERT_LE(line.size(), 62u) << line;
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The estimate size / 15 must not fall below the number of lines, or a table sized by it would
    // be too small for the file.
    EXPECT_GE(st.st_size / 15, off_t(lines.size()));
    // umask can be read only by setting it, so the old value is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

    std::vector<uint32_t> masks = ReadProfiles(path);
    ASSERT_EQ(masks.size(), lines.size());
    // A profile with no bit in some group could not earn that group's weight from any ad, whatever
    // the ad's target.
    for (uint32_t mask : masks)
        for (uint32_t group : kGroupMasks)
            ASSERT_NE(mask & group, 0u) << std::hex << mask << " has no bit of " << group;
}

TEST(Profmake, SameSeedGivesTheSameFile)
{
    quorvtest::TempDir a, b, c;
    // The first pair is spelled out because the bare braces after it take their type from it.
    for (const auto& [dir, seed] : {std::pair{&a, "5"}, {&b, "5"}, {&c, "6"}})
        ASSERT_EQ(RunTool(PROFMAKE_PATH, {"-C", dir->path(), "-n", "2", "-t", "1", "--seed", seed})
                      .status,
                  0);
    EXPECT_EQ(a.Read("User.Personality"), b.Read("User.Personality"));
    EXPECT_NE(a.Read("User.Personality"), c.Read("User.Personality"));
}

TEST(Profmake, BadArgumentsAreUsageErrorsAndWriteNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each message is a fragment that must occur in stderr. The numbers just outside the ranges
    // are here: 0 and 1000001 for -n, 0 and 2147483648 for -t.
    const std::vector<Case> cases = {
        {{}, "--maxload is required"},
        {{"-t", "4"}, "--maxload is required"},
        {{"-n", "5"}, "--maxthread is required"},
        {{"-n", "0", "-t", "4"}, "-n: '0' is not a whole number from 1 to 1000000"},
        {{"-n", "-3", "-t", "4"}, "'-3'"},
        {{"-n", "abc", "-t", "4"}, "'abc'"},
        {{"-n", "1.5", "-t", "4"}, "'1.5'"},
        {{"-n", "12abc", "-t", "4"}, "'12abc'"},
        {{"-n", "", "-t", "4"}, "-n: ''"},
        {{"-n", " 5", "-t", "4"}, "' 5'"},
        {{"-n", "1000001", "-t", "4"}, "'1000001'"},
        {{"-n", "5", "-t", "0"}, "-t: '0' is not a whole number from 1 to 2147483647"},
        {{"-n", "5", "-t", "2147483648"}, "'2147483648'"},
        {{"-n", "5", "-t", "4", "--seed", "x"}, "--seed: 'x'"},
        {{"-n", "5", "-t", "4", "--seed", "-1"}, "--seed: '-1'"},
        {{"-n", "5", "-t", "4", "-e", "60"}, "-e"},
        {{"-n", "5", "-t", "4", "extra"}, "extra"},
        {{"-n", "5", "-t", "4", "-C", ""}, "-C: the folder name is empty"},
    };
    for (const Case& c : cases) {
        quorvtest::TempDir dir;
        std::vector<std::string> args = c.args;
        // Cases that do not test -C get the temporary folder, so a file written despite the error
        // would show up in it. The case with an empty folder name keeps its own.
        if (std::find(args.begin(), args.end(), "-C") == args.end())
            args.insert(args.begin(), {"-C", dir.path()});
        ToolRun run = RunTool(PROFMAKE_PATH, args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Status 2 marks a usage error; a run that fails on sound arguments ends with 1, as the
        // next test shows.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("profmake: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Try 'profmake --help'"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(ListFolder(dir.path()).empty());
    }
}

TEST(Profmake, MissingFolderIsAFailure)
{
    quorvtest::TempDir dir;
    ToolRun run = RunTool(PROFMAKE_PATH, {"-C", dir.path() + "/none", "-n", "1", "-t", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "profmake: \"" + dir.path() + "/none\" is not a folder\n");
}

// A Ctrl-C (or SIGTERM, SIGHUP) while the file is being written: the temporary file goes, the
// old file stays, and the status is 128 + the signal.
TEST(Profmake, SignalMidWriteRemovesTheTemporaryFile)
{
    // The test forks by itself because RunTool returns only after the program has ended, too late
    // to send a signal.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        quorvtest::TempDir dir;
        const std::string old = dir.Write("User.Personality", "0     40000000\n");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            // The most users profmake takes: 1.6 GB, far more than the moment the test waits.
            execl(PROFMAKE_PATH, PROFMAKE_PATH, "-C", dir.path().c_str(), "-n", "1000000", "-t",
                  "1", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Mid-write: the temporary file has taken its first bytes.
        bool writing = false;
        // Polls up to 2000 times with 5 ms between, about 10 seconds at least, before giving up.
        for (int i = 0; i < 2000 && !writing; i++) {
            for (const std::string& name : ListFolder(dir.path())) {
                struct stat st {};
                // The name carries a suffix after this prefix, so it is searched for. A stat that
                // fails counts as not writing yet, and the next round looks again.
                if (name.rfind(".User.Personality.", 0) == 0 &&
                    stat((dir.path() + "/" + name).c_str(), &st) == 0 && st.st_size > 0)
                    writing = true;
            }
            if (!writing)
                usleep(5000);
        }
        // EXPECT, not ASSERT: even when no write was seen, the child must still be signalled and
        // waited for below.
        EXPECT_TRUE(writing) << "profmake never started writing";
        kill(pid, signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The program has to catch the signal, clean up and exit by itself, for example with 130
        // on SIGINT (2). RunTool's status would not tell this from death by the signal, which it
        // also maps to 128 + the signal, so the raw status is checked.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"User.Personality"});
        EXPECT_EQ(ReadFile(old), "0     40000000\n");
    }
}

}  // namespace
}  // namespace kittest
