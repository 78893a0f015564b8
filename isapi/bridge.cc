/*
 * Runs one HttpExtensionProc call on a control block built from the request and answers the
 * callbacks the module makes meanwhile. Call keeps a CallState on its stack and passes its address
 * as ConnID; the static callbacks turn that handle back into the request, channel and outcome.
 * Status and header lines gather in the bridge's strings until the first accepted WriteClient, or
 * the end of Call, fixes them with FinishHead and sends them. The head in the outcome only views
 * those strings, so the next Call invalidates it.
 */
#include "isapi/bridge.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace isapi {

// Lives on Call's stack and owns nothing it points at, so a ConnID is dead once Call has returned.
struct Bridge::CallState {
    Bridge* bridge;
    const Request* request;
    Channel* channel;
    Outcome* outcome;
};

namespace {

Bridge::CallState* StateOf(HCONN conn)
{
    return static_cast<Bridge::CallState*>(conn);
}

// Sizes are compared first, so strncasecmp stays inside both views, which need no terminating NUL.
bool NameIs(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The length a header text announces, if it holds exactly one Content-Length line with a
// plain decimal value (several differing ones count as none).
bool FindContentLength(std::string_view lines, uint64_t& length)
{
    bool found = false;
    while (!lines.empty()) {
        size_t end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !NameIs(line.substr(0, colon), "Content-Length"))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        // At most 19 digits: the largest such value, 9999999999999999999, still fits in 64 bits,
        // so the sum below cannot overflow. A sign, an inner space or an empty value makes the
        // whole text count as having no length.
        if (value.empty() || value.size() > 19 ||
            value.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        uint64_t v = 0;
        for (char c : value)
            v = v * 10 + static_cast<uint64_t>(c - '0');
        // Repeats of the same value are accepted; 5 followed by 7 is not.
        if (found && v != length)
            return false;
        found = true;
        length = v;
    }
    return found;
}

// Gives lpbData a non-null address when there are no preloaded bytes; cbAvailable is 0 then.
unsigned char g_no_body[1];

// The method the extension is called with: a HEAD runs it as a GET, so that the head is the one
// a GET gets, its Content-Length included, and the front end (or the web server in front)
// leaves the body out.
std::string_view ExtensionMethod(std::string_view method)
{
    return method == "HEAD" ? std::string_view("GET") : method;
}

}  // namespace

std::string VariableName(std::string_view header_name)
{
    std::string out = "HTTP_";
    out.reserve(5 + header_name.size());
    // Only ASCII letters change, whatever the locale: "User-Agent" gives "HTTP_USER_AGENT".
    for (char c : header_name) {
        if (c == '-')
            out += '_';
        else if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else
            out += c;
    }
    return out;
}

// Returns false for an unknown name, while a known but empty variable gives true and an empty
// string. Variable names are matched exactly, case included.
bool Bridge::Lookup(const Request& r, std::string_view name, std::string& out)
{
    out.clear();
    if (r.variables) {
        std::optional<std::string_view> value = r.variables->Get(name);
        if (!value)
            return false;
        // The method gets the same HEAD to GET change as lpszMethod, so the module sees one answer
        // by either route.
        out.assign(name == "REQUEST_METHOD" ? ExtensionMethod(*value) : *value);
        return true;
    }
    if (name == "SERVER_SOFTWARE")
        out = r.server_software;
    else if (name == "SCRIPT_NAME")
        out = r.script_name;
    else if (name == "REMOTE_ADDR")
        out = r.remote_addr;
    else if (name == "QUERY_STRING")
        out = r.query;
    else if (name == "REQUEST_METHOD")
        out = ExtensionMethod(r.method);
    else if (name == "CONTENT_LENGTH")
        out = std::to_string(r.content_length);
    else if (name == "SERVER_NAME")
        out = r.server_name;
    else if (name == "SERVER_PORT")
        out = r.server_port;
    else if (name == "ALL_HTTP") {
        // One line per header as received, such as "HTTP_ACCEPT: text/html"; repeated headers stay
        // separate here, unlike in the HTTP_ lookup below.
        for (const HeaderField& h : r.headers) {
            out += VariableName(h.name);
            out += ": ";
            out += h.value;
            out += '\n';
        }
    } else if (name.substr(0, 5) == "HTTP_") {
        // Tracked apart from out, because a header sent with an empty value exists and must not be
        // reported as unknown.
        bool found = false;
        for (const HeaderField& h : r.headers) {
            if (VariableName(h.name) != name)
                continue;
            // Repeated headers are one list; cookies are joined as a Cookie header joins them.
            if (found)
                out += name == "HTTP_COOKIE" ? "; " : ", ";
            out += h.value;
            found = true;
        }
        return found;
    } else {
        return false;
    }
    return true;
}

// Brings the module's header text to CRLF line ends and appends it, so several header calls add
// up. Blank lines, including the one that closes a head, are dropped: "A: 1\nB: 2\r\n\r\n" is
// stored as "A: 1\r\nB: 2\r\n".
void Bridge::CollectHeader(std::string_view text)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A module that already ends its lines with CRLF gets no doubled CR.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        lines_ += line;
        lines_ += "\r\n";
    }
}

