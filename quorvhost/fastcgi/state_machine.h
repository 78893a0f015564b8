// One FastCGI connection as a state machine, apart from any socket: bytes go in, events come out,
// and answers (the response, and what the connection answers by itself) wait in an output queue.
// One request at a time: a second BEGIN_REQUEST while one is active is refused with
// CANT_MPX_CONN, a role other than the responder with UNKNOWN_ROLE.
//
// Results: malformed input gives an EventKind::kError event, after which the connection is only
// fit to be closed; nothing here throws on what a peer sends.
#ifndef QUORVHOST_FASTCGI_CONN_H
#define QUORVHOST_FASTCGI_CONN_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvhost/fastcgi/records.h"

namespace quorvhost::fastcgi {

// The server variables of one request, taken from its PARAMS.
class RequestVariables {
public:
    // Takes the request's pairs (views that must outlive this object's use) and builds ALL_HTTP.
    void Assign(std::span<const NameValue> params);

    // The value GetServerVariable gives for `name`: for "ALL_HTTP" one "HTTP_NAME: value\n" line
    // per HTTP_* pair in the order received; for any other name the value of the pair of that
    // name (SERVER_SOFTWARE, SCRIPT_NAME, REMOTE_ADDR, QUERY_STRING, REQUEST_METHOD,
    // CONTENT_LENGTH, HTTP_COOKIE, ...), the last one when the name came more than once, as a
    // setting written after an included default overrides it. nullopt when the request has no
    // such pair.
    std::optional<std::string_view> Get(std::string_view name) const;

    // CONTENT_LENGTH as a count: 0 when absent or empty, nullopt when it is not a decimal number
    // that fits.
    std::optional<uint64_t> ContentLength() const;

    std::span<const NameValue> params() const { return params_; }
    std::string_view all_http() const { return all_http_; }

private:
    std::span<const NameValue> params_;
    std::string all_http_;
};

// A CONTENT_LENGTH value as a count: 0 when empty, nullopt when it is not a decimal number that
// fits.
std::optional<uint64_t> ParseContentLength(std::string_view text);

enum class Error {
    kNone,
    kBadVersion,     // a record header with a version other than 1
    kBadBeginBody,   // a BEGIN_REQUEST body of the wrong size
    kBadNameValues,  // a name-value stream whose lengths run past its end
    kOutOfOrder,     // STDIN before the end of PARAMS, PARAMS or STDIN after their end
    kBadRecordType,  // a record type a web server does not send, for the active request
};

// The log text for an error: lower case, no final stop.
const char* ErrorText(Error error);

enum class EventKind {
    kNeedMore,        // the input is used up
    kError,           // malformed input (`error`): log it and close the connection
    kBegin,           // a responder request began (`request_id`, `keep_conn`)
    kParams,          // PARAMS are complete: variables() holds them
    kParamsTooLarge,  // PARAMS passed the limit: answer at once (431) and end the request
    kStdin,           // body bytes (`data`)
    kStdinEnd,        // the body is complete
    kAbort,           // the web server gave the request up: end it
    // The connection answered by itself; the answer waits in output().
    kValuesAnswered,  // GET_VALUES
    kUnknownType,     // a management record of an unknown type, answered with UNKNOWN_TYPE
    kRejectedBusy,    // BEGIN_REQUEST `request_id` while busy, answered with CANT_MPX_CONN
    kRejectedRole,    // BEGIN_REQUEST `request_id` for `role`, answered with UNKNOWN_ROLE
};
// kBegin and both kRejected events carry the keep-connection flag of their BEGIN_REQUEST: a
// refused request that did not ask to keep the connection is answered and the connection closed.

struct Event {
    EventKind kind = EventKind::kNeedMore;
    uint16_t request_id = 0;
    uint16_t role = 0;
    bool keep_conn = false;
    // kStdin: the bytes. Valid until the next call of Next, while the input passed stays
    // unchanged.
    std::string_view data;
    Error error = Error::kNone;
};

struct ConnectionLimits {
    // The most bytes of name-value pairs one request may send. The web servers in front send
    // a few kilobytes of request headers; far more is a fault or an attack.
    size_t max_params_bytes = 64 * 1024;
    ValuesAnswer values;
};

class Connection {
public:
    explicit Connection(ConnectionLimits limits = {});

    // Takes bytes from the front of `input` and returns the next event; kNeedMore when `input`
    // is used up. A kStdin event carries at most `max_stdin` bytes (at least 1); the rest of
    // its record comes with the next calls, before any more of `input` is read. The bytes of
    // `input` must stay unchanged until kNeedMore is returned. After kError every call returns
    // that error again.
    Event Next(std::string_view& input, size_t max_stdin = SIZE_MAX);

    // Whether a request is active: begun and not yet ended with EndRequest.
    bool busy() const { return busy_; }
    uint16_t request_id() const { return request_id_; }
    // The keep-connection flag of the request begun last.
    bool keep_conn() const { return keep_conn_; }
    // Whether the web server gave the active request up.
    bool aborted() const { return aborted_; }
    // True once a request that did not ask to keep the connection has ended: close the
    // connection when the output is written.
    bool close_after_output() const { return !busy_ && ended_ && !keep_conn_; }

    // The active request's server variables, from its kParams event until EndRequest.
    const RequestVariables& variables() const { return variables_; }

    // Queues the response head for the active request: "Status: <status_text>" ("200 OK" when
    // empty), then `header_lines` (each ended with CRLF), then the empty line. False (nothing
    // queued) when no request is active.
    bool StartResponse(std::string_view status_text, std::string_view header_lines);

    // Queues `data` as STDOUT records for the active request, referenced or copied. Dropped after
    // an abort, since the web server no longer wants it. False when no request is active.
    bool WriteResponse(std::string_view data, Bytes how = Bytes::kReference);

    // Ends the active request: queues the empty STDOUT record and END_REQUEST with `app_status`
    // and REQUEST_COMPLETE, and makes the connection free for the next request; records still
    // arriving for the ended request are ignored. False when no request is active.
    bool EndRequest(uint32_t app_status = 0);

    // Everything waiting to be written to the web server.
    OutputQueue& output() { return output_; }

private:
    enum class Phase { kParams, kStdin, kStdinDone };

    // Returns true with `ev` filled when the record makes an event; false when it was taken
    // silently.
    bool Handle(const Record& rec, size_t max_stdin, Event& ev);
    bool HandleManagement(const Record& rec, Event& ev);
    bool HandleBegin(const Record& rec, Event& ev);
    bool HandleParams(const Record& rec, Event& ev);
    bool HandleStdin(const Record& rec, size_t max_stdin, Event& ev);
    Event Fail(Error error);
    Event TakeStdin(size_t max_stdin);

    ConnectionLimits limits_;
    RecordParser parser_;
    OutputQueue output_;

    bool busy_ = false;
    bool ended_ = false;
    uint16_t request_id_ = 0;
    bool keep_conn_ = false;
    bool aborted_ = false;
    bool params_too_large_ = false;
    Phase phase_ = Phase::kParams;
    std::string params_bytes_;
    std::vector<NameValue> params_;
    RequestVariables variables_;
    std::string_view stdin_rest_;  // what a kStdin event could not carry of its record
    Error error_ = Error::kNone;
};

}  // namespace quorvhost::fastcgi

#endif
