#include "quorvhost/http/connection.h"

#include <fmt/format.h>
#include <llhttp.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "quorvhost/core/error_page.h"
#include "quorvhost/core/listener.h"
#include "quorvhost/core/log.h"
#include "quorvhost/core/ops.h"
#include "quorvhost/core/socket_connection.h"
#include "quorvhost/core/spool.h"
#include "quorvhost/http/static_file.h"

namespace quorvhost::http {

namespace {

// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;
// The unused input buffer space a waiting connection may keep (see ReleaseSpareMemory).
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

class HttpConnection final : public SocketConnection, private isapi::Channel {
public:
    HttpConnection(Server& server, int fd, std::string remote)
        : SocketConnection(server.loop, fd),
          server_(server),
          settings_(server.settings),
          remote_(std::move(remote))
    {
        llhttp_settings_init(&callbacks_);
        callbacks_.on_message_begin = &HttpConnection::OnMessageBegin;
        callbacks_.on_method_complete = &HttpConnection::OnMethodComplete;
        callbacks_.on_url = &HttpConnection::OnUrl;
        callbacks_.on_url_complete = &HttpConnection::OnUrlComplete;
        callbacks_.on_version_complete = &HttpConnection::OnVersionComplete;
        callbacks_.on_header_field = &HttpConnection::OnHeaderField;
        callbacks_.on_header_field_complete = &HttpConnection::OnHeaderFieldComplete;
        callbacks_.on_header_value = &HttpConnection::OnHeaderValue;
        callbacks_.on_headers_complete = &HttpConnection::OnHeadersComplete;
        callbacks_.on_body = &HttpConnection::OnBody;
        callbacks_.on_message_complete = &HttpConnection::OnMessageComplete;
        llhttp_init(&parser_, HTTP_REQUEST, &callbacks_);
        parser_.data = this;
        deadline_ = Clock::now() + settings_.header_timeout;
    }

    ~HttpConnection() override { loop_.NoteFreed(sizeof *this + buf_.capacity()); }

    // Between requests the connection closes at once, unless the next request has already
    // reached the socket: that one is answered too, the last on the connection.
    void BeginStop() override
    {
        if (state_ != State::kHead || head_bytes_ > 0 || Buffered() > 0)
            return;
        if (InputWaiting())
            deadline_ = Clock::now() + settings_.header_timeout;
        else
            Close();
    }

private:
    // kBody: the body of a request for the module is being received; kWriting: an answer is
    // being sent, and the next request (pipelined or not) waits for its end.
    enum class State { kHead, kBody, kDrain, kWriting, kDone };

    struct HeaderOffsets {
        size_t name_at, name_len, value_at, value_len;
    };

