// Taking in the body of a POST as text in the context's body buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quorvext/quorvext.h"

// Makes the body buffer hold at least length + 1 bytes; 0 when it does, -1 when it cannot. The
// capacity is a signed 32-bit count, so a body of INT32_MAX bytes or more has no buffer size at
// all; such a body, like one whose buffer cannot be allocated, is not taken in: the old buffer
// stays as it is and the caller stores the empty text, so the form handling reports the
// missing fields instead of parsing a body cut at some arbitrary point.
static int MakeRoom(RequestContext* ctx, DWORD length)
{
    if (length >= (DWORD)INT32_MAX)
        return -1;
    if ((int32_t)length < ctx->PostDataSize)
        return 0;
    // The old contents need not be kept: the body is written from the start of the new buffer.
    char* bigger = (char*)malloc((size_t)length + 1);
    if (bigger == NULL)
        return -1;
    free(ctx->pPostData);
    ctx->pPostData = bigger;
    ctx->PostDataSize = (int32_t)length + 1;
    return 0;
}

void GetPostData(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx)
{
    const DWORD total = ecb->cbTotalBytes;
    if (MakeRoom(ctx, total) != 0) {
        ctx->pPostData[0] = '\0';
        return;
    }
    char* body = ctx->pPostData;
    // A host that claims more bytes at hand than the body has gives no more than the body.
    DWORD received = ecb->cbAvailable < total ? ecb->cbAvailable : total;
    if (received > 0)
        memcpy(body, ecb->lpbData, received);
    while (received < total) {
        DWORD asked = total - received;
        DWORD got = asked;
        if (!ecb->ReadClient(ecb->ConnID, body + received, &got) || got == 0)
            break;
        // A count beyond what was asked cannot be right; never trust it past the buffer.
        received += got < asked ? got : asked;
    }
    body[received] = '\0';
}
