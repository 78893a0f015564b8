// One request's traffic between Apache and the extension: the body, read whole from Apache's
// input filters before the call, and the answer, handed to Apache's output filters as a
// brigade. Together they are the bridge's Channel.
//
// Results: functions returning int give an HTTP status to return from the handler (OK when
// all went well); functions returning bool say whether they succeeded.
#pragma once

#include <apr_buckets.h>
#include <apr_file_io.h>
#include <httpd.h>

#include <cstdint>
#include <span>
#include <string>

#include "isapi/bridge.h"

namespace quorvapache {

// The body bytes the extension gets with the call (cbAvailable/lpbData); it reads the rest
// through ReadClient. quorvhost's default --preload.
constexpr size_t kPreload = 48 * 1024;
// Body bytes past the preloaded ones kept in memory; a longer rest goes to an unlinked
// temporary file, so that a large POST does not grow the child.
constexpr size_t kBodyInMemory = 1024 * 1024;
// Answer bytes kept in memory while the extension runs under a threaded MPM; past that they go
// to an unlinked temporary file (a large Fetch), so the child never holds a whole post log.
constexpr size_t kAnswerInMemory = 256 * 1024;
// Under prefork, the answer is passed on whenever this much has collected.
constexpr size_t kStreamStep = 64 * 1024;

// The request body, received whole before the extension is called.
class Body {
public:
    explicit Body(request_rec* r) : r_(r) {}
    // Reads the whole body from the input filters (Content-Length or chunked, bounded by
    // LimitRequestBody): OK, or the status to answer with (413, 400, 500).
    int Receive();
    uint32_t length() const { return static_cast<uint32_t>(length_); }
    std::span<const unsigned char> preloaded() const
    {
        return {reinterpret_cast<const unsigned char*>(head_.data()), head_.size()};
    }
    // The bytes after the preloaded ones, in order: the count placed, 0 at the end, -1 when
    // the temporary file cannot be read back.
    ssize_t Read(std::span<unsigned char> out);

private:
    bool Append(const char* data, size_t size);
    bool Spill(const char* data, size_t size);

    request_rec* r_;
    uint64_t length_ = 0;
    std::string head_;  // the preloaded bytes
    std::string rest_;  // what follows in memory, while it fits
    apr_file_t* file_ = nullptr;
    size_t rest_read_ = 0;
    bool reading_file_ = false;
};

// The answer: the extension's head applied to the request, its body collected in a brigade.
class Answer {
public:
    // stream: pass the brigade on while the extension writes (one request at a time in this
    // process, so the client may hold it); otherwise collect it until Finish.
    Answer(request_rec* r, bool stream);
    bool Send(const isapi::ResponseHead* head, std::span<const char> data);
    // Passes what is collected with the end of the answer to the output filters.
    void Finish();
    // Whether anything has gone to the output filters yet.
    bool passed() const { return passed_; }
    // Whether a part of the answer could not be kept (logged) or passed on.
    bool failed() const { return failed_; }
    // Forgets the head applied to the request, for an error page of Apache's own instead.
    void Discard();

private:
    void ApplyHead(const isapi::ResponseHead& head);
    bool Collect(std::span<const char> data);
    bool Pass();

    request_rec* r_;
    bool stream_;
    apr_bucket_brigade* bb_;
    size_t held_ = 0;
    apr_file_t* file_ = nullptr;
    apr_off_t file_size_ = 0;
    bool passed_ = false;
    bool failed_ = false;
};

// Both as the bridge sees them.
class Exchange final : public isapi::Channel {
public:
    Exchange(Body& body, Answer& answer) : body_(body), answer_(answer) {}
    ssize_t ReadBody(std::span<unsigned char> out) override { return body_.Read(out); }
    bool Send(const isapi::ResponseHead* head, std::span<const char> data) override
    {
        return answer_.Send(head, data);
    }

private:
    Body& body_;
    Answer& answer_;
};

// An unlinked temporary file in the system's temporary folder, closed with the pool; nullptr
// (logged) when none can be made.
apr_file_t* OpenUnlinkedFile(request_rec* r, const char* what);

}  // namespace quorvapache
