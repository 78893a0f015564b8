// The answers the host gives by itself, whatever the protocol: status texts and the small HTML
// page that goes with an error status.
#pragma once

#include <string>
#include <string_view>

namespace quorvhost::core {

// "404 Not Found" and the like for the codes the host answers with; "500 Internal Server
// Error" for any other.
const char* StatusText(int code);

// The HTML page sent with an error status, e.g. StatusText(404).
std::string ErrorPage(std::string_view status);

}  // namespace quorvhost::core
