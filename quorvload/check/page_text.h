// The texts around every page the module answers with, as the driver expects them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvload {

inline constexpr std::string_view kHeadBeforeSoftware =
    "<html>\n<head><title>Quorvalen Dynamic GET & POST Test</title></head>\n<body>\n"
    "<p>SERVER_SOFTWARE = ";
inline constexpr std::string_view kHeadBeforeAddress = "\n<p>REMOTE_ADDR = ";
inline constexpr std::string_view kTrailer = "\n</pre>\n</body></html>\n";

// Writes into out the page head for these four values.
void BuildPageHead(std::string& out, std::string_view software, std::string_view remote_addr,
                   std::string_view script_name, std::string_view query);

// The SERVER_SOFTWARE value of a page, or nothing when the page does not begin with the head.
std::optional<std::string> SoftwareOf(std::string_view page);

// The text between the page head and the trailer of a page whose head is `head`; nothing when
// the page is not framed so.
std::optional<std::string_view> PageContent(std::string_view page, std::string_view head);

}  // namespace quorvload
