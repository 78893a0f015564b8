// The post log shared by every server process.
#include <errno.h>

#include "quorvext/quorvext.h"

int WriteLog(RequestContext*, const PostFields*, const char*)
{
    errno = ENOSYS;
    return -1;
}
