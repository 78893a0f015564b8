// The access log's lines: the combined format's fields, the escaping of what a client sent,
// the two times; and the buffer, written at the flush and kept through a reopen.
#include "quorvhost/core/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace quorvhost::core {
namespace {

using namespace std::chrono_literals;

// A record of a request for the tests: the fields a line shows.
RequestRecord Record(std::string_view client, std::string_view method, std::string_view target,
                     std::string_view protocol, int status, uint64_t body_bytes,
                     Clock::time_point started, int64_t module_ns = -1)
{
    RequestRecord r;
    r.client = client;
    r.method = method;
    r.target = target;
    r.protocol = protocol;
    r.status = status;
    r.body_bytes = body_bytes;
    r.started = started;
    r.module_ns = module_ns;
    return r;
}

TEST(FormatAccessLine, WritesTheCombinedFieldsAndTheTwoTimes)
{
    Clock::time_point now = Clock::now();
    struct Case {
        RequestRecord record;
        const char* line;
    } cases[] = {
        {Record("127.0.0.1", "GET", "/quorvext?/f", "HTTP/1.1", 200, 4490, now - 1500us, 1234567),
         "127.0.0.1 - - [STAMP] \"GET /quorvext?/f HTTP/1.1\" 200 4490 \"http://a/\" \"wrk\" "
         "0.001500 0.001234\n"},
        // Nothing read of the request line; no module call.
        {Record("::1", "", "", "", 400, 9, now),
         "::1 - - [STAMP] \"-\" 400 9 \"-\" \"-\" 0.000000 -\n"},
        // A quote, a backslash, a control byte and a byte past ASCII from the client.
        {Record("10.0.0.1", "GET", "/a\"b\\c\x01\xff", "HTTP/1.0", 404, 0, now - 2s),
         "10.0.0.1 - - [STAMP] \"GET /a\\x22b\\x5Cc\\x01\\xFF HTTP/1.0\" 404 0 \"-\" \"x\\x22y\" "
         "2.000000 -\n"},
    };
    cases[0].record.referer = "http://a/";
    cases[0].record.user_agent = "wrk";
    cases[2].record.user_agent = "x\"y";
    for (const Case& c : cases) {
        std::string out;
        FormatAccessLine(out, c.record, "[STAMP]", now);
        EXPECT_EQ(out, c.line);
    }
}

TEST(AccessLog, BuffersUntilTheFlushAndReopensAfterAMove)
{
    quorvtest::TempDir dir;
    std::string path = dir.path() + "/access.log";
    AccessLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path, error)) << error;
    RequestRecord r = Record("127.0.0.1", "GET", "/", "HTTP/1.1", 200, 0, Clock::now());
    log.Append(r);
    EXPECT_EQ(dir.Read("access.log"), "");  // no write per request
    EXPECT_GE(log.FlushDueInMs(Clock::now()), 0);
    log.FlushWhenDue(Clock::now() + 2s);
    EXPECT_NE(dir.Read("access.log"), "");
    EXPECT_EQ(log.FlushDueInMs(Clock::now()), -1);

    // The line buffered before the reopen goes to the moved file, the next to the new one.
    log.Append(r);
    std::filesystem::rename(path, path + ".1");
    log.Reopen();
    log.Append(r);
    log.Flush();
    auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    EXPECT_EQ(count(dir.Read("access.log.1")), 2);
    EXPECT_EQ(count(dir.Read("access.log")), 1);
}

// On a pipe, as stderr is under a service manager, every write is of whole lines and no longer
// than the pipe keeps whole, so that the workers' lines do not mix.
TEST(AccessLog, WritesWholeLinesOfAtMostPipeBufToAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_DIRECT), 0);  // packets: each read returns one write
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    {
        AccessLog log;
        std::string error;
        ASSERT_TRUE(log.Open("-", error)) << error;
        std::string target(100, 't');
        RequestRecord r = Record("127.0.0.1", "GET", target, "HTTP/1.1", 200, 0, Clock::now());
        for (int i = 0; i < 150; i++)
            log.Append(r);
        log.Flush();
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[1]);
    char packet[PIPE_BUF];
    ssize_t n;
    size_t lines = 0, writes = 0;
    while ((n = read(fds[0], packet, sizeof packet)) > 0) {
        writes++;
        EXPECT_EQ(packet[n - 1], '\n');
        lines += static_cast<size_t>(std::count(packet, packet + n, '\n'));
    }
    close(fds[0]);
    EXPECT_EQ(lines, 150u);
    EXPECT_GT(writes, 1u);
}

TEST(AccessLog, OpenNamesTheFileThatFails)
{
    AccessLog log;
    std::string error;
    EXPECT_FALSE(log.Open("/nonexistent-folder/access.log", error));
    EXPECT_EQ(error,
              "open() \"/nonexistent-folder/access.log\" failed (2: No such file or directory)");
}

}  // namespace
}  // namespace quorvhost::core
