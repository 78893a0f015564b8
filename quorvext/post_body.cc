// Taking in the body of a POST.
#include "quorvext/quorvext.h"

void GetPostData(EXTENSION_CONTROL_BLOCK*, RequestContext* ctx)
{
    ctx->pPostData[0] = '\0';
}
