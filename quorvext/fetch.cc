// The Fetch command: the post log inside the page.
#include <stdio.h>
#include <string.h>

#include "quorvext/quorvext.h"

DWORD ReturnPostLog(const char*, const char* head, EXTENSION_CONTROL_BLOCK* ecb)
{
    static const char kText[] = "Fetch is not there yet\n";
    char header[kHeaderTextSize];
    int length = (int)(strlen(head) + sizeof kText - 1 + QUORV_PAGE_TRAILER_LEN);
    DWORD len = (DWORD)snprintf(header, sizeof header, QUORV_HEADER_FORMAT, length);
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, NULL, &len,
                                    (DWORD*)header))
        return HSE_STATUS_ERROR;
    DWORD n = (DWORD)strlen(head);
    ecb->WriteClient(ecb->ConnID, (void*)head, &n, 0);
    n = sizeof kText - 1;
    ecb->WriteClient(ecb->ConnID, (void*)kText, &n, 0);
    n = QUORV_PAGE_TRAILER_LEN;
    ecb->WriteClient(ecb->ConnID, (void*)QUORV_PAGE_TRAILER, &n, 0);
    return HSE_STATUS_SUCCESS;
}
