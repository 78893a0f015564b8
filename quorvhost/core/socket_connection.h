// The base of every client connection on a worker's event loop, whatever its protocol: the
// socket and its registration with the loop (interest updates; a failed epoll_ctl closes the
// connection and is logged), the spool of output waiting for the client, the deadline of the
// present state, the lingering close, and a close that leaves the object to the loop, which
// frees it only after the batch of events being dispatched.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvhost/core/event_loop.h"
#include "quorvhost/core/spool.h"

namespace quorvhost::core {

class SocketConnection : public Connection {
public:
    ~SocketConnection() override;

    // Nothing arrives for a closed connection; a lingering one drops what it reads.
    void OnEvents(uint32_t events) final;
    // Closes the connection once its deadline has passed; one that had no events since the
    // last sweep gives back the memory it can (ReleaseSpareMemory).
    void CheckTimeout(Clock::time_point now) final;

    // Registers the new connection with its loop and hands it over; null when it cannot be
    // registered (logged; the socket is closed).
    static Connection* Start(std::unique_ptr<SocketConnection> connection);

protected:
    SocketConnection(EventLoop& loop, int fd);

    // The events of a connection that is neither closed nor lingering.
    virtual void OnReady(uint32_t events) = 0;
    // The connection waits for a slow or idle client: it keeps only what it holds, so that
    // thousands of such connections do not keep a read buffer each (what it gives back goes to
    // EventLoop::NoteFreed). A busy connection is never asked.
    virtual void ReleaseSpareMemory() {}
    // The peer's address as the log names it ("" on a unix socket).
    virtual std::string_view client() const { return {}; }
    // ", client: ADDRESS" for the end of a log line about this connection ("" without one).
    std::string ClientText() const;

    bool closed() const { return fd_ < 0; }
    // Whether bytes wait in the socket that have not been read yet (at a stop, a request that
    // reached the server before it is still answered).
    bool InputWaiting() const;
    // Changes the events waited for; a failure closes the connection.
    void SetInterest(uint32_t events);
    // Deregisters and closes the socket; the loop frees the object after the present batch.
    void Close();
    // Closes the sending side and drops what still arrives for a short while, so that the
    // client reads the whole answer before the connection goes (a close with unread input
    // would reset it).
    void Linger();

    // Sends what the spool holds without blocking; every byte that goes out moves the
    // deadline to `timeout` from now. kFailed: the connection has been closed.
    OutputSpool::Sent Flush(std::chrono::seconds timeout);

    EventLoop& loop_;
    int fd_;
    Clock::time_point deadline_;
    OutputSpool out_;

private:
    uint32_t interest_ = 0;
    bool lingering_ = false;
    bool events_since_sweep_ = false;
};

}  // namespace quorvhost::core
