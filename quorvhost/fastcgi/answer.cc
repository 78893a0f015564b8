/*
 * Builds complete answers in one go: start the response, write the body, end the request. The
 * returned body size is what the connection records for the request.
 */
#include "quorvhost/fastcgi/answer.h"

#include <fmt/format.h>

#include <string>

#include "quorvhost/core/error_page.h"

namespace quorvhost::fastcgi {

size_t QueueErrorAnswer(Connection& records, int code)
{
    std::string_view status = core::StatusText(code);
    std::string body = core::ErrorPage(status);
    records.StartResponse(
        status, fmt::format("Content-Type: text/html\r\nContent-Length: {}\r\n", body.size()));
    // The body is a local string that dies on return, while the records are sent later, so they
    // need their own copy.
    records.WriteResponse(body, Bytes::kCopy);
    records.EndRequest(0);
    return body.size();
}

size_t QueueOwnAnswer(Connection& records, std::string_view content_type, std::string_view body)
{
    records.StartResponse("200 OK", fmt::format("Content-Type: {}\r\nContent-Length: "
                                                "{}\r\nCache-Control: no-store\r\n",
                                                content_type, body.size()));
    records.WriteResponse(body, Bytes::kCopy);
    records.EndRequest(0);
    return body.size();
}

}  // namespace quorvhost::fastcgi
