// The heads (and the small bodies) of the answers an HTTP connection sends: error answers, the
// host's own pages, a file's head and the module's, each ending with the headers every answer
// carries (Date, Server, Connection). Each writes into a string the caller keeps between
// requests, so that building an answer allocates nothing once the string has grown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvhost::http {

// The interim answer sent before a body the client holds back until asked for.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What every answer's end depends on: the Server header's value, whether the connection stays
// open after it, and whether the request was HEAD (whose answer has a head only).
struct AnswerEnd {
    std::string_view server;
    bool keep = false;
    bool head_only = false;
};

// The Date header's value, formatted at most once a second.
std::string_view HttpDate();

// Replaces `out` with an error answer: its status line, `extra` (header lines ending in CRLF),
// and its page unless head_only. Returns the size of the page (sent or not).
size_t BuildErrorAnswer(std::string& out, int code, std::string_view extra, const AnswerEnd& end);

// Replaces `out` with a 200 answer of the host's own (the status page, the ping), which no cache
// keeps. Returns the size of the body (sent or not).
size_t BuildOwnAnswer(std::string& out, std::string_view content_type, std::string_view body,
                      const AnswerEnd& end);

// Replaces `out` with the head of an answer with `status` (e.g. "200 OK") and `lines` (header
// lines ending in CRLF); the body, if any, is sent after it.
void BuildHead(std::string& out, std::string_view status, std::string_view lines,
               const AnswerEnd& end);

}  // namespace quorvhost::http
