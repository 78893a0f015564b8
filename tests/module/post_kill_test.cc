// A POST writer killed while it holds the post log's lock: at its record write, halfway through
// it, or between its record and its count. The next writer numbers on from the last whole record,
// so the log keeps no gap, no repeated number and no torn line.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

// The module is loaded into this program, so its positioned writes reach these, which kill the
// process at the write the test names: the count write is the 10 bytes at offset 0, a record
// write any other. (A 32-bit module built with 64-bit offsets calls pwrite64.)
namespace {
enum class KillAt { kNothing, kRecord, kInsideRecord, kCount };
volatile KillAt g_kill_at = KillAt::kNothing;

using PositionedWrite = ssize_t (*)(int, const void*, size_t, off64_t);

ssize_t WriteOrKill(int fd, const void* data, size_t len, off64_t offset)
{
    static PositionedWrite real = reinterpret_cast<PositionedWrite>(dlsym(RTLD_NEXT, "pwrite64"));
    const bool count = offset == 0 && len == 10;
    switch (g_kill_at) {
        case KillAt::kNothing:
            break;
        case KillAt::kRecord:
            if (!count)
                raise(SIGKILL);
            break;
        case KillAt::kInsideRecord:
            if (!count) {
                real(fd, data, len / 2, offset);
                raise(SIGKILL);
            }
            break;
        case KillAt::kCount:
            if (count)
                raise(SIGKILL);
            break;
    }
    return real(fd, data, len, offset);
}
}  // namespace

extern "C" ssize_t pwrite64(int fd, const void* data, size_t len, off64_t offset)
{
    return WriteOrKill(fd, data, len, offset);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t len, off_t offset)
{
    return WriteOrKill(fd, data, len, offset);
}

namespace quorvtest {
namespace {

const char kForm[] = "urlroot=/file_set/&dir=12&class=1&num=3&client=7";

Request Post()
{
    Request r;
    r.method = "POST";
    r.body = kForm;
    r.all_http = CookieLine("user_id=10012");
    return r;
}

// Checks that the log is its header with `count` and records numbered 1 to count, each whole.
void ExpectNumberedLog(const std::string& log, int count)
{
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), size_t(count) + 1);
    char number[16];
    snprintf(number, sizeof number, "%10d", count);
    EXPECT_EQ(lines[0], number);
    for (int i = 1; i <= count; i++) {
        snprintf(number, sizeof number, "%10d", i);
        EXPECT_EQ(lines[i].substr(0, 10), number) << "line " << i;
        EXPECT_EQ(lines[i].size(), 138u) << "line " << i;
    }
}

TEST(PostLogWriterKilled, NextWriterNumbersOnWithoutGapRepeatOrTornLine)
{
    struct Case {
        const char* name;
        KillAt at;
        int count_after_kill;  // the header's count right after the kill
        int records_after_kill;
    };
    const Case cases[] = {
        {"before its record", KillAt::kRecord, 2, 2},
        {"inside its record write", KillAt::kInsideRecord, 2, 2},
        {"after its record, before its count", KillAt::kCount, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        root.Write("post.log", "         0\n");
        root.Write("file_set/dir00012/class1_3", "x");
        InChild(root.path(), [&](Module& m) {
            Serve(m, Post());
            Serve(m, Post());
            pid_t writer = fork();
            if (writer == 0) {
                g_kill_at = c.at;
                Serve(m, Post());
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(writer, &status, 0), writer);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            std::string killed = root.Read("post.log");
            EXPECT_EQ(killed.substr(0, 11),
                      "         " + std::to_string(c.count_after_kill) + "\n");
            // The torn line has no line feed of its own yet.
            EXPECT_EQ(std::count(killed.begin(), killed.end(), '\n'), c.records_after_kill + 1);
            EXPECT_EQ(killed.back() != '\n', c.at == KillAt::kInsideRecord);

            Serve(m, Post());
            ExpectNumberedLog(root.Read("post.log"), c.records_after_kill + 1);
        });
    }
}

}  // namespace
}  // namespace quorvtest
