// Reading the user-profile and ad data files into their tables.
//
// Both files hold one record per line, its first field the record's index, which must equal the
// line's number counted from 0. A line is taken in pieces of at most 63 characters (newline
// included), and every piece counts as a line of its own.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>

#include "quorvext/quorvext.h"

enum {
    kDataLineSize = 64, /* 63 characters and the NUL */
};

// Whether a line carries the expected index. The index is read 64 bits wide, so a number too
// large for an int never wraps round onto the line number.
static int HasIndex(int fields, int64_t index, int32_t line)
{
    return fields >= 1 && index == line;
}

static void StoreAd(AdRecord* ad, unsigned demographics, unsigned weightings, int minMatch,
                    int64_t expires)
{
    ad->Demographics = (int32_t)demographics;
    // Five 4-bit weights, the first in bits 16-19; bits 20 and above are ignored.
    for (int k = 0; k < 5; k++)
        ad->Weight[k] = (int32_t)((weightings >> (16 - 4 * k)) & 0xF);
    ad->Expires = expires;
    ad->MinMatch = minMatch;
}

int ReadCustomData(const char* path, AdRecord* ads, int32_t* users, int mode, int32_t capacity)
{
    FILE* file = fopen(path, "r");
    if (file == NULL)
        return -1;

    char line[kDataLineSize];
    int result = 0;
    for (int32_t number = 0; fgets(line, sizeof line, file) != NULL; number++) {
        if (mode != 0 && mode != 1)
            continue;
        // Fields a line does not carry are stored as 0.
        int64_t index = -1;
        unsigned demographics = 0, weightings = 0;
        int minMatch = 0;
        int64_t expires = 0;
        int fields;
        if (mode == 0)
            fields = sscanf(line, "%" SCNd64 " %x %x %d %" SCNd64, &index, &demographics,
                            &weightings, &minMatch, &expires);
        else
            fields = sscanf(line, "%" SCNd64 " %x", &index, &demographics);
        // No system call failed here; the caller's message shows these error numbers.
        if (!HasIndex(fields, index, number)) {
            errno = EINVAL;
            result = -1;
            break;
        }
        if (number >= capacity) {
            errno = EFBIG;
            result = -1;
            break;
        }
        if (mode == 0)
            StoreAd(&ads[number], demographics, weightings, minMatch, expires);
        else
            users[number] = (int32_t)demographics;
    }
    // A read that fails part way (an I/O error, a directory) is a failure, not the end of the
    // file: the table would otherwise pass as loaded with only its first lines.
    if (result == 0 && ferror(file))
        result = -1;
    int err = errno;
    fclose(file);
    errno = err;
    return result;
}
