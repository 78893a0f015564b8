/* The extension module's records, fixed sizes and texts, and its functions.
 *
 * Result conventions, as every prototype below repeats:
 *  - a writer of page text is given the end of the page, writes its text followed by a NUL and
 *    returns the text's length without the NUL;
 *  - a status is 0 for success and -1 for failure, with errno left for the caller's message;
 *  - the host-facing functions return the ISAPI codes (TRUE, HSE_STATUS_SUCCESS, HSE_STATUS_ERROR).
 * Every text written into the page is bounded by the room left in the page buffer less the
 * trailer's room, so the closing trailer always fits. */
#ifndef QUORV_QUORVEXT_H
#define QUORV_QUORVEXT_H

#include <stdint.h>

#include "host/isapi.h"
#include "quorvext/page.h"

#define QUORV_EXPORT extern "C" __attribute__((visibility("default")))

/* Fixed sizes. */
enum {
    kBufferSize = QUORV_PAGE_SIZE,
    kPostBufferInitialSize = 256,
    kServerValueSize = 128,
    kPathSize = 256,
    kCookieSize = 64,
    kAdFileSize = 32,
    kAllHttpSize = 256,
    /* The largest header text taken when it does not fit kAllHttpSize, its NUL included. */
    kAllHttpMaxSize = 65536,
    kHeaderTextSize = 128,
    kAdCount = 360,
    kFirstUserNumber = 10000,
    /* Longest text a step after the file read may write behind the file (an ad rotation's error
     * text: a path of at most 200 + 17 characters and the system's error text). The file reader is
     * offered the room less this and the trailer, so a file that leaves it is read whole. */
    kAfterFileReserve = 512,
    /* The longest document root taken from QUORV_DOCROOT. */
    kDocRootMax = 200,
    /* The largest piece of the post log that a Fetch reads and hands to the host in one write,
     * read into the page buffer: large enough that a log goes at the disk's and the socket's
     * pace (a few thousand calls per GiB), small enough to stay in a core's cache. */
    kFetchPieceSize = 262144,
};

#define QUORV_DEFAULT_DOCROOT "/htdocs"
#define QUORV_DOCROOT_ENV "QUORV_DOCROOT"
#define QUORV_EXTENSION_DESC "Quorvalen Dynamic GET & POST Test"
#define QUORV_EXTENSION_VERSION 2
#define QUORV_EMPTY_QUERY_TEXT "No query string was set\n"
#define QUORV_COOKIE_MARKER "HTTP_COOKIE: "
#define QUORV_MALLOC_ERROR_FORMAT "%sCan't malloc Buffer of size %d: %s"
#define QUORV_UNKNOWN_METHOD_FORMAT "Unknown method '%s'\n"
#define QUORV_UNKNOWN_COMMAND_FORMAT "Unknown command '%s'\n"

/* One entry of the ad table. The expiry time is 64 bits wide so the expiry flag stays right after
 * January 2038; the data file's format is unchanged. */
struct AdRecord {
    int32_t Demographics;
    int32_t Weight[5];
    int64_t Expires;
    int32_t MinMatch;
};

/* The five numbers of one post-log record. */
struct PostFields {
    int32_t Dir;
    int32_t Class;
    int32_t Num;
    int32_t Client;
    int32_t UserNum;
};

/* All state of one server process. One request at a time uses it; nothing here is locked. */
struct RequestContext {
    char* pBuffer;        /* response page, kBufferSize bytes */
    int32_t BufferLen;    /* bytes of page text in pBuffer */
    char* pPostData;      /* POST body as text */
    int32_t PostDataSize; /* capacity of pPostData; never shrinks */
    char ServerSoftware[kServerValueSize];
    char ScriptName[kServerValueSize];
    char DocRoot[kPathSize];
    char UrlRoot[kPathSize];
    char* pUrlRootEnd; /* the NUL that ends UrlRoot */
    int32_t DocRootLen;
    char FileName[kPathSize];
    char LogFileName[kPathSize];
    int32_t Pid;
    /* Modification time of "User.Personality" when last loaded, to the nanosecond, so that a
     * rewrite within the same second still triggers a reload; 0 means never loaded. */
    int64_t PersModTime;
    int64_t PersModTimeNsec;
    AdRecord Ads[kAdCount];
    int32_t* UDemog;     /* user table; null until the first load */
    int32_t UDemogCount; /* entries of UDemog */
    char RemoteAddr[kServerValueSize];
    char* pQueryString; /* the host's, valid during the request */
    char* pMethod;      /* the host's, valid during the request */
    char Cookie[kCookieSize];
    char AdFile[kAdFileSize];
    /* Header text that did not fit kAllHttpSize bytes; null until one came, then as large as
     * the largest so far (it never shrinks). */
    char* pAllHttp;
    int32_t AllHttpSize;
};

