/* ngx_http_quorvext_module: hosts the extension inside each nginx worker.
 *
 *     load_module modules/ngx_http_quorvext_module.so;
 *     http {
 *         quorvext_docroot /var/lib/quorvalen/htdocs;
 *         server { location = /quorvext { quorvext /usr/lib/quorvalen/quorvext.so; } }
 *     }
 *
 * A request of such a location flows as follows: nginx reads the whole body first (in memory or
 * in its client body temp file, without blocking the worker, bounded by client_max_body_size);
 * then the worker calls HttpExtensionProc through the bridge, with the body's first bytes
 * preloaded and ReadClient giving the rest from nginx's buffers or temp file. The head the
 * extension sends becomes nginx's headers_out, so nginx's header filter, HEAD, keep-alive,
 * chunked framing, the access log and the write timeouts apply as for any content handler. The
 * answer goes down nginx's output chain while the extension writes it, as far as the client
 * takes it; once QUORVEXT_QUEUE_BOUND bytes wait for a slow client, the rest of the answer is
 * written to a temporary file (in client_body_temp_path) and sent from there after the call,
 * so that a worker's memory stays bounded whatever the answer's size and the client's speed.
 *
 * The call runs in the worker and holds it for its duration: a Reset, which runs the generators
 * inside the call, holds that worker (and the connections it owns) until they have finished,
 * while the other workers go on.
 *
 * This file is C, compiled by nginx's own build with its compiler and flags (-Werror
 * included), and calls the bridge through its C form (isapi/c_bridge.h), linked in as the
 * position-independent static library with the C++ runtime. Keeping C++ out of nginx's build
 * means nginx's headers are never compiled as C++ (which they are not written for) and the
 * bridge is built once, by the project's own build, with the project's warnings and tests. */

#include <nginx.h>
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
#include <signal.h>
#include <stdlib.h>

#include "isapi/c_bridge.h"

/* Body bytes handed to the extension in lpbData before the call, as quorvhost preloads them. */
#define QUORVEXT_PRELOAD (48 * 1024)
/* The size of each output buffer the extension's writes are gathered into. */
#define QUORVEXT_BUFFER_SIZE (32 * 1024)
/* Answer bytes that may wait in memory for a slow client before the rest goes to a temporary
 * file: enough for every page the extension builds, little beside a worker's other memory. */
#define QUORVEXT_QUEUE_BOUND (1024 * 1024)

typedef struct {
    ngx_str_t docroot;   /* quorvext_docroot, absolute */
    ngx_str_t extension; /* the one file every quorvext directive names, absolute */
    ngx_str_t where;     /* "file:line" of the directive that named it first */
} ngx_http_quorvext_main_conf_t;

typedef struct {
    ngx_flag_t enabled;
} ngx_http_quorvext_loc_conf_t;

/* One request in the extension's hands. */
typedef struct {
    ngx_http_request_t* r;
    ngx_chain_t* body; /* the body's next buffer to read from */
    off_t body_offset; /* bytes of it already read */
    ngx_int_t body_failed;
    ngx_int_t bad_head; /* the extension's head could not become an nginx answer */
    ngx_int_t gone;     /* nginx's output reported the connection broken */
    ngx_buf_t* buf;     /* the output buffer being filled */
    ngx_chain_t* free;  /* output buffers sent and ready for reuse */
    ngx_chain_t* busy;  /* output buffers handed to nginx and not sent yet */
    ngx_file_t* spill;  /* the temporary file the rest of the answer goes to */
    off_t spill_size;
} ngx_http_quorvext_ctx_t;

