/*
 * Maps a numeric HTTP status to its code-and-reason text, and builds a minimal HTML page around
 * such a text; neither function keeps state.
 */
#include "quorvhost/core/error_page.h"

#include <fmt/format.h>

namespace quorvhost::core {

// Returns a string literal, so the pointer stays valid and is not to be freed. The number is part
// of the text: 404 gives "404 Not Found".
const char* StatusText(int code)
{
    switch (code) {
        case 200:
            return "200 OK";
        case 206:
            return "206 Partial Content";
        case 301:
            return "301 Moved Permanently";
        case 304:
            return "304 Not Modified";
        case 400:
            return "400 Bad Request";
        case 403:
            return "403 Forbidden";
        case 404:
            return "404 Not Found";
        case 405:
            return "405 Method Not Allowed";
        case 411:
            return "411 Length Required";
        case 412:
            return "412 Precondition Failed";
        case 413:
            return "413 Payload Too Large";
        case 414:
            return "414 URI Too Long";
        case 416:
            return "416 Range Not Satisfiable";
        case 431:
            return "431 Request Header Fields Too Large";
        case 500:
            return "500 Internal Server Error";
        case 501:
            return "501 Not Implemented";
        case 503:
            return "503 Service Unavailable";
        case 505:
            return "505 HTTP Version Not Supported";
    }
    // A code without a case, such as 302, ends here, so the result is never null; a newly used
    // status needs its own case.
    return "500 Internal Server Error";
}

std::string ErrorPage(std::string_view status)
{
    // Both {0} take the same argument, for title and heading; it is inserted without HTML
    // escaping, so it must already be valid markup text.
    return fmt::format(
        "<html>\r\n<head><title>{0}</title></head>\r\n<body>\r\n<h1>{0}</h1>\r\n</body>\r\n"
        "</html>\r\n",
        status);
}

}  // namespace quorvhost::core
