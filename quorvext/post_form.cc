// Handling the POST form: the user number from the cookie, the five fields of the body, the path
// of the file to return and its record in the post log.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quorvext/quorvext.h"

#define QUORV_POST_COOKIE_FORMAT "my_cookie=%d"
#define QUORV_POST_INPUT_FORMAT                                                              \
    "Incorrect POST Input: '%s', UrlRoot = %s,dir='%d', class='%d', num='%d', client='%d', " \
    "#input=%d\n"
#define QUORV_POST_FILE_FORMAT "%s%sdir%05d/class%d_%d"
#define QUORV_LOG_WRITE_ERROR_FORMAT "Error writing log file '%s': %s\n"

enum {
    kFieldCount = 5,
    kUrlRootValueMax = kPathSize - 1,
    // The user number begins at this character of the cookie text.
    kCookieUserOffset = 8,
};

// The leading decimal number of text: white space skipped, an optional sign, digits up to the
// first other character; 0 without digits; a value out of the signed 32-bit range gives the
// nearest end of it.
static int32_t LeadingNumber(const char* text)
{
    long long v = strtoll(text, NULL, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

static int StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

struct Form {
    char UrlRoot[kUrlRootValueMax + 1];
    PostFields Fields;
    int Missing;
};

// Takes the field that starts at `field` and ends at `end` (its "&" or the body's end) when it
// has one of the five prefixes; 1 when it was taken, 0 when it was not recognised.
static int TakeField(Form* form, const char* field, const char* end)
{
    static const char kUrlRoot[] = "urlroot=";
    if (StartsWith(field, kUrlRoot)) {
        const char* value = field + sizeof kUrlRoot - 1;
        size_t len = (size_t)(end - value);
        if (len > kUrlRootValueMax)
            len = kUrlRootValueMax;
        memcpy(form->UrlRoot, value, len);
        form->UrlRoot[len] = '\0';
        return 1;
    }
    static const struct {
        const char* Prefix;
        int32_t PostFields::*Member;
    } kNumbers[] = {
        {"dir=", &PostFields::Dir},
        {"class=", &PostFields::Class},
        {"num=", &PostFields::Num},
        {"client=", &PostFields::Client},
    };
    for (const auto& n : kNumbers) {
        if (StartsWith(field, n.Prefix)) {
            form->Fields.*n.Member = LeadingNumber(field + strlen(n.Prefix));
            return 1;
        }
    }
    return 0;
}

// Scans the body once, in place. The start of the field is tested at every "&" and at the end;
// a field that is not recognised keeps the start where it is, so it fails again at every later
// "&" and no field behind it is taken.
static void ScanForm(const char* body, Form* form)
{
    const char* start = body;
    for (const char* p = body;; p++) {
        if (*p == '&' || *p == '\0') {
            if (TakeField(form, start, p)) {
                form->Missing--;
                start = p + 1;
            }
            if (*p == '\0')
                break;
        }
    }
}

int DoPost(RequestContext* ctx, char* out)
{
    Form form;
    memset(&form, 0, sizeof form);
    form.Missing = kFieldCount;
    PostFields* fields = &form.Fields;

    // The cookie is answered first, whatever the form holds, so every POST sets my_cookie.
    if (strlen(ctx->Cookie) > kCookieUserOffset)
        fields->UserNum = LeadingNumber(ctx->Cookie + kCookieUserOffset);
    FormatInto(ctx->Cookie, sizeof ctx->Cookie, QUORV_POST_COOKIE_FORMAT, (int)fields->UserNum);

    const char* body = ctx->pPostData;
    ScanForm(body, &form);
    if (form.Missing != 0) {
        ctx->BufferLen += FormatInto(out, PageRoom(ctx, out), QUORV_POST_INPUT_FORMAT, body,
                                     form.UrlRoot, (int)fields->Dir, (int)fields->Class,
                                     (int)fields->Num, (int)fields->Client, form.Missing);
        return -1;
    }

    // The urlroot value is joined as it stands, with no "/" added; the file reader then refuses
    // a path that leaves the document root, as it does for a GET.
    FormatInto(ctx->FileName, sizeof ctx->FileName, QUORV_POST_FILE_FORMAT, ctx->DocRoot,
               form.UrlRoot, (int)fields->Dir, (int)fields->Class, (int)fields->Num);
    if (WriteLog(ctx, fields, ctx->FileName) == -1) {
        int err = errno;
        ctx->BufferLen += FormatInto(out, PageRoom(ctx, out), QUORV_LOG_WRITE_ERROR_FORMAT,
                                     ctx->LogFileName, strerror(err));
        return -1;
    }
    return 0;
}
