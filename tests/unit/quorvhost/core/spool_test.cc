// The answer spool over a socket pair with a small send buffer: the order of queued and new
// bytes, and files sent from the spool, small ones copied and large ones by sendfile().
#include "quorvhost/core/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "temp_dir.h"

namespace quorvhost {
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
    // Appends everything the reading end holds now to got.
    void Drain()
    {
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, static_cast<size_t>(n));
    }
    std::string got;

private:
    int fds_[2] = {-1, -1};
};

std::string Pattern(size_t size, char first = 'a')
{
    std::string text;
    for (size_t i = 0; i < size; i++)
        text += static_cast<char>(first + i % 23);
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
// that will not come. Either way the spool closes the descriptor.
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
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.queued);
        const std::string file = Pattern(c.size, 'A');
        int fd = open(dir.Write("file", file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        SpoolPair pair;
        OutputSpool spool;
        ASSERT_TRUE(spool.Append("head\r\n"));
        spool.AppendFile(fd, 3, c.queued);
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
            spool.Clear();
        }
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file's descriptor is left open";
    }
}

}  // namespace
}  // namespace quorvhost