// Points the outcome's head at status_ and lines_ and reads the length from them. Any later change
// to either string needs another call, since the views do not follow it.
void Bridge::FinishHead()
{
    Outcome& o = *call_->outcome;
    o.head.status = status_.empty() ? std::string_view("200 OK") : std::string_view(status_);
    o.head.lines = lines_;
    o.head.has_content_length = FindContentLength(lines_, o.head.content_length);
}

BOOL Bridge::GetServerVariable(HCONN conn, char* name, void* buffer, DWORD* size)
{
    CallState* s = StateOf(conn);
    if (!s || !name || !size)
        return FALSE;
    std::string& value = s->bridge->value_;
    if (!s->bridge->Lookup(*s->request, name, value))
        return FALSE;
    // The count includes the NUL: "GET" needs 4 bytes.
    DWORD needed = static_cast<DWORD>(value.size() + 1);
    // A null buffer or a short one reports the needed size, so the module can ask first and then
    // call again with enough room.
    if (!buffer || *size < needed) {
        *size = needed;
        return FALSE;
    }
    memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return TRUE;
}

BOOL Bridge::ServerSupportFunction(HCONN conn, DWORD request, void* buffer, DWORD* size,
                                   DWORD* data_type)
{
    CallState* s = StateOf(conn);
    // Only the header call is served; a head that already went out cannot grow.
    if (!s || request != HSE_REQ_SEND_RESPONSE_HEADER || s->outcome->head_sent)
        return FALSE;
    Bridge& b = *s->bridge;
    // A later status text replaces the earlier one, and a null buffer keeps what is set. At most
    // 256 bytes are read, and trailing line ends are cut because the status is a single line.
    if (buffer) {
        const char* status = static_cast<const char*>(buffer);
        std::string_view text(status, strnlen(status, 256));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        b.status_ = text;
    }
    if (data_type) {
        const char* text = reinterpret_cast<const char*>(data_type);
        // *size is only an upper bound: a NUL before it ends the text, and without a size the text
        // must be NUL-terminated.
        size_t length = size ? strnlen(text, *size) : strlen(text);
        b.CollectHeader(std::string_view(text, length));
    }
    return TRUE;
}

