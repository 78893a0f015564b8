// What a FastCGI request's PARAMS give the module and the access log, apart from any socket: the
// module's request, the server variables it reads, and the names the log gives the request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "isapi/bridge.h"
#include "quorvhost/core/access_log.h"
#include "quorvhost/fastcgi/state_machine.h"

namespace quorvhost::fastcgi {

// The server variables the module reads: the PARAMS as they came, but for CONTENT_LENGTH once
// a body that came without one has been measured.
class ModuleVariables final : public isapi::VariableSource {
public:
    // `params` must outlive this object (the connection's state machine holds both).
    explicit ModuleVariables(const RequestVariables& params) : params_(params) {}

    // A body that came without CONTENT_LENGTH has ended at `length` bytes: the module is told
    // that length. An empty body leaves what the web server sent (a GET's empty CONTENT_LENGTH).
    void SetMeasuredLength(uint64_t length)
    {
        if (length > 0)
            measured_length_ = std::to_string(length);
    }
    // Back to the PARAMS alone, for the next request.
    void Clear() { measured_length_.clear(); }
    // Whether CONTENT_LENGTH is a measured one.
    bool measured() const { return !measured_length_.empty(); }

    std::optional<std::string_view> Get(std::string_view name) const override;

private:
    const RequestVariables& params_;
    std::string measured_length_;
};

// The module's request: the method and the query from the PARAMS, the body's length and first
// bytes, and `variables` for every server variable. The bridge takes the control block's content
// type from a Content-Type header: CONTENT_TYPE is that header, kept in `content_type`, which
// must outlive the call. Inline, as it runs for every call of the module.
inline isapi::Request ModuleRequest(const RequestVariables& params, uint64_t content_length,
                                    std::span<const unsigned char> preloaded,
                                    const isapi::VariableSource& variables,
                                    isapi::HeaderField& content_type)
{
    isapi::Request request;
    request.method = params.Get("REQUEST_METHOD").value_or(std::string_view());
    request.query = params.Get("QUERY_STRING").value_or(std::string_view());
    content_type = {"Content-Type", params.Get("CONTENT_TYPE").value_or(std::string_view())};
    if (!content_type.value.empty())
        request.headers = {&content_type, 1};
    request.content_length = static_cast<uint32_t>(content_length);
    request.preloaded = preloaded;
    request.variables = &variables;
    return request;
}

// The client as the web server names it (REMOTE_ADDR), or else the web server itself (`peer`,
// "" on a unix socket).
std::string_view ClientAddress(const RequestVariables& params, std::string_view peer);

// Names the request in its access log record as the web server gave it: the client, the method,
// the target (REQUEST_URI, or else SCRIPT_NAME), the protocol, the referer and the user agent.
void NameRequest(const RequestVariables& params, std::string_view peer,
                 core::RequestRecord& record);

}  // namespace quorvhost::fastcgi
