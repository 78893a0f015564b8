#include "quorvhost/http/request_head.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace quorvhost::http {

namespace {

bool NameIs(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTokenChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c));
}

// Whether the request line (past the line ends a client may send before it) is whole, or known
// to be none: a byte in the method's place that no method has. A line is whole at a LF, or at a
// CR with a byte after it (which shows whether the CR is bare). Until then the parser does not
// get it, so that its verdict on the line (IsRequestLine included) is the same however the reads
// cut it; garbage such as a TLS hello is refused at once.
bool RequestLineDecided(std::string_view text)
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

// Whether the text begins with a whole request line in form (a method token, the target, the
// version), past the line ends a client may send before it: a method llhttp does not know then
// gets 501, and anything else 400.
bool IsRequestLine(std::string_view text)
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

// Whether a Host value has only the bytes of a host name or address and a port (RFC 3986's
// reg-name, IP literal and port; bytes past ASCII are left to the module): no space, no slash,
// nothing that would make it part of a path or of another URL.
bool HostIsValid(std::string_view host)
{
    for (char c : host)
        if (static_cast<unsigned char>(c) < 0x80 && !isalnum(static_cast<unsigned char>(c)) &&
            !strchr("-._~%!$&'()*+,;=:[]", c))
            return false;
    return true;
}

}  // namespace

