// The request head, read from a stream of bytes however the reads cut it: llhttp parses it, and
// this piece adds what llhttp leaves to the server (a request line is looked at only once it is
// whole, a header line folded onto the one before it, the head's size) and the rules a head
// must meet before anything is done with it. The result is a plain value, or the status of the
// error answer that ends the connection. The same parser then decodes a chunked body.
#pragma once

#include <llhttp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "isapi/bridge.h"
#include "quorvhost/core/spool.h"

namespace quorvhost::http {

// The longest request head (request line and headers) taken; a longer one gets 431, or 414 when
// the request-target alone runs past it.
constexpr size_t kMaxHead = 8192;

// A head read whole that has passed the head's rules. Its views point into the parser that read
// it and hold until the parser begins the next request.
struct RequestHead {
    llhttp_method_t method = HTTP_GET;
    std::string_view target;  // the request-target as sent
    int http_major = 1, http_minor = 1;
    std::string_view path;   // of the request-target, without an absolute form's scheme and host
    std::string_view query;  // after the "?" ("" without one)
    std::vector<isapi::HeaderField> headers;  // in order, values without trailing whitespace
    std::string_view host;                    // the Host header's value ("" without one)
    bool http10 = false;
    bool keep_alive = false;       // the version and Connection header allow another request
    bool close_after = false;      // CONNECT: whatever follows it is not a request
    bool expect_continue = false;  // "Expect: 100-continue"
    // The body's framing: a length, or a chunked body that the parser decodes (any other
    // transfer coding has been refused).
    bool has_length = false;
    uint64_t content_length = 0;
    bool transfer_encoding = false;
    bool chunked = false;
};

// A Host value without its port: "example.org" of "example.org:8080", "[::1]" of "[::1]:80".
std::string_view HostName(std::string_view host);

class HeadParser {
public:
    HeadParser();
    HeadParser(const HeadParser&) = delete;
    HeadParser& operator=(const HeadParser&) = delete;

    enum class Step {
        kMore,     // the head (or the body) goes on past the bytes given
        kDone,     // head() (or the body) is whole
        kRefused,  // answer with status(), then close: the stream cannot be read further
    };
    struct Fed {
        Step step;
        size_t used;  // bytes of the input that belong to the head (or body)
    };

    // Takes the stream's bytes from where the last call's `used` ended. A request line is taken
    // only once it is whole or known to be none, and at most one byte past kMaxHead, so that the
    // verdict is the same however the bytes are cut; until then the call uses nothing.
    Fed Feed(std::string_view bytes);
    // The next request's head begins with the next Feed.
    void Restart();

    // Decodes a chunked body (after a head with `chunked`) into `body`, up to the room it was
    // started with; kRefused with 400 for broken framing, 413 for a body past that room, 500
    // (errno set) when the body store failed.
    Fed DecodeChunked(std::string_view bytes, core::BodyStore& body);

    const RequestHead& head() const { return head_; }
    // kRefused's status.
    int status() const { return status_; }
    // Whether llhttp has read the present head's headers: its framing in head() is this
    // request's.
    bool headers_read() const { return headers_read_; }
    // Bytes of the present head taken so far.
    size_t bytes() const { return bytes_; }
    // Whether the request's method is known to be HEAD (an error answer then has no body too).
    bool is_head() const { return is_head_; }
    // The request line as far as it was parsed, for the access log.
    std::string_view target() const { return url_; }
    llhttp_method_t method() const { return static_cast<llhttp_method_t>(parser_.method); }
    int http_major() const { return parser_.http_major; }
    int http_minor() const { return parser_.http_minor; }

private:
    struct HeaderOffsets {
        size_t name_at, name_len, value_at, value_len;
    };

    static HeadParser* Of(llhttp_t* p) { return static_cast<HeadParser*>(p->data); }
    static int OnMessageBegin(llhttp_t* p);
    static int OnMethodComplete(llhttp_t* p);
    static int OnUrl(llhttp_t* p, const char* at, size_t length);
    static int OnUrlComplete(llhttp_t* p);
    static int OnVersionComplete(llhttp_t* p);
    static int OnHeaderField(llhttp_t* p, const char* at, size_t length);
    static int OnHeaderFieldComplete(llhttp_t* p);
    static int OnHeaderValue(llhttp_t* p, const char* at, size_t length);
    static int OnHeadersComplete(llhttp_t* p);
    static int OnBody(llhttp_t* p, const char* at, size_t length);
    static int OnMessageComplete(llhttp_t* p);

    Fed Refuse(int status, size_t used);
    void NoteFolds(std::string_view head);
    // The head's rules, once llhttp has read it whole.
    Fed CheckHead(size_t used);
    bool ChunkedAlone() const;

    llhttp_t parser_;
    llhttp_settings_t callbacks_;
    RequestHead head_;
    int status_ = 0;
    size_t bytes_ = 0;
    bool is_head_ = false;
    bool headers_read_ = false;

    // What the callbacks copy of the head; the decisions come after it.
    std::string url_;
    std::string head_text_;
    std::vector<HeaderOffsets> header_offsets_;
    bool in_value_ = false;
    bool folded_ = false;            // a line of this head began with whitespace (obs-fold)
    bool at_line_start_ = false;     // the last byte of the head seen so far ended a line
    bool method_complete_ = false;   // the method has been parsed to its end
    bool url_complete_ = false;      // and the request-target
    bool version_complete_ = false;  // and the version after it

    // While DecodeChunked runs: where the decoded bytes go, and the status that refuses them.
    core::BodyStore* body_ = nullptr;
    int body_failed_ = 0;
};

}  // namespace quorvhost::http
