#include "quorvhost/fastcgi/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvhost/core/listener.h"
#include "quorvhost/core/log.h"
#include "quorvhost/core/ops.h"
#include "quorvhost/core/socket_connection.h"
#include "quorvhost/core/spool.h"
#include "quorvhost/fastcgi/answer.h"
#include "quorvhost/fastcgi/dispatch.h"
#include "quorvhost/fastcgi/request.h"
#include "quorvhost/fastcgi/state_machine.h"

namespace quorvhost::fastcgi {

namespace {

// Bytes asked of the socket per read.
constexpr size_t kReadSize = 64 * 1024;
// During the module call, output is only queued up to this much, so that a page, the end of
// its stream and END_REQUEST leave in one write after the call; past it the queue is sent as
// far as the web server takes it without waiting, and what remains is spooled.
constexpr size_t kFlushAt = 64 * 1024;

class FastcgiConnection final : public core::SocketConnection, private isapi::Channel {
public:
    FastcgiConnection(Server& server, int fd, std::string peer)
        : core::SocketConnection(server.loop, fd),
          server_(server),
          settings_(server.settings),
          peer_(std::move(peer)),
          records_(ConnectionLimits{.values = server.settings.values}),
          variables_(records_.variables())
    {
        deadline_ = core::Clock::now() + settings_.header_timeout;
    }

    ~FastcgiConnection() override { loop_.NoteFreed(sizeof *this + buf_.capacity()); }

    void BeginStop() override
    {
        if (state_ != State::kWaiting)
            return;  // the request in hand is finished first, then the connection closed
        if (writing_)
            closing_ = true;
        else if (InputWaiting() || !pending_.empty())
            // A request the web server has already sent is answered too, the last one.
            deadline_ = core::Clock::now() + settings_.header_timeout;
        else
            Close();
    }

private:
    enum class State {
        kWaiting,  // for BEGIN_REQUEST
        kParams,   // for the end of PARAMS
        kBody,     // receiving the whole body (STDIN) before the module call
        kDone,     // lingering or closed
    };

    void OnReady(uint32_t events) override
    {
        if (writing_) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                return;
            switch (Flush(settings_.write_timeout)) {
                case core::OutputSpool::Sent::kBlocked:
                case core::OutputSpool::Sent::kFailed:
                    return;
                case core::OutputSpool::Sent::kAll:
                    writing_ = false;
                    deadline_ = after_writing_;
                    AfterOutput();
                    break;
            }
        } else if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
            if (!ReadInput())
                return;
        }
        Process();
        UpdateInterest();
    }

    // --- the request cycle.