// The first write also sends the head, even if it carries no bytes. After a failed Send, later
// writes are refused without reaching the channel.
BOOL Bridge::WriteClient(HCONN conn, void* buffer, DWORD* bytes, DWORD)
{
    CallState* s = StateOf(conn);
    if (!s || !bytes || (!buffer && *bytes > 0))
        return FALSE;
    Outcome& o = *s->outcome;
    std::span<const char> data(static_cast<const char*>(buffer), *bytes);
    if (o.send_failed)
        return FALSE;
    const ResponseHead* head = nullptr;
    if (!o.head_sent) {
        s->bridge->FinishHead();
        head = &o.head;
        // Set before Send, so the head is offered once even if that Send fails, and later header
        // calls are refused.
        o.head_sent = true;
    }
    // Bytes past the announced Content-Length would stand where a client looks for the next
    // answer: they are not sent. The module's write still succeeds, and since the body no
    // longer matches its length the connection ends after this answer.
    if (o.head.has_content_length) {
        // body_sent counts what the module wrote, not what went out. With 10 announced and 8
        // written, a write of 5 finds room for 2: 2 bytes are sent, body_sent becomes 13, and
        // BodyMatchesLength is false.
        uint64_t room =
            o.head.content_length > o.body_sent ? o.head.content_length - o.body_sent : 0;
        o.body_sent += data.size();
        if (data.size() > room)
            data = data.first(static_cast<size_t>(room));
    } else {
        o.body_sent += data.size();
    }
    if (!s->channel->Send(head, data)) {
        o.send_failed = true;
        return FALSE;
    }
    return TRUE;
}

BOOL Bridge::ReadClient(HCONN conn, void* buffer, DWORD* size)
{
    CallState* s = StateOf(conn);
    if (!s || !size || (!buffer && *size > 0))
        return FALSE;
    // A count of 0 is the end of the body and still returns TRUE with *size 0; only a negative
    // count is a failure.
    ssize_t n = s->channel->ReadBody({static_cast<unsigned char*>(buffer), *size});
    if (n < 0) {
        *size = 0;
        return FALSE;
    }
    *size = static_cast<DWORD>(n);
    return TRUE;
}

Outcome Bridge::Call(const Request& request, Channel& channel)
{
    Outcome outcome;
    CallState state{this, &request, &channel, &outcome};
    call_ = &state;

    // The control block takes writable, NUL-terminated strings and the request's views promise
    // neither, so the module gets copies held by the bridge.
    method_.assign(ExtensionMethod(request.method));
    query_.assign(request.query);
    content_type_.clear();
    for (const HeaderField& h : request.headers)
        if (NameIs(h.name, "Content-Type")) {
            content_type_.assign(h.value);
            // The first Content-Type header wins.
            break;
        }
    empty_.assign("");
    status_.clear();
    lines_.clear();

    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    // The major version sits in the upper 16 bits, so this reads as 5.0.
    ecb.dwVersion = 5u << 16;
    ecb.ConnID = &state;
    ecb.dwHttpStatusCode = 200;
    ecb.lpszMethod = method_.data();
    ecb.lpszQueryString = query_.data();
    ecb.lpszPathInfo = empty_.data();
    ecb.lpszPathTranslated = empty_.data();
    ecb.cbTotalBytes = request.content_length;
    ecb.cbAvailable = static_cast<DWORD>(request.preloaded.size());
    ecb.lpbData = request.preloaded.empty() ? g_no_body
                                            : const_cast<unsigned char*>(request.preloaded.data());
    ecb.lpszContentType = content_type_.data();
    ecb.GetServerVariable = &Bridge::GetServerVariable;
    ecb.WriteClient = &Bridge::WriteClient;
    ecb.ReadClient = &Bridge::ReadClient;
    ecb.ServerSupportFunction = &Bridge::ServerSupportFunction;

    outcome.status = proc_(&ecb);
    // HSE_STATUS_PENDING counts as failed too: state and ecb end with this function, so the module
    // cannot finish the request later.
    outcome.failed =
        outcome.status != HSE_STATUS_SUCCESS && outcome.status != HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    if (!outcome.head_sent && !outcome.failed) {
        FinishHead();
        if (!outcome.head.has_content_length) {
            lines_ += "Content-Length: 0\r\n";
            // Appending may have moved the string's storage, so the views and the length are taken
            // again before the head is sent.
            FinishHead();
        }
        outcome.head_sent = true;
        if (!channel.Send(&outcome.head, {}))
            outcome.send_failed = true;
    }
    // state is about to go out of scope; FinishHead needs call_ and may run only during a call.
    call_ = nullptr;
    return outcome;
}

}  // namespace isapi
