/*
 * Drives a client socket from registration with the event loop to its close. Start registers the
 * connection and gives it to the loop, which then delivers events through OnEvents; these go to
 * the derived class until Linger turns them into a drain of unread input. Flush and Linger set the
 * deadline that CheckTimeout enforces. Failures end in Close, after which fd_ is -1 and the entry
 * points called by the loop do nothing.
 */
#include "quorvhost/core/socket_connection.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "quorvhost/core/log.h"
#include "quorvhost/core/ops.h"

namespace quorvhost::core {

namespace {

// How long a closing connection keeps reading (and dropping) what the client still sends.
constexpr std::chrono::seconds kLingerTime{2};

}  // namespace

SocketConnection::SocketConnection(EventLoop& loop, int fd)
    : loop_(loop), fd_(fd), out_(&loop.spool_budget())
{
}

SocketConnection::~SocketConnection()
{
    if (fd_ >= 0) {
        loop_.Remove(fd_);
        close(fd_);
    }
}

std::string SocketConnection::ClientText() const
{
    std::string_view address = client();
    return address.empty() ? std::string() : fmt::format(", client: {}", address);
}

Connection* SocketConnection::Start(std::unique_ptr<SocketConnection> connection)
{
    connection->interest_ = EPOLLIN;
    if (!connection->loop_.Add(connection->fd_, EPOLLIN, connection.get())) {
        log::Warn("{}; connection dropped{}", log::SystemFailure("epoll_ctl", "", errno),
                  connection->ClientText());
        return nullptr;  // the destructor closes the socket
    }
    // The loop is fetched first because the pointer is given away in the next statement.
    EventLoop& loop = connection->loop_;
    return loop.Adopt(std::move(connection));
}

void SocketConnection::OnEvents(uint32_t events)
{
    if (closed())
        return;
    events_since_sweep_ = true;
    if (!lingering_)
        return OnReady(events);
    // Input is discarded until the socket has no more for now; end of stream or an error finishes
    // the linger.
    char drop[4096];
    for (;;) {
        ssize_t n = recv(fd_, drop, sizeof drop, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        return Close();
    }
}

void SocketConnection::CheckTimeout(Clock::time_point now)
{
    if (closed())
        return;
    if (now >= deadline_) {
        if (!lingering_)
            ops::NoteTimeout(phase(), client());
        return Close();
    }
    // Two sweeps without an event between them are needed, as the flag is cleared below.
    if (!events_since_sweep_)
        ReleaseSpareMemory();
    events_since_sweep_ = false;
}

bool SocketConnection::InputWaiting() const
{
    char byte;
    return !closed() && recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void SocketConnection::SetInterest(uint32_t events)
{
    if (closed() || events == interest_)
        return;
    if (!loop_.Modify(fd_, events, this)) {
        log::Warn("{}; connection closed{}", log::SystemFailure("epoll_ctl", "", errno),
                  ClientText());
        return Close();
    }
    interest_ = events;
}

void SocketConnection::Close()
{
    if (closed())
        return;
    out_.Clear();
    // Deregistration comes before close(), while the descriptor number still belongs to this
    // socket. Release comes last, once the object is marked closed.
    loop_.Remove(fd_);
    close(fd_);
    fd_ = -1;
    loop_.Release(this);
}

void SocketConnection::Linger()
{
    // Unsent output is lost here, so the spool should be drained first.
    out_.Clear();
    if (shutdown(fd_, SHUT_WR) != 0)
        return Close();
    lingering_ = true;
    deadline_ = Clock::now() + kLingerTime;
    SetInterest(EPOLLIN);
}

OutputSpool::Sent SocketConnection::Flush(std::chrono::seconds timeout)
{
    bool progress = false;
    OutputSpool::Sent sent = out_.SendTo(fd_, progress);
    // A client that takes no bytes keeps its old deadline and so runs into the timeout.
    if (progress)
        deadline_ = Clock::now() + timeout;
    if (sent == OutputSpool::Sent::kFailed)
        Close();
    return sent;
}

}  // namespace quorvhost::core
