#include "quorvhost/fastcgi/connection.h"

#include <fmt/format.h>
#include <poll.h>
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

#include "quorvhost/core/error_page.h"
#include "quorvhost/core/listener.h"
#include "quorvhost/core/log.h"
#include "quorvhost/fastcgi/state_machine.h"

namespace quorvhost::fastcgi {

namespace {

// Bytes asked of the socket per read.
constexpr size_t kReadSize = 64 * 1024;
// Module output up to this size per write is copied into the output queue and sent after the
// call, so that a page, the end of its stream and END_REQUEST leave in one write; a larger
// write is sent from the module's buffer before the call returns.
constexpr size_t kCopyLimit = 64 * 1024;
// Copied output is sent once this much has gathered, so that a module that writes many small
// pieces does not grow the queue without bound.
constexpr size_t kFlushAt = 256 * 1024;
// How long a connection that is being closed keeps reading (and dropping) what the web server
// still sends, so that the end of the answer is not lost to a reset of the connection.
constexpr std::chrono::seconds kLingerTime{2};

class FastcgiConnection final : public quorvhost::Connection,
                                private isapi::Channel,
                                private isapi::VariableSource {
public:
    FastcgiConnection(Server& server, int fd, std::string peer)
        : server_(server),
          settings_(server.settings),
          fd_(fd),
          peer_(std::move(peer)),
          records_(ConnectionLimits{.values = server.settings.values})
    {
        deadline_ = Clock::now() + settings_.header_timeout;
    }

    ~FastcgiConnection() override
    {
        CloseDescriptor();
        server_.loop.NoteFreed(sizeof *this + buf_.capacity());
    }

    bool Register()
    {
        interest_ = EPOLLIN;
        return server_.loop.Add(fd_, interest_, this);
    }

    void OnEvents(uint32_t events) override
    {
        if (state_ == State::kClosed)
            return;
        if (writing_) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                return;
            switch (WriteOutput()) {
                case Written::kBlocked:
                    return;
                case Written::kFailed:
                    return Close();
                case Written::kAll:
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

    void CheckTimeout(Clock::time_point now) override
    {
        if (state_ != State::kClosed && now >= deadline_)
            Close();
    }

    void BeginStop() override
    {
        if (state_ != State::kWaiting)
            return;  // the request in hand is finished first, then the connection closed
        if (writing_)
            closing_ = true;
        else
            Close();
    }

private:
    enum class State {
        kWaiting,  // for BEGIN_REQUEST
        kParams,   // for the end of PARAMS
        kPreload,  // gathering the first STDIN bytes for the module call
        kLinger,
        kClosed,
    };
    enum class Written { kAll, kBlocked, kFailed };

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
            if (state_ == State::kLinger)
                return true;
            pending_ = std::string_view(buf_.data(), static_cast<size_t>(n));
            if (state_ == State::kPreload)
                deadline_ = Clock::now() + settings_.body_timeout;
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
            if (state_ == State::kClosed || state_ == State::kLinger || writing_)
                return;
            if (closing_) {
                SendQueued();
                continue;
            }
            if (state_ == State::kPreload && (stdin_ended_ || preload_.size() >= PreloadWanted())) {
                CallModule();
                continue;
            }
            size_t room = state_ == State::kPreload ? PreloadWanted() - preload_.size() : SIZE_MAX;
            Event ev = records_.Next(pending_, room);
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
                state_ = State::kParams;
                deadline_ = Clock::now() + settings_.header_timeout;
                return;
            case EventKind::kParams:
                return StartRequest();
            case EventKind::kParamsTooLarge:
                return RespondError(431);
            case EventKind::kStdin:
                if (state_ == State::kPreload)
                    preload_.insert(preload_.end(), ev.data.begin(), ev.data.end());
                return;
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
        std::optional<uint64_t> length = records_.variables().ContentLength();
        if (!length)
            return RespondError(400);
        if (*length > settings_.max_body)
            return RespondError(413);
        content_length_ = *length;
        preload_.clear();
        stdin_ended_ = false;
        state_ = State::kPreload;
        deadline_ = Clock::now() + settings_.body_timeout;
    }

    size_t PreloadWanted() const
    {
        return static_cast<size_t>(std::min<uint64_t>(content_length_, settings_.preload));
    }

    // After the request has ended in the state machine: the answer goes out, and the
    // connection waits for the next request or closes.
    void FinishRequest()
    {
        state_ = State::kWaiting;
        preload_.clear();
        stdin_ended_ = false;
        content_length_ = 0;
        // A kept connection is the web server's to close: it keeps idle ones for its own while
        // (nginx: keepalive_timeout) and a limit here that ran out first would fail a request
        // it has just sent on one.
        deadline_ = Clock::time_point::max();
        if (records_.close_after_output() || server_.stopping)
            closing_ = true;
        SendQueued();
    }

    // Answers with an error page and ends the request.
    void RespondError(int code)
    {
        std::string_view status = StatusText(code);
        std::string body = ErrorPage(status);
        records_.StartResponse(
            status, fmt::format("Content-Type: text/html\r\nContent-Length: {}\r\n", body.size()));
        records_.WriteResponse(body, Bytes::kCopy);
        records_.EndRequest(0);
        FinishRequest();
    }

    void LogProtocolError(Error error)
    {
        log::Error("closed the FastCGI connection {}: {}",
                   peer_.empty() ? std::string("on the unix socket") : "from " + peer_,
                   ErrorText(error));
    }

    // --- output.

    // Sends what is queued without blocking: once it is all out, AfterOutput; otherwise the
    // rest waits for EPOLLOUT.
    void SendQueued()
    {
        switch (WriteOutput()) {
            case Written::kAll:
                return AfterOutput();
            case Written::kBlocked:
                writing_ = true;
                after_writing_ = deadline_;
                deadline_ = Clock::now() + settings_.write_timeout;
                return;
            case Written::kFailed:
                return Close();
        }
    }

    void AfterOutput()
    {
        if (closing_)
            Linger();
    }

    Written WriteOutput()
    {
        OutputQueue& queue = records_.output();
        while (!queue.empty()) {
            std::span<const iovec> parts = queue.Pending();
            msghdr message{};
            message.msg_iov = const_cast<iovec*>(parts.data());
            message.msg_iovlen = parts.size();
            ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN ? Written::kBlocked : Written::kFailed;
            }
            queue.Consume(static_cast<size_t>(n));
            if (writing_)
                deadline_ = Clock::now() + settings_.write_timeout;
        }
        return Written::kAll;
    }

    // Sends what is queued, blocking up to the write timeout while the web server takes
    // nothing. false once it can no longer be written to.
    bool FlushBlocking()
    {
        for (;;) {
            switch (WriteOutput()) {
                case Written::kAll:
                    return true;
                case Written::kBlocked:
                    if (WaitForSocket(fd_, POLLOUT, settings_.write_timeout))
                        continue;
                    [[fallthrough]];
                case Written::kFailed:
                    gone_ = true;
                    return false;
            }
        }
    }

    // Closes the sending side and drops what still arrives for a short while, so the web
    // server reads the whole answer before the connection goes.
    void Linger()
    {
        pending_ = {};
        if (shutdown(fd_, SHUT_WR) != 0)
            return Close();
        state_ = State::kLinger;
        deadline_ = Clock::now() + kLingerTime;
    }

    void UpdateInterest()
    {
        if (state_ == State::kClosed)
            return;
        uint32_t want = writing_ ? EPOLLOUT : EPOLLIN;
        if (want != interest_) {
            interest_ = want;
            server_.loop.Modify(fd_, want, this);
        }
    }

    void CloseDescriptor()
    {
        if (fd_ >= 0) {
            server_.loop.Remove(fd_);
            close(fd_);
            fd_ = -1;
        }
    }

    void Close()
    {
        if (state_ == State::kClosed)
            return;
        state_ = State::kClosed;
        CloseDescriptor();
        server_.loop.Release(this);
    }

    // --- the module's requests, through the bridge.

    std::string_view Param(std::string_view name) const
    {
        return records_.variables().Get(name).value_or(std::string_view());
    }

    void CallModule()
    {
        isapi::Request request;
        request.method = Param("REQUEST_METHOD");
        request.query = Param("QUERY_STRING");
        // The bridge takes the control block's content type from a Content-Type header.
        content_type_ = {"Content-Type", Param("CONTENT_TYPE")};
        if (!content_type_.value.empty())
            request.headers = {&content_type_, 1};
        request.content_length = static_cast<uint32_t>(content_length_);
        request.preloaded = {preload_.data(), preload_.size()};
        request.variables = this;
        body_left_ = content_length_ - preload_.size();

        gone_ = false;
        protocol_error_ = Error::kNone;
        isapi::Outcome outcome = server_.bridge.Call(request, *this);

        if (protocol_error_ != Error::kNone) {
            LogProtocolError(protocol_error_);
            return Close();
        }
        if (gone_ || outcome.send_failed)
            return Close();
        if (outcome.failed && !outcome.head_sent)
            return RespondError(500);
        // An answer cut short (or longer than it said) must not reach the web server as a whole
        // one: the connection ends without END_REQUEST, and the web server fails the request.
        if (outcome.failed ||
            (outcome.head.has_content_length && outcome.head.content_length != outcome.body_sent))
            return Close();
        records_.EndRequest(0);
        FinishRequest();
    }

    // VariableSource: the server variables straight from PARAMS.
    std::optional<std::string_view> Get(std::string_view name) const override
    {
        return records_.variables().Get(name);
    }

    // Channel: the body after the preloaded bytes, from the STDIN records as they come,
    // blocking up to the body timeout for each read of the socket.
    ssize_t ReadBody(std::span<unsigned char> out) override
    {
        if (gone_ || protocol_error_ != Error::kNone || records_.aborted())
            return -1;
        if (out.empty() || body_left_ == 0 || stdin_ended_)
            return 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), body_left_));
        for (;;) {
            Event ev = records_.Next(pending_, want);
            switch (ev.kind) {
                case EventKind::kStdin:
                    memcpy(out.data(), ev.data.data(), ev.data.size());
                    body_left_ -= ev.data.size();
                    return static_cast<ssize_t>(ev.data.size());
                case EventKind::kStdinEnd:
                    stdin_ended_ = true;
                    return 0;
                case EventKind::kAbort:
                    return -1;
                case EventKind::kError:
                    protocol_error_ = ev.error;
                    return -1;
                case EventKind::kNeedMore:
                    // What the state machine answered by itself goes out before the wait.
                    if (!FlushBlocking() || !ReadBlocking())
                        return -1;
                    break;
                default:
                    break;
            }
        }
    }

    // One read of the socket into the emptied input buffer, waiting up to the body timeout.
    bool ReadBlocking()
    {
        for (;;) {
            ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
            if (n > 0) {
                pending_ = std::string_view(buf_.data(), static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN && WaitForSocket(fd_, POLLIN, settings_.body_timeout))
                continue;
            gone_ = true;
            return false;
        }
    }

    // Channel: the module's answer as STDOUT records, the head first.
    bool Send(const isapi::ResponseHead* head, std::span<const char> data) override
    {
        if (gone_)
            return false;
        if (head)
            records_.StartResponse(head->status, head->lines);
        std::string_view bytes(data.data(), data.size());
        bool referenced = bytes.size() > kCopyLimit;
        if (!bytes.empty())
            records_.WriteResponse(bytes, referenced ? Bytes::kReference : Bytes::kCopy);
        // The module may reuse a referenced buffer as soon as this returns.
        if (referenced || records_.output().size() >= kFlushAt)
            return FlushBlocking();
        return true;
    }

    Server& server_;
    const Settings& settings_;
    int fd_;
    std::string peer_;  // the web server's address, "" on a unix socket
    State state_ = State::kWaiting;
    uint32_t interest_ = 0;
    Clock::time_point deadline_;
    bool writing_ = false;             // output waits for EPOLLOUT
    Clock::time_point after_writing_;  // the deadline of the state that output interrupted
    bool closing_ = false;             // the connection closes once the output is out

    fastcgi::Connection records_;
    std::vector<char> buf_;
    // What has been read and not yet given to the state machine; it points into buf_, which is
    // read into again only once this is empty.
    std::string_view pending_;

    // The request in hand.
    uint64_t content_length_ = 0;
    uint64_t body_left_ = 0;  // after the preloaded bytes
    std::vector<unsigned char> preload_;
    bool stdin_ended_ = false;
    isapi::HeaderField content_type_;
    bool gone_ = false;  // the web server can no longer be read or written
    Error protocol_error_ = Error::kNone;
};

}  // namespace

quorvhost::Connection* StartConnection(Server& server, int fd, const sockaddr_storage& peer)
{
    auto connection = std::make_unique<FastcgiConnection>(server, fd, PeerAddress(peer));
    if (!connection->Register()) {
        log::Warn("{}", log::SystemFailure("epoll_ctl", "", errno));
        return nullptr;  // the destructor closes the socket
    }
    return server.loop.Adopt(std::move(connection));
}

}  // namespace quorvhost::fastcgi
