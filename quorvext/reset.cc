// The Reset command.
#include "quorvext/quorvext.h"

int DoReset(char*, RequestContext* ctx, char* out)
{
    return FormatInto(out, PageRoom(ctx, out), "Reset is not there yet\n");
}
