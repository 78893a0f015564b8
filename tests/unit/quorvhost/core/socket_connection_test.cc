// The connection base over a socket pair: an answer queued before a lingering close reaches the
// peer whole and then its end of stream, what the peer still sends is dropped, and the close
// comes when the peer closes or the linger time is up; a passed deadline closes the connection
// at the sweep, and one that had no events since the last sweep gives back its spare memory.
#include "quorvhost/core/socket_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace quorvhost::core {
namespace {

struct Probe {
    std::string read;  // what OnReady took from the socket
    int spare_releases = 0;
    bool destroyed = false;
};

// Reads what comes; on "bye" answers "done" and closes lingering.
class EchoConnection final : public SocketConnection {
public:
    EchoConnection(EventLoop& loop, int fd, Probe& probe)
        : SocketConnection(loop, fd), probe_(probe)
    {
        deadline_ = Clock::now() + std::chrono::seconds(10);
    }
    ~EchoConnection() override { probe_.destroyed = true; }

    void BeginStop() override { Close(); }
    using SocketConnection::closed;

private:
    void OnReady(uint32_t) override
    {
        char buf[256];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, 0)) > 0)
            probe_.read.append(buf, static_cast<size_t>(n));
        if (n == 0)
            return Close();
        if (probe_.read.ends_with("bye")) {
            out_.Append("done");
            if (Flush(std::chrono::seconds(10)) == OutputSpool::Sent::kAll)
                Linger();
        }
    }
    void ReleaseSpareMemory() override { probe_.spare_releases++; }

    Probe& probe_;
};

class SocketConnectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        peer_ = fds[1];
        connection_ = static_cast<EchoConnection*>(
            SocketConnection::Start(std::make_unique<EchoConnection>(loop_, fds[0], probe_)));
        ASSERT_NE(connection_, nullptr);
        loop_.RunOnce(0);  // past the first sweep, which is due at once
    }
    void TearDown() override
    {
        if (peer_ >= 0)
            close(peer_);
    }
    void Send(std::string_view text)
    {
        ASSERT_EQ(write(peer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // What the peer can read now, and whether the stream has ended.
    std::string PeerReads(bool& ended)
    {
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(peer_, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        ended = n == 0;
        return got;
    }

    Probe probe_;  // before the loop, whose connections write to it to the end
    EventLoop loop_;
    EchoConnection* connection_ = nullptr;
    int peer_ = -1;
};

TEST_F(SocketConnectionTest, LingeringSendsTheAnswerAndItsEndThenDropsInputUntilThePeerCloses)
{
    Send("hello, bye");
    loop_.RunOnce(1000);
    bool ended = false;
    EXPECT_EQ(PeerReads(ended), "done");
    EXPECT_TRUE(ended) << "the sending side is shut after the answer";
    EXPECT_EQ(probe_.read, "hello, bye");

    // Lingering: what the peer still sends is read and dropped, not handed to the connection.
    Send("more");
    loop_.RunOnce(1000);
    EXPECT_EQ(probe_.read, "hello, bye");
    EXPECT_FALSE(connection_->closed());

    close(peer_);
    peer_ = -1;
    loop_.RunOnce(1000);
    EXPECT_TRUE(probe_.destroyed) << "closed when the peer closed, and freed after the batch";
    EXPECT_EQ(loop_.connection_count(), 0u);
}

TEST_F(SocketConnectionTest, LingeringEndsAtItsOwnDeadline)
{
    Send("bye");
    loop_.RunOnce(1000);
    connection_->CheckTimeout(Clock::now() + std::chrono::milliseconds(1500));
    EXPECT_FALSE(connection_->closed()) << "the linger time is not up yet";
    connection_->CheckTimeout(Clock::now() + std::chrono::seconds(3));
    EXPECT_TRUE(connection_->closed());
    EXPECT_FALSE(probe_.destroyed) << "freed only at the end of the loop's next round";
    loop_.RunOnce(0);
    EXPECT_TRUE(probe_.destroyed);
}

TEST_F(SocketConnectionTest, APassedDeadlineClosesAtTheSweep)
{
    connection_->CheckTimeout(Clock::now() + std::chrono::seconds(9));
    EXPECT_FALSE(connection_->closed());
    connection_->CheckTimeout(Clock::now() + std::chrono::seconds(11));
    EXPECT_TRUE(connection_->closed());
    bool ended = false;
    EXPECT_EQ(PeerReads(ended), "");
    EXPECT_TRUE(ended);
}

TEST_F(SocketConnectionTest, OnlyAQuietConnectionGivesBackSpareMemory)
{
    auto now = Clock::now();
    int before = probe_.spare_releases;
    connection_->CheckTimeout(now);
    EXPECT_EQ(probe_.spare_releases, before + 1);
    Send("x");
    loop_.RunOnce(1000);
    connection_->CheckTimeout(now);
    EXPECT_EQ(probe_.spare_releases, before + 1) << "a busy connection keeps its buffers";
    connection_->CheckTimeout(now);
    EXPECT_EQ(probe_.spare_releases, before + 2);
}

}  // namespace
}  // namespace quorvhost::core