static ngx_int_t ngx_http_quorvext_init_process(ngx_cycle_t* cycle);
static void ngx_http_quorvext_exit_process(ngx_cycle_t* cycle);
static void* ngx_http_quorvext_create_main_conf(ngx_conf_t* cf);
static void* ngx_http_quorvext_create_loc_conf(ngx_conf_t* cf);
static char* ngx_http_quorvext_merge_loc_conf(ngx_conf_t* cf, void* parent, void* child);
static char* ngx_http_quorvext_docroot(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static char* ngx_http_quorvext(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static ngx_int_t ngx_http_quorvext_handler(ngx_http_request_t* r);

static ngx_command_t ngx_http_quorvext_commands[] = {
    {ngx_string("quorvext_docroot"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, ngx_http_quorvext_docroot,
     NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL},
    {ngx_string("quorvext"), NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, ngx_http_quorvext,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},
    ngx_null_command};

static ngx_http_module_t ngx_http_quorvext_module_ctx = {NULL, /* preconfiguration */
                                                         NULL, /* postconfiguration */
                                                         ngx_http_quorvext_create_main_conf,
                                                         NULL, /* init main configuration */
                                                         NULL, /* create server configuration */
                                                         NULL, /* merge server configuration */
                                                         ngx_http_quorvext_create_loc_conf,
                                                         ngx_http_quorvext_merge_loc_conf};

ngx_module_t ngx_http_quorvext_module = {NGX_MODULE_V1,
                                         &ngx_http_quorvext_module_ctx,
                                         ngx_http_quorvext_commands,
                                         NGX_HTTP_MODULE,
                                         NULL, /* init master */
                                         NULL, /* init module */
                                         ngx_http_quorvext_init_process,
                                         NULL, /* init thread */
                                         NULL, /* exit thread */
                                         ngx_http_quorvext_exit_process,
                                         NULL, /* exit master */
                                         NGX_MODULE_V1_PADDING};

/* The worker's extension and bridge, loaded in init_process. */
static quorv_isapi_extension ngx_http_quorvext_loaded;
static quorv_isapi_bridge* ngx_http_quorvext_bridge;

/* --- configuration */

static void* ngx_http_quorvext_create_main_conf(ngx_conf_t* cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_quorvext_main_conf_t));
}

static void* ngx_http_quorvext_create_loc_conf(ngx_conf_t* cf)
{
    ngx_http_quorvext_loc_conf_t* conf = ngx_pcalloc(cf->pool, sizeof(*conf));
    if (conf == NULL)
        return NULL;
    conf->enabled = NGX_CONF_UNSET;
    return conf;
}

static char* ngx_http_quorvext_merge_loc_conf(ngx_conf_t* cf, void* parent, void* child)
{
    ngx_http_quorvext_loc_conf_t* conf = child;
    (void)cf;
    (void)parent;
    /* Not inherited: the handler belongs to the location that names the extension, and nested
     * locations choose their own. */
    ngx_conf_init_value(conf->enabled, 0);
    return NGX_CONF_OK;
}

/* "file:line" of the directive being read, kept for the message about a second one. */
static ngx_int_t ngx_http_quorvext_where(ngx_conf_t* cf, ngx_str_t* out)
{
    u_char* p = ngx_pnalloc(cf->pool, cf->conf_file->file.name.len + NGX_INT_T_LEN + 1);
    if (p == NULL)
        return NGX_ERROR;
    out->data = p;
    out->len = ngx_sprintf(p, "%V:%ui", &cf->conf_file->file.name, cf->conf_file->line) - p;
    return NGX_OK;
}

static char* ngx_http_quorvext_docroot(ngx_conf_t* cf, ngx_command_t* cmd, void* conf)
{
    ngx_http_quorvext_main_conf_t* qmcf = conf;
    ngx_str_t* value = cf->args->elts;
    ngx_str_t dir = value[1];
    (void)cmd;
    if (dir.len == 0)
        return "takes a folder, not an empty string";
    if (ngx_conf_full_name(cf->cycle, &dir, 0) != NGX_OK)
        return NGX_CONF_ERROR;
    /* The extension keeps one context per process, so all of nginx has one document root. */
    if (qmcf->docroot.len) {
        if (qmcf->docroot.len == dir.len && ngx_strncmp(qmcf->docroot.data, dir.data, dir.len) == 0)
            return "is duplicate";
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "quorvext_docroot \"%V\" differs from \"%V\" given before: one "
                           "document root per nginx instance",
                           &dir, &qmcf->docroot);
        return NGX_CONF_ERROR;
    }
    qmcf->docroot = dir;
    return NGX_CONF_OK;
}

