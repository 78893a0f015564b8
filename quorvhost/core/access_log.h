// The access log: one line per request in the combined format that log tools read, with two
// fields appended, the request's time and the module call's time, in seconds to the microsecond:
//   127.0.0.1 - - [31/Jan/2025:12:00:00 +0000] "GET /quorvext?/x HTTP/1.1" 200 5120 "-" "wrk"
//   0.000412 0.000305
// The second is "-" for a request that made no module call. Lines gather in the worker's
// buffer and go out in one write when it fills or a second after the oldest one, never a write
// per request; a reopen (SIGUSR1) writes what is buffered to the old file first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "quorvhost/core/event_loop.h"
#include "quorvhost/core/scoreboard.h"

namespace quorvhost::core {

// What the host knows about a request once its answer is ready. The views stay valid until
// RequestDone returns.
struct RequestRecord {
    RequestKind kind = RequestKind::kStatic;
    std::string_view client;    // the client's address
    std::string_view method;    // empty when the request line was not read
    std::string_view target;    // as sent
    std::string_view protocol;  // "HTTP/1.1"
    std::string_view referer;
    std::string_view user_agent;
    int status = 0;
    uint64_t body_bytes = 0;     // of the answer, its head left out
    int64_t content_length = 0;  // of the request; -1 for a body without a length
    Clock::time_point started;   // when the request's first byte came
    int64_t module_ns = -1;      // the module call's time; -1 for none
    bool spooled = false;        // its body went to a temporary file
};

// Appends the request line in quotes ("GET /x HTTP/1.1"), escaped as the log's fields are: the
// quote, the backslash and bytes outside printable ASCII as \xHH; "-" when it was not read.
void AppendRequestLine(std::string& out, const RequestRecord& record);

// Appends the record's line, its newline included, with the time stamp given (the bracketed
// local time, e.g. "[31/Jan/2025:12:00:00 +0000]").
void FormatAccessLine(std::string& out, const RequestRecord& record, std::string_view stamp,
                      Clock::time_point now);

class AccessLog {
public:
    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Opens the file for appending ("-" is stderr); false with the message in error.
    bool Open(const std::string& path, std::string& error);
    bool open() const { return fd_ >= 0; }
    void Append(const RequestRecord& record);
    // Writes what is buffered when a second has passed since the first line of it came.
    void FlushWhenDue(Clock::time_point now);
    // The milliseconds until FlushWhenDue has work; -1 when nothing is buffered.
    int FlushDueInMs(Clock::time_point now) const;
    void Flush();
    // Flushes into the old file, then opens the path anew (a file moved away by a log rotation
    // is then left to the rotation); the old file stays in use when the new one cannot be made.
    void Reopen();

private:
    std::string path_;
    int fd_ = -1;
    bool own_fd_ = false;
    size_t piece_ = SIZE_MAX;  // the largest write (see Open)
    std::string buffer_;
    Clock::time_point first_at_;
    time_t stamp_at_ = -1;
    char stamp_[40] = "";
    bool failing_ = false;  // the last write failed; logged once until one succeeds again
};

}  // namespace quorvhost::core
