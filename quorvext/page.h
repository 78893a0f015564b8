/* The framing of every answer page, shared by the extension module and the CGI program: the page
 * head, the closing trailer and the response header texts, plus the rule that decides which
 * paths a page may serve and the read of a served file. Header-only and C-library-only, so that
 * including it links nothing. */
#ifndef QUORV_PAGE_H
#define QUORV_PAGE_H

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Size of the response page buffer, in bytes. */
#define QUORV_PAGE_SIZE 1310720

/* Filled with SERVER_SOFTWARE, REMOTE_ADDR, SCRIPT_NAME and the query string, in that order. */
#define QUORV_PAGE_HEAD_FORMAT                                                                  \
    "<html>\n<head><title>Quorvalen Dynamic GET & POST Test</title></head>\n<body>\n"           \
    "<p>SERVER_SOFTWARE = %s\n<p>REMOTE_ADDR = %s\n<p>SCRIPT_NAME = %s\n<p>QUERY_STRING = %s\n" \
    "<pre>\n"

/* The page head shown when the context could not be set up. */
#define QUORV_SHORT_PAGE_HEAD \
    "<html>\n<head><title>Quorvalen Dynamic GET & POST Test</title></head>\n<body>\n<pre>\n"

#define QUORV_PAGE_TRAILER "\n</pre>\n</body></html>\n"
#define QUORV_PAGE_TRAILER_LEN 23
/* The trailer with its NUL: the room every page keeps free at its end. */
#define QUORV_PAGE_TRAILER_ROOM 24

/* The module's header; the CGI program's differs in the lower-case "t" of "Content-type". */
#define QUORV_HEADER_FORMAT "Content-Type: text/html\nContent-Length: %d\n\n"
#define QUORV_CGI_HEADER_FORMAT "Content-type: text/html\nContent-Length: %d\n\n"
#define QUORV_COOKIE_HEADER_FORMAT "Set-Cookie: %s"

#define QUORV_OPEN_ERROR_FORMAT "Error opening file '%s': %s"
#define QUORV_TOO_LONG_FORMAT "File %s is too long for buffer\n"
/* A file that opens but cannot be read (a directory, an I/O error) is named as such: an empty
 * place would pass for an empty file. */
#define QUORV_READ_ERROR_FORMAT "Error reading file '%s': %s"

/* Formats into out, at most room bytes with the NUL; returns the length written (cut to fit),
 * 0 when room is 0 or less. Every text written into a page goes through here. */
static inline int FormatInto(char* out, int32_t room, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static inline int FormatInto(char* out, int32_t room, const char* format, ...)
{
    va_list args;
    int n;
    if (room <= 0)
        return 0;
    va_start(args, format);
    n = vsnprintf(out, (size_t)room, format, args);
    va_end(args);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return n < room ? n : room - 1;
}

/* Whether a page may serve `path`, built as the document root `root` (rootLen characters)
 * followed by text from the request. The request text is never decoded, so a ".." segment in it
 * would climb out of the root, and text that does not start with "/" would run into a sibling
 * of the root ("/htdocs" + "2/x" is "/htdocs2/x"). Both are refused. With allowRootItself the
 * bare root (nothing after it) is accepted too; a root that ends in "/" counts as followed by
 * one. An empty root checks only the ".." rule. */
static inline int IsPathBelowRoot(const char* path, const char* root, size_t rootLen,
                                  int allowRootItself)
{
    const char* p;
    if (rootLen > 0) {
        const char* rest;
        if (strncmp(path, root, rootLen) != 0)
            return 0;
        rest = path + rootLen;
        if (*rest == '\0') {
            if (!allowRootItself)
                return 0;
        } else if (*rest != '/' && root[rootLen - 1] != '/') {
            return 0;
        }
    }
    for (p = path; *p;) {
        const char* end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return 0;
        if (!end)
            break;
        p = end + 1;
    }
    return 1;
}

/* Reads the file's `size` bytes (its size when it was opened) into dest, in as many reads as it
 * takes; a file that has shrunk since ends where it ends now. The count read, or -1 with errno
 * when a read fails (a directory, an I/O error). */
static inline int32_t ReadWhole(int fd, char* dest, int32_t size)
{
    int32_t count = 0;
    while (count < size) {
        ssize_t got = read(fd, dest + count, (size_t)(size - count));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        count += (int32_t)got;
    }
    return count;
}

#endif
