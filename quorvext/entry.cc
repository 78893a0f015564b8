// The module's two exports, the intake of each request and the dispatch to the handlers, and the
// closing of the page.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvext/quorvext.h"

int REREAD = 0;

static RequestContext Context;
static RequestContext* pContext;
static int32_t Inited;

BOOL GetExtensionVersion(HSE_VERSION_INFO* version)
{
    version->dwExtensionVersion = QUORV_EXTENSION_VERSION;
    snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "%s",
             QUORV_EXTENSION_DESC);
    return TRUE;
}

// Fills Cookie from the header text: the first cookie line's value, past the marker and the 10
// characters of "my_cookie=", which are not examined; a line that ends among them carries no
// value, and the value is cut at 63 characters.
static void TakeCookie(const char* headers, RequestContext* ctx)
{
    const char* line = strstr(headers, QUORV_COOKIE_MARKER);
    if (!line)
        return;
    const int skip = (int)sizeof QUORV_COOKIE_MARKER - 1 + 10;
    for (int i = (int)sizeof QUORV_COOKIE_MARKER - 1; i < skip; i++)
        if (line[i] == '\n' || line[i] == '\0')
            return;
    const char* value = line + skip;
    int n = 0;
    while (n < kCookieSize - 1 && value[n] != '\n' && value[n] != '\0') {
        ctx->Cookie[n] = value[n];
        n++;
    }
    ctx->Cookie[n] = '\0';
}

// Header text that does not fit the first 256 bytes: asked for again with the size the host
// reported, up to kAllHttpMaxSize, into the context's buffer for long texts (grown to that size,
// kept for later requests). Null when the host reported no larger size, the text is past the
// bound, the buffer cannot be had or the second ask fails too.
static const char* FetchLongHeaders(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx, DWORD needed)
{
    if (needed <= kAllHttpSize || needed > kAllHttpMaxSize)
        return NULL;
    if (ctx->AllHttpSize < (int32_t)needed) {
        char* grown = (char*)realloc(ctx->pAllHttp, needed);
        if (grown == NULL)
            return NULL;
        ctx->pAllHttp = grown;
        ctx->AllHttpSize = (int32_t)needed;
    }
    DWORD size = needed;
    if (!ecb->GetServerVariable(ecb->ConnID, (char*)"ALL_HTTP", ctx->pAllHttp, &size))
        return NULL;
    ctx->pAllHttp[needed - 1] = '\0';
    return ctx->pAllHttp;
}

int GetQuery(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx)
{
    DWORD size = sizeof ctx->RemoteAddr;
    if (!ecb->GetServerVariable(ecb->ConnID, (char*)"REMOTE_ADDR", ctx->RemoteAddr, &size))
        ctx->RemoteAddr[0] = '\0';
    ctx->RemoteAddr[sizeof ctx->RemoteAddr - 1] = '\0';

    ctx->pQueryString = ecb->lpszQueryString;
    ctx->pMethod = ecb->lpszMethod;

    ctx->Cookie[0] = '\0';
    char headers[kAllHttpSize];
    size = sizeof headers;
    if (ecb->GetServerVariable(ecb->ConnID, (char*)"ALL_HTTP", headers, &size)) {
        headers[sizeof headers - 1] = '\0';
        TakeCookie(headers, ctx);
        return 0;
    }
    // A browser's headers easily pass 256 bytes; the host says how many it needs.
    const char* longer = FetchLongHeaders(ecb, ctx, size);
    if (longer)
        TakeCookie(longer, ctx);
    return 0;
}