static char* ngx_http_quorvext(ngx_conf_t* cf, ngx_command_t* cmd, void* conf)
{
    ngx_http_quorvext_loc_conf_t* qlcf = conf;
    ngx_http_quorvext_main_conf_t* qmcf =
        ngx_http_conf_get_module_main_conf(cf, ngx_http_quorvext_module);
    ngx_http_core_loc_conf_t* clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    ngx_str_t* value = cf->args->elts;
    ngx_str_t file = value[1];
    (void)cmd;

    if (qlcf->enabled != NGX_CONF_UNSET)
        return "is duplicate";
    if (file.len == 0)
        return "takes the extension's file, not an empty string";
    if (ngx_conf_full_name(cf->cycle, &file, 0) != NGX_OK)
        return NGX_CONF_ERROR;

    if (qmcf->extension.len == 0) {
        /* Loaded once here, where nginx -t and the start of nginx can still report it, then
         * let go: each worker loads its own in init_process. */
        quorv_isapi_extension probe;
        char error[1024];
        if (quorv_isapi_load((const char*)file.data, &probe, error, sizeof error) != 0) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "quorvext: %s", error);
            return NGX_CONF_ERROR;
        }
        quorv_isapi_unload(&probe);
        qmcf->extension = file;
        if (ngx_http_quorvext_where(cf, &qmcf->where) != NGX_OK)
            return NGX_CONF_ERROR;
    } else if (qmcf->extension.len != file.len ||
               ngx_strncmp(qmcf->extension.data, file.data, file.len) != 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "quorvext \"%V\" differs from \"%V\" given in %V: one extension per "
                           "nginx instance",
                           &file, &qmcf->extension, &qmcf->where);
        return NGX_CONF_ERROR;
    }
    qlcf->enabled = 1;
    clcf->handler = ngx_http_quorvext_handler;
    return NGX_CONF_OK;
}

/* --- the worker */

static ngx_int_t ngx_http_quorvext_init_process(ngx_cycle_t* cycle)
{
    ngx_http_quorvext_main_conf_t* qmcf;
    char error[1024];

    if (ngx_http_cycle_get_module_main_conf(cycle, ngx_http_module) == NULL)
        return NGX_OK;
    qmcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_quorvext_module);
    if (qmcf == NULL || qmcf->extension.len == 0)
        return NGX_OK;

    /* nginx's SIGCHLD handler reaps every child of the process it runs in (it is the master's
     * handler, inherited by the workers). A worker has no children of its own but those the
     * extension starts and waits for (a Reset's generators), and the handler would take their
     * exit status away from it; with the default disposition the extension's waitpid gets it. */
    signal(SIGCHLD, SIG_DFL);

    /* nginx gives its workers an environment of its own; the extension reads its document
     * root from it at its first request. */
    if (qmcf->docroot.len && setenv("QUORV_DOCROOT", (const char*)qmcf->docroot.data, 1) != 0) {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, ngx_errno, "setenv() \"QUORV_DOCROOT\" failed");
        return NGX_ERROR;
    }
    if (quorv_isapi_load((const char*)qmcf->extension.data, &ngx_http_quorvext_loaded, error,
                         sizeof error) != 0) {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, 0, "quorvext: %s", error);
        return NGX_ERROR;
    }
    ngx_http_quorvext_bridge = quorv_isapi_bridge_new(ngx_http_quorvext_loaded.proc);
    if (ngx_http_quorvext_bridge == NULL) {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, 0, "quorvext: out of memory for the bridge");
        return NGX_ERROR;
    }
    return NGX_OK;
}

static void ngx_http_quorvext_exit_process(ngx_cycle_t* cycle)
{
    (void)cycle;
    /* The extension stays mapped: what it registered to run at exit must still find its code. */
    quorv_isapi_bridge_free(ngx_http_quorvext_bridge);
    ngx_http_quorvext_bridge = NULL;
}

/* --- the body, as nginx has read it */

/* Copies up to size further body bytes into out: the count, 0 at the body's end, -1 when its
 * temp file cannot be read. */
static ssize_t ngx_http_quorvext_read_body(void* context, unsigned char* out, size_t size)
{
    ngx_http_quorvext_ctx_t* ctx = context;
    size_t done = 0;

    if (ctx->body_failed)
        return -1;
    while (done < size && ctx->body) {
        ngx_buf_t* b = ctx->body->buf;
        off_t length = ngx_buf_in_memory(b) ? b->last - b->pos
                       : b->in_file         ? b->file_last - b->file_pos
                                            : 0;
        size_t n;
        if (ctx->body_offset >= length) {
            ctx->body = ctx->body->next;
            ctx->body_offset = 0;
            continue;
        }
        n = (size_t)ngx_min((off_t)(size - done), length - ctx->body_offset);
        if (ngx_buf_in_memory(b)) {
            ngx_memcpy(out + done, b->pos + ctx->body_offset, n);
        } else {
            ssize_t got = ngx_read_file(b->file, out + done, n, b->file_pos + ctx->body_offset);
            if (got <= 0) {
                if (got == 0)
                    ngx_log_error(NGX_LOG_ALERT, ctx->r->connection->log, 0,
                                  "the request body's temp file \"%V\" ended early",
                                  &b->file->name);
                ctx->body_failed = 1;
                return -1;
            }
            n = (size_t)got;
        }
        ctx->body_offset += n;
        done += n;
    }
    return (ssize_t)done;
}

