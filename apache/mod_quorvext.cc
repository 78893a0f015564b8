// mod_quorvext: the quorvext extension inside Apache httpd. Each child process loads the
// extension once (child_init) and calls it, through the host-neutral ISAPI bridge, for the
// requests of the handler "quorvext":
//
//     LoadModule quorvext_module /usr/lib/apache2/modules/mod_quorvext.so
//     QuorvextModule /usr/lib/quorvalen/quorvext.so
//     QuorvextDocRoot /var/lib/quorvalen/apache/htdocs
//     <Location "/quorvext">
//         SetHandler quorvext
//     </Location>
//
// The extension keeps one context per process that is not safe for threads: under a threaded
// MPM (worker, event) the calls of one child take a mutex, so no two requests of a process are
// ever inside the extension at once. The body is read whole before the lock is taken and the
// answer is passed to the output filters after it is released, so that no client holds the
// other threads; only the extension's own work does (a long Reset holds them all).
#include <ap_mpm.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <httpd.h>
#include <stdlib.h>

#include <string_view>
#include <vector>

#include "apache/exchange.h"
#include "isapi/bridge.h"
#include "isapi/c_bridge.h"

// The module record is the one symbol the shared module exports (everything else is built
// hidden): Apache finds it by name.
extern "C" {
extern module AP_MODULE_DECLARE_DATA __attribute__((visibility("default"))) quorvext_module;
}

APLOG_USE_MODULE(quorvext);

namespace quorvapache {
namespace {

// The longest document root the extension takes from QUORV_DOCROOT.
constexpr size_t kDocRootMax = 200;

// --- configuration

struct ServerConfig {
    const char* extension;  // QuorvextModule, made absolute
    const char* doc_root;   // QuorvextDocRoot, made absolute
};

ServerConfig* ConfigOf(server_rec* s)
{
    return static_cast<ServerConfig*>(ap_get_module_config(s->module_config, &quorvext_module));
}

void* CreateServerConfig(apr_pool_t* pool, server_rec*)
{
    return apr_pcalloc(pool, sizeof(ServerConfig));
}

// Both directives belong to the main server alone and take one value: the extension keeps one
// context and one document root per process, which every virtual host of the server shares.
// The same value given again is the same setting and is taken.
const char* TakeOnce(cmd_parms* cmd, const char*& slot, const char* arg, const char* what)
{
    if (const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY))
        return error;
    const char* path = ap_server_root_relative(cmd->pool, arg);
    if (!path)
        return apr_psprintf(cmd->pool, "%s \"%s\": not a valid path", cmd->cmd->name, arg);
    if (slot && strcmp(slot, path) != 0)
        return apr_psprintf(cmd->pool,
                            "%s \"%s\": the %s is already \"%s\"; a server takes one, since the "
                            "extension keeps one context per process",
                            cmd->cmd->name, path, what, slot);
    slot = path;
    return nullptr;
}

const char* SetExtension(cmd_parms* cmd, void*, const char* arg)
{
    return TakeOnce(cmd, ConfigOf(cmd->server)->extension, arg, "extension");
}

const char* SetDocRoot(cmd_parms* cmd, void*, const char* arg)
{
    const char* path = ap_server_root_relative(cmd->pool, arg);
    if (path && strlen(path) > kDocRootMax)
        return apr_psprintf(cmd->pool,
                            "QuorvextDocRoot \"%s\" is %" APR_SIZE_T_FMT
                            " characters long; the extension takes at most %d",
                            path, strlen(path), static_cast<int>(kDocRootMax));
    ServerConfig* config = ConfigOf(cmd->server);
    if (const char* error = TakeOnce(cmd, config->doc_root, arg, "document root"))
        return error;
    apr_finfo_t info;
    if (apr_stat(&info, config->doc_root, APR_FINFO_TYPE, cmd->temp_pool) != APR_SUCCESS ||
        info.filetype != APR_DIR)
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, cmd->server,
                     "QuorvextDocRoot \"%s\" is not a directory", config->doc_root);
    return nullptr;
}

// Apache's C++ form of a directive's function takes no declared arguments; each is called with
// those of its kind (TAKE1 here).
cmd_func Directive(const char* (*take1)(cmd_parms*, void*, const char*))
{
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(take1));
}

const command_rec kDirectives[] = {
    AP_INIT_TAKE1("QuorvextModule", Directive(SetExtension), nullptr, RSRC_CONF,
                  "the extension (a shared library) that each child process loads"),
    AP_INIT_TAKE1("QuorvextDocRoot", Directive(SetDocRoot), nullptr, RSRC_CONF,
                  "the extension's document root (its QUORV_DOCROOT), at most 200 characters"),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};

// --- the child process

// What one child holds: the loaded extension, or why it has none.
struct Child {
    isapi::Bridge* bridge = nullptr;
    const char* failure = "no QuorvextModule is configured";
    apr_thread_mutex_t* lock = nullptr;  // a threaded MPM's
    bool stream = false;                 // answers go out while the extension writes
};

Child g_child;

apr_status_t DeleteBridge(void*)
{
    delete g_child.bridge;
    g_child.bridge = nullptr;
    return APR_SUCCESS;
}

