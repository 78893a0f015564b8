// The sockets of one load thread: one epoll loop over its keep-alive connections, their timers
// (connect back-off, the wait for a reset, the open loop's send times) and deadlines, and the
// rule for sending a request again. The loop moves bytes between the sockets and each
// connection's answer check; what is sent, and what an answer counts for, is the glue's (see
// ConnectionLoop::Glue).
#pragma once

#include <chrono>
#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "quorvload/check/answer_check.h"
#include "quorvload/core/findings.h"
#include "quorvload/run/client.h"

namespace quorvload {

// What the rule for sending a request again looks at.
struct ResendCase {
    bool in_hand = true;       // a request is open on the connection
    bool idempotent = true;    // it may go twice (a GET)
    int answers_here = 1;      // answers the current socket carried before it
    bool bytes_taken = false;  // some of its bytes went out
    bool refused = false;      // the connection ended with a reset or a failed send
    bool retried = false;      // it went again once already
    bool in_answer = false;    // some of its answer has come
};
bool MayResend(const ResendCase& c);

// One connection of the loop: its socket, the request in hand on it and that request's check.
struct Link {
    enum class State { kDown, kWaiting, kConnecting, kIdle, kBusy };

    explicit Link(const CheckConfig& config) : check(config) {}

    int fd = -1;
    uint64_t epoch = 0;  // counts the sockets this connection has had
    State state = State::kDown;
    bool out_armed = false;
    std::string out;  // the request in hand as it goes on the wire
    size_t out_sent = 0;
    std::string local_addr;

    int answers_here = 0;         // answers on the current socket
    bool peer_closed = false;     // the server's close has come in on the current socket
    bool awaiting_reset = false;  // closed without an answer: did the server read the request?
    bool resend = false;          // send the request in hand again once connected
    bool retried = false;
    bool idempotent = true;  // the request in hand may be sent again

    uint64_t timer_gen = 0;
    int64_t deadline = 0;

    AnswerCheck check;
};

class ConnectionLoop {
public:
    // What the loop asks of the load thread around it.
    class Glue {
    public:
        // The end of measuring as it stands now (a stop moves it).
        virtual int64_t MeasureEnd() const = 0;
        // The connection is free for its next request (see Send and Schedule).
        virtual void Ready(Link& link, int64_t now) = 0;
        // The request in hand goes out on a new socket: hand it to its check (link.check.Begin).
        virtual void BeginCheck(Link& link) = 0;
        // Its answer is complete and checked to its end (link.check).
        virtual void Answered(Link& link, int64_t now) = 0;
        // An error, with the request in hand or none; the loop closes the socket after it.
        virtual void Failed(Link& link, Error e, std::string detail, bool in_hand, int64_t now) = 0;
        // Every ~100 ms.
        virtual void Tick(int64_t now) = 0;

    protected:
        ~Glue() = default;
    };

    ConnectionLoop(Glue& glue, const Target& target, std::chrono::nanoseconds timeout);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    void Add(Link* link) { links_.push_back(link); }
    // Connects every connection and runs until measuring has ended and the answers still on
    // their way are in (or the drain time has passed).
    void Run();
    // After Run: whether a request was still unanswered on the connection when the run ended.
    static bool Unanswered(const Link& link)
    {
        return link.state == Link::State::kBusy || link.resend;
    }
    // Closes every connection.
    void CloseAll();

    // Sends link.out, a new request (its check begun), with the request timeout from now.
    void Send(Link& link, int64_t now)
    {
        link.out_sent = 0;
        link.retried = false;
        link.deadline = now + timeout_ns_;
        link.state = Link::State::kBusy;
        Write(link);
    }
    // Calls Glue::Ready for the idle connection at `when`.
    void Schedule(Link& link, int64_t when);
    // Whether measuring has ended: no new requests.
    bool stopping() const { return stopping_; }
    // Requests sent again on a new connection.
    uint64_t retried() const { return retried_; }

private:
    struct Timer {
        int64_t when;
        uint64_t gen;
        Link* link;
        bool operator>(const Timer& o) const { return when > o.when; }
    };

    void Connect(Link& c, int64_t now);
    void OnConnected(Link& c, int64_t now);
    void NoAnswer(Link& c, Error e, std::string detail, bool refused, int64_t now);
    bool MayResend(const Link& c, bool refused) const;
    void AwaitReset(Link& c, int64_t now);
    void OnResetWait(Link& c, bool timed_out, int64_t now);
    void Write(Link& c);
    void Read(Link& c, int64_t now);
    void OnEof(Link& c, int64_t now);
    void AnswerDone(Link& c, bool extra_bytes);
    void ConnError(Link& c, Error e, std::string detail, int64_t now);
    void CloseConn(Link& c);
    void ArmOut(Link& c, bool on);
    void CheckDeadlines(int64_t now);

    Glue& glue_;
    const Target& target_;
    int64_t timeout_ns_;
    int epfd_ = -1;
    bool stopping_ = false;
    uint64_t retried_ = 0;
    std::vector<Link*> links_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::vector<char> buf_;
};

}  // namespace quorvload