DWORD FinishHtmlAndSendBuffer(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx)
{
    memcpy(ctx->pBuffer + ctx->BufferLen, QUORV_PAGE_TRAILER, QUORV_PAGE_TRAILER_ROOM);
    ctx->BufferLen += QUORV_PAGE_TRAILER_LEN;

    char header[kHeaderTextSize];
    DWORD len = (DWORD)snprintf(header, sizeof header, QUORV_HEADER_FORMAT, (int)ctx->BufferLen);
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, NULL, &len,
                                    (DWORD*)header))
        return HSE_STATUS_ERROR;
    if (ctx->Cookie[0] != '\0') {
        len = (DWORD)FormatInto(header, sizeof header, QUORV_COOKIE_HEADER_FORMAT, ctx->Cookie);
        if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, NULL, &len,
                                        (DWORD*)header))
            return HSE_STATUS_ERROR;
    }
    DWORD bytes = (DWORD)ctx->BufferLen;
    ecb->WriteClient(ecb->ConnID, ctx->pBuffer, &bytes, 0);
    return HSE_STATUS_SUCCESS;
}

// The room offered to the file reader: what is left less the trailer's room, the NUL stored
// behind the file and the longest text that may follow the file.
static int32_t FileRoom(const RequestContext* ctx)
{
    return PageRoom(ctx, ctx->pBuffer + ctx->BufferLen) - kAfterFileReserve - 1;
}

static void DoGet(RequestContext* ctx, const char* query)
{
    char* end = ctx->pBuffer + ctx->BufferLen;
    snprintf(ctx->FileName + ctx->DocRootLen, sizeof ctx->FileName - (size_t)ctx->DocRootLen, "%s",
             query);
    char* text = end;
    ctx->BufferLen += ReadFileIntoBuffer(ctx->FileName, end, FileRoom(ctx), ctx->DocRoot);
    if (ctx->Cookie[0] != '\0') {
        ctx->BufferLen += CustomAdRotation(ctx, ctx->pBuffer + ctx->BufferLen);
        IncludeFiles(ctx->AdFile, ctx->pUrlRootEnd, text);
    }
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    pContext = &Context;
    pContext->BufferLen = 0;
    if (Inited == 0) {
        if (Initialize(ecb, pContext) == -1)
            return FinishHtmlAndSendBuffer(ecb, pContext);
        Inited = 1;
    }
    RequestContext* ctx = pContext;
    GetQuery(ecb, ctx);

    // A host may hand over no text at all; treat that as the empty text.
    const char* method = ctx->pMethod ? ctx->pMethod : "";
    char none[1] = "";
    char* query = ctx->pQueryString ? ctx->pQueryString : none;

    ctx->BufferLen += FormatInto(ctx->pBuffer, PageRoom(ctx, ctx->pBuffer), QUORV_PAGE_HEAD_FORMAT,
                                 ctx->ServerSoftware, ctx->RemoteAddr, ctx->ScriptName, query);
    char* end = ctx->pBuffer + ctx->BufferLen;

    if (strncmp(method, "GET", 3) == 0) {
        if (query[0] == '\0') {
            ctx->BufferLen += FormatInto(end, PageRoom(ctx, end), "%s", QUORV_EMPTY_QUERY_TEXT);
        } else if (strncmp(query, "command/", 8) != 0) {
            DoGet(ctx, query);
        } else if (strncmp(query + 8, "Reset", 5) == 0) {
            // The character right after "command/Reset" is passed over unexamined.
            char* args = strlen(query) >= 15 ? query + 14 : none;
            ctx->BufferLen += DoReset(args, ctx, end);
        } else if (strncmp(query + 8, "Fetch", 5) == 0) {
            return ReturnPostLog(ctx->LogFileName, ctx->pBuffer, ecb);
        } else {
            ctx->BufferLen +=
                FormatInto(end, PageRoom(ctx, end), QUORV_UNKNOWN_COMMAND_FORMAT, query);
        }
    } else if (strncmp(method, "POST", 4) == 0) {
        GetPostData(ecb, ctx);
        if (DoPost(ctx, end) == 0) {
            end = ctx->pBuffer + ctx->BufferLen;
            ctx->BufferLen += ReadFileIntoBuffer(ctx->FileName, end, FileRoom(ctx), ctx->DocRoot);
        }
    } else {
        ctx->BufferLen += FormatInto(end, PageRoom(ctx, end), QUORV_UNKNOWN_METHOD_FORMAT, method);
    }
    return FinishHtmlAndSendBuffer(ecb, ctx);
}
