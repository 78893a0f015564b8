#include "quorvhost/http/connection.h"

#include <fmt/format.h>
#include <llhttp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "quorvhost/core/error_page.h"
#include "quorvhost/core/listener.h"
#include "quorvhost/core/log.h"
#include "quorvhost/core/ops.h"
#include "quorvhost/core/socket_connection.h"
#include "quorvhost/core/spool.h"
#include "quorvhost/http/answer.h"
#include "quorvhost/http/dispatch.h"
#include "quorvhost/http/request_head.h"
#include "quorvhost/http/static_file.h"

namespace quorvhost::http {

namespace {

// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;
// The unused input buffer space a waiting connection may keep (see ReleaseSpareMemory).
constexpr size_t kSpareKept = 1024;

// One client connection: the request cycle as a state machine over the head parser
// (request_head.h), the dispatch rules (dispatch.h) and the answers (answer.h).
class HttpConnection final : public core::SocketConnection, private isapi::Channel {
public:
    HttpConnection(Server& server, int fd, std::string remote)
        : core::SocketConnection(server.loop, fd),
          server_(server),
          settings_(server.settings),
          remote_(std::move(remote))
    {
        deadline_ = core::Clock::now() + settings_.header_timeout;
    }

    ~HttpConnection() override { loop_.NoteFreed(sizeof *this + buf_.capacity()); }

    // Between requests the connection closes at once, unless the next request has already
    // reached the socket: that one is answered too, the last on the connection.
    void BeginStop() override
    {
        if (state_ != State::kHead || parser_.bytes() > 0 || Buffered() > 0)
            return;
        if (InputWaiting())
            deadline_ = core::Clock::now() + settings_.header_timeout;
        else
            Close();
    }

private:
    // kBody: the body of a request for the module is being received; kDrain: the body of one
    // answered without it is dropped; kWriting: an answer is being sent, and the next request
    // (pipelined or not) waits for its end.
    enum class State { kHead, kBody, kDrain, kWriting, kDone };

