// The Reset command: reads its five parameters, runs the two data generators of the document
// root, has the data files reloaded and starts a new post log.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvext/quorvext.h"

#define QUORV_RESET_DONE_FORMAT "UrlRoot saved as %s\n"
#define QUORV_RESET_MISSING_FORMAT \
    "Missing an arg: Found maxload=%s pttime=%s maxthread=%s exp=%s,%s, urlroot=%s"
#define QUORV_LOG_CREATE_ERROR_FORMAT "Error creating log file %s: %s\n"
#define QUORV_RUN_ERROR_FORMAT "Error running %s: %s\n"
#define QUORV_EXIT_STATUS_FORMAT "%s ended with exit status %d\n"
#define QUORV_SIGNAL_FORMAT "%s ended by signal %d\n"
#define QUORV_ABSENT "(null)"

enum {
    kMaxTokens = 12,
    kProgramPathSize = kPathSize + 16,
    kTempLogPathSize = kPathSize + 32,
};

struct ResetArgs {
    const char* MaxLoad;
    const char* PtTime;
    const char* MaxThread;
    const char* Exp1;
    const char* Exp2;
    const char* UrlRootPath;
};

// Splits text in place at every "&" and ",". Only the first kMaxTokens tokens are kept; the
// separators behind them are still cut, so the kept tokens end where they would anyway.
static int SplitTokens(char* text, char* tokens[kMaxTokens])
{
    int count = 0;
    tokens[count++] = text;
    for (char* p = text; *p; p++) {
        if (*p == '&' || *p == ',') {
            *p = '\0';
            if (count < kMaxTokens)
                tokens[count++] = p + 1;
        }
    }
    return count;
}

// Records the URL root: the document root, the path part of the URL (behind the host's "/")
// and a closing "/". A token without "//" or without a "/" behind it is passed over.
static void TakeUrlRoot(char* token, RequestContext* ctx, ResetArgs* args)
{
    char* slashes = strstr(token, "//");
    if (!slashes)
        return;
    char* slash = strchr(slashes + 2, '/');
    if (!slash)
        return;
    args->UrlRootPath = slash + 1;
    int len = FormatInto(ctx->UrlRoot, sizeof ctx->UrlRoot, "%s/%s/", ctx->DocRoot, slash + 1);
    ctx->pUrlRootEnd = ctx->UrlRoot + len;
}

// Each token is taken for the first key that occurs anywhere in it; its value starts at the
// key's length from the token's start, wherever the key was found. The last value of a key wins.
static void ReadParameters(char* tokens[], int count, RequestContext* ctx, ResetArgs* args)
{
    for (int i = 0; i < count; i++) {
        char* t = tokens[i];
        if (strstr(t, "maxload=")) {
            args->MaxLoad = t + 8;
        } else if (strstr(t, "pttime=")) {
            args->PtTime = t + 7;
        } else if (strstr(t, "maxthread=")) {
            args->MaxThread = t + 10;
        } else if (strstr(t, "exp=")) {
            // The second value is the whole next token; in the last token it is absent.
            args->Exp1 = t + 4;
            args->Exp2 = i + 1 < count ? tokens[i + 1] : NULL;
        } else if (strstr(t, "urlroot=")) {
            TakeUrlRoot(t, ctx, args);
        }
    }
}