    // Reads once from the socket, when every byte read before has been used. false when the
    // connection was closed here.
    bool ReadInput()
    {
        if (!pending_.empty())
            return true;
        if (buf_.size() < kReadSize)
            buf_.resize(kReadSize);
        ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
        if (n > 0) {
            pending_ = std::string_view(buf_.data(), static_cast<size_t>(n));
            if (state_ == State::kBody)
                deadline_ = core::Clock::now() + settings_.body_timeout;
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        // The web server closed (or reset) its side.
        Close();
        return false;
    }

    // Takes the events of what has been read until more input is needed, the answer has to
    // wait for the web server to take output, or the connection ends.
    void Process()
    {
        for (;;) {
            if (closed() || state_ == State::kDone || writing_)
                return;
            if (closing_) {
                SendQueued();
                continue;
            }
            if (state_ == State::kBody && stdin_ended_) {
                EndBody();
                continue;
            }
            // A body of known length is whole once its bytes have come; the rest of STDIN, and
            // its end, are dropped with the request.
            if (state_ == State::kBody && !body_.open() && body_.complete()) {
                Answer();
                continue;
            }
            Event ev = records_.Next(pending_);
            if (ev.kind == EventKind::kNeedMore) {
                if (records_.output().empty())
                    return;
                SendQueued();  // what the state machine answered by itself
                continue;
            }
            Handle(ev);
        }
    }

    void Handle(const Event& ev)
    {
        switch (ev.kind) {
            case EventKind::kError:
                LogProtocolError(ev.error);
                return Close();
            case EventKind::kBegin:
                record_ = {};
                record_.started = core::Clock::now();
                state_ = State::kParams;
                deadline_ = core::Clock::now() + settings_.header_timeout;
                return;
            case EventKind::kParams:
                return StartRequest();
            case EventKind::kParamsTooLarge:
                return RespondError(431);
            case EventKind::kStdin: {
                if (state_ != State::kBody)
                    return;
                // Bytes past CONTENT_LENGTH are dropped: the module is told the length.
                ssize_t taken = body_.Append(ev.data.data(), ev.data.size());
                if (taken < 0) {
                    core::log::Error(
                        "{}{}",
                        core::log::Failure("writing a request body to a temporary file", errno),
                        ClientText());
                    return RespondError(500);
                }
                // A body without CONTENT_LENGTH is bounded by --max-body as it arrives.
                if (body_.open() && static_cast<size_t>(taken) < ev.data.size())
                    return RespondError(413);
                return;
            }
            case EventKind::kStdinEnd:
                stdin_ended_ = true;
                return;
            case EventKind::kAbort:
                // Before the module call: the request ends here, with nothing but END_REQUEST.
                records_.EndRequest(0);
                return FinishRequest();
            case EventKind::kRejectedRole:
                if (!ev.keep_conn && !records_.busy())
                    closing_ = true;
                return;
            case EventKind::kNeedMore:
            case EventKind::kValuesAnswered:
            case EventKind::kUnknownType:
            case EventKind::kRejectedBusy:
                return;
        }
    }

    void StartRequest()
    {
        stdin_ended_ = false;
        decision_ = Decide(records_.variables(), settings_.max_body);
        if (decision_.route == Route::kRefused && decision_.at_once)
            return RespondError(decision_.status);
        if (decision_.open_length) {
            body_.StartOpen(settings_.max_body, settings_.preload);
        } else {
            content_length_ = decision_.content_length;
            body_.Start(content_length_, settings_.preload);
        }
        state_ = State::kBody;
        deadline_ = core::Clock::now() + settings_.body_timeout;
    }

    // STDIN has ended: the module gets a body of open length as it came, and never one shorter
    // than CONTENT_LENGTH said, which it would take for the whole (and log cut).
    void EndBody()
    {
        if (body_.open()) {
            body_.End();
            content_length_ = body_.received();
            variables_.SetMeasuredLength(content_length_);
            return Answer();
        }
        if (body_.complete())
            return Answer();
        core::log::Warn(
            "STDIN ended after {} of the {} bytes of CONTENT_LENGTH, answered 400, "
            "FastCGI connection {}",
            body_.received(), content_length_,
            peer_.empty() ? std::string("on the unix socket") : "from " + peer_);
        RespondError(400);
    }

    // After the request has ended in the state machine: the answer goes out, and the
    // connection waits for the next request or closes.
    void FinishRequest()
    {
        state_ = State::kWaiting;
        body_.Clear();
        stdin_ended_ = false;
        content_length_ = 0;
        variables_.Clear();
        // A kept connection is the web server's to close: it keeps idle ones for its own while
        // (nginx: keepalive_timeout) and a limit here that ran out first would fail a request
        // it has just sent on one.
        deadline_ = core::Clock::time_point::max();
        if (records_.close_after_output() || server_.stopping)
            closing_ = true;
        SendQueued();
    }

    // Answers with an error page and ends the request.
    void RespondError(int code)
    {
        Record(code, QueueErrorAnswer(records_, code));
        FinishRequest();
    }

    void LogProtocolError(Error error)
    {
        core::log::Error("closed the FastCGI connection {}: {}",
                         peer_.empty() ? std::string("on the unix socket") : "from " + peer_,
                         ErrorText(error));
    }

    // --- output.

    // Moves what the state machine queued into the connection's spool; false (errno set) when
    // the spool cannot take it.
    bool TakeRecords()
    {
        OutputQueue& queue = records_.output();
        while (!queue.empty()) {
            size_t taken = 0;
            for (const iovec& part : queue.Pending()) {
                if (!out_.Append({static_cast<const char*>(part.iov_base), part.iov_len}))
                    return false;
                taken += part.iov_len;
            }
            queue.Consume(taken);
        }
        return true;
    }

    // Sends what the state machine queued, behind what the spool holds, as far as the socket
    // takes it at once, and spools the rest; false (errno set) when the socket or the spool
    // failed.
    bool SendRecords()
    {
        OutputQueue& queue = records_.output();
        while (!queue.empty()) {
            std::span<const iovec> parts = queue.Pending();
            size_t taken = 0;
            for (const iovec& part : parts)
                taken += part.iov_len;
            if (out_.SendOrQueue(fd_, parts) == core::OutputSpool::Sent::kFailed)
                return false;
            queue.Consume(taken);
        }
        return true;
    }

    // Sends what is queued without blocking: once it is all out, AfterOutput; otherwise the
    // rest waits for EPOLLOUT.
    void SendQueued()
    {
        if (!TakeRecords()) {
            core::log::Error("{}{}", core::log::Failure("queueing an answer", errno), ClientText());
            return Close();
        }
        switch (Flush(settings_.write_timeout)) {
            case core::OutputSpool::Sent::kAll:
                return AfterOutput();
            case core::OutputSpool::Sent::kBlocked:
                writing_ = true;
                after_writing_ = deadline_;
                deadline_ = core::Clock::now() + settings_.write_timeout;
                return;
            case core::OutputSpool::Sent::kFailed:
                return;
        }
    }

    void AfterOutput()
    {
        if (closing_) {
            pending_ = {};
            state_ = State::kDone;
            Linger();
        }
    }

    void UpdateInterest()
    {
        if (closed() || state_ == State::kDone)
            return;
        SetInterest(writing_ ? EPOLLOUT : EPOLLIN);
    }

    // --- the module's requests, through the bridge.

    std::string_view Param(std::string_view name) const
    {
        return records_.variables().Get(name).value_or(std::string_view());
    }

    // The whole body has come: the request is answered as it was decided.
    void Answer()
    {
        switch (decision_.route) {
            case Route::kModule:
                return CallModule();
            case Route::kOwnPath:
                return RespondOwnPath();
            case Route::kRefused:
                return RespondError(decision_.status);
        }
    }

    void CallModule()
    {
        isapi::Request request = ModuleRequest(records_.variables(), content_length_, body_.head(),
                                               variables_, content_type_);
        gone_ = false;
        record_.spooled = body_.on_disk();
        isapi::Outcome outcome = core::ops::CallModule(server_.bridge, request, *this, record_);
        AfterCall next = AfterModuleCall(outcome, gone_);
        // The 500 is recorded as the host's own answer.
        if (next != AfterCall::kError)
            Record(outcome.head_sent ? core::ops::StatusCode(outcome.head.status) : 499,
                   outcome.body_sent);
        switch (next) {
            case AfterCall::kClose:
                return Close();
            case AfterCall::kError:
                return RespondError(500);
            case AfterCall::kEnd:
                records_.EndRequest(0);
                return FinishRequest();
        }
    }

    // Channel: the body after the preloaded bytes, from what was received before the call.
    ssize_t ReadBody(std::span<unsigned char> out) override { return body_.Read(out); }

    // Channel: the module's answer as STDOUT records, the head first, queued; past kFlushAt
    // the queue goes out as far as the web server takes it at once.
    bool Send(const isapi::ResponseHead* head, std::span<const char> data) override
    {
        if (gone_)
            return false;
        if (head)
            records_.StartResponse(head->status, head->lines);
        // Referenced, not copied: they are sent or copied before this returns.
        if (!data.empty())
            records_.WriteResponse({data.data(), data.size()}, Bytes::kReference);
        // A large write (a Fetch's pieces) goes out at once as far as the web server takes it,
        // straight from the module's buffer; small ones are gathered to leave together.
        bool queued = data.size() >= kFlushAt ? SendRecords() : TakeRecords();
        if (!queued) {
            // A spool over its budget has said so itself.
            if (errno != EPIPE && errno != ECONNRESET && errno != EFBIG)
                core::log::Error("{}{}", core::log::Failure("queueing an answer", errno),
                                 ClientText());
            gone_ = true;
            return false;
        }
        if (out_.Pending() >= kFlushAt &&
            Flush(settings_.write_timeout) == core::OutputSpool::Sent::kFailed)
            gone_ = true;
        return !gone_;
    }

    // --- what the operator sees (core/ops.h).

    core::ConnectionPhase phase() const override
    {
        if (writing_ || closing_)
            return core::ConnectionPhase::kWriting;
        return state_ == State::kWaiting ? core::ConnectionPhase::kWaiting
                                         : core::ConnectionPhase::kReading;
    }
    std::string_view client() const override { return peer_; }

    // The request's answer is ready: recorded with the client the web server names.
    void Record(int status, uint64_t body_bytes)
    {
        if (!core::ops::Recording() && status < 400)
            return;
        NameRequest(records_.variables(), peer_, record_);
        record_.status = status;
        record_.body_bytes = body_bytes;
        // As announced (a refused request's body was never taken), or as received for a body
        // that came without CONTENT_LENGTH.
        record_.content_length = static_cast<int64_t>(
            variables_.measured() ? content_length_
                                  : records_.variables().ContentLength().value_or(0));
        core::ops::RequestDone(record_);
    }

    // The status page or the ping, when the web server forwards its path (as php-fpm's are).
    void RespondOwnPath()
    {
        core::ops::OwnAnswer answer =
            core::ops::AnswerOwnPath(Param("SCRIPT_NAME"), Param("QUERY_STRING"),
                                     ClientAddress(records_.variables(), peer_));
        if (answer.status != 200)
            return RespondError(answer.status);
        Record(200, QueueOwnAnswer(records_, answer.content_type, answer.body));
        FinishRequest();
    }

    Server& server_;
    const Settings& settings_;
    std::string peer_;  // the web server's address, "" on a unix socket
    core::RequestRecord record_;
    State state_ = State::kWaiting;
    bool writing_ = false;                   // output waits for EPOLLOUT
    core::Clock::time_point after_writing_;  // the deadline of the state that output interrupted
    bool closing_ = false;                   // the connection closes once the output is out

    fastcgi::Connection records_;
    std::vector<char> buf_;
    // What has been read and not yet given to the state machine; it points into buf_, which is
    // read into again only once this is empty.
    std::string_view pending_;

    // The request in hand.
    Decision decision_;
    uint64_t content_length_ = 0;
    core::BodyStore body_;
    bool stdin_ended_ = false;
    ModuleVariables variables_;  // what the module reads: the PARAMS, a measured CONTENT_LENGTH
    isapi::HeaderField content_type_;
    bool gone_ = false;  // the web server can no longer be written to
};

}  // namespace

core::Connection* StartConnection(Server& server, int fd, const sockaddr_storage& peer)
{
    return core::SocketConnection::Start(
        std::make_unique<FastcgiConnection>(server, fd, core::PeerAddress(peer)));
}

}  // namespace quorvhost::fastcgi