/* --- the answer */

static ngx_int_t ngx_http_quorvext_copy(ngx_pool_t* pool, ngx_str_t* to, const char* from,
                                        size_t len)
{
    to->len = len;
    to->data = ngx_pnalloc(pool, len ? len : 1);
    if (to->data == NULL)
        return NGX_ERROR;
    ngx_memcpy(to->data, from, len);
    return NGX_OK;
}

static ngx_int_t ngx_http_quorvext_is(ngx_str_t* name, const char* want)
{
    size_t len = ngx_strlen(want);
    return name->len == len && ngx_strncasecmp(name->data, (u_char*)want, len) == 0;
}

/* Makes the extension's head nginx's headers_out. The strings are copied into the request's
 * pool, since the access log may read them after the bridge has served another request. */
static ngx_int_t ngx_http_quorvext_set_head(ngx_http_request_t* r, const quorv_isapi_head* head)
{
    const char* s = head->status.data;
    size_t len = head->status.len;
    const char* p = head->lines.data;
    const char* end = p + head->lines.len;

    if (len < 3 || s[0] < '1' || s[0] > '9' || s[1] < '0' || s[1] > '9' || s[2] < '0' ||
        s[2] > '9' || (len > 3 && s[3] != ' ')) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "the extension sent the status \"%*s\", which is no HTTP status",
                      ngx_min(len, 64), s);
        return NGX_ERROR;
    }
    r->headers_out.status = (ngx_uint_t)((s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'));
    if (ngx_http_quorvext_copy(r->pool, &r->headers_out.status_line, s, len) != NGX_OK)
        return NGX_ERROR;
    r->headers_out.content_length_n = head->has_content_length ? (off_t)head->content_length : -1;

    while (p < end) {
        const char* eol = (const char*)ngx_strlchr((u_char*)p, (u_char*)end, '\r');
        const char* colon;
        const char* v;
        const char* ve;
        ngx_str_t name;
        ngx_table_elt_t* h;
        if (eol == NULL)
            eol = end;
        colon = (const char*)ngx_strlchr((u_char*)p, (u_char*)eol, ':');
        if (colon == NULL || colon == p) {
            p = eol + 2;
            continue;
        }
        v = colon + 1;
        while (v < eol && (*v == ' ' || *v == '\t'))
            v++;
        ve = eol;
        while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t'))
            ve--;
        name.data = (u_char*)p;
        name.len = (size_t)(colon - p);
        p = eol + 2;

        /* nginx frames the answer and decides about the connection itself: the length is the
         * bridge's, and the hop-by-hop fields are left out (a "Connection: close" is heeded). */
        if (ngx_http_quorvext_is(&name, "Content-Length") ||
            ngx_http_quorvext_is(&name, "Transfer-Encoding") ||
            ngx_http_quorvext_is(&name, "Keep-Alive"))
            continue;
        if (ngx_http_quorvext_is(&name, "Connection")) {
            if ((size_t)(ve - v) == 5 && ngx_strncasecmp((u_char*)v, (u_char*)"close", 5) == 0)
                r->keepalive = 0;
            continue;
        }
        if (ngx_http_quorvext_is(&name, "Content-Type")) {
            if (ngx_http_quorvext_copy(r->pool, &r->headers_out.content_type, v,
                                       (size_t)(ve - v)) != NGX_OK)
                return NGX_ERROR;
            r->headers_out.content_type_len = r->headers_out.content_type.len;
            r->headers_out.content_type_lowcase = NULL;
            continue;
        }
        h = ngx_list_push(&r->headers_out.headers);
        if (h == NULL)
            return NGX_ERROR;
        ngx_memzero(h, sizeof(*h));
        h->hash = 1;
        if (ngx_http_quorvext_copy(r->pool, &h->key, (const char*)name.data, name.len) != NGX_OK ||
            ngx_http_quorvext_copy(r->pool, &h->value, v, (size_t)(ve - v)) != NGX_OK)
            return NGX_ERROR;
        /* nginx adds its own Server and Date unless the answer has them. */
        if (ngx_http_quorvext_is(&name, "Server"))
            r->headers_out.server = h;
        else if (ngx_http_quorvext_is(&name, "Date"))
            r->headers_out.date = h;
    }
    return NGX_OK;
}

/* Hands out down nginx's output chain and takes back the buffers already sent; once more than
 * QUORVEXT_QUEUE_BOUND bytes wait for the client, the rest of the answer goes to a file. */
static ngx_int_t ngx_http_quorvext_pass(ngx_http_quorvext_ctx_t* ctx, ngx_chain_t* out)
{
    ngx_http_request_t* r = ctx->r;
    ngx_http_core_loc_conf_t* clcf;
    ngx_chain_t* cl;
    off_t queued = 0;
    ngx_int_t rc = ngx_http_output_filter(r, out);

    ngx_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (ngx_buf_tag_t)&ngx_http_quorvext_module);
    if (rc == NGX_ERROR) {
        ctx->gone = 1;
        return NGX_ERROR;
    }
    if (ctx->spill)
        return rc;
    for (cl = ctx->busy; cl; cl = cl->next)
        queued += ngx_buf_size(cl->buf);
    if (queued < QUORVEXT_QUEUE_BOUND)
        return rc;

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    ctx->spill = ngx_pcalloc(r->pool, sizeof(ngx_file_t));
    if (ctx->spill == NULL) {
        ctx->gone = 1;
        return NGX_ERROR;
    }
    ctx->spill->fd = NGX_INVALID_FILE;
    ctx->spill->log = r->connection->log;
    /* Not persistent: the file is unlinked at once and closed with the request. */
    if (ngx_create_temp_file(ctx->spill, clcf->client_body_temp_path, r->pool, 0, 0, 0600) !=
        NGX_OK) {
        ctx->gone = 1;
        return NGX_ERROR;
    }
    return rc;
}