// Runs one generator and waits for it; 0 when it ended with status 0, otherwise the length of
// the line written at out that says why not.
static int RunGenerator(char* const argv[], RequestContext* ctx, char* out)
{
    int status = 0;
    int err = RunProgramAndWait(argv, &status);
    if (err != 0)
        return FormatInto(out, PageRoom(ctx, out), QUORV_RUN_ERROR_FORMAT, argv[0], strerror(err));
    if (WIFSIGNALED(status))
        return FormatInto(out, PageRoom(ctx, out), QUORV_SIGNAL_FORMAT, argv[0], WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return FormatInto(out, PageRoom(ctx, out), QUORV_EXIT_STATUS_FORMAT, argv[0],
                          WEXITSTATUS(status));
    return 0;
}

// Runs profmake, then spotmake; 0 when both succeeded, otherwise the length of the failure line
// written at out. The first failure ends the run: spotmake is not started after a failed
// profmake.
static int RunGenerators(RequestContext* ctx, const ResetArgs* a, char* out)
{
    char profmake[kProgramPathSize], spotmake[kProgramPathSize];
    snprintf(profmake, sizeof profmake, "%s/profmake", ctx->DocRoot);
    snprintf(spotmake, sizeof spotmake, "%s/spotmake", ctx->DocRoot);
    char empty[] = "";
    char* root = ctx->DocRoot;
    // "exp=" in the last token leaves the second expiry value absent; it goes as an empty
    // argument, so the program still sees all of its positions.
    char* exp2 = a->Exp2 ? (char*)a->Exp2 : empty;
    char* prof[] = {profmake,    (char*)"-C",         root, (char*)"-n", (char*)a->MaxLoad,
                    (char*)"-t", (char*)a->MaxThread, NULL};
    char* spot[] = {spotmake,    (char*)"-C",         root,           (char*)"-e", (char*)a->PtTime,
                    (char*)"-t", (char*)a->MaxThread, (char*)a->Exp1, exp2,        NULL};
    int len = RunGenerator(prof, ctx, out);
    if (len == 0)
        len = RunGenerator(spot, ctx, out);
    return len;
}

// Puts a new log, holding only the header with the count 0, in place of the old one. It is
// written whole under a name of its own beside the log and renamed over it, so no writer ever
// finds the log missing or without its header. 0, or -1 with errno.
static int ReplaceLog(const char* logFileName)
{
    char temp[kTempLogPathSize];
    snprintf(temp, sizeof temp, "%s.%d.new", logFileName, (int)getpid());
    // A file left there by an earlier process of the same id is stale.
    unlink(temp);
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    char header[16];
    int len = FormatInto(header, sizeof header, "%10d\n", 0);
    ssize_t n = write(fd, header, (size_t)len);
    if (n != len) {
        int err = n < 0 ? errno : EIO;
        close(fd);
        unlink(temp);
        errno = err;
        return -1;
    }
    if (close(fd) != 0 || rename(temp, logFileName) != 0) {
        int err = errno;
        unlink(temp);
        errno = err;
        return -1;
    }
    return 0;
}

int DoReset(char* text, RequestContext* ctx, char* out)
{
    char* tokens[kMaxTokens];
    int count = SplitTokens(text, tokens);
    ResetArgs args;
    memset(&args, 0, sizeof args);
    ReadParameters(tokens, count, ctx, &args);

    if (!args.PtTime || !args.MaxLoad || !args.MaxThread || !args.Exp1 || !args.UrlRootPath) {
        // An absent value shows as "(null)".
        const char* shown[] = {args.MaxLoad, args.PtTime, args.MaxThread,
                               args.Exp1,    args.Exp2,   args.UrlRootPath};
        for (const char*& s : shown)
            if (!s)
                s = QUORV_ABSENT;
        return FormatInto(out, PageRoom(ctx, out), QUORV_RESET_MISSING_FORMAT, shown[0], shown[1],
                          shown[2], shown[3], shown[4], shown[5]);
    }

    // A generator that failed leaves the old data files in force, so neither the reload nor a
    // new post log would be right: the Reset stops with the failure line, and no "UrlRoot saved
    // as" line tells a caller that it succeeded.
    int failed = RunGenerators(ctx, &args, out);
    if (failed != 0)
        return failed;
    REREAD = 1;
    if (ReplaceLog(ctx->LogFileName) != 0) {
        int err = errno;
        return FormatInto(out, PageRoom(ctx, out), QUORV_LOG_CREATE_ERROR_FORMAT, ctx->LogFileName,
                          strerror(err));
    }
    return FormatInto(out, PageRoom(ctx, out), QUORV_RESET_DONE_FORMAT, ctx->UrlRoot);
}
