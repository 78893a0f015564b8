#include "quorvhost/http/connection.h"

#include <fmt/format.h>
#include <llhttp.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "quorvhost/core/error_page.h"
#include "quorvhost/core/listener.h"
#include "quorvhost/core/log.h"
#include "quorvhost/http/static_file.h"

namespace quorvhost::http {

namespace {

// Bytes asked of the socket per read while no larger amount is known to be wanted.
constexpr size_t kReadChunk = 16 * 1024;
// How long a connection closed after an error answer keeps reading (and dropping) what the
// client still sends, so that the answer is not lost to a reset of the connection.
constexpr std::chrono::seconds kLingerTime{2};
// The largest piece handed to one sendfile() call, so that one fast client cannot hold the
// worker for long.
constexpr size_t kSendfileChunk = 1024 * 1024;
// The unused buffer space a waiting connection may keep (see ReleaseSpareMemory).
constexpr size_t kSpareKept = 1024;

// The Date header's value, formatted once a second.
std::string_view HttpDate()
{
    static time_t cached_at = -1;
    static char text[40];
    time_t now = time(nullptr);
    if (now != cached_at) {
        struct tm gmt;
        gmtime_r(&now, &gmt);
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
        cached_at = now;
    }
    return text;
}

bool NameIs(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class HttpConnection final : public Connection, private isapi::Channel {
public:
    HttpConnection(Server& server, int fd, std::string remote)
        : server_(server), settings_(server.settings), fd_(fd), remote_(std::move(remote))
    {
        llhttp_settings_init(&callbacks_);
        callbacks_.on_message_begin = &HttpConnection::OnMessageBegin;
        callbacks_.on_url = &HttpConnection::OnUrl;
        callbacks_.on_header_field = &HttpConnection::OnHeaderField;
        callbacks_.on_header_field_complete = &HttpConnection::OnHeaderFieldComplete;
        callbacks_.on_header_value = &HttpConnection::OnHeaderValue;
        callbacks_.on_headers_complete = &HttpConnection::OnHeadersComplete;
        callbacks_.on_message_complete = &HttpConnection::OnMessageComplete;
        llhttp_init(&parser_, HTTP_REQUEST, &callbacks_);
        parser_.data = this;
        deadline_ = Clock::now() + settings_.header_timeout;
    }

    ~HttpConnection() override
    {
        CloseDescriptors();
        server_.loop.NoteFreed(sizeof *this + buf_.capacity() + out_.capacity());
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
        if (state_ == State::kWriting) {
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                if (!FlushOutput())
                    return UpdateInterest();
                AfterResponse();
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
            return Close();
        if (!input_since_sweep_)
            ReleaseSpareMemory();
        input_since_sweep_ = false;
    }

    void BeginStop() override
    {
        if (state_ == State::kHead && head_bytes_ == 0 && Buffered() == 0)
            Close();
    }

private:
    enum class State { kHead, kPreload, kDrain, kWriting, kLinger, kClosed };

    struct HeaderOffsets {
        size_t name_at, name_len, value_at, value_len;
    };

    // --- llhttp callbacks: they only copy the head's pieces; the decisions come after it.

    static HttpConnection* Of(llhttp_t* p) { return static_cast<HttpConnection*>(p->data); }

    static int OnMessageBegin(llhttp_t* p)
    {
        HttpConnection* c = Of(p);
        c->url_.clear();
        c->head_text_.clear();
        c->header_offsets_.clear();
        c->in_value_ = false;
        return 0;
    }
    static int OnUrl(llhttp_t* p, const char* at, size_t length)
    {
        Of(p)->url_.append(at, length);
        return 0;
    }
    static int OnHeaderField(llhttp_t* p, const char* at, size_t length)
    {
        HttpConnection* c = Of(p);
        if (c->header_offsets_.empty() || c->in_value_) {
            c->header_offsets_.push_back({c->head_text_.size(), 0, c->head_text_.size(), 0});
            c->in_value_ = false;
        }
        c->head_text_.append(at, length);
        c->header_offsets_.back().name_len += length;
        c->header_offsets_.back().value_at = c->head_text_.size();
        return 0;
    }
    // The name is whole: what comes next is its value, even an empty one that brings no
    // value piece, and the next name piece starts another header.
    static int OnHeaderFieldComplete(llhttp_t* p)
    {
        Of(p)->in_value_ = true;
        return 0;
    }
    static int OnHeaderValue(llhttp_t* p, const char* at, size_t length)
    {
        HttpConnection* c = Of(p);
        c->head_text_.append(at, length);
        c->header_offsets_.back().value_len += length;
        return 0;
    }
    static int OnHeadersComplete(llhttp_t* p)
    {
        HttpConnection* c = Of(p);
        c->has_length_ = (p->flags & F_CONTENT_LENGTH) != 0;
        c->content_length_ = c->has_length_ ? p->content_length : 0;
        c->transfer_encoding_ = (p->flags & (F_CHUNKED | F_TRANSFER_ENCODING)) != 0;
        c->keep_alive_ = llhttp_should_keep_alive(p) != 0;
        c->http10_ = p->http_major == 1 && p->http_minor == 0;
        c->method_ = static_cast<llhttp_method_t>(p->method);
        // The body is read here, not by the parser: it goes to the module as it arrives.
        return 1;
    }
    static int OnMessageComplete(llhttp_t*) { return HPE_PAUSED; }

    // --- input buffer: bytes [start_, end_) of buf_ are received and not yet used.

    size_t Buffered() const { return end_ - start_; }

    void Reserve(size_t room)
    {
        if (buf_.size() - end_ >= room)
            return;
        if (!in_module_call_ && start_ > 0) {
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
        size_t want = kReadChunk;
        if (state_ == State::kPreload) {
            size_t need = PreloadWanted();
            if (need > Buffered())
                want = std::max(want, need - Buffered());
        }
        Reserve(want);
        ssize_t n = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            input_since_sweep_ = true;
            if (state_ == State::kPreload || state_ == State::kDrain)
                deadline_ = Clock::now() + settings_.body_timeout;
            if (state_ == State::kLinger) {
                start_ = end_ = 0;
            }
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        // The client closed (or reset) its side; nothing of this connection can be finished.
        Close();
        return false;
    }

    // A connection that got nothing for a whole sweep waits for a slow or idle client: it keeps
    // only the bytes it holds, so that thousands of them do not hold a read buffer each. One
    // that is busy keeps its buffers.
    void ReleaseSpareMemory()
    {
        if (in_module_call_ || state_ == State::kWriting || state_ == State::kClosed)
            return;
        size_t held = Buffered();
        if (buf_.capacity() > held + kSpareKept) {
            std::vector<char> fitted(buf_.begin() + static_cast<ptrdiff_t>(start_),
                                     buf_.begin() + static_cast<ptrdiff_t>(end_));
            server_.loop.NoteFreed(buf_.capacity() - held);
            buf_.swap(fitted);
            start_ = 0;
            end_ = held;
        }
        if (out_.capacity() > kSpareKept) {
            server_.loop.NoteFreed(out_.capacity());
            std::string().swap(out_);
        }
    }

    // --- the request cycle.

    void Process()
    {
        for (;;) {
            switch (state_) {
                case State::kHead:
                    if (!ParseHead() && state_ == State::kHead)
                        return;
                    break;
                case State::kPreload:
                    if (Buffered() < PreloadWanted())
                        return;
                    CallModule();
                    break;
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
                    if (!FlushOutput())
                        return;
                    AfterResponse();
                    break;
                case State::kLinger:
                    start_ = end_ = 0;
                    return;
                case State::kClosed:
                    return;
            }
        }
    }

    // Feeds the buffered bytes to the parser. false when more bytes are needed; otherwise the
    // request has been dispatched or answered and the state has moved on.
    bool ParseHead()
    {
        if (Buffered() == 0)
            return false;
        if (head_bytes_ == 0 && waiting_for_request_) {
            waiting_for_request_ = false;
            deadline_ = Clock::now() + settings_.header_timeout;
        }
        const char* begin = buf_.data() + start_;
        size_t length = Buffered();
        llhttp_errno_t err = llhttp_execute(&parser_, begin, length);
        if (err == HPE_OK) {
            head_bytes_ += length;
            start_ = end_;
            if (head_bytes_ > kMaxHead)
                RespondError(431, true);
            return false;
        }
        if (err != HPE_PAUSED) {
            RespondError(400, true);
            return true;
        }
        size_t used = static_cast<size_t>(llhttp_get_error_pos(&parser_) - begin);
        head_bytes_ += used;
        start_ += used;
        llhttp_resume(&parser_);
        if (head_bytes_ > kMaxHead) {
            RespondError(431, true);
            return true;
        }
        Dispatch();
        return true;
    }

    void Dispatch()
    {
        headers_.clear();
        host_ = {};
        bool expect_continue = false;
        for (const HeaderOffsets& h : header_offsets_) {
            std::string_view name(head_text_.data() + h.name_at, h.name_len);
            std::string_view value(head_text_.data() + h.value_at, h.value_len);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            headers_.push_back({name, value});
            if (NameIs(name, "Host") && host_.empty())
                host_ = value;
            else if (NameIs(name, "Expect") && NameIs(value, "100-continue"))
                expect_continue = true;
        }
        is_head_method_ = method_ == HTTP_HEAD;
        body_left_ = content_length_;

        std::string_view target = url_;
        // An absolute-form target names the server too; only its path counts here.
        if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
            size_t slash = target.find('/', target.find("//") + 2);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
        size_t question = target.find('?');
        path_ = target.substr(0, question);
        query_ =
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        if (path_.empty() || path_[0] != '/')
            return RespondError(400, true);
        if (transfer_encoding_)
            return RespondError(411, true);
        if (content_length_ > settings_.max_body)
            return RespondError(413, true);

        if (path_ == settings_.script_name) {
            if (expect_continue && body_left_ > 0 && !http10_) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                iovec v{const_cast<char*>(kContinue.data()), kContinue.size()};
                if (!WriteBlocking(&v, 1))
                    return Close();
            }
            state_ = State::kPreload;
            deadline_ = Clock::now() + settings_.body_timeout;
            return;
        }
        // A body that the client holds back until asked for is not asked for: the answer
        // ends the connection instead of waiting for it.
        if (expect_continue && body_left_ > 0)
            close_after_ = true;
        if (method_ != HTTP_GET && method_ != HTTP_HEAD)
            return RespondError(405, false);
        ServeFile();
    }

    size_t PreloadWanted() const
    {
        return static_cast<size_t>(std::min<uint64_t>(content_length_, settings_.preload));
    }

    void ServeFile()
    {
        StaticFile file;
        switch (OpenStaticFile(settings_.docroot, path_, file)) {
            case FileLookup::kNotFound:
                return RespondError(404, false);
            case FileLookup::kForbidden:
                return RespondError(403, false);
            case FileLookup::kBadRequest:
                return RespondError(400, true);
            case FileLookup::kFound:
                break;
        }
        out_.clear();
        out_pos_ = 0;
        fmt::format_to(std::back_inserter(out_),
                       "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                       file.content_type, file.size);
        AppendCommonHeaders(KeepAfterResponse());
        if (is_head_method_ || file.size == 0) {
            close(file.fd);
        } else {
            file_fd_ = file.fd;
            file_offset_ = 0;
            file_left_ = static_cast<size_t>(file.size);
        }
        StartWriting();
    }

    // Answers with an error page. close: the connection ends after it (the request cannot be
    // told apart from what follows it, or its body is not going to be read).
    void RespondError(int code, bool close)
    {
        if (close)
            close_after_ = true;
        std::string_view status = StatusText(code);
        std::string body = ErrorPage(status);
        out_.clear();
        out_pos_ = 0;
        fmt::format_to(std::back_inserter(out_),
                       "HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\n", status,
                       body.size());
        if (code == 405)
            out_ += "Allow: GET, HEAD\r\n";
        AppendCommonHeaders(KeepAfterResponse());
        if (!is_head_method_)
            out_ += body;
        StartWriting();
    }

    // Whether this connection may carry another request after the present answer; when not,
    // the answer says so and the connection is closed after it.
    bool KeepAfterResponse()
    {
        if (!keep_alive_ || server_.stopping)
            close_after_ = true;
        return !close_after_;
    }

    void AppendCommonHeaders(bool keep)
    {
        out_ += "Date: ";
        out_ += HttpDate();
        out_ += "\r\nServer: ";
        out_ += settings_.server_software;
        out_ += keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    }

    void StartWriting()
    {
        state_ = State::kWriting;
        deadline_ = Clock::now() + settings_.write_timeout;
    }

    // Sends what is pending without blocking. true when all of it went out; false when the
    // socket is full (EPOLLOUT is then awaited) or the connection was closed.
    bool FlushOutput()
    {
        // After a failed send: true to try again at once; false to wait for EPOLLOUT, or when
        // the connection has been closed for a real error.
        auto again = [this] {
            if (errno == EINTR)
                return true;
            if (errno != EAGAIN)
                Close();
            return false;
        };
        while (out_pos_ < out_.size()) {
            int flags = MSG_NOSIGNAL | (file_left_ > 0 ? MSG_MORE : 0);
            ssize_t n = send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, flags);
            if (n < 0) {
                if (again())
                    continue;
                return false;
            }
            out_pos_ += static_cast<size_t>(n);
            deadline_ = Clock::now() + settings_.write_timeout;
        }
        while (file_left_ > 0) {
            ssize_t n =
                sendfile(fd_, file_fd_, &file_offset_, std::min(file_left_, kSendfileChunk));
            if (n < 0) {
                if (again())
                    continue;
                return false;
            }
            if (n == 0) {
                // The file shrank under us: the announced length cannot be kept.
                Close();
                return false;
            }
            file_left_ -= static_cast<size_t>(n);
            deadline_ = Clock::now() + settings_.write_timeout;
        }
        if (file_fd_ >= 0) {
            close(file_fd_);
            file_fd_ = -1;
        }
        out_.clear();
        out_pos_ = 0;
        return true;
    }

    void AfterResponse()
    {
        if (close_after_ || server_.stopping)
            return Linger();
        if (body_left_ > 0) {
            state_ = State::kDrain;
            deadline_ = Clock::now() + settings_.body_timeout;
            return;
        }
        NextRequest();
    }

    void NextRequest()
    {
        state_ = State::kHead;
        head_bytes_ = 0;
        body_left_ = 0;
        is_head_method_ = false;
        content_length_ = 0;
        if (server_.stopping)
            return Linger();
        waiting_for_request_ = true;
        deadline_ = Clock::now() + settings_.idle_timeout;
    }

    // Closes the sending side and drops what still arrives for a short while, so the client
    // reads the answer before the connection goes.
    void Linger()
    {
        if (shutdown(fd_, SHUT_WR) != 0)
            return Close();
        state_ = State::kLinger;
        start_ = end_ = 0;
        deadline_ = Clock::now() + kLingerTime;
    }

    void UpdateInterest()
    {
        if (state_ == State::kClosed)
            return;
        uint32_t want = state_ == State::kWriting ? EPOLLOUT : EPOLLIN;
        if (want != interest_) {
            interest_ = want;
            server_.loop.Modify(fd_, want, this);
        }
    }

    void CloseDescriptors()
    {
        if (file_fd_ >= 0) {
            close(file_fd_);
            file_fd_ = -1;
        }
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
        CloseDescriptors();
        server_.loop.Release(this);
    }

    // --- the module's requests, through the bridge.

    void CallModule()
    {
        size_t preloaded = PreloadWanted();
        const unsigned char* data = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
        start_ += preloaded;
        body_left_ = content_length_ - preloaded;

        std::string_view server_name = host_;
        if (!server_name.empty() && server_name.front() == '[') {
            server_name = server_name.substr(0, server_name.find(']') + 1);
        } else {
            server_name = server_name.substr(0, server_name.find(':'));
        }
        if (server_name.empty())
            server_name = settings_.server_name;

        isapi::Request request;
        request.method = llhttp_method_name(method_);
        request.query = query_;
        request.headers = headers_;
        request.content_length = static_cast<uint32_t>(content_length_);
        request.preloaded = {data, preloaded};
        request.server_software = settings_.server_software;
        request.script_name = settings_.script_name;
        request.server_name = server_name;
        request.server_port = settings_.server_port;
        request.remote_addr = remote_;

        head_sent_ = false;
        client_gone_ = false;
        in_module_call_ = true;
        isapi::Outcome outcome = server_.bridge.Call(request, *this);
        in_module_call_ = false;

        if (client_gone_ || outcome.send_failed)
            return Close();
        if (outcome.failed) {
            if (!outcome.head_sent)
                return RespondError(500, true);
            return Close();
        }
        if (!outcome.BodyMatchesLength())
            close_after_ = true;
        AfterResponse();
    }

    // Channel: the rest of the body, blocking up to the body timeout for each piece.
    ssize_t ReadBody(std::span<unsigned char> out) override
    {
        if (body_left_ == 0 || out.empty())
            return 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), body_left_));
        if (Buffered() > 0) {
            size_t n = std::min(want, Buffered());
            memcpy(out.data(), buf_.data() + start_, n);
            start_ += n;
            body_left_ -= n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            ssize_t n = recv(fd_, out.data(), want, 0);
            if (n > 0) {
                body_left_ -= static_cast<size_t>(n);
                return n;
            }
            if (n == 0) {
                client_gone_ = true;
                return -1;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN || !WaitForSocket(fd_, POLLIN, settings_.body_timeout)) {
                client_gone_ = true;
                return -1;
            }
        }
    }

