// The Fetch command's answer: the post log streamed in chunks between the page head and the
// trailer, under a Content-Length that matches what is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"
#include "test_context.h"

namespace quorvtest {
namespace {

const std::string kHead = PageHead("command/Fetch");

std::string ContentHeader(uint64_t length)
{
    return "Content-Type: text/html\nContent-Length: " + std::to_string(length) + "\n\n";
}

// Checks the one header call and that its Content-Length counts exactly the bytes written.
void ExpectOneExactHeader(const Response& r)
{
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].request, 3u);
    EXPECT_TRUE(r.headers[0].status_null);
    EXPECT_EQ(r.headers[0].text, ContentHeader(r.Body().size()));
    EXPECT_EQ(r.headers[0].size, r.headers[0].text.size());
}

TEST(ReturnPostLog, SendsTheLogInChunksOf8192Bytes)
{
    struct Case {
        size_t size;
        std::vector<size_t> chunks;
    };
    const std::vector<Case> cases = {
        {0, {}}, {11, {11}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}},
    };
    TempDir root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A pattern that shows a chunk out of place; 11 bytes are a new log's header.
        std::string log;
        for (size_t i = 0; i < c.size; i++) log += static_cast<char>('a' + i % 23);
        if (c.size == 11) log = "         0\n";
        std::string path = root.Write("post.log", log);
        ControlBlock block{Request{}};
        EXPECT_EQ(ReturnPostLog(path.c_str(), kHead.c_str(), block.get()), 1u);
        const Response& r = block.response();
        ExpectOneExactHeader(r);
        ASSERT_EQ(r.writes.size(), c.chunks.size() + 2);
        EXPECT_EQ(r.writes.front(), kHead);
        for (size_t i = 0; i < c.chunks.size(); i++) EXPECT_EQ(r.writes[i + 1].size(), c.chunks[i]);
        EXPECT_EQ(r.writes.back(), kTrailer);
        EXPECT_EQ(r.Body(), kHead + log + kTrailer);
    }
}

TEST(ReturnPostLog, LogThatCannotBeOpenedIsAnsweredWithTheErrorPage)
{
    TempDir root;
    std::string path = root.path() + "/post.log";
    ControlBlock block{Request{}};
    EXPECT_EQ(ReturnPostLog(path.c_str(), kHead.c_str(), block.get()), 1u);
    const Response& r = block.response();
    ExpectOneExactHeader(r);
    EXPECT_EQ(r.Body(), kHead + "Error opening log file '" + path +
                            "': No such file or directory\n" + kTrailer);
}

TEST(ReturnPostLog, FailedHeaderCallSendsNothing)
{
    TempDir root;
    std::string present = root.Write("post.log", "         0\n");
    for (std::string path : {present, root.path() + "/missing.log"}) {
        SCOPED_TRACE(path);
        Request req;
        req.fail_header_call = 0;
        ControlBlock block(req);
        EXPECT_EQ(ReturnPostLog(path.c_str(), kHead.c_str(), block.get()), 4u);
        EXPECT_EQ(block.response().headers.size(), 1u);
        EXPECT_TRUE(block.response().writes.empty());
    }
}

TEST(ReturnPostLog, LogPastTwoAndFourGiBIsSentWithItsTrueLength)
{
    // Sparse logs: a header at the start, a record at the end, nothing stored between. The
    // answer's bytes are counted, not kept. The 64-bit file calls are named, so the test reads
    // the same on a 32-bit build.
    const std::string header = "         7\n";
    const std::string record = "last record line\n";
    const int64_t kGiB = int64_t{1} << 30;
    TempDir root;
    for (int64_t size : {2 * kGiB + 5, 4 * kGiB + 100}) {
        SCOPED_TRACE(size);
        std::string path = root.path() + "/post.log";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite64(fd, header.data(), header.size(), 0), (ssize_t)header.size());
        ASSERT_EQ(ftruncate64(fd, size - (int64_t)record.size()), 0);
        ASSERT_EQ(pwrite64(fd, record.data(), record.size(), size - (int64_t)record.size()),
                  (ssize_t)record.size());
        close(fd);

        Request req;
        req.keep_writes = false;
        ControlBlock block(req);
        EXPECT_EQ(ReturnPostLog(path.c_str(), kHead.c_str(), block.get()), 1u);
        const Response& r = block.response();
        const uint64_t length = (uint64_t)size + kHead.size() + 23;
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].text, ContentHeader(length));
        EXPECT_EQ(r.bytes_written, length);
        EXPECT_EQ(r.first_write, kHead);
        EXPECT_EQ(r.tail.substr(r.tail.size() - record.size() - 23), record + kTrailer);
        unlink(path.c_str());
    }
}

// While the answer is being sent, another process appends to the log.
std::string growing_log;
BOOL (*host_write)(HCONN, void*, DWORD*, DWORD);
BOOL WriteAndGrowTheLog(HCONN conn, void* buffer, DWORD* bytes, DWORD reserved)
{
    std::ofstream(growing_log, std::ios::app) << std::string(5000, 'g');
    return host_write(conn, buffer, bytes, reserved);
}

TEST(ReturnPostLog, LogThatGrowsMeanwhileIsSentUpToItsSizeAtTheStart)
{
    TempDir root;
    const std::string log = std::string(10000, 'l');
    growing_log = root.Write("post.log", log);
    ControlBlock block{Request{}};
    host_write = block.get()->WriteClient;
    block.get()->WriteClient = WriteAndGrowTheLog;
    EXPECT_EQ(ReturnPostLog(growing_log.c_str(), kHead.c_str(), block.get()), 1u);
    const Response& r = block.response();
    ExpectOneExactHeader(r);
    EXPECT_EQ(r.Body(), kHead + log + kTrailer);
}

}  // namespace
}  // namespace quorvtest
