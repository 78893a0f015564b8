// Setting up the per-process request context at the first request.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvext/quorvext.h"

// Where the failure page goes while there is no response buffer. It is never kept as the
// response buffer: the next request tries to allocate the real one again.
static char FallbackPage[512];

static void FetchServerValue(EXTENSION_CONTROL_BLOCK* ecb, const char* name, char* field)
{
    DWORD size = kServerValueSize;
    if (!ecb->GetServerVariable(ecb->ConnID, (char*)name, field, &size))
        field[0] = '\0';
    field[kServerValueSize - 1] = '\0';
}

// The document root in force: QUORV_DOCROOT when it holds an absolute path, "/htdocs"
// otherwise. Every run of "/" counts as one and a trailing "/" is dropped ("//srv//htdocs/" is
// "/srv/htdocs"); the path so written must have at most kDocRootMax characters. Any other value,
// and one that comes down to "/" (which would open the whole file system), is ignored rather
// than refused, so that a stray setting cannot stop the module from answering.
static void SetDocRoot(RequestContext* ctx)
{
    const char* root = getenv(QUORV_DOCROOT_ENV);
    size_t len = 0;
    if (root && root[0] == '/') {
        // Past kDocRootMax characters the value is ignored, so nothing more need be kept.
        char last = '\0';
        for (const char* p = root; *p != '\0'; p++) {
            if (*p == '/' && last == '/')
                continue;
            if (len <= kDocRootMax)
                ctx->DocRoot[len] = *p;
            last = *p;
            len++;
        }
        if (len > 1 && last == '/')
            len--;
    }
    if (len <= 1 || len > kDocRootMax) {
        len = strlen(QUORV_DEFAULT_DOCROOT);
        memcpy(ctx->DocRoot, QUORV_DEFAULT_DOCROOT, len);
    }
    ctx->DocRoot[len] = '\0';
}

static int FailAllocation(RequestContext* ctx, char* page, int32_t pageSize, int size)
{
    int err = errno;
    ctx->pBuffer = page;
    ctx->BufferLen = FormatInto(page, pageSize - QUORV_PAGE_TRAILER_ROOM, QUORV_MALLOC_ERROR_FORMAT,
                                QUORV_SHORT_PAGE_HEAD, size, strerror(err));
    return -1;
}

int Initialize(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx)
{
    // A failed earlier try may have left the fallback page or a real buffer behind; only what is
    // still missing is allocated.
    if (ctx->pBuffer == FallbackPage)
        ctx->pBuffer = NULL;
    if (ctx->pBuffer == NULL) {
        char* buffer = (char*)malloc(kBufferSize);
        if (buffer == NULL)
            return FailAllocation(ctx, FallbackPage, sizeof FallbackPage, kBufferSize);
        ctx->pBuffer = buffer;
    }

    FetchServerValue(ecb, "SERVER_SOFTWARE", ctx->ServerSoftware);
    FetchServerValue(ecb, "SCRIPT_NAME", ctx->ScriptName);

    SetDocRoot(ctx);
    snprintf(ctx->UrlRoot, sizeof ctx->UrlRoot, "%s", ctx->DocRoot);
    ctx->pUrlRootEnd = ctx->UrlRoot + strlen(ctx->UrlRoot);
    ctx->DocRootLen = (int32_t)strlen(ctx->DocRoot);
    memcpy(ctx->FileName, ctx->DocRoot, (size_t)ctx->DocRootLen);
    ctx->FileName[ctx->DocRootLen] = '\0';
    snprintf(ctx->LogFileName, sizeof ctx->LogFileName, "%s/post.log", ctx->DocRoot);

    if (ctx->pPostData == NULL) {
        char* post = (char*)malloc(kPostBufferInitialSize);
        // The page names the size that could not be had: here the POST buffer's.
        if (post == NULL)
            return FailAllocation(ctx, ctx->pBuffer, kBufferSize, kPostBufferInitialSize);
        ctx->pPostData = post;
        ctx->PostDataSize = kPostBufferInitialSize;
    }
    ctx->Pid = (int32_t)getpid();
    ctx->PersModTime = 0;
    ctx->PersModTimeNsec = 0;
    return 0;
}
