// The request the load sends for one draw of the mix: its target, cookie and form, and its text
// as it goes on the wire, built into buffers that are reused from request to request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvload/core/mix.h"

namespace quorvload {

// What was drawn for a request: its kind and file, and for the cookie and post kinds the user
// (with the ad it was shown last) and, for a post, the client number.
struct Draw {
    Kind kind = Kind::kStatic;
    FileRef file;
    int user_number = 0;
    int last_ad = 0;
    int64_t client = 0;
};

struct Request {
    std::string target;
    size_t query_at = std::string::npos;  // where the query begins in target
    std::string cookie;
    std::string form;

    // The query string of a module GET (without the "?"); empty for the other kinds.
    std::string_view Query() const
    {
        return query_at != std::string::npos ? std::string_view(target).substr(query_at)
                                             : std::string_view();
    }
};

// Builds the request for `draw` into `request` and its text into `out` (cleared first): a
// static GET of the file, a module GET with the file's path as its query (a cookie GET with the
// user's cookie), or a module POST of the file's form with the user's cookie. Always inlined:
// it is on every request's path, and a call of its own costs the driver 0.6 % of its
// instructions per request.
[[gnu::always_inline]] inline void BuildRequest(const Draw& draw, std::string_view script_name,
                                                std::string_view host, Request& request,
                                                std::string& out)
{
    out.clear();
    request.target.clear();
    request.query_at = std::string::npos;
    switch (draw.kind) {
        case Kind::kStatic:
            AppendFilePath(request.target, draw.file);
            AppendGet(out, request.target, host);
            break;
        case Kind::kDynamic:
        case Kind::kCookie:
            request.target.append(script_name).append("?");
            request.query_at = request.target.size();
            AppendFilePath(request.target, draw.file);
            if (draw.kind == Kind::kDynamic) {
                AppendGet(out, request.target, host);
                break;
            }
            request.cookie.clear();
            AppendCookie(request.cookie, draw.user_number, draw.last_ad);
            AppendGet(out, request.target, host, request.cookie);
            break;
        case Kind::kPost:
            request.target = script_name;
            request.cookie.clear();
            AppendCookie(request.cookie, draw.user_number, draw.last_ad);
            request.form.clear();
            AppendPostForm(request.form, draw.file, draw.client);
            AppendPost(out, request.target, host, request.cookie, request.form);
            break;
    }
}

// How findings name the request: "cookie GET /quorvext?/file_set/... (user_id=10003&last_ad=7)".
std::string Describe(const Draw& draw, const Request& request);

}  // namespace quorvload
