// The status page: the workers' figures (scoreboard.h) as plain text, as JSON (?json) or in the
// Prometheus text exposition format (?openmetrics), the ping answer (?ping), and who may read
// it: loopback clients, or the address ranges of --status-allow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvhost/core/scoreboard.h"

namespace quorvhost::core {

// An address range in CIDR form, "127.0.0.0/8" or "::1/128" (a bare address is one address).
struct AddressRange {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    unsigned prefix = 0;
};

// Reads "ADDRESS[/BITS]"; false when it is not one.
bool ParseAddressRange(std::string_view text, AddressRange& range);
// Whether the address (as the host prints a peer: "127.0.0.1", "::1") lies in one of the
// ranges; with no ranges, whether it is a loopback address.
bool StatusAllowed(const std::vector<AddressRange>& allowed, std::string_view address);

enum class StatusFormat { kText, kJson, kMetrics, kPing };

// The format the query string's first parameter names ("json", "openmetrics", "ping", with
// or without "=" and a value); anything else is plain text.
StatusFormat StatusFormatOf(std::string_view query);
// The Content-Type of an answer in that format.
std::string_view StatusContentType(StatusFormat format);
// The page for the snapshot; the ping answer is "pong\n".
std::string RenderStatus(const BoardSnapshot& board, StatusFormat format);

}  // namespace quorvhost::core
