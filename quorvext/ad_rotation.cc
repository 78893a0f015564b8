// Choosing the ad for the cookie's user: keeping the user and ad tables current, reading the
// cookie, scanning the ad table and leaving the outcome in Cookie and AdFile.
//
// Times are 64 bits wide on every processor (the module is built with 64-bit file offsets and
// times), so the expiry flag and the reload check stay right after January 2038, and a large
// user-profile file still gives its status on a 32-bit processor.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quorvext/quorvext.h"

#define QUORV_USER_FILE "User.Personality"
#define QUORV_AD_FILE "Custom.Ads"
#define QUORV_TOUCH_PROGRAM "/bin/touch"
#define QUORV_STAT_ERROR_FORMAT "Error stating %s: %s"
#define QUORV_REALLOC_ERROR_FORMAT "Error re-allocing UDemog: %s"
#define QUORV_USER_READ_ERROR_FORMAT "Error reading user pers. data: %s"
#define QUORV_AD_READ_ERROR_FORMAT "Error in ReadCustomAds: %s"

enum {
    kBytesPerUserLine = 15, /* the user table gets one entry per 15 bytes of its file */
    kCookieUserOffset = 8,  /* the user number begins at this character of Cookie */
    kCookieAdGap = 9,       /* characters between the user number and the last-ad number */
    kAdsPerDir = 36,
    kAdsPerClass = 9,
};

// The demographic groups: a group adds its weight when user and ad share one of its bits.
// Bit 10 counts in groups 3 and 4 both; bits 8, 9, 28, 29 and 31 in none.
static const uint32_t kGroupMasks[5] = {
    0x40000000u, 0x0F000000u, 0x00F00000u, 0x000FFC00u, 0x000004FFu,
};

// Moves the file's modification time to the present with the touch program; its outcome is
// not examined: a touch that did not happen only means that no process reloads.
static void TouchFile(const char* path)
{
    char program[] = QUORV_TOUCH_PROGRAM;
    char* argv[] = {program, (char*)path, NULL};
    int status;
    RunProgramAndWait(argv, &status);
}

// Whether the file's modification time is later than the one last loaded, to the nanosecond.
static int IsNewer(const struct stat* st, const RequestContext* ctx)
{
    int64_t sec = (int64_t)st->st_mtim.tv_sec;
    if (sec != ctx->PersModTime)
        return sec > ctx->PersModTime;
    return (int64_t)st->st_mtim.tv_nsec > ctx->PersModTimeNsec;
}

// Resizes the user table to one entry per 15 bytes of its file, keeping what it held and setting
// new entries to 0. 0 on success; -1 with errno, the old table and its capacity still in use.
static int ResizeUserTable(RequestContext* ctx, int64_t fileSize)
{
    int64_t count = fileSize / kBytesPerUserLine;
    if (count < 0)
        count = 0;
    // The capacity is an int32_t and its bytes must be a size_t on a 32-bit processor too.
    if (count > INT32_MAX / (int64_t)sizeof(int32_t)) {
        errno = ENOMEM;
        return -1;
    }
    // An empty table keeps one entry's block: realloc to 0 bytes would free the old block and
    // could return null, leaving nothing valid behind.
    size_t bytes = (size_t)(count > 0 ? count : 1) * sizeof(int32_t);
    int32_t* table = (int32_t*)realloc(ctx->UDemog, bytes);
    if (table == NULL)
        return -1;
    if (count > ctx->UDemogCount)
        memset(table + ctx->UDemogCount, 0, (size_t)(count - ctx->UDemogCount) * sizeof(int32_t));
    ctx->UDemog = table;
    ctx->UDemogCount = (int32_t)count;
    return 0;
}

// Text put together piece by piece into a fixed field, always NUL-terminated and never longer
// than the field. The texts of every rotation are built so rather than formatted: formatting
// them cost more than the rest of a rotation's own work.
struct FieldText {
    char* at;
    char* last; /* the field's last byte, kept for the NUL */
};

static FieldText StartText(char* field, size_t size)
{
    field[0] = '\0';
    return FieldText{field, field + size - 1};
}

static void PutText(FieldText* t, const char* text)
{
    while (*text != '\0' && t->at < t->last)
        *t->at++ = *text++;
    *t->at = '\0';
}

// The decimal digits of value, at least width of them (leading zeros).
static void PutNumber(FieldText* t, uint32_t value, int width)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < (int)sizeof digits);
    while (n < width && n < (int)sizeof digits)
        digits[n++] = '0';
    while (n > 0 && t->at < t->last)
        *t->at++ = digits[--n];
    *t->at = '\0';
}

// "%s/%s" of the document root and a data file's name.
static void FormPath(char* path, size_t size, const char* root, const char* name)
{
    FieldText t = StartText(path, size);
    PutText(&t, root);
    PutText(&t, "/");
    PutText(&t, name);
}

static int WriteError(RequestContext* ctx, char* out, const char* format, const char* path)
{
    const char* text = strerror(errno);
    if (path != NULL)
        return FormatInto(out, PageRoom(ctx, out), format, path, text);
    return FormatInto(out, PageRoom(ctx, out), format, text);
}