    void OnReady(uint32_t events) override
    {
        if (state_ == State::kWriting) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                return;
        } else {
            // An answer may wait while the body comes: the interim 100 Continue.
            if (!out_.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) &&
                Flush(settings_.write_timeout) == core::OutputSpool::Sent::kFailed)
                return;
            if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !ReadInput())
                return;
        }
        Process();
        UpdateInterest();
    }

    // --- input buffer: bytes [start_, end_) of buf_ are received and not yet used.

    size_t Buffered() const { return end_ - start_; }
    std::string_view Input() const { return {buf_.data() + start_, Buffered()}; }

    void Reserve(size_t room)
    {
        if (buf_.size() - end_ >= room)
            return;
        if (start_ > 0) {
            memmove(buf_.data(), buf_.data() + start_, Buffered());
            end_ -= start_;
            start_ = 0;
        }
        if (buf_.size() - end_ < room)
            buf_.resize(end_ + std::max(room, kReadChunk));
    }

    // Reads once from the socket. false when the connection was closed here.
    bool ReadInput()
    {
        Reserve(kReadChunk);
        ssize_t n = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            if (state_ == State::kBody || state_ == State::kDrain)
                deadline_ = core::Clock::now() + settings_.body_timeout;
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        // The client closed (or reset) its side; nothing of this connection can be finished.
        Close();
        return false;
    }

    void ReleaseSpareMemory() override
    {
        if (state_ == State::kWriting)
            return;
        size_t held = Buffered();
        if (buf_.capacity() > held + kSpareKept) {
            std::vector<char> fitted(buf_.begin() + static_cast<ptrdiff_t>(start_),
                                     buf_.begin() + static_cast<ptrdiff_t>(end_));
            loop_.NoteFreed(buf_.capacity() - held);
            buf_.swap(fitted);
            start_ = 0;
            end_ = held;
        }
    }

    // --- the request cycle.

    void Process()
    {
        for (;;) {
            if (closed())
                return;
            switch (state_) {
                case State::kHead:
                    if (!ReadHead() && state_ == State::kHead)
                        return;
                    break;
                case State::kBody: {
                    if (parser_.head().chunked) {
                        if (!DecodeChunkedBody())
                            return;
                        break;
                    }
                    size_t n = std::min<uint64_t>(Buffered(), body_.remaining());
                    if (n > 0) {
                        if (body_.Append(buf_.data() + start_, n) < 0) {
                            RefuseBody(500);
                            break;
                        }
                        start_ += n;
                    }
                    if (!body_.complete())
                        return;
                    CallModule();
                    break;
                }
                case State::kDrain: {
                    size_t n = std::min<uint64_t>(Buffered(), body_left_);
                    start_ += n;
                    body_left_ -= n;
                    if (body_left_ > 0)
                        return;
                    NextRequest();
                    break;
                }
                case State::kWriting:
                    switch (Flush(settings_.write_timeout)) {
                        case core::OutputSpool::Sent::kAll:
                            AfterResponse();
                            break;
                        case core::OutputSpool::Sent::kBlocked:
                        case core::OutputSpool::Sent::kFailed:
                            return;
                    }
                    break;
                case State::kDone:
                    return;
            }
        }
    }

    // Feeds the buffered bytes to the head parser. false when more bytes are needed; otherwise
    // the request has been dispatched or answered and the state has moved on.
    bool ReadHead()
    {
        if (Buffered() == 0)
            return false;
        if (parser_.bytes() == 0 && waiting_for_request_) {
            record_ = {};
            record_.started = core::Clock::now();
            waiting_for_request_ = false;
            deadline_ = core::Clock::now() + settings_.header_timeout;
        }
        HeadParser::Fed fed = parser_.Feed(Input());
        start_ += fed.used;
        switch (fed.step) {
            case HeadParser::Step::kMore:
                return false;
            case HeadParser::Step::kRefused:
                if (parser_.headers_read())
                    NoteFraming();
                RespondError(parser_.status(), true);
                return true;
            case HeadParser::Step::kDone:
                NoteFraming();
                Dispatch();
                return true;
        }
        return true;
    }

    // The head's framing, kept apart from the parser's: a chunked body's length is known at its
    // end, and a refused head that did not get as far as its headers keeps what was noted last.
    void NoteFraming()
    {
        content_length_ = parser_.head().content_length;
        transfer_encoding_ = parser_.head().transfer_encoding;
    }

    void Dispatch()
    {
        const RequestHead& head = parser_.head();
        Decision decision = Decide(head, settings_.script_name, settings_.max_body);
        if (decision.close)
            close_after_ = true;
        switch (decision.route) {
            case Route::kRefused:
                body_left_ = content_length_;
                return RespondError(decision.status, false);
            case Route::kModule:
                if (decision.send_continue) {
                    out_.Append(kContinue);
                    if (Flush(settings_.write_timeout) == core::OutputSpool::Sent::kFailed)
                        return;
                }
                // A chunked body's length is known at its end: it may take up to --max-body.
                body_.Start(head.chunked ? settings_.max_body : content_length_, settings_.preload);
                body_left_ = 0;
                state_ = State::kBody;
                deadline_ = core::Clock::now() + settings_.body_timeout;
                return;
            case Route::kOwnPath:
                body_left_ = content_length_;
                return RespondOwnPath();
            case Route::kStaticFile:
                body_left_ = content_length_;
                return ServeFile();
        }
    }

    void ServeFile()
    {
        const RequestHead& head = parser_.head();
        StaticFile file;
        switch (OpenStaticFile(settings_.docroot, head.path, file, server_.open_files)) {
            case FileLookup::kNotFound:
                return RespondError(404, false);
            case FileLookup::kForbidden:
                return RespondError(403, false);
            case FileLookup::kBadRequest:
                return RespondError(400, true);
            case FileLookup::kUnavailable:
                return RespondError(503, false);
            case FileLookup::kRedirect:
                return RespondError(301, false,
                                    fmt::format("Location: {}{}{}\r\n", file.location,
                                                head.query.empty() ? "" : "?", head.query));
            case FileLookup::kFound:
                break;
        }
        FileConditions conditions;
        for (const isapi::HeaderField& h : head.headers)
            AddFileCondition(conditions, h.name, h.value);
        FileAnswer answer = AnswerFileRequest(file, conditions);
        if (answer.status == 412 || answer.status == 416) {
            ReleaseFile(file);
            return RespondError(answer.status, false, answer.headers);
        }
        BuildHead(head_, core::StatusText(answer.status), answer.headers, AnswerEnding());
        out_.Append(head_);
        bool head_only = parser_.is_head();
        if (head_only || answer.status == 304 || answer.length == 0) {
            ReleaseFile(file);
        } else if (!out_.AppendFile(file.fd, answer.offset, static_cast<uint64_t>(answer.length),
                                    file.shared)) {
            // A shared file that came short and could not be kept for the rest: the answer
            // ends short, as for any file that shrinks while it is sent.
            core::log::Error("{}{}", core::log::SystemFailure("fcntl", "F_DUPFD_CLOEXEC", errno),
                             ClientText());
            close_after_ = true;
        }
        Record(answer.status, head_only || answer.status == 304 ? 0 : answer.length);
        StartWriting();
    }

    // Feeds the buffered bytes of a chunked body to the parser. false when more bytes are
    // needed; otherwise the module has been called or the request refused, and the state has
    // moved on.
    bool DecodeChunkedBody()
    {
        HeadParser::Fed fed = parser_.DecodeChunked(Input(), body_);
        switch (fed.step) {
            case HeadParser::Step::kMore:
                start_ += fed.used;
                return false;
            case HeadParser::Step::kRefused:
                RefuseBody(parser_.status());
                return true;
            case HeadParser::Step::kDone:
                start_ += fed.used;
                content_length_ = settings_.max_body - body_.remaining();
                CallModule();
                return true;
        }
        return true;
    }

    // Answers a request whose body cannot be taken (400: bad chunked framing; 413: longer than
    // --max-body; 500: the temporary file failed), and ends the connection.
    void RefuseBody(int code)
    {
        if (code == 500)
            core::log::Error(
                "{}{}", core::log::Failure("writing a request body to a temporary file", errno),
                ClientText());
        body_.Clear();
        body_left_ = 0;
        RespondError(code, true);
    }

    // Answers with an error page. close: the connection ends after it (the request cannot be
    // told apart from what follows it, or its body is not going to be read). extra: header
    // lines of the answer's own, each ending in CRLF.
    void RespondError(int code, bool close, std::string_view extra = {})
    {
        if (close)
            close_after_ = true;
        size_t page = BuildErrorAnswer(head_, code, extra, AnswerEnding());
        out_.Append(head_);
        Record(code, parser_.is_head() ? 0 : page);
        StartWriting();
    }

    // The status page or the ping.
    void RespondOwnPath()
    {
        const RequestHead& head = parser_.head();
        core::ops::OwnAnswer answer = core::ops::AnswerOwnPath(head.path, head.query, remote_);
        if (answer.status != 200)
            return RespondError(answer.status, false);
        size_t body = BuildOwnAnswer(head_, answer.content_type, answer.body, AnswerEnding());
        out_.Append(head_);
        Record(200, parser_.is_head() ? 0 : body);
        StartWriting();
    }

    // How the present answer ends. Whether this connection may carry another request after it
    // is decided here; when not, the answer says so and the connection is closed after it.
    AnswerEnd AnswerEnding()
    {
        if (!parser_.head().keep_alive || server_.stopping)
            close_after_ = true;
        return {settings_.server_software, !close_after_, parser_.is_head()};
    }

    void StartWriting()
    {
        state_ = State::kWriting;
        deadline_ = core::Clock::now() + settings_.write_timeout;
    }

    void AfterResponse()
    {
        if (close_after_ || server_.stopping) {
            state_ = State::kDone;
            return Linger();
        }
        if (body_left_ > 0) {
            state_ = State::kDrain;
            deadline_ = core::Clock::now() + settings_.body_timeout;
            return;
        }
        NextRequest();
    }

    void NextRequest()
    {
        state_ = State::kHead;
        parser_.Restart();
        body_left_ = 0;
        content_length_ = 0;
        if (server_.stopping) {
            state_ = State::kDone;
            return Linger();
        }
        waiting_for_request_ = true;
        deadline_ = core::Clock::now() + settings_.idle_timeout;
    }

    // Reads while a request is read; writes while an answer (or an interim one) goes out.
    void UpdateInterest()
    {
        if (closed() || state_ == State::kDone)
            return;
        if (state_ == State::kWriting)
            return SetInterest(EPOLLOUT);
        SetInterest(out_.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
    }

    // --- the module's requests, through the bridge.

    void CallModule()
    {
        const RequestHead& head = parser_.head();
        std::string_view server_name = HostName(head.host);
        if (server_name.empty())
            server_name = settings_.server_name;

        isapi::Request request;
        request.method = llhttp_method_name(head.method);
        request.query = head.query;
        request.headers = head.headers;
        request.content_length = static_cast<uint32_t>(content_length_);
        request.preloaded = body_.head();
        request.server_software = settings_.server_software;
        request.script_name = settings_.script_name;
        request.server_name = server_name;
        request.server_port = settings_.server_port;
        request.remote_addr = remote_;

        client_gone_ = false;
        record_.kind = core::RequestKind::kModuleHttp;
        record_.spooled = body_.on_disk();
        isapi::Outcome outcome = core::ops::CallModule(server_.bridge, request, *this, record_);
        body_.Clear();
        RecordCall(outcome);

        if (client_gone_ || outcome.send_failed)
            return Close();
        if (outcome.failed) {
            if (!outcome.head_sent)
                return RespondError(500, true);
            return Close();
        }
        if (!outcome.BodyMatchesLength())
            close_after_ = true;
        StartWriting();
    }

    // Channel: the rest of the body, from what was received before the call.
    ssize_t ReadBody(std::span<unsigned char> out) override { return body_.Read(out); }

    // Channel: the module's answer, sent at once as far as the socket takes it and queued for
    // the loop past that.
    bool Send(const isapi::ResponseHead* head, std::span<const char> data) override
    {
        if (client_gone_)
            return false;
        iovec parts[2];
        size_t count = 0;
        if (head) {
            if (!head->has_content_length)
                close_after_ = true;
            BuildHead(head_, head->status, head->lines, AnswerEnding());
            parts[count++] = {head_.data(), head_.size()};
        }
        // A HEAD request gets the module's head only.
        if (!data.empty() && !parser_.is_head())
            parts[count++] = {const_cast<char*>(data.data()), data.size()};
        if (count == 0)
            return true;
        if (out_.SendOrQueue(fd_, {parts, count}) == core::OutputSpool::Sent::kFailed) {
            // A spool over its budget has said so itself.
            if (errno != EPIPE && errno != ECONNRESET && errno != EFBIG)
                core::log::Error("{}{}", core::log::Failure("queueing an answer", errno),
                                 ClientText());
            client_gone_ = true;
        }
        return !client_gone_;
    }

    // --- what the operator sees (core/ops.h).

    core::ConnectionPhase phase() const override
    {
        if (state_ == State::kWriting || state_ == State::kDone)
            return core::ConnectionPhase::kWriting;
        if (state_ == State::kHead && waiting_for_request_ && Buffered() == 0)
            return core::ConnectionPhase::kWaiting;
        return core::ConnectionPhase::kReading;
    }
    std::string_view client() const override { return remote_; }

    // The request's answer is ready. Its record is filled only when something reads it.
    void Record(int status, uint64_t body_bytes)
    {
        if (!core::ops::Recording() && status < 400 && content_length_ == 0 && !transfer_encoding_)
            return;
        char protocol[16];
        auto* end = fmt::format_to_n(protocol, sizeof protocol - 1, "HTTP/{}.{}",
                                     parser_.http_major(), parser_.http_minor())
                        .out;
        record_.client = remote_;
        if (!parser_.target().empty()) {
            record_.method = llhttp_method_name(parser_.method());
            record_.target = parser_.target();
            record_.protocol = {protocol, static_cast<size_t>(end - protocol)};
        }
        record_.referer = core::ops::HeaderValue(parser_.head().headers, "Referer");
        record_.user_agent = core::ops::HeaderValue(parser_.head().headers, "User-Agent");
        record_.status = status;
        record_.body_bytes = body_bytes;
        record_.content_length = transfer_encoding_ ? -1 : static_cast<int64_t>(content_length_);
        core::ops::RequestDone(record_);
    }

    // After the module call; a call that failed before it sent anything gets the error page,
    // which is recorded in its turn.
    void RecordCall(const isapi::Outcome& outcome)
    {
        bool gone = client_gone_ || outcome.send_failed;
        if (outcome.failed && !outcome.head_sent && !gone)
            return;
        // 499: the client went away before it had an answer, as other servers log it.
        Record(outcome.head_sent ? core::ops::StatusCode(outcome.head.status) : 499,
               parser_.is_head() ? 0 : outcome.body_sent);
    }

    Server& server_;
    const Settings& settings_;
    std::string remote_;
    State state_ = State::kHead;
    core::RequestRecord record_;

    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0;

    // The request in hand.
    HeadParser parser_;
    bool waiting_for_request_ = true;
    bool transfer_encoding_ = false;
    uint64_t content_length_ = 0;
    uint64_t body_left_ = 0;  // of a body that is dropped (a request not for the module)
    core::BodyStore body_;    // of a request for the module

    // The answer.
    bool close_after_ = false;
    bool client_gone_ = false;
    std::string head_;  // the head being built
};

}  // namespace

core::Connection* StartConnection(Server& server, int fd, const sockaddr_storage& peer)
{
    return core::SocketConnection::Start(
        std::make_unique<HttpConnection>(server, fd, core::PeerAddress(peer)));
}

}  // namespace quorvhost::http
