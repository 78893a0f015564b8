// The report as one self-contained HTML page for people: the verdict first, the settings, the
// table per kind, the run over time, the latency spectrum, the errors, and for a capacity search
// every step. Made from the report alone (what --json keeps), so that `quorvload report` makes
// it again later. Charts are inline SVG, readable without JavaScript; the page loads nothing
// (its content security policy forbids it), so it opens offline, as a mail attachment.
#pragma once

#include <string>
#include <string_view>

#include "quorvload/report/report.h"

namespace quorvload {

std::string RenderHtmlReport(const Report& r);

// The page's frame, shared with the comparison's page: the head with its style and policy, and
// the end.
std::string HtmlPageStart(std::string_view title);
std::string HtmlPageEnd();
// The table per kind as the text report prints it (kinds with answers or errors, then all).
std::string HtmlKindTable(const Report& r);
// The settings of a run as a list of name and value rows.
std::string HtmlSettings(const Report& r);

}  // namespace quorvload