/* Adds the extension's bytes to the answer. */
static ngx_int_t ngx_http_quorvext_append(ngx_http_quorvext_ctx_t* ctx, const char* data,
                                          size_t len)
{
    ngx_http_request_t* r = ctx->r;
    while (len) {
        ngx_chain_t* cl;
        size_t n;
        if (ctx->spill) {
            ssize_t written = ngx_write_file(ctx->spill, (u_char*)data, len, ctx->spill_size);
            if (written == NGX_ERROR) {
                ctx->gone = 1;
                return NGX_ERROR;
            }
            ctx->spill_size += written;
            return NGX_OK;
        }
        if (ctx->buf && ctx->buf->last == ctx->buf->end) {
            cl = ngx_alloc_chain_link(r->pool);
            if (cl == NULL)
                return NGX_ERROR;
            cl->buf = ctx->buf;
            cl->next = NULL;
            ctx->buf = NULL;
            if (ngx_http_quorvext_pass(ctx, cl) == NGX_ERROR)
                return NGX_ERROR;
            continue;
        }
        if (ctx->buf == NULL) {
            cl = ngx_chain_get_free_buf(r->pool, &ctx->free);
            if (cl == NULL)
                return NGX_ERROR;
            ctx->buf = cl->buf;
            if (ctx->buf->start == NULL) {
                ctx->buf->start = ngx_palloc(r->pool, QUORVEXT_BUFFER_SIZE);
                if (ctx->buf->start == NULL)
                    return NGX_ERROR;
                ctx->buf->end = ctx->buf->start + QUORVEXT_BUFFER_SIZE;
            }
            ctx->buf->pos = ctx->buf->start;
            ctx->buf->last = ctx->buf->start;
            ctx->buf->temporary = 1;
            ctx->buf->tag = (ngx_buf_tag_t)&ngx_http_quorvext_module;
        }
        n = ngx_min(len, (size_t)(ctx->buf->end - ctx->buf->last));
        ctx->buf->last = ngx_cpymem(ctx->buf->last, data, n);
        data += n;
        len -= n;
    }
    return NGX_OK;
}

/* The bridge's channel: the head becomes nginx's headers and is sent at once; body bytes are
 * gathered and passed on (none for HEAD, 204 or 304, where nginx sends the head alone). */