// Reads a decimal number at pos of text (blanks and a sign allowed, no digits reading as 0) and
// sets *end to the character after it, or to pos when no number stands there. A position at or
// past the end of the text reads as 0. A number beyond the signed 32-bit range reads as the
// nearest end of that range: it is then outside the user table and the ad table alike, as it
// was, and the arithmetic on it in 64 bits can never overflow.
static int64_t ReadNumber(const char* text, size_t len, size_t pos, size_t* end)
{
    *end = pos;
    if (pos >= len)
        return 0;
    char* stop;
    long long value = strtoll(text + pos, &stop, 10);
    *end = (size_t)(stop - text);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int64_t)value;
}

static int32_t WeightFor(const AdRecord* ad, uint32_t user)
{
    uint32_t combined = user & (uint32_t)ad->Demographics;
    int32_t weight = 0;
    for (int k = 0; k < 5; k++)
        if (combined & kGroupMasks[k])
            weight += ad->Weight[k];
    return weight;
}

int CustomAdRotation(RequestContext* ctx, char* out)
{
    char path[kPathSize];
    FormPath(path, sizeof path, ctx->DocRoot, QUORV_USER_FILE);

    // After a Reset this process moves the file's time on, so that every process reloads; the
    // status below already sees the touched file.
    if (REREAD) {
        TouchFile(path);
        REREAD = 0;
    }

    struct stat st;
    if (stat(path, &st) != 0)
        return WriteError(ctx, out, QUORV_STAT_ERROR_FORMAT, path);

    if (IsNewer(&st, ctx)) {
        // Taken before loading: a load that fails is not tried again until the file moves on.
        ctx->PersModTime = (int64_t)st.st_mtim.tv_sec;
        ctx->PersModTimeNsec = (int64_t)st.st_mtim.tv_nsec;
        if (ResizeUserTable(ctx, (int64_t)st.st_size) != 0)
            return WriteError(ctx, out, QUORV_REALLOC_ERROR_FORMAT, NULL);
        if (ReadCustomData(path, NULL, ctx->UDemog, 1, ctx->UDemogCount) != 0)
            return WriteError(ctx, out, QUORV_USER_READ_ERROR_FORMAT, NULL);
        char adPath[kPathSize];
        FormPath(adPath, sizeof adPath, ctx->DocRoot, QUORV_AD_FILE);
        if (ReadCustomData(adPath, ctx->Ads, NULL, 0, kAdCount) != 0)
            return WriteError(ctx, out, QUORV_AD_READ_ERROR_FORMAT, NULL);
    }

    size_t len = strlen(ctx->Cookie);
    size_t end;
    int64_t userNumber = ReadNumber(ctx->Cookie, len, kCookieUserOffset, &end);
    int64_t last = ReadNumber(ctx->Cookie, len, end + kCookieAdGap, &end);

    // A user outside the table is matched with the mask 0: only ads whose minimum match is 0 or
    // below qualify for that user.
    int64_t user = userNumber - kFirstUserNumber;
    uint32_t mask = 0;
    if (ctx->UDemog != NULL && user >= 0 && user < ctx->UDemogCount)
        mask = (uint32_t)ctx->UDemog[user];

    // The ads after the last one shown, in cyclic order, up to but not including that one.
    int64_t candidate = (last + 1 > kAdCount - 1 || last + 1 < 0) ? 0 : last + 1;
    int64_t chosen = last;
    int32_t weight = 0;
    for (int examined = 0; candidate != last && examined < kAdCount; examined++) {
        const AdRecord* ad = &ctx->Ads[candidate];
        weight = WeightFor(ad, mask);
        if (weight >= ad->MinMatch) {
            chosen = candidate;
            break;
        }
        if (++candidate > kAdCount - 1)
            candidate = 0;
    }
    // No ad qualified and the last ad shown is no ad at all: ad 0 is reported in its place, so
    // the expiry flag and the image path name a real ad. The weight stays the one computed for
    // the last ad examined.
    if (chosen < 0 || chosen > kAdCount - 1)
        chosen = 0;

    const AdRecord* ad = &ctx->Ads[chosen];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int expired = (int64_t)now.tv_sec > ad->Expires ? 1 : 0;

    // "found_cookie=Ad_id=%d&Ad_weight=%d&Expired=%d"; every value is 0 or more (the weight is a
    // sum of 4-bit weights).
    uint32_t id = (uint32_t)chosen;
    FieldText cookie = StartText(ctx->Cookie, sizeof ctx->Cookie);
    PutText(&cookie, "found_cookie=Ad_id=");
    PutNumber(&cookie, id, 1);
    PutText(&cookie, "&Ad_weight=");
    PutNumber(&cookie, (uint32_t)weight, 1);
    PutText(&cookie, "&Expired=");
    PutNumber(&cookie, (uint32_t)expired, 1);

    // "/file_set/dir%05d/class%d_%d" of n / 36, (n % 36) / 9 and n % 9: 27 characters.
    FieldText adFile = StartText(ctx->AdFile, sizeof ctx->AdFile);
    PutText(&adFile, "/file_set/dir");
    PutNumber(&adFile, id / kAdsPerDir, 5);
    PutText(&adFile, "/class");
    PutNumber(&adFile, (id % kAdsPerDir) / kAdsPerClass, 1);
    PutText(&adFile, "_");
    PutNumber(&adFile, id % kAdsPerClass, 1);
    return 0;
}
