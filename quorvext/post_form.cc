// Handling the POST form.
#include "quorvext/quorvext.h"

int DoPost(RequestContext* ctx, char* out)
{
    ctx->BufferLen += FormatInto(out, PageRoom(ctx, out), "POST handling is not there yet\n");
    return -1;
}
