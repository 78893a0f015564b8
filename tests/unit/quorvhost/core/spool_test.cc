// The spools over a socket pair whose send buffer is small, so that the client's pace decides
// what waits: the answer spool's memory bound while a client keeps pace part after part, its
// temporary file, the budget its files share in a worker, what waits sent during a call;
// and a request body whose length comes with its end.
#include "quorvhost/core/spool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace quorvhost {
namespace {

// A connected pair: the spool sends on `server`, the test reads on `client`.
class SocketPair {
public:
    SocketPair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
        int small = 16 * 1024;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~SocketPair()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    int server() const { return fds_[0]; }
    // Reads what has arrived, up to `most` bytes, onto `into`.
    size_t Take(std::string& into, size_t most = SIZE_MAX)
    {
        size_t got = 0;
        char buf[64 * 1024];
        while (got < most) {
            ssize_t n = recv(fds_[1], buf, std::min(sizeof buf, most - got), 0);
            if (n <= 0)
                break;
            into.append(buf, static_cast<size_t>(n));
            got += static_cast<size_t>(n);
        }
        return got;
    }

private:
    int fds_[2] = {-1, -1};
};

// Bytes that show their place, so that a lost or repeated piece is seen.
std::string Pattern(size_t from, size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>('a' + (from + i) % 23);
    return s;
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
        SocketPair pair;
        OutputSpool spool;
        std::string got;
        size_t appended = 0, most_held = 0;
        while (appended < 8u * 1024 * 1024) {
            ASSERT_TRUE(spool.Append(Pattern(appended, c.piece)));
            appended += c.piece;
            bool progress;
            ASSERT_NE(spool.SendTo(pair.server(), progress), OutputSpool::Sent::kFailed);
            most_held = std::max(most_held, spool.MemoryHeld());
            pair.Take(got, c.read);
        }
        EXPECT_LE(most_held, 2 * kAnswerMemory + c.piece);
        for (int i = 0; i < 100000 && got.size() < appended; i++) {
            bool progress;
            ASSERT_NE(spool.SendTo(pair.server(), progress), OutputSpool::Sent::kFailed);
            pair.Take(got);
        }
        ASSERT_EQ(got.size(), appended);
        EXPECT_TRUE(got == Pattern(0, appended)) << "the bytes came out of order";
    }
}

TEST_F(SpoolTest, TemporaryFilesShareTheWorkersBudgetUntilTheirAnswerIsOut)
{
    const size_t piece = 64 * 1024;
    SpoolBudget budget;
    budget.limit = 12 * 1024 * 1024;
    SocketPair reader_pair;
    OutputSpool reader(&budget), idle(&budget);

    // A client that never reads: memory first, then the file up to the budget.
    size_t idle_appended = 0;
    while (idle.Append(Pattern(idle_appended, piece)))
        idle_appended += piece;
    EXPECT_EQ(errno, EFBIG);
    EXPECT_LE(budget.held, budget.limit);
    EXPECT_GT(budget.held, budget.limit - piece);
    // Another answer of the same worker finds the budget spent.
    EXPECT_TRUE(reader.Append(std::string(kAnswerMemory, 'm'))) << "memory is not budgeted";
    EXPECT_FALSE(reader.Append(Pattern(0, piece)));
    EXPECT_EQ(errno, EFBIG);

    // Once the idle client's answer is dropped, another gets a long answer whole, and the
    // budget is back once that is out.
    idle.Clear();
    EXPECT_EQ(budget.held, 0u);
    reader.Clear();
    const size_t total = 10 * 1024 * 1024;
    for (size_t at = 0; at < total; at += piece)
        ASSERT_TRUE(reader.Append(Pattern(at, piece)));
    EXPECT_GT(budget.held, total - kAnswerMemory - piece);
    std::string got;
    bool progress;
    while (got.size() < total) {
        ASSERT_NE(reader.SendTo(reader_pair.server(), progress), OutputSpool::Sent::kFailed);
        reader_pair.Take(got);
    }
    EXPECT_TRUE(got == Pattern(0, total)) << "the bytes came out of order";
    EXPECT_EQ(budget.held, 0u);
}

TEST_F(SpoolTest, AnswerQueuedDuringACallGoesToAClientThatKeepsPace)
{
    const size_t piece = 8 * 1024, total = 24 * 1024 * 1024;
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "client reads" : "client reads nothing");
        SocketPair pair;
        SpoolBudget budget;
        OutputSpool spool(&budget);
        std::string got;
        uint64_t most_held = 0;
        for (size_t at = 0; at < total; at += piece) {
            std::string part = Pattern(at, piece);
            iovec v = {part.data(), part.size()};
            ASSERT_NE(spool.SendOrQueue(pair.server(), {&v, 1}), OutputSpool::Sent::kFailed);
            most_held = std::max(most_held, budget.held);
            if (reads)
                pair.Take(got);
        }
        if (reads)
            EXPECT_LT(most_held, 2u * 1024 * 1024);
        else
            EXPECT_GT(most_held, total - kAnswerMemory - 256 * 1024);
        bool progress;
        while (got.size() < total) {
            ASSERT_NE(spool.SendTo(pair.server(), progress), OutputSpool::Sent::kFailed);
            pair.Take(got);
        }
        EXPECT_TRUE(got == Pattern(0, total)) << "the bytes came out of order";
    }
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
            std::string piece = Pattern(sent, size);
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
        EXPECT_TRUE(all == Pattern(0, c.taken));
    }
}

}  // namespace
}  // namespace quorvhost
