// The Fetch command's answer: the post log streamed in pieces read into the page buffer, between
// the page head and the trailer, under a Content-Length that matches what is sent.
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

// A page buffer holding a head, as the dispatcher hands it over.
struct Page {
    explicit Page(const std::string& head = kHead) : bytes(kBufferSize, '\0')
    {
        head.copy(bytes.data(), head.size());
    }
    char* get() { return bytes.data(); }
    std::vector<char> bytes;
};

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

// A pattern that shows a piece out of place.
std::string Pattern(size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; i++)
        text += static_cast<char>('a' + i % 23);
    return text;
}

TEST(ReturnPostLog, SendsTheLogInPiecesOfAtMostThePieceSize)
{
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    };
    const size_t piece = kFetchPieceSize;
    const std::vector<Case> cases = {
        {0, {}},
        {11, {11}},
        {piece, {piece}},
        {piece + 1, {piece, 1}},
        {2 * piece + 3616, {piece, piece, 3616}},
    };
    TempDir root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // 11 bytes are a new log's header.
        std::string log = c.size == 11 ? "         0\n" : Pattern(c.size);
        std::string path = root.Write("post.log", log);
        ControlBlock block{Request{}};
        Page page;
        EXPECT_EQ(ReturnPostLog(path.c_str(), page.get(), block.get()), 1u);
        const Response& r = block.response();
        ExpectOneExactHeader(r);
        ASSERT_EQ(r.writes.size(), c.pieces.size() + 2);
        EXPECT_EQ(r.writes.front(), kHead);
        for (size_t i = 0; i < c.pieces.size(); i++)
            EXPECT_EQ(r.writes[i + 1].size(), c.pieces[i]);
        EXPECT_EQ(r.writes.back(), kTrailer);
        EXPECT_EQ(r.Body(), kHead + log + kTrailer);
    }
}

// A head that leaves less than a piece of room behind it in the page: the first piece takes
// that room, the next ones the whole page.
TEST(ReturnPostLog, HeadThatFillsMostOfThePageLeavesASmallerFirstPiece)
{
    const size_t room = 1000;
    const std::string head = kHead + std::string(kBufferSize - kHead.size() - room - 1, 'h');
    const std::string log = Pattern(room + 2 * kFetchPieceSize);
    TempDir root;
    std::string path = root.Write("post.log", log);
    ControlBlock block{Request{}};
    Page page(head);
    EXPECT_EQ(ReturnPostLog(path.c_str(), page.get(), block.get()), 1u);
    const Response& r = block.response();
    ExpectOneExactHeader(r);
    ASSERT_EQ(r.writes.size(), 5u);
    EXPECT_EQ(r.writes[1].size(), room);
    EXPECT_EQ(r.writes[2].size(), static_cast<size_t>(kFetchPieceSize));
    EXPECT_EQ(r.Body(), head + log + kTrailer);
}

TEST(ReturnPostLog, LogThatCannotBeOpenedIsAnsweredWithTheErrorPage)
{
    TempDir root;
    std::string path = root.path() + "/post.log";
    ControlBlock block{Request{}};
    EXPECT_EQ(ReturnPostLog(path.c_str(), Page().get(), block.get()), 1u);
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
        EXPECT_EQ(ReturnPostLog(path.c_str(), Page().get(), block.get()), 4u);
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
    TempDir root(MemoryTempBase());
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
        EXPECT_EQ(ReturnPostLog(path.c_str(), Page().get(), block.get()), 1u);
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
    EXPECT_EQ(ReturnPostLog(growing_log.c_str(), Page().get(), block.get()), 1u);
    const Response& r = block.response();
    ExpectOneExactHeader(r);
    EXPECT_EQ(r.Body(), kHead + log + kTrailer);
}

}  // namespace
}  // namespace quorvtest