    void OnReady(uint32_t events) override
    {
        if (state_ == State::kWriting) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                return;
        } else {
            // An answer may wait while the body comes: the interim 100 Continue.
            if (!out_.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) &&
                Flush(settings_.write_timeout) == OutputSpool::Sent::kFailed)
                return;
            if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !ReadInput())
                return;
        }
        Process();
        UpdateInterest();
    }

    // --- llhttp callbacks: they only copy the head's pieces; the decisions come after it.

    static HttpConnection* Of(llhttp_t* p) { return static_cast<HttpConnection*>(p->data); }

    static int OnMessageBegin(llhttp_t* p)
    {
        HttpConnection* c = Of(p);
        c->url_.clear();
        c->head_text_.clear();
        c->header_offsets_.clear();
        c->headers_.clear();
        c->in_value_ = false;
        c->method_complete_ = c->url_complete_ = c->version_complete_ = false;
        c->chunked_ = false;
        return 0;
    }
    static int OnMethodComplete(llhttp_t* p)
    {
        Of(p)->method_complete_ = true;
        return 0;
    }
    static int OnUrl(llhttp_t* p, const char* at, size_t length)
    {
        Of(p)->url_.append(at, length);
        return 0;
    }
    static int OnUrlComplete(llhttp_t* p)
    {
        Of(p)->url_complete_ = true;
        return 0;
    }
    static int OnVersionComplete(llhttp_t* p)
    {
        Of(p)->version_complete_ = true;
        return 0;
    }
    static int OnHeaderField(llhttp_t* p, const char* at, size_t length)
    {
        HttpConnection* c = Of(p);
        // The trailer fields of a chunked body are not kept: the head's views point into
        // head_text_, and the module has had its headers.
        if (c->chunked_)
            return 0;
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
        if (c->chunked_)
            return 0;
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
        c->http_major_ = p->http_major;
        c->http_minor_ = p->http_minor;
        // The host takes up no upgrade (h2c, websocket): the request is answered as any other
        // and the connection goes on in HTTP/1.1. Left set, llhttp would stop parsing after it.
        p->upgrade = 0;
        // A chunked body is decoded by the parser once the request has been looked at (OnBody);
        // any other body is read here, not by the parser: it goes to the module as it arrives.
        if (p->flags & F_CHUNKED) {
            c->chunked_ = true;
            return HPE_PAUSED;
        }
        return 1;
    }
    // The decoded bytes of a chunked body, kept for the module up to --max-body.
    static int OnBody(llhttp_t* p, const char* at, size_t length)
    {
        HttpConnection* c = Of(p);
        if (c->state_ != State::kBody || c->body_failed_ != 0)
            return 0;
        ssize_t taken = c->body_.Append(at, length);
        if (taken < 0)
            c->body_failed_ = 500;
        else if (static_cast<size_t>(taken) < length)
            c->body_failed_ = 413;
        return 0;
    }
    static int OnMessageComplete(llhttp_t*) { return HPE_PAUSED; }

    // --- input buffer: bytes [start_, end_) of buf_ are received and not yet used.

    size_t Buffered() const { return end_ - start_; }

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
                deadline_ = Clock::now() + settings_.body_timeout;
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
                    if (!ParseHead() && state_ == State::kHead)
                        return;
                    break;
                case State::kBody: {
                    if (chunked_) {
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
                        case OutputSpool::Sent::kAll:
                            AfterResponse();
                            break;
                        case OutputSpool::Sent::kBlocked:
                        case OutputSpool::Sent::kFailed:
                            return;
                    }
                    break;
                case State::kDone:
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
            record_ = {};
            record_.started = Clock::now();
            waiting_for_request_ = false;
            deadline_ = Clock::now() + settings_.header_timeout;
        }
        // The parser gets the request line only once it is whole or known to be none, and at
        // most one byte past the head limit: what it takes, and so the answer, is the same
        // however the reads cut the bytes.
        const char* begin = buf_.data() + start_;
        size_t length = std::min(Buffered(), kMaxHead + 1 - head_bytes_);
        if (head_bytes_ == 0) {
            if (length <= kMaxHead && !RequestLineDecided({begin, length}))
                return false;
            folded_ = at_line_start_ = false;
        }
        llhttp_errno_t err = llhttp_execute(&parser_, begin, length);
        // Once the method is known, an answer to HEAD has no body, an error answer too.
        is_head_method_ = method_complete_ && parser_.method == HTTP_HEAD;
        if (err == HPE_OK) {
            NoteFolds({begin, length});
            head_bytes_ += length;
            start_ += length;
            // Past the limit, or the whole request line parsed without a version: HTTP/0.9
            // ("GET /f" alone), whose request no head follows that would end it.
            if (head_bytes_ > kMaxHead)
                RespondError(url_complete_ ? 431 : 414, true);
            else if (!version_complete_)
                RespondError(505, true);
            return false;
        }
        if (err != HPE_PAUSED) {
            // What is left of the stream cannot be read as requests: answer and close. A
            // version followed by a bare CR is a bad line end, not another version.
            int code = 400;
            const char* at = llhttp_get_error_pos(&parser_);
            if (err == HPE_INVALID_VERSION && !(at > begin && at[-1] == '\r'))
                code = 505;
            else if (err == HPE_INVALID_METHOD && IsRequestLine({begin, length}))
                code = 501;
            RespondError(code, true);
            return true;
        }
        size_t used = static_cast<size_t>(llhttp_get_error_pos(&parser_) - begin);
        NoteFolds({begin, used});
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

    // llhttp takes an obs-fold line (one that begins with whitespace) as more of the header
    // value before it; RFC 9112 has a server refuse it. The head's bytes are looked at as they
    // are parsed, however the reads cut them.
    void NoteFolds(std::string_view head)
    {
        for (char c : head) {
            if (at_line_start_ && (c == ' ' || c == '\t'))
                folded_ = true;
            at_line_start_ = c == '\n';
        }
    }

    static bool IsTokenChar(char c)
    {
        return isalnum(static_cast<unsigned char>(c)) ||
               (c != '\0' && strchr("!#$%&'*+-.^_`|~", c));
    }

    // Whether the request line (past the line ends a client may send before it) is whole, or
    // known to be none: a byte in the method's place that no method has. A line is whole at a
    // LF, or at a CR with a byte after it (which shows whether the CR is bare). Until then the
    // parser does not get it, so that its verdict on the line (IsRequestLine included) is the
    // same however the reads cut it; garbage such as a TLS hello is refused at once.
    static bool RequestLineDecided(std::string_view text)
    {
        size_t at = text.find_first_not_of("\r\n");
        if (at == std::string_view::npos)
            return false;
        size_t method_end = at;
        while (method_end < text.size() && IsTokenChar(text[method_end]))
            method_end++;
        if (method_end == text.size())
            return false;
        if (method_end == at || text[method_end] != ' ')
            return true;
        size_t end = text.find_first_of("\r\n", method_end);
        return end != std::string_view::npos && (text[end] == '\n' || end + 1 < text.size());
    }

    // Whether a Host value has only the bytes of a host name or address and a port (RFC 3986's
    // reg-name, IP literal and port; bytes past ASCII are left to the module): no space, no
    // slash, nothing that would make it part of a path or of another URL.
    static bool HostIsValid(std::string_view host)
    {
        for (char c : host)
            if (static_cast<unsigned char>(c) < 0x80 && !isalnum(static_cast<unsigned char>(c)) &&
                !strchr("-._~%!$&'()*+,;=:[]", c))
                return false;
        return true;
    }

    // Whether the Transfer-Encoding fields name the chunked coding alone, the one this server
    // decodes; any other coding, or one on top of chunked, is not implemented.
    bool ChunkedAlone() const
    {
        int codings = 0;
        bool chunked = false;
        for (const isapi::HeaderField& h : headers_) {
            if (!NameIs(h.name, "Transfer-Encoding"))
                continue;
            std::string_view rest = h.value;
            while (!rest.empty()) {
                size_t comma = rest.find(',');
                std::string_view coding = rest.substr(0, comma);
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                size_t first = coding.find_first_not_of(" \t");
                if (first == std::string_view::npos)
                    continue;
                coding = coding.substr(first, coding.find_last_not_of(" \t") + 1 - first);
                codings++;
                chunked = NameIs(coding, "chunked");
            }
        }
        return codings == 1 && chunked;
    }

    // Whether the text begins with a whole request line in form (a method token, the target,
    // the version), past the line ends a client may send before it: a method llhttp does not
    // know then gets 501, and anything else 400.
    static bool IsRequestLine(std::string_view text)
    {
        size_t at = text.find_first_not_of("\r\n");
        size_t end = at == std::string_view::npos ? at : text.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            return false;
        std::string_view line = text.substr(at, end - at);
        size_t method_end = line.find(' ');
        if (method_end == 0 || method_end == std::string_view::npos)
            return false;
        for (char c : line.substr(0, method_end))
            if (!IsTokenChar(c))
                return false;
        size_t target_end = line.find(' ', method_end + 1);
        return target_end != std::string_view::npos && target_end > method_end + 1 &&
               line.substr(target_end + 1, 5) == "HTTP/";
    }

    void Dispatch()
    {
        headers_.clear();
        host_ = {};
        bool expect_continue = false;
        int hosts = 0;
        for (const HeaderOffsets& h : header_offsets_) {
            std::string_view name(head_text_.data() + h.name_at, h.name_len);
            std::string_view value(head_text_.data() + h.value_at, h.value_len);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            headers_.push_back({name, value});
            if (NameIs(name, "Host")) {
                if (hosts++ == 0)
                    host_ = value;
            } else if (NameIs(name, "Expect") && NameIs(value, "100-continue"))
                expect_continue = true;
        }
        is_head_method_ = method_ == HTTP_HEAD;
        body_left_ = content_length_;
        // Refused as RFC 9112 wants, and the connection closed after the answer: another major
        // version (0.9, 2.0: llhttp refuses 1.2 and 2.7 itself), an HTTP/1.1 request without
        // exactly one Host, a header line folded onto the one before it.
        if (http_major_ != 1 || http_minor_ > 1)
            return RespondError(505, true);
        if ((!http10_ && hosts != 1) || hosts > 1 || folded_ || !HostIsValid(host_))
            return RespondError(400, true);
        // CONNECT asks for a tunnel: whatever follows it is not a request.
        if (method_ == HTTP_CONNECT)
            close_after_ = true;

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
        // A chunked body is decoded (HTTP/1.0 has no chunked coding: it gets to send a length).
        if (transfer_encoding_ && http10_)
            return RespondError(411, true);
        if (transfer_encoding_ && !(chunked_ && ChunkedAlone()))
            return RespondError(501, true);
        if (content_length_ > settings_.max_body)
            return RespondError(413, true);

        if (path_ == settings_.script_name) {
            // The whole body is received before the module is called, so that the call never
            // waits for the client; the loop serves the other connections meanwhile.
            if (expect_continue && (body_left_ > 0 || chunked_) && !http10_) {
                out_.Append("HTTP/1.1 100 Continue\r\n\r\n");
                if (Flush(settings_.write_timeout) == OutputSpool::Sent::kFailed)
                    return;
            }
            // A chunked body's length is known at its end: it may take up to --max-body.
            body_.Start(chunked_ ? settings_.max_body : content_length_, settings_.preload);
            body_failed_ = 0;
            body_left_ = 0;
            state_ = State::kBody;
            deadline_ = Clock::now() + settings_.body_timeout;
            return;
        }
        // A body that the client holds back until asked for is not asked for, and a chunked one
        // is not read: the answer ends the connection instead of waiting for it.
        if ((expect_continue && body_left_ > 0) || chunked_)
            close_after_ = true;
        if (method_ != HTTP_GET && method_ != HTTP_HEAD)
            return RespondError(405, false);
        if (ops::IsOwnPath(path_))
            return RespondOwnPath();
        ServeFile();
    }

    void ServeFile()
    {
        StaticFile file;
        switch (OpenStaticFile(settings_.docroot, path_, file, server_.open_files)) {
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
                                                query_.empty() ? "" : "?", query_));
            case FileLookup::kFound:
                break;
        }
        FileConditions conditions;
        for (const isapi::HeaderField& h : headers_)
            AddFileCondition(conditions, h.name, h.value);
        FileAnswer answer = AnswerFileRequest(file, conditions);
        if (answer.status == 412 || answer.status == 416) {
            if (!file.shared)
                close(file.fd);
            return RespondError(answer.status, false, answer.headers);
        }
        head_.clear();
        fmt::format_to(std::back_inserter(head_), "HTTP/1.1 {}\r\n{}", StatusText(answer.status),
                       answer.headers);
        AppendCommonHeaders(head_, KeepAfterResponse());
        out_.Append(head_);
        if (is_head_method_ || answer.status == 304 || answer.length == 0) {
            if (!file.shared)
                close(file.fd);
        } else if (!out_.AppendFile(file.fd, answer.offset, static_cast<uint64_t>(answer.length),
                                    file.shared)) {
            // A shared file that came short and could not be kept for the rest: the answer
            // ends short, as for any file that shrinks while it is sent.
            log::Error("{}{}", log::SystemFailure("fcntl", "F_DUPFD_CLOEXEC", errno), ClientText());
            close_after_ = true;
        }
        Record(answer.status, is_head_method_ || answer.status == 304 ? 0 : answer.length);
        StartWriting();
    }

    // Feeds the buffered bytes of a chunked body to the parser, which hands the decoded ones to
    // OnBody. false when more bytes are needed; otherwise the module has been called or the
    // request refused, and the state has moved on.
    bool DecodeChunkedBody()
    {
        if (Buffered() == 0)
            return false;
        const char* begin = buf_.data() + start_;
        llhttp_errno_t err = llhttp_execute(&parser_, begin, Buffered());
        if (body_failed_ != 0) {
            RefuseBody(body_failed_);
            return true;
        }
        if (err == HPE_OK) {
            start_ = end_;
            return false;
        }
        if (err != HPE_PAUSED) {
            RefuseBody(400);
            return true;
        }
        start_ += static_cast<size_t>(llhttp_get_error_pos(&parser_) - begin);
        llhttp_resume(&parser_);
        content_length_ = settings_.max_body - body_.remaining();
        CallModule();
        return true;
    }

    // Answers a request whose body cannot be taken (400: bad chunked framing; 413: longer than
    // --max-body; 500: the temporary file failed), and ends the connection.
    void RefuseBody(int code)
    {
        if (code == 500)
            log::Error("{}{}", log::Failure("writing a request body to a temporary file", errno),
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
        std::string_view status = StatusText(code);
        std::string body = ErrorPage(status);
        head_.clear();
        fmt::format_to(std::back_inserter(head_),
                       "HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\n", status,
                       body.size());
        if (code == 405)
            head_ += "Allow: GET, HEAD\r\n";
        head_ += extra;
        AppendCommonHeaders(head_, KeepAfterResponse());
        if (!is_head_method_)
            head_ += body;
        out_.Append(head_);
        Record(code, is_head_method_ ? 0 : body.size());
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

    void AppendCommonHeaders(std::string& out, bool keep) const
    {
        out += "Date: ";
        out += HttpDate();
        out += "\r\nServer: ";
        out += settings_.server_software;
        out += keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    }

    void StartWriting()
    {
        state_ = State::kWriting;
        deadline_ = Clock::now() + settings_.write_timeout;
    }

    void AfterResponse()
    {
        if (close_after_ || server_.stopping) {
            state_ = State::kDone;
            return Linger();
        }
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
        if (server_.stopping) {
            state_ = State::kDone;
            return Linger();
        }
        waiting_for_request_ = true;
        deadline_ = Clock::now() + settings_.idle_timeout;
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
        request.preloaded = body_.head();
        request.server_software = settings_.server_software;
        request.script_name = settings_.script_name;
        request.server_name = server_name;
        request.server_port = settings_.server_port;
        request.remote_addr = remote_;

        client_gone_ = false;
        record_.kind = RequestKind::kModuleHttp;
        record_.spooled = body_.on_disk();
        isapi::Outcome outcome = ops::CallModule(server_.bridge, request, *this, record_);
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
            head_.clear();
            head_ += "HTTP/1.1 ";
            head_ += head->status;
            head_ += "\r\n";
            head_ += head->lines;
            if (!head->has_content_length)
                close_after_ = true;
            AppendCommonHeaders(head_, KeepAfterResponse());
            parts[count++] = {head_.data(), head_.size()};
        }
        // A HEAD request gets the module's head only.
        if (!data.empty() && !is_head_method_)
            parts[count++] = {const_cast<char*>(data.data()), data.size()};
        if (count == 0)
            return true;
        if (out_.SendOrQueue(fd_, {parts, count}) == OutputSpool::Sent::kFailed) {
            // A spool over its budget has said so itself.
            if (errno != EPIPE && errno != ECONNRESET && errno != EFBIG)
                log::Error("{}{}", log::Failure("queueing an answer", errno), ClientText());
            client_gone_ = true;
        }
        return !client_gone_;
    }

    // --- what the operator sees (core/ops.h).

    ConnectionPhase phase() const override
    {
        if (state_ == State::kWriting || state_ == State::kDone)
            return ConnectionPhase::kWriting;
        if (state_ == State::kHead && waiting_for_request_ && Buffered() == 0)
            return ConnectionPhase::kWaiting;
        return ConnectionPhase::kReading;
    }
    std::string_view client() const override { return remote_; }

    // The request's answer is ready. Its record is filled only when something reads it.
    void Record(int status, uint64_t body_bytes)
    {
        if (!ops::Recording() && status < 400 && content_length_ == 0 && !transfer_encoding_)
            return;
        char protocol[16];
        auto* end = fmt::format_to_n(protocol, sizeof protocol - 1, "HTTP/{}.{}",
                                     parser_.http_major, parser_.http_minor)
                        .out;
        record_.client = remote_;
        if (!url_.empty()) {
            record_.method = llhttp_method_name(static_cast<llhttp_method_t>(parser_.method));
            record_.target = url_;
            record_.protocol = {protocol, static_cast<size_t>(end - protocol)};
        }
        record_.referer = ops::HeaderValue(headers_, "Referer");
        record_.user_agent = ops::HeaderValue(headers_, "User-Agent");
        record_.status = status;
        record_.body_bytes = body_bytes;
        record_.content_length = transfer_encoding_ ? -1 : static_cast<int64_t>(content_length_);
        ops::RequestDone(record_);
    }

    // After the module call; a call that failed before it sent anything gets the error page,
    // which is recorded in its turn.
    void RecordCall(const isapi::Outcome& outcome)
    {
        bool gone = client_gone_ || outcome.send_failed;
        if (outcome.failed && !outcome.head_sent && !gone)
            return;
        // 499: the client went away before it had an answer, as other servers log it.
        Record(outcome.head_sent ? ops::StatusCode(outcome.head.status) : 499,
               is_head_method_ ? 0 : outcome.body_sent);
    }

    // The status page or the ping.
    void RespondOwnPath()
    {
        ops::OwnAnswer answer = ops::AnswerOwnPath(path_, query_, remote_);
        if (answer.status != 200)
            return RespondError(answer.status, false);
        head_.clear();
        fmt::format_to(std::back_inserter(head_),
                       "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                       "Cache-Control: no-store\r\n",
                       answer.content_type, answer.body.size());
        AppendCommonHeaders(head_, KeepAfterResponse());
        if (!is_head_method_)
            head_ += answer.body;
        out_.Append(head_);
        Record(200, is_head_method_ ? 0 : answer.body.size());
        StartWriting();
    }

    Server& server_;
    const Settings& settings_;
    std::string remote_;
    State state_ = State::kHead;
    RequestRecord record_;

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
    bool folded_ = false;         // a line of this head began with whitespace (obs-fold)
    bool at_line_start_ = false;  // the last byte of the head seen so far ended a line
    int http_major_ = 1, http_minor_ = 1;
    bool method_complete_ = false;   // the method has been parsed to its end
    bool url_complete_ = false;      // and the request-target
    bool version_complete_ = false;  // and the version after it
    bool chunked_ = false;           // the body is chunked: the parser decodes it
    int body_failed_ = 0;            // the status that refuses a chunked body (0: none)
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
    uint64_t body_left_ = 0;  // of a body that is dropped (a request not for the module)
    BodyStore body_;          // of a request for the module

    // The answer.
    bool close_after_ = false;
    bool client_gone_ = false;
    std::string head_;  // the head being built
};

}  // namespace

Connection* StartConnection(Server& server, int fd, const sockaddr_storage& peer)
{
    return SocketConnection::Start(std::make_unique<HttpConnection>(server, fd, PeerAddress(peer)));
}

}  // namespace quorvhost::http
