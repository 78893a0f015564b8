#include "quorvhost/core/error_page.h"

#include <fmt/format.h>

namespace quorvhost {

const char* StatusText(int code)
{
    switch (code) {
        case 200:
            return "200 OK";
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
        case 413:
            return "413 Payload Too Large";
        case 431:
            return "431 Request Header Fields Too Large";
        case 500:
            return "500 Internal Server Error";
    }
    return "500 Internal Server Error";
}

std::string ErrorPage(std::string_view status)
{
    return fmt::format(
        "<html>\r\n<head><title>{0}</title></head>\r\n<body>\r\n<h1>{0}</h1>\r\n</body>\r\n"
        "</html>\r\n",
        status);
}

}  // namespace quorvhost
