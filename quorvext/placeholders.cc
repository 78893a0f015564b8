// Rewriting the ad placeholders of a served file.
#include <string.h>

#include "quorvext/quorvext.h"

// The placeholder as it stands in the file set: the path slot holds letters, not digits, so a
// placeholder that was rewritten once (or that is spelt otherwise) no longer matches.
#define QUORV_AD_PLACEHOLDER "<!QUORVADS><IMG SRC=\"/file_set/dirNNNNN/classX_Y\"><!/QUORVADS>"

enum {
    kPlaceholderSlotOffset = 21, /* the path slot begins after "<!QUORVADS><IMG SRC=\"" */
    kPlaceholderSlotSize = 27,   /* "/file_set/dirNNNNN/classX_Y" */
};
static_assert(sizeof QUORV_AD_PLACEHOLDER - 1 == 62, "the placeholder has 62 characters");

int IncludeFiles(const char* adfile, char*, char* text)
{
    // An ad path is exactly as long as the slot (or empty before the first ad was chosen); a
    // longer one is cut to the slot so that the text around the placeholder is never written.
    size_t len = strlen(adfile);
    if (len > kPlaceholderSlotSize)
        len = kPlaceholderSlotSize;
    // The text ends at its first NUL, which is where the page text written so far ends.
    for (char* at = strstr(text, QUORV_AD_PLACEHOLDER); at != NULL;
         at = strstr(at + kPlaceholderSlotOffset + len, QUORV_AD_PLACEHOLDER))
        memcpy(at + kPlaceholderSlotOffset, adfile, len);
    return 0;
}
