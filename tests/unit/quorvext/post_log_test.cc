// The post log's writer: exact bytes of header and records, the count's edge cases, and a record
// write that fails leaving the log as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"
#include "test_context.h"

namespace quorvtest {
namespace {

// The record line as its columns are laid out, for a given count and time.
std::string Record(int count, long long time, const PostFields& f, const std::string& name)
{
    char line[256];
    int pid = static_cast<int>(getpid());
    std::snprintf(line, sizeof line, "%10d %10lld %10d %5d %2d %2d %10d %-60.60s %10d %10d\n",
                  count, time, pid, f.Dir, f.Class, f.Num, f.Client, name.c_str(), pid, f.UserNum);
    return line;
}

// The time column of a record line: its second field.
long long TimeOf(const std::string& line)
{
    std::istringstream in(line);
    long long count = 0, time = -1;
    in >> count >> time;
    return time;
}

class WriteLogTest : public ::testing::Test {
protected:
    TempDir root;
    TestContext ctx{root.path()};
    std::string Log() const { return root.Read("post.log"); }
};

TEST_F(WriteLogTest, AppendsRecordsNumberedFromTheHeaderAndRaisesIt)
{
    root.Write("post.log", "         0\n");
    const PostFields f{12, 1, 3, 7, 10012};
    const std::string name = root.path() + "/file_set/dir00012/class1_3";
    long long before = std::time(nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(WriteLog(ctx.get(), &f, name.c_str()), 139);
    long long after = std::time(nullptr);

    std::string log = Log();
    ASSERT_EQ(log.size(), 11u + 3 * 139);
    EXPECT_EQ(log.substr(0, 11), "         3\n");
    for (int i = 0; i < 3; i++) {
        std::string line = log.substr(11 + 139 * i, 139);
        long long t = TimeOf(line);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        EXPECT_EQ(line, Record(i + 1, t, f, name));
        // The blanks between the columns stand where the layout puts them.
        for (int at : {10, 21, 32, 38, 41, 44, 55, 116, 127})
            EXPECT_EQ(line[at], ' ') << at;
    }
}

TEST_F(WriteLogTest, WritesTheCountAndEveryColumnAsLaidOut)
{
    struct Case {
        const char* name;
        std::string log;  // before the write
        PostFields fields;
        std::string file;
        std::string header;  // the log's bytes before the record, after the write
        int count;           // the record's number
        size_t length;       // the record line's length
        std::string column;  // what the file-name column shows
    };
    const std::string n60(60, 'n');
    const std::vector<Case> cases = {
        {"ten-digit count",
         " 999999999\n",
         {1, 2, 3, 4, 5},
         "/f",
         "1000000000\n",
         1000000000,
         139,
         "/f"},
        {"log of zero bytes", "", {1, 2, 3, 4, 5}, "/f", "         1", 1, 139, "/f"},
        {"header without a number",
         "abcdefghij\n",
         {1, 2, 3, 4, 5},
         "/f",
         "         1\n",
         1,
         139,
         "/f"},
        {"60-character name fills its column",
         "         0\n",
         {0, 0, 0, 0, 0},
         n60,
         "         1\n",
         1,
         139,
         n60},
        {"61-character name is cut to 60",
         "         0\n",
         {0, 0, 0, 0, 0},
         n60 + "x",
         "         1\n",
         1,
         139,
         n60},
        {"negative dir", "         0\n", {-1, 0, 0, 0, 0}, "/f", "         1\n", 1, 139, "/f"},
        {"wide dir pushes the line",
         "         0\n",
         {123456, 0, 0, 0, 0},
         "/f",
         "         1\n",
         1,
         140,
         "/f"},
        {"every number at its widest",
         "         0\n",
         {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
         "/f",
         "         1\n",
         1,
         165,
         "/f"},
        {"control bytes in the name",
         "         0\n",
         {0, 0, 0, 0, 0},
         std::string("/a\nb\r\x7f\x01\tc\x80", 10),
         "         1\n",
         1,
         139,
         std::string("/a?b????c\x80", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.Write("post.log", c.log);
        int n = WriteLog(ctx.get(), &c.fields, c.file.c_str());
        EXPECT_EQ(n, static_cast<int>(c.length));
        std::string log = Log();
        ASSERT_GE(log.size(), c.header.size());
        EXPECT_EQ(log.substr(0, c.header.size()), c.header);
        std::string line = log.substr(c.header.size());
        EXPECT_EQ(line.size(), c.length);
        EXPECT_EQ(line, Record(c.count, TimeOf(line), c.fields, c.column));
    }
}

TEST_F(WriteLogTest, MissingLogIsAFailureAndIsNotCreated)
{
    const PostFields f{};
    errno = 0;
    EXPECT_EQ(WriteLog(ctx.get(), &f, "/f"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/post.log"));
}

TEST_F(WriteLogTest, CountPastTheSigned32BitRangeIsRefusedAndChangesNothing)
{
    const PostFields f{};
    root.Write("post.log", "2147483646\n");
    EXPECT_EQ(WriteLog(ctx.get(), &f, "/f"), 139);
    EXPECT_EQ(Log().substr(0, 11), "2147483647\n");
    for (const char* full : {"2147483647\n", "9999999999\n"}) {
        SCOPED_TRACE(full);
        root.Write("post.log", full);
        errno = 0;
        EXPECT_EQ(WriteLog(ctx.get(), &f, "/f"), -1);
        EXPECT_EQ(errno, EOVERFLOW);
        EXPECT_EQ(Log(), full);
    }
}

// A file-size limit makes the writes stop part-way: the record (or the count in front of it)
// is left half written, then the next write fails. The log must come back as it was, and the
// failure must name the write's own cause.
TEST_F(WriteLogTest, WriteThatCannotCompleteLeavesTheLogAsItWas)
{
    struct Case {
        const char* name;
        std::string log;
        rlim_t limit;
    };
    const std::string two = std::string("         2\n") +
                            std::string(139, 'r').replace(138, 1, "\n") +
                            std::string(139, 's').replace(138, 1, "\n");
    const std::vector<Case> cases = {
        {"record cut after 50 bytes", two, two.size() + 50},
        {"record cut at its first byte", two, two.size()},
        {"count cut on a log of zero bytes", "", 5},
    };
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const PostFields f{1, 2, 3, 4, 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.Write("post.log", c.log);
        rlimit low = saved;
        low.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        errno = 0;
        int n = WriteLog(ctx.get(), &f, "/f");
        int err = errno;
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, EFBIG);
        EXPECT_EQ(Log(), c.log);
    }
    sigaction(SIGXFSZ, &old, nullptr);
}

}  // namespace
}  // namespace quorvtest
