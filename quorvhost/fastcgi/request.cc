/*
 * Answers the module's variable lookups and fills the access log record, both from the request's
 * PARAMS, with missing values logged as empty text.
 */
#include "quorvhost/fastcgi/request.h"

namespace quorvhost::fastcgi {

namespace {

std::string_view Param(const RequestVariables& params, std::string_view name)
{
    return params.Get(name).value_or(std::string_view());
}

}  // namespace

std::optional<std::string_view> ModuleVariables::Get(std::string_view name) const
{
    // A measured length wins over a CONTENT_LENGTH in the PARAMS, which may be present but empty.
    if (!measured_length_.empty() && name == "CONTENT_LENGTH")
        return measured_length_;
    return params_.Get(name);
}

std::string_view ClientAddress(const RequestVariables& params, std::string_view peer)
{
    // Param turns a missing REMOTE_ADDR into an empty view, so missing and empty both fall back to
    // `peer`.
    std::string_view client = Param(params, "REMOTE_ADDR");
    return client.empty() ? peer : client;
}

void NameRequest(const RequestVariables& params, std::string_view peer, core::RequestRecord& record)
{
    record.kind = core::RequestKind::kFastcgi;
    record.client = ClientAddress(params, peer);
    record.method = Param(params, "REQUEST_METHOD");
    record.target = Param(params, "REQUEST_URI");
    if (record.target.empty())
        record.target = Param(params, "SCRIPT_NAME");
    record.protocol = Param(params, "SERVER_PROTOCOL");
    record.referer = Param(params, "HTTP_REFERER");
    record.user_agent = Param(params, "HTTP_USER_AGENT");
}

}  // namespace quorvhost::fastcgi