void LoadExtension(apr_pool_t* pool, server_rec* s)
{
    const ServerConfig* config = ConfigOf(s);
    if (!config->extension)
        return;
    // Read by the extension when the process serves its first request.
    if (config->doc_root)
        setenv("QUORV_DOCROOT", config->doc_root, 1);

    // The same loading, and the same messages, as the other hosts'.
    quorv_isapi_extension extension{};
    char error[512];
    if (quorv_isapi_load(config->extension, &extension, error, sizeof error) != 0) {
        g_child.failure = apr_pstrdup(pool, error);
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "%s", g_child.failure);
        return;
    }

    int threaded = AP_MPMQ_NOT_SUPPORTED;
    ap_mpm_query(AP_MPMQ_IS_THREADED, &threaded);
    if (threaded != AP_MPMQ_NOT_SUPPORTED) {
        apr_status_t rv = apr_thread_mutex_create(&g_child.lock, APR_THREAD_MUTEX_DEFAULT, pool);
        if (rv != APR_SUCCESS) {
            g_child.failure = "apr_thread_mutex_create() failed";
            ap_log_error(APLOG_MARK, APLOG_ERR, rv, s, "%s", g_child.failure);
            return;
        }
    }
    // One request at a time per process: the client may as well take the answer while the
    // extension writes it.
    g_child.stream = threaded == AP_MPMQ_NOT_SUPPORTED;
    g_child.bridge = new isapi::Bridge(extension.proc);
    g_child.failure = nullptr;
    apr_pool_cleanup_register(pool, nullptr, DeleteBridge, apr_pool_cleanup_null);
    ap_log_error(APLOG_MARK, APLOG_DEBUG, 0, s, "extension \"%s\" loaded (%s)", config->extension,
                 extension.description);
}

void ChildInit(apr_pool_t* pool, server_rec* s)
{
    LoadExtension(pool, s);
}

// --- the handler

class Locked {
public:
    explicit Locked(apr_thread_mutex_t* lock) : lock_(lock)
    {
        if (lock_)
            apr_thread_mutex_lock(lock_);
    }
    ~Locked()
    {
        if (lock_)
            apr_thread_mutex_unlock(lock_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    apr_thread_mutex_t* lock_;
};

int Handle(request_rec* r)
{
    if (!r->handler || strcmp(r->handler, "quorvext") != 0)
        return DECLINED;
    if (!g_child.bridge) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "the extension is not loaded in this process: %s", g_child.failure);
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    Body body(r);
    if (int status = body.Receive(); status != OK)
        return status;

    std::vector<isapi::HeaderField> headers;
    const apr_array_header_t* fields = apr_table_elts(r->headers_in);
    const auto* entries = reinterpret_cast<const apr_table_entry_t*>(fields->elts);
    headers.reserve(static_cast<size_t>(fields->nelts));
    for (int i = 0; i < fields->nelts; ++i)
        if (entries[i].key)
            headers.push_back({entries[i].key, entries[i].val ? entries[i].val : ""});

    isapi::Request request;
    request.method = r->method;
    request.query = r->args ? r->args : "";
    request.headers = headers;
    request.content_length = body.length();
    request.preloaded = body.preloaded();
    request.server_software = ap_get_server_banner();
    request.script_name = r->uri;
    request.server_name = ap_get_server_name(r);
    request.server_port = apr_itoa(r->pool, ap_get_server_port(r));
    request.remote_addr = r->useragent_ip ? r->useragent_ip : "";

    Answer answer(r, g_child.stream);
    Exchange exchange(body, answer);
    bool failed, keep;
    DWORD status;
    {
        Locked locked(g_child.lock);
        isapi::Outcome outcome = g_child.bridge->Call(request, exchange);
        failed = outcome.failed;
        status = outcome.status;
        // A body that is not what the extension announced leaves a client that trusted the
        // length out of step: the connection ends after it.
        keep = !outcome.head.has_content_length || outcome.BodyMatchesLength();
    }

    // Nothing has gone out yet: Apache's own error page instead of an answer that is not whole.
    if ((failed || answer.failed()) && !answer.passed()) {
        answer.Discard();
        if (failed)
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "the extension failed the request (HttpExtensionProc returned %u)",
                          static_cast<unsigned>(status));
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (failed || answer.failed() || !keep)
        r->connection->keepalive = AP_CONN_CLOSE;
    answer.Finish();
    return OK;
}

void RegisterHooks(apr_pool_t*)
{
    ap_hook_child_init(ChildInit, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(Handle, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace
}  // namespace quorvapache

// STANDARD20_MODULE_STUFF spelled out, with the name that <IfModule mod_quorvext.c> and
// Apache's listings use, instead of the source's path at build time.
extern "C" {
module AP_MODULE_DECLARE_DATA quorvext_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_quorvext.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    nullptr,
    nullptr,                          // per-directory configuration
    nullptr,                          // its merge
    quorvapache::CreateServerConfig,  // per-server configuration
    nullptr,                          // its merge: the main server's alone counts
    quorvapache::kDirectives,
    quorvapache::RegisterHooks,
    AP_MODULE_FLAG_NONE,
};
}
