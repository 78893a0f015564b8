/*
 * Builds HTTP/1.1 answers as text in the caller's string: each builder clears it, writes the
 * status line and its own headers, then has AppendCommonHeaders add the shared ones and the blank
 * line. Whatever follows that call is body, so header lines must go in before it. Views passed in
 * must not point into the string being cleared.
 */
#include "quorvhost/http/answer.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

#include "quorvhost/core/error_page.h"

namespace quorvhost::http {

std::string_view HttpDate()
{
    static time_t cached_at = -1;
    // Returned views point here, and a call in a later second rewrites the bytes: copy the value
    // instead of keeping the view.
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

namespace {

// Appends the Date, Server and Connection headers and the blank line that ends a head.
void AppendCommonHeaders(std::string& out, std::string_view server, bool keep)
{
    out += "Date: ";
    out += HttpDate();
    out += "\r\nServer: ";
    out += server;
    out += keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
}

}  // namespace

size_t BuildErrorAnswer(std::string& out, int code, std::string_view extra, const AnswerEnd& end)
{
    std::string_view status = core::StatusText(code);
    std::string body = core::ErrorPage(status);
    out.clear();
    fmt::format_to(std::back_inserter(out),
                   "HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\n", status,
                   body.size());
    if (code == 405)
        out += "Allow: GET, HEAD\r\n";
    out += extra;
    AppendCommonHeaders(out, end.server, end.keep);
    // For HEAD the page is left out, though Content-Length above still gives its size.
    if (!end.head_only)
        out += body;
    return body.size();
}

size_t BuildOwnAnswer(std::string& out, std::string_view content_type, std::string_view body,
                      const AnswerEnd& end)
{
    out.clear();
    fmt::format_to(std::back_inserter(out),
                   "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                   "Cache-Control: no-store\r\n",
                   content_type, body.size());
    AppendCommonHeaders(out, end.server, end.keep);
    if (!end.head_only)
        out += body;
    return body.size();
}

// Adds no Content-Length: when `lines` lacks one, HttpConnection::Send sets close_after_ first, so
// closing marks the body's end.
void BuildHead(std::string& out, std::string_view status, std::string_view lines,
               const AnswerEnd& end)
{
    out.clear();
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\n";
    out += lines;
    AppendCommonHeaders(out, end.server, end.keep);
}

}  // namespace quorvhost::http
