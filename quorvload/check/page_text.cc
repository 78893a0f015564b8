/*
 * Frames and unframes the text around a page: one function composes the head from four values, the
 * others recover the software value or the framed content by exact comparison with the same
 * constants.
 */
#include "quorvload/check/page_text.h"

namespace quorvload {

void BuildPageHead(std::string& out, std::string_view software, std::string_view remote_addr,
                   std::string_view script_name, std::string_view query)
{
    // None of the four views may point into out, which is emptied before they are read.
    out.clear();
    out.append(kHeadBeforeSoftware)
        .append(software)
        .append(kHeadBeforeAddress)
        .append(remote_addr)
        .append("\n<p>SCRIPT_NAME = ")
        .append(script_name)
        .append("\n<p>QUERY_STRING = ")
        .append(query)
        .append("\n<pre>\n");
}

std::optional<std::string> SoftwareOf(std::string_view page)
{
    if (page.substr(0, kHeadBeforeSoftware.size()) != kHeadBeforeSoftware)
        return std::nullopt;
    page.remove_prefix(kHeadBeforeSoftware.size());
    size_t end = page.find(kHeadBeforeAddress);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(page.substr(0, end));
}

std::optional<std::string_view> PageContent(std::string_view page, std::string_view head)
{
    // The size test comes first, so that head and trailer cannot overlap and the subtraction below
    // cannot wrap. A page of just head and trailer yields an empty view, not nullopt.
    if (page.size() < head.size() + kTrailer.size() || page.substr(0, head.size()) != head ||
        page.substr(page.size() - kTrailer.size()) != kTrailer)
        return std::nullopt;
    return page.substr(head.size(), page.size() - head.size() - kTrailer.size());
}

}  // namespace quorvload