static int ngx_http_quorvext_send(void* context, const quorv_isapi_head* head, const char* data,
                                  size_t len)
{
    ngx_http_quorvext_ctx_t* ctx = context;
    ngx_http_request_t* r = ctx->r;

    if (ctx->gone || ctx->bad_head)
        return -1;
    if (head) {
        ngx_int_t rc;
        if (ngx_http_quorvext_set_head(r, head) != NGX_OK) {
            ctx->bad_head = 1;
            return -1;
        }
        rc = ngx_http_send_header(r);
        if (rc == NGX_ERROR || rc > NGX_OK) {
            ctx->gone = 1;
            return -1;
        }
    }
    if (r->header_only || len == 0)
        return 0;
    return ngx_http_quorvext_append(ctx, data, len) == NGX_OK ? 0 : -1;
}

/* Sends what is left after the call (the last buffer, or the spilled file) and the answer's end. */
static ngx_int_t ngx_http_quorvext_finish(ngx_http_quorvext_ctx_t* ctx)
{
    ngx_http_request_t* r = ctx->r;
    ngx_chain_t* cl;
    ngx_buf_t* b;

    if (r->header_only)
        return NGX_OK;
    if (ctx->spill && ctx->spill_size > 0) {
        b = ngx_calloc_buf(r->pool);
        cl = ngx_alloc_chain_link(r->pool);
        if (b == NULL || cl == NULL)
            return NGX_ERROR;
        b->in_file = 1;
        b->file = ctx->spill;
        b->file_pos = 0;
        b->file_last = ctx->spill_size;
        b->last_buf = (r == r->main);
        b->last_in_chain = 1;
        cl->buf = b;
        cl->next = NULL;
        return ngx_http_output_filter(r, cl);
    }
    if (ctx->buf == NULL) {
        ctx->buf = ngx_calloc_buf(r->pool);
        if (ctx->buf == NULL)
            return NGX_ERROR;
    }
    cl = ngx_alloc_chain_link(r->pool);
    if (cl == NULL)
        return NGX_ERROR;
    b = ctx->buf;
    ctx->buf = NULL;
    b->last_buf = (r == r->main);
    b->last_in_chain = 1;
    cl->buf = b;
    cl->next = NULL;
    return ngx_http_output_filter(r, cl);
}

/* --- the request */

/* The port the request came in on, as text. */
static void ngx_http_quorvext_port(ngx_http_request_t* r, u_char* out, quorv_isapi_str* port)
{
    ngx_uint_t value = 0;
    if (ngx_connection_local_sockaddr(r->connection, NULL, 0) == NGX_OK)
        value = ngx_inet_get_port(r->connection->local_sockaddr);
    port->data = (const char*)out;
    port->len = (size_t)(ngx_sprintf(out, "%ui", value) - out);
}

