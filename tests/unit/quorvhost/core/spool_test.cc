// The spools over a socket pair with a small send buffer, so that the client's pace decides what
// waits: the order of queued and new bytes, files sent from the spool (small ones copied, large
// ones by sendfile()), the answer spool's memory bound while a client keeps pace part after
// part, its temporary file and the budget its files share in a worker; and a request body whose
// length comes with its end.
#include "quorvhost/core/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace quorvhost::core {
namespace {

// A connected pair whose writing end takes only a few kilobytes at a time and never blocks, as
// a connection's socket.
class SpoolPair {
public:
    SpoolPair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        int size = 4096;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~SpoolPair()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    int writer() const { return fds_[0]; }
    // Appends what the reading end holds now to got, up to `most` bytes.
    void Drain(size_t most = SIZE_MAX)
    {
        char buffer[65536];
        ssize_t n;
        for (size_t taken = 0; taken < most; taken += static_cast<size_t>(n)) {
            n = recv(fds_[1], buffer, std::min(sizeof buffer, most - taken), MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string got;

private:
    int fds_[2] = {-1, -1};
};

// Bytes that show their place (from `from` on), so that a lost or repeated piece is seen.
std::string Pattern(size_t size, char first = 'a', size_t from = 0)
{
    std::string text;
    for (size_t i = 0; i < size; i++)
        text += static_cast<char>(first + (from + i) % 23);
    return text;
}

OutputSpool::Sent SendOrQueue(OutputSpool& spool, int socket, const std::string& bytes)
{
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    return spool.SendOrQueue(socket, {&part, 1});
}

// A long answer written while the client reads: once the client has taken what waited, the
// next write goes straight out, and every byte arrives in the order written.
TEST(OutputSpool, WriteAfterTheClientTookWhatWaitedGoesStraightOut)
{
    SpoolPair pair;
    OutputSpool spool;
    std::string expected = Pattern(50000);
    ASSERT_EQ(SendOrQueue(spool, pair.writer(), expected), OutputSpool::Sent::kBlocked);
    OutputSpool::Sent sent = OutputSpool::Sent::kBlocked;
    for (int i = 0; i < 10000 && sent != OutputSpool::Sent::kAll; i++) {
        pair.Drain();
        std::string more = "<" + std::to_string(i) + ">";
        expected += more;
        sent = SendOrQueue(spool, pair.writer(), more);
        ASSERT_NE(sent, OutputSpool::Sent::kFailed);
    }
    EXPECT_EQ(sent, OutputSpool::Sent::kAll);
    EXPECT_TRUE(spool.empty());
    pair.Drain();
    EXPECT_EQ(pair.got, expected);
}

// A file queued behind a head, sent whole whatever its size; a file shorter than the length
// queued sends what it has and then fails with EIO, so the connection does not wait for bytes
// that will not come. Either way the spool closes the descriptor, unless it was only lent, which
// its owner still holds afterwards.
TEST(OutputSpool, FileBehindTheHeadIsSentOrReportedShort)
{
    struct Case {
        size_t size;    // of the file
        size_t queued;  // bytes queued from offset 3
    };
    const Case cases[] = {
        {10, 7},    {16 * 1024 + 3, 16 * 1024}, {16 * 1024 + 4, 16 * 1024 + 1}, {100000, 99997},
        {100, 200}, {100000, 100100},
    };
    quorvtest::TempDir dir;
    for (bool borrowed : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.size << " " << c.queued << " " << borrowed);
            const std::string file = Pattern(c.size, 'A');
            int fd = open(dir.Write("file", file).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            SpoolPair pair;
            {
                OutputSpool spool;
                ASSERT_TRUE(spool.Append("head\r\n"));
                ASSERT_TRUE(spool.AppendFile(fd, 3, c.queued, borrowed));
                OutputSpool::Sent sent = OutputSpool::Sent::kBlocked;
                int error = 0;
                for (int i = 0; i < 10000 && sent == OutputSpool::Sent::kBlocked; i++) {
                    bool progress;
                    sent = spool.SendTo(pair.writer(), progress);
                    error = errno;
                    pair.Drain();
                }
                const bool whole = c.queued <= c.size - 3;
                if (whole) {
                    EXPECT_EQ(sent, OutputSpool::Sent::kAll);
                    EXPECT_EQ(pair.got, "head\r\n" + file.substr(3, c.queued));
                } else {
                    EXPECT_EQ(sent, OutputSpool::Sent::kFailed);
                    EXPECT_EQ(error, EIO);
                    EXPECT_EQ(pair.got, "head\r\n" + file.substr(3));
                }
            }
            if (borrowed) {
                EXPECT_NE(fcntl(fd, F_GETFD), -1) << "a lent descriptor was closed";
                close(fd);
            } else {
                EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file's descriptor is left open";
            }
        }
}

// The temporary files go below a folder of the test's own.
class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("TMPDIR", dir_.path().c_str(), 1); }
    void TearDown() override { unsetenv("TMPDIR"); }
    quorvtest::TempDir dir_;
};

TEST_F(SpoolTest, MemoryStaysBoundedWhileAClientTakesPartAfterPart)
{
    struct Case {
        const char* what;
        size_t piece;  // appended, then sent as far as the socket takes it
        size_t read;   // what the client takes after each piece
    };
    const Case cases[] = {
        {"client takes less than each piece", 32 * 1024, 24 * 1024},
        {"client keeps pace", 48 * 1024, 48 * 1024},
        {"large pieces, client a little behind", 200 * 1024, 190 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpoolPair pair;
        OutputSpool spool;
        std::string& got = pair.got;
        size_t appended = 0, most_held = 0;
        while (appended < 8u * 1024 * 1024) {
            ASSERT_TRUE(spool.Append(Pattern(c.piece, 'a', appended)));
            appended += c.piece;
            bool progress;
            ASSERT_NE(spool.SendTo(pair.writer(), progress), OutputSpool::Sent::kFailed);
            most_held = std::max(most_held, spool.MemoryHeld());
            pair.Drain(c.read);
        }
        EXPECT_LE(most_held, 2 * kAnswerMemory + c.piece);
        for (int i = 0; i < 100000 && got.size() < appended; i++) {
            bool progress;
            ASSERT_NE(spool.SendTo(pair.writer(), progress), OutputSpool::Sent::kFailed);
            pair.Drain();
        }
        ASSERT_EQ(got.size(), appended);
        EXPECT_TRUE(got == Pattern(appended)) << "the bytes came out of order";
    }
}

TEST_F(SpoolTest, TemporaryFilesShareTheWorkersBudgetUntilTheirAnswerIsOut)
{
    const size_t piece = 64 * 1024;
    SpoolBudget budget;
    budget.limit = 12 * 1024 * 1024;
    SpoolPair reader_pair;
    OutputSpool reader(&budget), idle(&budget);

    // A client that never reads: memory first, then the file up to the budget.
    size_t idle_appended = 0;
    while (idle.Append(Pattern(piece, 'a', idle_appended)))
        idle_appended += piece;
    EXPECT_EQ(errno, EFBIG);
    EXPECT_LE(budget.held, budget.limit);
    EXPECT_GT(budget.held, budget.limit - piece);
    // Another answer of the same worker finds the budget spent.
    EXPECT_TRUE(reader.Append(std::string(kAnswerMemory, 'm'))) << "memory is not budgeted";
    EXPECT_FALSE(reader.Append(Pattern(piece)));
    EXPECT_EQ(errno, EFBIG);

    // Once the idle client's answer is dropped, another gets a long answer whole, and the
    // budget is back once that is out.
    idle.Clear();
    EXPECT_EQ(budget.held, 0u);
    reader.Clear();
    const size_t total = 10 * 1024 * 1024;
    for (size_t at = 0; at < total; at += piece)
        ASSERT_TRUE(reader.Append(Pattern(piece, 'a', at)));
    EXPECT_GT(budget.held, total - kAnswerMemory - piece);
    std::string& got = reader_pair.got;
    bool progress;
    while (got.size() < total) {
        ASSERT_NE(reader.SendTo(reader_pair.writer(), progress), OutputSpool::Sent::kFailed);
        reader_pair.Drain();
    }
    EXPECT_TRUE(got == Pattern(total)) << "the bytes came out of order";
    EXPECT_EQ(budget.held, 0u);
}

TEST_F(SpoolTest, BodyOfOpenLengthIsAllThatCameUpToItsLimit)
{
    struct Case {
        const char* what;
        size_t head;   // preloaded bytes
        size_t limit;  // the largest body
        std::vector<size_t> pieces;
        size_t taken;  // of all the pieces
    };
    const Case cases[] = {
        {"small, in memory", 4, 1000, {3, 5}, 8},
        {"outgrows the memory and moves to a file", 1024, 1 << 20, {10000, 30000, 50000}, 90000},
        {"empty", 1024, 1000, {}, 0},
        {"over the limit", 10, 100000, {60000, 60000}, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BodyStore body;
        body.StartOpen(c.limit, c.head);
        EXPECT_TRUE(body.open());
        size_t sent = 0, taken = 0;
        for (size_t size : c.pieces) {
            std::string piece = Pattern(size, 'a', sent);
            ssize_t n = body.Append(piece.data(), piece.size());
            ASSERT_GE(n, 0);
            taken += static_cast<size_t>(n);
            sent += size;
        }
        EXPECT_EQ(taken, c.taken);
        body.End();
        EXPECT_TRUE(body.complete());
        EXPECT_EQ(body.received(), c.taken);
        std::string all(reinterpret_cast<const char*>(body.head().data()), body.head().size());
        EXPECT_EQ(all.size(), std::min(c.head, c.taken));
        unsigned char buf[7000];
        ssize_t n;
        while ((n = body.Read(buf)) > 0)
            all.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        ASSERT_EQ(n, 0);
        EXPECT_TRUE(all == Pattern(c.taken));
    }
}

}  // namespace
}  // namespace quorvhost::core
