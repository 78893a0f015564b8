/* The bridge for hosts written in C (the web servers' own module files): the same request,
 * channel and outcome as isapi/bridge.h in plain structures, and the extension's loading.
 *
 * Error rule: functions that can fail return 0 on success and -1 on failure, with the reason
 * as one line of text in the caller's buffer. Nothing here throws: a failure inside the C++
 * bridge (out of memory) comes back as a failed call. Strings are (pointer, length) pairs and
 * need no terminating NUL; every one stays the caller's and must stay valid for the call. */
#ifndef QUORV_ISAPI_C_BRIDGE_H
#define QUORV_ISAPI_C_BRIDGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "host/isapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorv_isapi_str {
    const char* data;
    size_t len;
} quorv_isapi_str;

typedef struct quorv_isapi_header {
    quorv_isapi_str name; /* as the client sent it, e.g. "User-Agent" */
    quorv_isapi_str value;
} quorv_isapi_header;

/* One request routed to the extension. */
typedef struct quorv_isapi_request {
    quorv_isapi_str method;
    quorv_isapi_str query; /* as sent, not decoded */
    const quorv_isapi_header* headers;
    size_t header_count;
    uint32_t content_length;        /* the body's length (cbTotalBytes) */
    const unsigned char* preloaded; /* its first bytes, already read (cbAvailable) */
    size_t preloaded_len;
    quorv_isapi_str server_software;
    quorv_isapi_str script_name;
    quorv_isapi_str server_name;
    quorv_isapi_str server_port;
    quorv_isapi_str remote_addr;
} quorv_isapi_request;

/* The response head as the extension built it; valid until the next call on the bridge. */
typedef struct quorv_isapi_head {
    quorv_isapi_str status; /* "200 OK" unless the extension gave its own status text */
    quorv_isapi_str lines;  /* the extension's header lines, each ended with CRLF */
    int has_content_length;
    uint64_t content_length;
} quorv_isapi_head;

/* What the host provides for one call. Neither function may wait for the client. */
typedef struct quorv_isapi_channel {
    void* context; /* passed to both functions */
    /* Places up to size further body bytes (never past the body's end) into out and returns
     * the count: 0 when the body has ended, -1 when it cannot be read back. */
    ssize_t (*read_body)(void* context, unsigned char* out, size_t size);
    /* Sends or queues response bytes in order; head is given with the first call only (NULL
     * after it). Returns 0, or -1 once the client can no longer be written to. */
    int (*send)(void* context, const quorv_isapi_head* head, const char* data, size_t len);
} quorv_isapi_channel;

typedef struct quorv_isapi_outcome {
    DWORD status;    /* what HttpExtensionProc returned */
    int head_sent;   /* whether anything at all went to the channel */
    int send_failed; /* a send reported the client gone */
    int failed;      /* HSE_STATUS_ERROR (or an unknown status) came back, or the bridge failed */
    quorv_isapi_head head; /* valid until the next call on the bridge */
    uint64_t body_sent;
    /* Whether the body sent is exactly what the extension announced, so the connection can be
     * kept for another request. */
    int body_matches_length;
} quorv_isapi_outcome;

typedef struct quorv_isapi_extension {
    void* handle;
    PFN_HTTPEXTENSIONPROC proc;
    DWORD version;
    char description[HSE_MAX_EXT_DLL_NAME_LEN];
} quorv_isapi_extension;

typedef struct quorv_isapi_bridge quorv_isapi_bridge;

/* dlopens the extension, finds both exports and calls GetExtensionVersion once. 0, or -1 with
 * the reason in error (the file named, and dlerror's text when loading failed). */
int quorv_isapi_load(const char* path, quorv_isapi_extension* out, char* error, size_t error_size);

/* dlcloses what quorv_isapi_load opened; the extension must not be called afterwards. */
void quorv_isapi_unload(quorv_isapi_extension* extension);

/* A bridge for one process (its buffers are reused from call to call), or NULL when out of
 * memory. Not reentrant: one call at a time. */
quorv_isapi_bridge* quorv_isapi_bridge_new(PFN_HTTPEXTENSIONPROC proc);

void quorv_isapi_bridge_free(quorv_isapi_bridge* bridge);

/* Runs HttpExtensionProc for the request, as isapi::Bridge::Call does: when the extension
 * returns before sending anything and did not fail, its head goes out here; when it failed
 * before sending anything, nothing is sent and the host answers with its own error. Always
 * fills outcome. */
void quorv_isapi_bridge_call(quorv_isapi_bridge* bridge, const quorv_isapi_request* request,
                             const quorv_isapi_channel* channel, quorv_isapi_outcome* outcome);

#ifdef __cplusplus
}
#endif

#endif
