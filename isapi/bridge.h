// The bridge between a host and the extension module: it turns one protocol-neutral request
// into an EXTENSION_CONTROL_BLOCK, serves the module's four callbacks during HttpExtensionProc,
// and hands the response back through the host's Channel. It knows no socket, no process, no
// wire format and no server: quorvhost's HTTP and FastCGI front ends and the modules that host
// the extension inside other web servers each implement the same small interface (a Request's
// fields or a VariableSource, and a Channel as body source and output sink). It needs only the
// C++ standard library and host/isapi.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/isapi.h"

namespace isapi {

struct HeaderField {
    std::string_view name;  // as the client sent it, e.g. "User-Agent"
    std::string_view value;
};

// Where a front end that already holds the server variables by name (FastCGI's PARAMS) lets
// the module look them up.
class VariableSource {
public:
    virtual ~VariableSource() = default;
    // The variable's value (ALL_HTTP included), or nullopt when the request has none.
    virtual std::optional<std::string_view> Get(std::string_view name) const = 0;
};

// One request routed to the module. Every view stays valid for the whole call.
struct Request {
    std::string_view method;
    std::string_view query;  // as sent, not decoded
    std::span<const HeaderField> headers;
    uint32_t content_length = 0;               // the body's length (cbTotalBytes)
    std::span<const unsigned char> preloaded;  // its first bytes, already read (cbAvailable)
    std::string_view server_software;
    std::string_view script_name;
    std::string_view server_name;
    std::string_view server_port;
    std::string_view remote_addr;
    // When set, GetServerVariable answers from it alone and the fields above that only serve
    // as variables (headers, server_*, script_name, remote_addr) are not used.
    const VariableSource* variables = nullptr;
};

// The response head as the module built it.
struct ResponseHead {
    std::string_view status;  // "200 OK" unless the module gave its own status text
    std::string_view lines;   // the module's header lines, each ended with CRLF
    bool has_content_length = false;
    uint64_t content_length = 0;
};

// What a front end provides for one call. Neither function waits for the client: the front
// end has received the whole body before the call, and queues what it cannot send at once.
class Channel {
public:
    virtual ~Channel() = default;
    // Places up to out.size() further body bytes (never past the body's end) and returns the
    // count: 0 when the body has ended, -1 when it cannot be read back.
    virtual ssize_t ReadBody(std::span<unsigned char> out) = 0;
    // Sends or queues response bytes in order; head is given with the first call only. false
    // once the client can no longer be written to.
    virtual bool Send(const ResponseHead* head, std::span<const char> data) = 0;
};

struct Outcome {
    DWORD status = 0;          // what HttpExtensionProc returned
    bool head_sent = false;    // whether anything at all went to the channel
    bool send_failed = false;  // a Send reported the client gone
    bool failed = false;       // HSE_STATUS_ERROR (or an unknown status) came back
    ResponseHead head;         // valid until the next call on the bridge
    uint64_t body_sent = 0;
    // Whether the body sent is exactly what the module announced, so the connection can be
    // kept for another request.
    bool BodyMatchesLength() const
    {
        return head_sent && head.has_content_length && head.content_length == body_sent;
    }
};

// One per worker; its buffers are reused from call to call. Not reentrant: the module is
// called one request at a time.
class Bridge {
public:
    explicit Bridge(PFN_HTTPEXTENSIONPROC proc) : proc_(proc) {}

    // Runs HttpExtensionProc for the request. When the module returns before sending anything,
    // the collected head goes out here (with "Content-Length: 0" added when the module gave no
    // length, since the body is then known to be empty) — unless the module failed, in which
    // case nothing is sent and the front end answers with its own error page.
    Outcome Call(const Request& request, Channel& channel);

    // What ConnID points at during a call.
    struct CallState;

private:
    static BOOL GetServerVariable(HCONN conn, char* name, void* buffer, DWORD* size);
    static BOOL WriteClient(HCONN conn, void* buffer, DWORD* bytes, DWORD reserved);
    static BOOL ReadClient(HCONN conn, void* buffer, DWORD* size);
    static BOOL ServerSupportFunction(HCONN conn, DWORD request, void* buffer, DWORD* size,
                                      DWORD* data_type);

    bool Lookup(const Request& request, std::string_view name, std::string& out);
    void CollectHeader(std::string_view text);
    void FinishHead();

    PFN_HTTPEXTENSIONPROC proc_;
    // Writable copies handed to the module, and the response head being collected.
    std::string method_;
    std::string query_;
    std::string content_type_;
    std::string empty_;
    std::string value_;
    std::string status_;
    std::string lines_;
    CallState* call_ = nullptr;
};

// "HTTP_" and the header name upper-cased with "-" made "_", as ALL_HTTP and the HTTP_<name>
// variables spell request headers.
std::string VariableName(std::string_view header_name);

}  // namespace isapi
