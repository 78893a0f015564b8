// The event loop's rule: a connection released while a batch of events is dispatched (by its own
// event, by another connection's, by the sweep or a stop) stays alive until the batch ends, is
// not called again by the loop's own walks, and is destroyed at the end of RunOnce.
#include "quorvhost/core/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace quorvhost::core {
namespace {

// What the test sees of a connection, outliving it.
struct Probe {
    int events = 0;
    int late_events = 0;  // events that came after the connection had closed
    int timeouts = 0;
    int stops = 0;
    bool acted = false;             // it closed the connection it was told to close
    bool closed_was_alive = false;  // which was still there right after its release
    bool destroyed = false;
};

// A connection over one end of a socket pair that, when told, closes another connection (or
// itself) from its event, its timeout check or its stop.
class ProbeConnection final : public Connection {
public:
    ProbeConnection(EventLoop& loop, int fd, Probe& probe) : loop_(loop), fd_(fd), probe_(probe)
    {
        EXPECT_TRUE(loop_.Add(fd_, EPOLLIN, this));
    }
    ~ProbeConnection() override
    {
        CloseFd();
        probe_.destroyed = true;
    }

    // A closed connection does nothing with what still comes, as SocketConnection does.
    void OnEvents(uint32_t) override
    {
        if (fd_ < 0) {
            probe_.late_events++;
            return;
        }
        probe_.events++;
        Act();
    }
    void CheckTimeout(Clock::time_point) override
    {
        probe_.timeouts++;
        Act();
    }
    void BeginStop() override
    {
        probe_.stops++;
        Act();
    }

    // Closes and releases the connection, as SocketConnection::Close does.
    void CloseAndRelease()
    {
        if (fd_ < 0)
            return;
        CloseFd();
        loop_.Release(this);
    }

    ProbeConnection* closes = nullptr;  // whom Act closes
    const Probe* closed_probe = nullptr;

private:
    void Act()
    {
        if (!closes)
            return;
        closes->CloseAndRelease();
        probe_.acted = true;
        probe_.closed_was_alive = !closed_probe->destroyed;
        closes = nullptr;
    }
    void CloseFd()
    {
        if (fd_ >= 0) {
            loop_.Remove(fd_);
            close(fd_);
            fd_ = -1;
        }
    }

    EventLoop& loop_;
    int fd_;
    Probe& probe_;
};

// Two connections of one loop, each over a socket pair whose other end the test keeps.
class TwoConnections : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop_.ok());
        for (int i = 0; i < 2; i++) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
            peer_[i] = fds[1];
            c_[i] = static_cast<ProbeConnection*>(
                loop_.Adopt(std::make_unique<ProbeConnection>(loop_, fds[0], probe_[i])));
        }
        // Each closes the other: whichever the loop reaches first closes the second.
        for (int i = 0; i < 2; i++) {
            c_[i]->closes = c_[1 - i];
            c_[i]->closed_probe = &probe_[1 - i];
        }
    }
    void TearDown() override
    {
        for (int fd : peer_)
            close(fd);
    }
    // Makes both connections readable, so that one wait gives both their event.
    void WakeBoth()
    {
        for (int fd : peer_)
            ASSERT_EQ(write(fd, "x", 1), 1);
    }

    Probe probe_[2];  // before the loop, whose connections write to them to the end
    EventLoop loop_;
    ProbeConnection* c_[2] = {};
    int peer_[2] = {-1, -1};
};

// The first sweep of a loop is due at once.
TEST_F(TwoConnections, ASweepThatClosesAnotherSkipsIt)
{
    loop_.RunOnce(0);
    EXPECT_EQ(probe_[0].timeouts + probe_[1].timeouts, 1);
    int first = probe_[0].acted ? 0 : 1;
    EXPECT_TRUE(probe_[first].closed_was_alive) << "released, yet destroyed during the sweep";
    EXPECT_TRUE(probe_[1 - first].destroyed);
    EXPECT_FALSE(probe_[first].destroyed);
    EXPECT_EQ(loop_.connection_count(), 1u);
}

TEST_F(TwoConnections, OneClosedByAnEarlierEventOfTheBatchLivesUntilTheBatchEnds)
{
    // Past the first sweep without closing anyone, then both connections' events in one batch.
    for (ProbeConnection* c : c_)
        c->closes = nullptr;
    loop_.RunOnce(0);
    for (int i = 0; i < 2; i++)
        c_[i]->closes = c_[1 - i];
    WakeBoth();
    loop_.RunOnce(1000);

    ASSERT_NE(probe_[0].acted, probe_[1].acted) << "one event of the batch closes the other";
    int first = probe_[0].acted ? 0 : 1;
    EXPECT_TRUE(probe_[first].closed_was_alive) << "released, yet destroyed during the batch";
    // The other one's event was in the same batch: it came to a closed but live object.
    EXPECT_EQ(probe_[1 - first].late_events, 1);
    EXPECT_EQ(probe_[1 - first].events, 0);
    EXPECT_TRUE(probe_[1 - first].destroyed) << "released, and kept past the end of RunOnce";
    EXPECT_FALSE(probe_[first].destroyed);
    EXPECT_EQ(loop_.connection_count(), 1u);
}

TEST_F(TwoConnections, AStopThatClosesAnotherSkipsIt)
{
    loop_.StopConnections();
    EXPECT_EQ(probe_[0].stops + probe_[1].stops, 1);
    EXPECT_TRUE(probe_[0].closed_was_alive || probe_[1].closed_was_alive);
    EXPECT_EQ(loop_.connection_count(), 1u);
    // Nothing is destroyed before the next RunOnce ends.
    EXPECT_FALSE(probe_[0].destroyed || probe_[1].destroyed);
    loop_.RunOnce(0);
    EXPECT_TRUE(probe_[0].destroyed != probe_[1].destroyed);
}

TEST_F(TwoConnections, AConnectionMayReleaseItself)
{
    for (int i = 0; i < 2; i++) {
        c_[i]->closes = c_[i];
        c_[i]->closed_probe = &probe_[i];
    }
    loop_.StopConnections();
    EXPECT_TRUE(probe_[0].closed_was_alive && probe_[1].closed_was_alive);
    EXPECT_EQ(loop_.connection_count(), 0u);
    loop_.RunOnce(0);
    EXPECT_TRUE(probe_[0].destroyed && probe_[1].destroyed);
}

}  // namespace
}  // namespace quorvhost::core