    // Channel: the module's answer, blocking up to the write timeout while the client reads.
    bool Send(const isapi::ResponseHead* head, std::span<const char> data) override
    {
        if (client_gone_)
            return false;
        iovec parts[2];
        int count = 0;
        if (head) {
            out_.clear();
            out_ += "HTTP/1.1 ";
            out_ += head->status;
            out_ += "\r\n";
            out_ += head->lines;
            if (!head->has_content_length)
                close_after_ = true;
            AppendCommonHeaders(KeepAfterResponse());
            parts[count++] = {out_.data(), out_.size()};
            head_sent_ = true;
        }
        // A HEAD request gets the module's head only.
        if (!data.empty() && !is_head_method_)
            parts[count++] = {const_cast<char*>(data.data()), data.size()};
        bool ok = count == 0 || WriteBlocking(parts, count);
        out_.clear();
        if (!ok)
            client_gone_ = true;
        return ok;
    }

    bool WriteBlocking(iovec* parts, int count)
    {
        while (count > 0) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(count);
            ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN && WaitForSocket(fd_, POLLOUT, settings_.write_timeout))
                    continue;
                return false;
            }
            size_t left = static_cast<size_t>(n);
            while (count > 0 && left >= parts[0].iov_len) {
                left -= parts[0].iov_len;
                parts++;
                count--;
            }
            if (count > 0) {
                parts[0].iov_base = static_cast<char*>(parts[0].iov_base) + left;
                parts[0].iov_len -= left;
            }
        }
        return true;
    }

    Server& server_;
    const Settings& settings_;
    int fd_;
    std::string remote_;
    State state_ = State::kHead;
    uint32_t interest_ = 0;
    Clock::time_point deadline_;

    llhttp_t parser_;
    llhttp_settings_t callbacks_;

    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0;

    // The request in hand.
    size_t head_bytes_ = 0;
    bool waiting_for_request_ = true;
    std::string url_;
    std::string head_text_;
    std::vector<HeaderOffsets> header_offsets_;
    bool in_value_ = false;
    std::vector<isapi::HeaderField> headers_;
    std::string_view host_;
    std::string_view path_;
    std::string_view query_;
    llhttp_method_t method_ = HTTP_GET;
    bool is_head_method_ = false;
    bool has_length_ = false;
    bool transfer_encoding_ = false;
    bool keep_alive_ = false;
    bool http10_ = false;
    uint64_t content_length_ = 0;
    uint64_t body_left_ = 0;

    // The answer.
    bool close_after_ = false;
    bool head_sent_ = false;
    bool client_gone_ = false;
    bool in_module_call_ = false;
    bool input_since_sweep_ = false;
    std::string out_;
    size_t out_pos_ = 0;
    int file_fd_ = -1;
    off_t file_offset_ = 0;
    size_t file_left_ = 0;
};

}  // namespace

Connection* StartConnection(Server& server, int fd, const sockaddr_storage& peer)
{
    auto connection = std::make_unique<HttpConnection>(server, fd, PeerAddress(peer));
    if (!connection->Register()) {
        log::Warn("{}", log::SystemFailure("epoll_ctl", "", errno));
        return nullptr;  // the destructor closes the socket
    }
    return server.loop.Adopt(std::move(connection));
}

}  // namespace quorvhost::http
