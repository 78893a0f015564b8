// Choosing the ad for the cookie's user.
#include "quorvext/quorvext.h"

int CustomAdRotation(RequestContext* ctx, char* out)
{
    return FormatInto(out, PageRoom(ctx, out), "Ad rotation is not there yet\n");
}
