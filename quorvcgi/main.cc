// quorvcgi: the plain dynamic GET as a CGI program. The web server starts it once per request;
// it reads the request from its environment, builds the page around the file that QUERY_STRING
// names below DOCUMENT_ROOT, and writes the header and the page to standard output.
//
// Exit status: 0 when the whole response was written, 1 when writing standard output failed
// (the reason goes to standard error, which the web server keeps in its error log).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorvalen/version.h"
#include "quorvext/page.h"

// A path holds at most 511 characters; a longer one is cut.
#define QUORVCGI_PATH_SIZE 512
static const char NoDocumentRootText[] =
    "Can't find top of document tree, please configure value CGI script manually.\n";

static char Page[QUORV_PAGE_SIZE];

// An absent environment value is shown as "(null)".
static const char* ShowValue(const char* value)
{
    return value ? value : "(null)";
}

// Reads the file at path to dest, which offers room bytes; returns the bytes placed there. A file
// that cannot be opened, or is larger than room, gives a one-line text in its place. root is the
// document root that path was built from: a path that leaves it is refused without being opened.
static int32_t ReadFile(const char* path, char* dest, int32_t room, const char* root)
{
    if (room <= 0)
        return 0;
    if (!IsPathBelowRoot(path, root, strlen(root), /*allowRootItself=*/1))
        return FormatInto(dest, room, QUORV_OPEN_ERROR_FORMAT, path, strerror(EACCES));
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        int err = errno;
        return FormatInto(dest, room, QUORV_OPEN_ERROR_FORMAT, path, strerror(err));
    }
    // The size is checked first so that a file is either served whole or named as too long:
    // serving its first bytes alone would present a cut file as the file.
    struct stat st;
    int32_t count = 0;
    if (fstat(fd, &st) == 0) {
        if (st.st_size > room) {
            count = FormatInto(dest, room, QUORV_TOO_LONG_FORMAT, path);
        } else {
            // A directory (the document root itself, when QUERY_STRING is empty) opens but
            // fails to read; like any failed read it is named in the file's place.
            count = ReadWhole(fd, dest, (int32_t)st.st_size);
            if (count < 0) {
                int err = errno;
                count = FormatInto(dest, room, QUORV_READ_ERROR_FORMAT, path, strerror(err));
            }
        }
    }
    close(fd);
    return count;
}

// Appends the trailer to the page of length bytes (the buffer keeps room for it and its NUL
// behind them) and writes the header and the page to standard output. Returns 0 when everything
// reached standard output, -1 with errno set when a write failed.
static int DoOutput(char* buffer, int32_t length)
{
    memcpy(buffer + length, QUORV_PAGE_TRAILER, QUORV_PAGE_TRAILER_ROOM);
    length += QUORV_PAGE_TRAILER_LEN;
    if (printf(QUORV_CGI_HEADER_FORMAT, (int)length) < 0)
        return -1;
    if (fwrite(buffer, 1, (size_t)length, stdout) != (size_t)length)
        return -1;
    return fflush(stdout) == 0 ? 0 : -1;
}

static const char HelpText[] =
    "usage: quorvcgi            (run by a web server as a CGI program)\n"
    "       quorvcgi --version | --help\n"
    "\n"
    "The CGI form of the benchmark's plain dynamic GET: it answers one request with\n"
    "one HTML page that shows SERVER_SOFTWARE, REMOTE_ADDR, SCRIPT_NAME and\n"
    "QUERY_STRING, followed by the file DOCUMENT_ROOT + QUERY_STRING names (a query\n"
    "string with a \"..\" segment is refused). The web server sets those variables;\n"
    "run by hand without them it prints a page that says what is missing.\n"
    "Exit status: 0 once the page is written, 1 when writing it failed.\n";

int main(int argc, char** argv)
{
    // Command-line arguments, which some servers derive from the query string, are ignored
    // under a web server (GATEWAY_INTERFACE set); run by hand, --version and --help answer.
    if (argc == 2 && getenv("GATEWAY_INTERFACE") == NULL) {
        if (strcmp(argv[1], "--version") == 0) {
            printf("quorvcgi %s\n", QUORV_VERSION_TEXT);
            return 0;
        }
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
            fputs(HelpText, stdout);
            return 0;
        }
    }
    // A client that has gone away must give a failed write (and exit status 1), not a kill.
    signal(SIGPIPE, SIG_IGN);

    const char* software = getenv("SERVER_SOFTWARE");
    const char* remote = getenv("REMOTE_ADDR");
    const char* script = getenv("SCRIPT_NAME");
    const char* query = getenv("QUERY_STRING");
    const char* root = getenv("DOCUMENT_ROOT");

    // Every text stays clear of the trailer's room at the end of the buffer.
    const int32_t textSize = QUORV_PAGE_SIZE - QUORV_PAGE_TRAILER_ROOM;
    int32_t length = FormatInto(Page, textSize, QUORV_PAGE_HEAD_FORMAT, ShowValue(software),
                                ShowValue(remote), ShowValue(script), ShowValue(query));
    if (!root) {
        length += FormatInto(Page + length, textSize - length, "%s", NoDocumentRootText);
    } else {
        // An empty DOCUMENT_ROOT makes the query string the whole path, which may then name any
        // file; only its ".." segments are refused. An absent QUERY_STRING gives the root followed
        // by "(null)", which is refused unless the root ends in "/".
        char path[QUORVCGI_PATH_SIZE];
        snprintf(path, sizeof path, "%s%s", root, ShowValue(query));
        length += ReadFile(path, Page + length, textSize - length, root);
    }

    if (DoOutput(Page, length) != 0) {
        int err = errno;
        fprintf(stderr, "quorvcgi: writing the response failed: %s\n", strerror(err));
        return 1;
    }
    return 0;
}