std::string_view HostName(std::string_view host)
{
    if (!host.empty() && host.front() == '[')
        return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

HeadParser::HeadParser()
{
    llhttp_settings_init(&callbacks_);
    callbacks_.on_message_begin = &HeadParser::OnMessageBegin;
    callbacks_.on_method_complete = &HeadParser::OnMethodComplete;
    callbacks_.on_url = &HeadParser::OnUrl;
    callbacks_.on_url_complete = &HeadParser::OnUrlComplete;
    callbacks_.on_version_complete = &HeadParser::OnVersionComplete;
    callbacks_.on_header_field = &HeadParser::OnHeaderField;
    callbacks_.on_header_field_complete = &HeadParser::OnHeaderFieldComplete;
    callbacks_.on_header_value = &HeadParser::OnHeaderValue;
    callbacks_.on_headers_complete = &HeadParser::OnHeadersComplete;
    callbacks_.on_body = &HeadParser::OnBody;
    callbacks_.on_message_complete = &HeadParser::OnMessageComplete;
    llhttp_init(&parser_, HTTP_REQUEST, &callbacks_);
    parser_.data = this;
}

// --- llhttp callbacks: they only copy the head's pieces; the decisions come after it.

int HeadParser::OnMessageBegin(llhttp_t* p)
{
    HeadParser* c = Of(p);
    c->url_.clear();
    c->head_text_.clear();
    c->header_offsets_.clear();
    c->head_.headers.clear();
    c->in_value_ = false;
    c->method_complete_ = c->url_complete_ = c->version_complete_ = false;
    c->head_.chunked = false;
    c->headers_read_ = false;
    return 0;
}

int HeadParser::OnMethodComplete(llhttp_t* p)
{
    Of(p)->method_complete_ = true;
    return 0;
}

int HeadParser::OnUrl(llhttp_t* p, const char* at, size_t length)
{
    Of(p)->url_.append(at, length);
    return 0;
}

int HeadParser::OnUrlComplete(llhttp_t* p)
{
    Of(p)->url_complete_ = true;
    return 0;
}

int HeadParser::OnVersionComplete(llhttp_t* p)
{
    Of(p)->version_complete_ = true;
    return 0;
}

int HeadParser::OnHeaderField(llhttp_t* p, const char* at, size_t length)
{
    HeadParser* c = Of(p);
    // The trailer fields of a chunked body are not kept: the head's views point into
    // head_text_, and the module has had its headers.
    if (c->head_.chunked)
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

// The name is whole: what comes next is its value, even an empty one that brings no value
// piece, and the next name piece starts another header.
int HeadParser::OnHeaderFieldComplete(llhttp_t* p)
{
    Of(p)->in_value_ = true;
    return 0;
}

int HeadParser::OnHeaderValue(llhttp_t* p, const char* at, size_t length)
{
    HeadParser* c = Of(p);
    if (c->head_.chunked)
        return 0;
    c->head_text_.append(at, length);
    c->header_offsets_.back().value_len += length;
    return 0;
}

int HeadParser::OnHeadersComplete(llhttp_t* p)
{
    HeadParser* c = Of(p);
    RequestHead& h = c->head_;
    c->headers_read_ = true;
    h.has_length = (p->flags & F_CONTENT_LENGTH) != 0;
    h.content_length = h.has_length ? p->content_length : 0;
    h.transfer_encoding = (p->flags & (F_CHUNKED | F_TRANSFER_ENCODING)) != 0;
    h.keep_alive = llhttp_should_keep_alive(p) != 0;
    h.http10 = p->http_major == 1 && p->http_minor == 0;
    h.method = static_cast<llhttp_method_t>(p->method);
    h.http_major = p->http_major;
    h.http_minor = p->http_minor;
    // The host takes up no upgrade (h2c, websocket): the request is answered as any other and
    // the connection goes on in HTTP/1.1. Left set, llhttp would stop parsing after it.
    p->upgrade = 0;
    // A chunked body is decoded by the parser once the request has been looked at (OnBody); any
    // other body is read by the connection, not by the parser: it goes to the module as it
    // arrives.
    if (p->flags & F_CHUNKED) {
        h.chunked = true;
        return HPE_PAUSED;
    }
    return 1;
}

// The decoded bytes of a chunked body, kept up to the room the body store was started with.
int HeadParser::OnBody(llhttp_t* p, const char* at, size_t length)
{
    HeadParser* c = Of(p);
    if (!c->body_ || c->body_failed_ != 0)
        return 0;
    ssize_t taken = c->body_->Append(at, length);
    if (taken < 0)
        c->body_failed_ = 500;
    else if (static_cast<size_t>(taken) < length)
        c->body_failed_ = 413;
    return 0;
}

int HeadParser::OnMessageComplete(llhttp_t*)
{
    return HPE_PAUSED;
}

// --- the head.

void HeadParser::Restart()
{
    bytes_ = 0;
    is_head_ = false;
    headers_read_ = false;
}

HeadParser::Fed HeadParser::Refuse(int status, size_t used)
{
    status_ = status;
    return {Step::kRefused, used};
}

HeadParser::Fed HeadParser::Feed(std::string_view bytes)
{
    if (bytes.empty())
        return {Step::kMore, 0};
    const char* begin = bytes.data();
    size_t length = std::min(bytes.size(), kMaxHead + 1 - bytes_);
    if (bytes_ == 0) {
        if (length <= kMaxHead && !RequestLineDecided({begin, length}))
            return {Step::kMore, 0};
        folded_ = at_line_start_ = false;
    }
    llhttp_errno_t err = llhttp_execute(&parser_, begin, length);
    // Once the method is known, an answer to HEAD has no body, an error answer too.
    is_head_ = method_complete_ && parser_.method == HTTP_HEAD;
    if (err == HPE_OK) {
        NoteFolds({begin, length});
        bytes_ += length;
        // Past the limit, or the whole request line parsed without a version: HTTP/0.9
        // ("GET /f" alone), whose request no head follows that would end it.
        if (bytes_ > kMaxHead)
            return Refuse(url_complete_ ? 431 : 414, length);
        if (!version_complete_)
            return Refuse(505, length);
        return {Step::kMore, length};
    }
    if (err != HPE_PAUSED) {
        // What is left of the stream cannot be read as requests. A version followed by a bare
        // CR is a bad line end, not another version.
        const char* at = llhttp_get_error_pos(&parser_);
        if (err == HPE_INVALID_VERSION && !(at > begin && at[-1] == '\r'))
            return Refuse(505, 0);
        if (err == HPE_INVALID_METHOD && IsRequestLine({begin, length}))
            return Refuse(501, 0);
        return Refuse(400, 0);
    }
    size_t used = static_cast<size_t>(llhttp_get_error_pos(&parser_) - begin);
    NoteFolds({begin, used});
    bytes_ += used;
    llhttp_resume(&parser_);
    if (bytes_ > kMaxHead)
        return Refuse(431, used);
    return CheckHead(used);
}

// llhttp takes an obs-fold line (one that begins with whitespace) as more of the header value
// before it; RFC 9112 has a server refuse it. The head's bytes are looked at as they are parsed,
// however the reads cut them.
void HeadParser::NoteFolds(std::string_view head)
{
    for (char c : head) {
        if (at_line_start_ && (c == ' ' || c == '\t'))
            folded_ = true;
        at_line_start_ = c == '\n';
    }
}

HeadParser::Fed HeadParser::CheckHead(size_t used)
{
    RequestHead& h = head_;
    h.headers.clear();
    h.host = {};
    h.expect_continue = false;
    int hosts = 0;
    for (const HeaderOffsets& o : header_offsets_) {
        std::string_view name(head_text_.data() + o.name_at, o.name_len);
        std::string_view value(head_text_.data() + o.value_at, o.value_len);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        h.headers.push_back({name, value});
        if (NameIs(name, "Host")) {
            if (hosts++ == 0)
                h.host = value;
        } else if (NameIs(name, "Expect") && NameIs(value, "100-continue"))
            h.expect_continue = true;
    }
    // Refused as RFC 9112 wants, and the connection closed after the answer: another major
    // version (0.9, 2.0: llhttp refuses 1.2 and 2.7 itself), an HTTP/1.1 request without
    // exactly one Host, a header line folded onto the one before it.
    if (h.http_major != 1 || h.http_minor > 1)
        return Refuse(505, used);
    if ((!h.http10 && hosts != 1) || hosts > 1 || folded_ || !HostIsValid(h.host))
        return Refuse(400, used);
    // CONNECT asks for a tunnel: whatever follows it is not a request.
    h.close_after = h.method == HTTP_CONNECT;

    h.target = url_;
    std::string_view target = h.target;
    // An absolute-form target names the server too; only its path counts here.
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
        size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t question = target.find('?');
    h.path = target.substr(0, question);
    h.query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (h.path.empty() || h.path[0] != '/')
        return Refuse(400, used);
    // A chunked body is decoded (HTTP/1.0 has no chunked coding: it gets to send a length).
    if (h.transfer_encoding && h.http10)
        return Refuse(411, used);
    if (h.transfer_encoding && !(h.chunked && ChunkedAlone()))
        return Refuse(501, used);
    return {Step::kDone, used};
}

// Whether the Transfer-Encoding fields name the chunked coding alone, the one this server
// decodes; any other coding, or one on top of chunked, is not implemented.
bool HeadParser::ChunkedAlone() const
{
    int codings = 0;
    bool chunked = false;
    for (const isapi::HeaderField& h : head_.headers) {
        if (!NameIs(h.name, "Transfer-Encoding"))
            continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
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

// --- a chunked body.

HeadParser::Fed HeadParser::DecodeChunked(std::string_view bytes, core::BodyStore& body)
{
    if (bytes.empty())
        return {Step::kMore, 0};
    const char* begin = bytes.data();
    body_ = &body;
    body_failed_ = 0;
    llhttp_errno_t err = llhttp_execute(&parser_, begin, bytes.size());
    body_ = nullptr;
    if (body_failed_ != 0)
        return Refuse(body_failed_, 0);
    if (err == HPE_OK)
        return {Step::kMore, bytes.size()};
    if (err != HPE_PAUSED)
        return Refuse(400, 0);
    size_t used = static_cast<size_t>(llhttp_get_error_pos(&parser_) - begin);
    llhttp_resume(&parser_);
    return {Step::kDone, used};
}

}  // namespace quorvhost::http
