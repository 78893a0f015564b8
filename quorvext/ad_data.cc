// Reading the user-profile and ad data files into their tables.
#include <errno.h>

#include "quorvext/quorvext.h"

int ReadCustomData(const char*, AdRecord*, int32_t*, int, int32_t)
{
    errno = ENOSYS;
    return -1;
}
