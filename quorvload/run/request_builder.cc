/*
 * Turns a drawn request into the one-line text that findings quote, with the cookie numbers or
 * form fields added for the kinds that send them.
 */
#include "quorvload/run/request_builder.h"

#include <fmt/format.h>

namespace quorvload {

std::string Describe(const Draw& draw, const Request& request)
{
    switch (draw.kind) {
        case Kind::kStatic:
            return fmt::format("static GET {}", request.target);
        case Kind::kDynamic:
            return fmt::format("dynamic GET {}", request.target);
        case Kind::kCookie:
            return fmt::format("cookie GET {} (user_id={}&last_ad={})", request.target,
                               draw.user_number, draw.last_ad);
        case Kind::kPost:
            return fmt::format("post POST {} (client={} dir={} class={} num={} user={})",
                               request.target, draw.client, draw.file.dir, draw.file.cls,
                               draw.file.num, draw.user_number);
    }
    // Reached only when kind holds a value outside the four cases; the text is then empty.
    return {};
}

}  // namespace quorvload