/* Set by a Reset; the next ad rotation in this process touches the user-profile file and clears
 * it, so that every process reloads the data files. */
QUORV_EXPORT int REREAD;

/* Fills version with the module's version and description; returns TRUE. */
QUORV_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
/* Answers one request; returns HSE_STATUS_SUCCESS, or HSE_STATUS_ERROR after a failed header call.
 */
QUORV_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);

/* Sets up ctx for the process's first request: 0 when ready, -1 when a buffer could not be
 * allocated (a page saying so then stands in ctx->pBuffer, ctx->BufferLen long). */
int Initialize(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx);
/* Takes in the request's remote address, method, query string and cookie; returns 0. */
int GetQuery(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx);
/* Appends the trailer and sends headers and page; HSE_STATUS_SUCCESS or HSE_STATUS_ERROR. */
DWORD FinishHtmlAndSendBuffer(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx);
/* Reads the file at path to dest, room bytes offered; returns the bytes written (the file, or an
 * error text). A path that leaves the document root `root` is refused with EACCES. */
int ReadFileIntoBuffer(const char* path, char* dest, int32_t room, const char* root);

/* Reads a data file into ads (mode 0) or users (mode 1), capacity entries at most; any other mode
 * reads and stores nothing. 0 when read to its end; -1 when it cannot be opened, a line is out
 * of sequence or an index is at or past the capacity. */
int ReadCustomData(const char* path, AdRecord* ads, int32_t* users, int mode, int32_t capacity);
/* Chooses the next ad for the cookie's user; 0, or the length of the error text written at out. */
int CustomAdRotation(RequestContext* ctx, char* out);
/* Writes adfile into every ad placeholder of text, in place; always 0. */
int IncludeFiles(const char* adfile, char* urlrootend, char* text);

/* Starts argv[0] with the argument vector argv and the process's environment, never through a
 * shell, in a process group of its own, and waits for exactly that process, with SIGCHLD at its
 * default meanwhile. 0 with the wait status in *status when it ran; otherwise the error number
 * of the failed start or wait. */
int RunProgramAndWait(char* const argv[], int* status);

/* Takes the POST body into ctx->pPostData as text. */
void GetPostData(EXTENSION_CONTROL_BLOCK* ecb, RequestContext* ctx);
/* Appends one record to the post log under its lock; the bytes written, or -1 with errno. */
int WriteLog(RequestContext* ctx, const PostFields* fields, const char* fileName);
/* Handles the POST form: 0 when FileName names the file to return, -1 when an error text was
 * written at out and already added to ctx->BufferLen. */
int DoPost(RequestContext* ctx, char* out);
/* Runs the Reset command with the argument text args (split in place); returns the length of
 * the answer line written at out. */
int DoReset(char* args, RequestContext* ctx, char* out);
/* Sends the post log inside the page head and trailer; HSE_STATUS_SUCCESS or HSE_STATUS_ERROR.
 * page is the page buffer (kBufferSize bytes) holding the page head text and its NUL; the rest
 * of it, and the head once sent, is overwritten by the pieces of the log. */
DWORD ReturnPostLog(const char* logFileName, char* page, EXTENSION_CONTROL_BLOCK* ecb);

/* The room a text written at out may use: what is left of the page less the trailer's room. */
static inline int32_t PageRoom(const RequestContext* ctx, const char* out)
{
    return (int32_t)(ctx->pBuffer + kBufferSize - QUORV_PAGE_TRAILER_ROOM - out);
}

#endif
