// Reading HTTP/1.1 answers with llhttp: one reader per connection, fed whatever bytes arrive. It
// hands the head (status and the few headers the checks need) and then the body bytes, as they
// come, to a sink, so that nothing of a body is copied. Any valid framing is read: Content-Length,
// chunked (the sink gets the decoded bytes; trailer fields are passed over) or the end of the
// connection; interim 1xx answers are skipped; field values lose the blanks around them.
//
// The common answer, a whole plain head in one piece with a Content-Length, is read without
// llhttp: a head the fast path does not take as it is (any byte, field or framing outside its
// narrow form) goes to llhttp untouched, which reads or refuses it. Both give the same result
// for every head the fast path takes.
#pragma once

#include <llhttp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvload {

struct ResponseHead {
    int status = 0;
    bool has_length = false;
    uint64_t content_length = 0;
    bool chunked = false;
    int set_cookie_count = 0;
    std::string set_cookie;  // the first Set-Cookie value
};

class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void OnHead(const ResponseHead& head) = 0;
    virtual void OnBody(const char* data, size_t n) = 0;
};

class ResponseReader {
public:
    enum class Result { kMore, kComplete, kError };

    // fast_path: false reads every answer with llhttp (to compare the two).
    explicit ResponseReader(BodySink* sink, bool fast_path = true);
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // Starts over, for a new connection.
    void Reset();
    // Parses n bytes. kComplete: an answer ended after `used` bytes (the rest belongs to no
    // answer we asked for). kMore: all bytes used, the answer goes on. kError: see error().
    Result Feed(const char* data, size_t n, size_t& used);
    // The server closed the connection: kComplete when that ended an answer delimited by the
    // close, kMore when no answer had begun, kError when one was cut off.
    Result Eof();
    // Whether any byte of an answer (an interim one included) has come since the last one ended.
    bool InAnswer() const { return in_answer_ || interim_; }
    // After kComplete: whether the server keeps the connection open.
    bool keep_alive() const { return keep_alive_; }
    const ResponseHead& head() const { return head_; }
    const std::string& error() const { return error_; }

private:
    static int OnMessageBegin(llhttp_t* p);
    static int OnHeaderField(llhttp_t* p, const char* at, size_t n);
    static int OnHeaderFieldComplete(llhttp_t* p);
    static int OnHeaderValue(llhttp_t* p, const char* at, size_t n);
    static int OnHeaderValueComplete(llhttp_t* p);
    static int OnHeadersComplete(llhttp_t* p);
    static int OnBody(llhttp_t* p, const char* at, size_t n);
    static int OnMessageComplete(llhttp_t* p);
    static const llhttp_settings_t& Settings();
    // The body of an answer whose head the fast path read: `before` bytes of the piece came
    // before `data`.
    Result FastBody(const char* data, size_t n, size_t before, size_t& used);

    llhttp_t parser_;
    BodySink* sink_;
    ResponseHead head_;
    // The field being read: its name (while it may be one the checks read) and, for such a
    // field, its value.
    enum class Field { kOther, kContentLength, kSetCookie, kTransferEncoding };
    Field field_kind_ = Field::kOther;
    std::string field_;
    std::string value_;
    bool in_answer_ = false;
    bool interim_ = false;      // a 1xx answer came; the final one has not begun yet
    bool in_trailers_ = false;  // the head is over: fields now are trailer fields
    bool complete_ = false;
    bool keep_alive_ = false;
    std::string error_;
    bool fast_path_ = true;
    bool fresh_ = true;       // llhttp stands where a new connection's answer begins
    bool fast_body_ = false;  // in the body of an answer the fast path reads
    uint64_t fast_left_ = 0;  // its bytes still to come
};

}  // namespace quorvload