static void ngx_http_quorvext_call(ngx_http_request_t* r)
{
    ngx_http_quorvext_ctx_t* ctx;
    ngx_http_core_loc_conf_t* clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    ngx_http_core_srv_conf_t* cscf = ngx_http_get_module_srv_conf(r, ngx_http_core_module);
    quorv_isapi_request request;
    quorv_isapi_channel channel;
    quorv_isapi_outcome outcome;
    quorv_isapi_header* headers;
    ngx_list_part_t* part;
    ngx_chain_t* cl;
    ngx_uint_t count = 0, i;
    off_t total = 0;
    u_char* preloaded = NULL;
    ssize_t got = 0;
    u_char port[NGX_INT_T_LEN];
    ngx_int_t rc;

    ctx = ngx_pcalloc(r->pool, sizeof(*ctx));
    if (ctx == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    ctx->r = r;
    ngx_http_set_ctx(r, ctx, ngx_http_quorvext_module);

    /* The body's length is what nginx has read (a chunked body has no Content-Length). */
    if (r->request_body) {
        ctx->body = r->request_body->bufs;
        for (cl = ctx->body; cl; cl = cl->next)
            total += ngx_buf_in_memory(cl->buf) ? cl->buf->last - cl->buf->pos
                     : cl->buf->in_file         ? cl->buf->file_last - cl->buf->file_pos
                                                : 0;
    }
    if (total > (off_t)0xffffffff) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "a body of %O bytes is more than the extension can be told", total);
        ngx_http_finalize_request(r, NGX_HTTP_REQUEST_ENTITY_TOO_LARGE);
        return;
    }
    if (total > 0) {
        size_t want = (size_t)ngx_min(total, (off_t)QUORVEXT_PRELOAD);
        preloaded = ngx_pnalloc(r->pool, want);
        if (preloaded == NULL) {
            ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
        got = ngx_http_quorvext_read_body(ctx, preloaded, want);
        if (got != (ssize_t)want) {
            ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    for (part = &r->headers_in.headers.part; part; part = part->next)
        count += part->nelts;
    headers = ngx_palloc(r->pool, (count ? count : 1) * sizeof(*headers));
    if (headers == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    count = 0;
    for (part = &r->headers_in.headers.part; part; part = part->next) {
        ngx_table_elt_t* h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            headers[count].name.data = (const char*)h[i].key.data;
            headers[count].name.len = h[i].key.len;
            headers[count].value.data = (const char*)h[i].value.data;
            headers[count].value.len = h[i].value.len;
            count++;
        }
    }

    ngx_memzero(&request, sizeof(request));
    request.method.data = (const char*)r->method_name.data;
    request.method.len = r->method_name.len;
    request.query.data = (const char*)r->args.data;
    request.query.len = r->args.len;
    request.headers = headers;
    request.header_count = count;
    request.content_length = (uint32_t)total;
    request.preloaded = preloaded;
    request.preloaded_len = (size_t)got;
    /* What nginx's Server header says, as server_tokens has it. */
    if (clcf->server_tokens == NGX_HTTP_SERVER_TOKENS_ON) {
        request.server_software.data = NGINX_VER;
        request.server_software.len = sizeof(NGINX_VER) - 1;
    } else if (clcf->server_tokens == NGX_HTTP_SERVER_TOKENS_BUILD) {
        request.server_software.data = NGINX_VER_BUILD;
        request.server_software.len = sizeof(NGINX_VER_BUILD) - 1;
    } else {
        request.server_software.data = "nginx";
        request.server_software.len = 5;
    }
    request.script_name.data = (const char*)r->uri.data;
    request.script_name.len = r->uri.len;
    /* The name the client asked for, as quorvhost takes it from Host; the server's own name
     * when it sent none. */
    if (r->headers_in.server.len) {
        request.server_name.data = (const char*)r->headers_in.server.data;
        request.server_name.len = r->headers_in.server.len;
    } else {
        request.server_name.data = (const char*)cscf->server_name.data;
        request.server_name.len = cscf->server_name.len;
    }
    ngx_http_quorvext_port(r, port, &request.server_port);
    request.remote_addr.data = (const char*)r->connection->addr_text.data;
    request.remote_addr.len = r->connection->addr_text.len;

    channel.context = ctx;
    channel.read_body = ngx_http_quorvext_read_body;
    channel.send = ngx_http_quorvext_send;
    quorv_isapi_bridge_call(ngx_http_quorvext_bridge, &request, &channel, &outcome);

    if (!outcome.head_sent || ctx->bad_head) {
        /* Nothing went out: nginx answers with its own error page. */
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    /* An extension that failed after its head leaves a cut answer. With a length announced,
     * what it wrote is sent and the connection ends after it, which tells the client; a
     * chunked answer must not get its closing chunk, so the connection ends at once. */
    if (ctx->gone || outcome.send_failed || (outcome.failed && !outcome.head.has_content_length)) {
        ngx_http_finalize_request(r, NGX_ERROR);
        return;
    }
    if (outcome.failed || (outcome.head.has_content_length && !outcome.body_matches_length))
        r->keepalive = 0;
    rc = ngx_http_quorvext_finish(ctx);
    ngx_http_finalize_request(r, rc);
}

static ngx_int_t ngx_http_quorvext_handler(ngx_http_request_t* r)
{
    ngx_int_t rc;
    if (ngx_http_quorvext_bridge == NULL)
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    /* cbTotalBytes has 32 bits: a longer body is refused before it is read. */
    if (r->headers_in.content_length_n > (off_t)0xffffffff)
        return NGX_HTTP_REQUEST_ENTITY_TOO_LARGE;
    /* The whole body first, as nginx reads it: without blocking, within client_max_body_size,
     * kept in memory or in a temp file. */
    rc = ngx_http_read_client_request_body(r, ngx_http_quorvext_call);
    if (rc >= NGX_HTTP_SPECIAL_RESPONSE)
        return rc;
    return NGX_DONE;
}
