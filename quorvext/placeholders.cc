// Rewriting the ad placeholders of a served file.
#include "quorvext/quorvext.h"

int IncludeFiles(const char*, char*, char*)
{
    return 0;
}
