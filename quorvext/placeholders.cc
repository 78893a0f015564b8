// Rewriting the ad placeholders of a served file.
#include <string.h>

#include "quorvext/quorvext.h"

// The placeholder as it stands in the file set: the path slot holds letters, not digits, so a
// placeholder that was rewritten once (or that is spelt otherwise) no longer matches.
#define QUORV_AD_PLACEHOLDER "<!QUORVADS><IMG SRC=\"/file_set/dirNNNNN/classX_Y\"><!/QUORVADS>"

enum {
    kPlaceholderLen = sizeof QUORV_AD_PLACEHOLDER - 1,
    kPlaceholderSlotOffset = 21, /* the path slot begins after "<!QUORVADS><IMG SRC=\"" */
    kPlaceholderSlotSize = 27,   /* "/file_set/dirNNNNN/classX_Y" */
    kPlaceholderKeyOffset = 2,   /* the "Q" of "<!QUORVADS>" */
};
static_assert(kPlaceholderLen == 62, "the placeholder has 62 characters");

// The first placeholder at or after from, or null. The search runs from one capital Q to the
// next, a letter that served text seldom holds, with the C library's fast character search, and
// compares the whole placeholder only there; that is several times faster than a general
// substring search over a large page. The comparison stops at the text's NUL.
static char* FindPlaceholder(char* from)
{
    for (char* q = strchr(from, QUORV_AD_PLACEHOLDER[kPlaceholderKeyOffset]); q != NULL;
         q = strchr(q + 1, QUORV_AD_PLACEHOLDER[kPlaceholderKeyOffset])) {
        if (q - from < kPlaceholderKeyOffset)
            continue;
        char* at = q - kPlaceholderKeyOffset;
        if (strncmp(at, QUORV_AD_PLACEHOLDER, kPlaceholderLen) == 0)
            return at;
    }
    return NULL;
}

int IncludeFiles(const char* adfile, char*, char* text)
{
    // An ad path is exactly as long as the slot (or empty before the first ad was chosen); a
    // longer one is cut to the slot so that the text around the placeholder is never written.
    size_t len = strlen(adfile);
    if (len > kPlaceholderSlotSize)
        len = kPlaceholderSlotSize;
    // The text ends at its first NUL, which is where the page text written so far ends.
    for (char* at = FindPlaceholder(text); at != NULL;
         at = FindPlaceholder(at + kPlaceholderSlotOffset + len))
        memcpy(at + kPlaceholderSlotOffset, adfile, len);
    return 0;
}
