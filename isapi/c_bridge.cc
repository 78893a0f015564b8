/*
 * Lets a C host load the extension and run requests through isapi::Bridge. The host loads the
 * extension, makes a bridge from the proc it got, and then makes its calls one at a time. Each
 * call wraps the C request in views without copying strings, routes body reads and output through
 * CChannel to the host's functions, and copies the result into the C outcome.
 */
#include "isapi/c_bridge.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "isapi/bridge.h"

namespace {

// With length 0 the pointer is ignored, so a zeroed string is a valid empty one.
std::string_view View(quorv_isapi_str s)
{
    return s.len ? std::string_view(s.data, s.len) : std::string_view();
}

// Borrows the characters: the result is good only as long as what the view points at.
quorv_isapi_str Str(std::string_view s)
{
    return {s.data(), s.size()};
}

// The host's C functions behind the bridge's Channel.
class CChannel final : public isapi::Channel {
public:
    explicit CChannel(const quorv_isapi_channel& c) : c_(c) {}

    ssize_t ReadBody(std::span<unsigned char> out) override
    {
        return c_.read_body(c_.context, out.data(), out.size());
    }

    bool Send(const isapi::ResponseHead* head, std::span<const char> data) override
    {
        // This struct lasts only for the one send call, so the host must not keep its address.
        quorv_isapi_head h{};
        if (head) {
            h.status = Str(head->status);
            h.lines = Str(head->lines);
            h.has_content_length = head->has_content_length;
            h.content_length = head->content_length;
        }
        // The C side reports success as 0, the Channel as true. A null head tells the host that
        // this is not the first send.
        return c_.send(c_.context, head ? &h : nullptr, data.data(), data.size()) == 0;
    }

private:
    const quorv_isapi_channel& c_;
};

// Writes the reason into the caller's buffer, when it gave one.
__attribute__((format(printf, 3, 4))) void Fail(char* error, size_t size, const char* format, ...)
{
    if (!error || !size)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

}  // namespace

struct quorv_isapi_bridge {
    explicit quorv_isapi_bridge(PFN_HTTPEXTENSIONPROC proc) : bridge(proc) {}
    isapi::Bridge bridge;
    std::vector<isapi::HeaderField> headers;  // reused from call to call
};

extern "C" {

// out is written only on success. Each failure after dlopen closes the handle again.
int quorv_isapi_load(const char* path, quorv_isapi_extension* out, char* error, size_t error_size)
{
    // RTLD_NOW makes unresolved functions fail here instead of in the middle of a request;
    // RTLD_LOCAL keeps the extension's symbols from libraries loaded later.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        Fail(error, error_size, "dlopen() \"%s\" failed (%s)", path, dlerror());
        return -1;
    }
    const char* names[] = {"GetExtensionVersion", "HttpExtensionProc"};
    void* symbols[2];
    for (int i = 0; i < 2; i++) {
        // Clears any older error, so the text read after a failed dlsym belongs to that lookup.
        dlerror();
        symbols[i] = dlsym(handle, names[i]);
        if (!symbols[i]) {
            const char* why = dlerror();
            // The text is copied out before dlclose, which may replace dlerror's message.
            Fail(error, error_size, "extension \"%s\" does not export %s (%s)", path, names[i],
                 why ? why : "no such symbol");
            dlclose(handle);
            return -1;
        }
    }
    auto version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(symbols[0]);
    HSE_VERSION_INFO info{};
    if (!version(&info)) {
        Fail(error, error_size,
             "extension \"%s\" refused to start: GetExtensionVersion returned FALSE", path);
        dlclose(handle);
        return -1;
    }
    // An extension may fill all 256 bytes; ending the text at index 255 keeps the "%s" below
    // inside the array.
    info.lpszExtensionDesc[sizeof info.lpszExtensionDesc - 1] = '\0';
    out->handle = handle;
    out->proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(symbols[1]);
    out->version = info.dwExtensionVersion;
    snprintf(out->description, sizeof out->description, "%s", info.lpszExtensionDesc);
    return 0;
}

void quorv_isapi_unload(quorv_isapi_extension* extension)
{
    if (extension->handle)
        dlclose(extension->handle);
    // With the handle cleared, a second unload does nothing.
    extension->handle = nullptr;
    extension->proc = nullptr;
}

quorv_isapi_bridge* quorv_isapi_bridge_new(PFN_HTTPEXTENSIONPROC proc)
{
    // Without nothrow, a failed allocation would throw into the C caller instead of giving NULL.
    return new (std::nothrow) quorv_isapi_bridge(proc);
}

void quorv_isapi_bridge_free(quorv_isapi_bridge* bridge)
{
    delete bridge;
}

void quorv_isapi_bridge_call(quorv_isapi_bridge* b, const quorv_isapi_request* r,
                             const quorv_isapi_channel* channel, quorv_isapi_outcome* outcome)
{
    *outcome = quorv_isapi_outcome{};
    // A C host cannot catch what the C++ side throws (only std::bad_alloc can be), so the call
    // ends here as a failed one.
    try {
        // clear keeps the vector's storage, so later calls seldom allocate.
        b->headers.clear();
        for (size_t i = 0; i < r->header_count; i++)
            b->headers.push_back({View(r->headers[i].name), View(r->headers[i].value)});
        // variables stays null, so GetServerVariable answers from the fields filled in here.
        isapi::Request request;
        request.method = View(r->method);
        request.query = View(r->query);
        // Taken after the loop, because push_back can move the storage the span points at.
        request.headers = b->headers;
        request.content_length = r->content_length;
        if (r->preloaded_len)
            request.preloaded = {r->preloaded, r->preloaded_len};
        request.server_software = View(r->server_software);
        request.script_name = View(r->script_name);
        request.server_name = View(r->server_name);
        request.server_port = View(r->server_port);
        request.remote_addr = View(r->remote_addr);

        CChannel c(*channel);
        isapi::Outcome o = b->bridge.Call(request, c);
        outcome->status = o.status;
        outcome->head_sent = o.head_sent;
        outcome->send_failed = o.send_failed;
        outcome->failed = o.failed;
        // These point into the bridge's own strings, not into o, so they outlive this function
        // until the next call or the bridge's release.
        outcome->head.status = Str(o.head.status);
        outcome->head.lines = Str(o.head.lines);
        outcome->head.has_content_length = o.head.has_content_length;
        outcome->head.content_length = o.head.content_length;
        outcome->body_sent = o.body_sent;
        outcome->body_matches_length = o.BodyMatchesLength();
    } catch (const std::bad_alloc&) {
        outcome->failed = 1;
    }
}

}  // extern "C"
