// The post log shared by every server process: a header line with the record count, then one
// fixed-width line per accepted POST. Writers meet under an exclusive flock held over reading the
// count and the last record, appending the record and rewriting the count.
//
// A writer may be killed at any point while it holds the lock (the lock goes with its
// descriptor), so the log must stay whole whatever it did last. The record goes first and the
// count after it, and each writer numbers its record one past the larger of the header's count
// and the last whole record's number: a writer killed between the two writes leaves a record
// that the header does not count yet, and the next writer counts on from the record. A torn last
// line (a writer killed inside its record write) is cut back before the next record goes on.
//
// Built with 64-bit file offsets and times on every processor (see the build): a log may pass
// 2 GiB, and a record written after January 2038 must still carry its true time.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "quorvext/quorvext.h"

enum {
    kCountWidth = 10,
    kFileColumnWidth = 60,
    // Enough for the longest record line (169 characters: every number at 11).
    kRecordSize = 256,
    kMaxRecordLength = 169,
    // The bytes read back from the log's end: a torn record (168 bytes at most), the last whole
    // line (169) and the line feed before it, with room to spare.
    kTailSize = 384,
};

// Writes all of len bytes at offset; 0, or -1 with errno from the write that failed.
static int WriteWhole(int fd, const char* data, size_t len, off_t offset)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        data += n;
        len -= (size_t)n;
        offset += n;
    }
    return 0;
}

// The leading decimal number of text (white space and a sign allowed), 0 when there is none.
static long long LeadingCount(const char* text)
{
    long long n = strtoll(text, NULL, 10);
    return n > 0 ? n : 0;
}

// The file-name column takes the POST's urlroot verbatim. A line feed or any other control byte
// in it would break the line or forge a record of its own, so each is written as "?".
static void CopyFileColumn(char* column, const char* fileName)
{
    int i = 0;
    for (; i < kFileColumnWidth && fileName[i] != '\0'; i++) {
        unsigned char c = (unsigned char)fileName[i];
        column[i] = (c < 0x20 || c == 0x7F) ? '?' : (char)c;
    }
    column[i] = '\0';
}

// The record line with its number left blank; the number, always exactly kCountWidth
// characters ("%10d" of a count from 1 to INT32_MAX), is put in under the lock, so the lock is
// held over the file's calls only.
static int FormatRecord(char* line, const RequestContext* ctx, const PostFields* f,
                        const char* fileName, long long now)
{
    char column[kFileColumnWidth + 1];
    CopyFileColumn(column, fileName);
    return FormatInto(line, kRecordSize, "%10s %10lld %10d %5d %2d %2d %10d %-60.60s %10d %10d\n",
                      "", now, (int)ctx->Pid, (int)f->Dir, (int)f->Class, (int)f->Num,
                      (int)f->Client, column, (int)ctx->Pid, (int)f->UserNum);
}

// Reads len bytes at offset, as many as the file holds there; the count read, or -1 with errno.
static ssize_t ReadAt(int fd, char* data, size_t len, off_t offset)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, data + got, len - got, offset + (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

// Where the log stands under the lock.
struct LogEnd {
    off_t end;                     // where the next record goes (a torn last line already cut off)
    long long last;                // the number of the last record
    char header[kCountWidth + 1];  // the header's bytes, when read (headerLen of them)
    ssize_t headerLen;             // -1: not read
};

// Reads the log's tail: a torn line, if any, the last whole line and the line feed before it. The
// next writer carries on from the last whole record; a log short enough for the tail to take its
// header too (a new log, say) counts on from the larger of the header's count and the last line's
// number, and so does a log whose tail holds no record to count on from. 0, or -1 with errno.
static int FindLogEnd(int fd, LogEnd* log)
{
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0)
        return -1;
    char tail[kTailSize + 1];
    const off_t from = size > (off_t)kTailSize ? size - (off_t)kTailSize : 0;
    ssize_t got = ReadAt(fd, tail, (size_t)(size - from), from);
    if (got < 0)
        return -1;
    tail[got] = '\0';
    size = from + got;
    log->headerLen = -1;
    long long headerCount = 0;
    if (from == 0) {
        log->headerLen = got < (ssize_t)kCountWidth ? got : (ssize_t)kCountWidth;
        memcpy(log->header, tail, (size_t)log->headerLen);
        log->header[log->headerLen] = '\0';
        headerCount = LeadingCount(log->header);
    }
    log->end = size;
    log->last = headerCount;
    if (size <= (off_t)kCountWidth)
        return 0;

    char* lineEnd = tail + got;  // one past the last line feed
    while (lineEnd > tail && lineEnd[-1] != '\n')
        lineEnd--;

    // Bytes behind the last line feed are a torn record, when they may be one: never the header's
    // count, never more than a record holds. Anything else is left as it stands.
    off_t wholeEnd = from + (off_t)(lineEnd - tail);
    if (wholeEnd < (off_t)kCountWidth)
        wholeEnd = kCountWidth;
    off_t torn = size - wholeEnd;
    if (torn > 0 && torn < (off_t)kMaxRecordLength) {
        if (ftruncate(fd, wholeEnd) != 0)
            return -1;
        log->end = wholeEnd;
    }

    // The last whole line: from the line feed before it, or the file's start.
    long long lastLine = 0;
    if (lineEnd > tail) {
        lineEnd[-1] = '\0';
        char* start = lineEnd - 1;
        while (start > tail && start[-1] != '\n')
            start--;
        if (start > tail || from == 0)
            lastLine = LeadingCount(start);
    }
    if (from > 0 && lastLine > 0) {
        log->last = lastLine;
        return 0;
    }
    if (from > 0) {
        // No record to count on from in the tail: the header's count it is.
        log->headerLen = ReadAt(fd, log->header, kCountWidth, 0);
        if (log->headerLen < 0)
            return -1;
        log->header[log->headerLen] = '\0';
        headerCount = LeadingCount(log->header);
    }
    log->last = lastLine > headerCount ? lastLine : headerCount;
    return 0;
}

// Numbers and appends the record under the lock; the line's length, or -1 with errno.
static int AppendLocked(int fd, char* line, int len)
{
    LogEnd log;
    if (FindLogEnd(fd, &log) != 0)
        return -1;
    if (log.last >= INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    const int32_t count = (int32_t)log.last + 1;

    char countText[kCountWidth + 1];
    FormatInto(countText, sizeof countText, "%10d", (int)count);
    memcpy(line, countText, kCountWidth);

    int recordDone, countDone;
    if (log.end < (off_t)kCountWidth) {
        // A log shorter than the count (fewer than 10 bytes): the count takes its place, and the
        // record follows right behind it on the same line. Both go in one write, so that no
        // record stands behind a header that does not read as a number.
        char both[kCountWidth + kRecordSize];
        memcpy(both, countText, kCountWidth);
        memcpy(both + kCountWidth, line, (size_t)len);
        recordDone = countDone = WriteWhole(fd, both, kCountWidth + (size_t)len, 0) == 0;
    } else {
        recordDone = WriteWhole(fd, line, (size_t)len, log.end) == 0;
        countDone = recordDone && WriteWhole(fd, countText, kCountWidth, 0) == 0;
    }
    if (countDone)
        return len;

    // A failed write leaves neither a torn record nor a record the caller was told failed: cut
    // the file back to its old end and, when the header may have been written, put back what it
    // held (or, unread, the count of the records that stay). The caller's message names the
    // failed write, not a failure of this clean-up.
    int err = errno;
    if (ftruncate(fd, log.end) == 0 && (recordDone || log.end < (off_t)kCountWidth)) {
        if (log.headerLen >= 0) {
            WriteWhole(fd, log.header, (size_t)log.headerLen, 0);
        } else {
            FormatInto(countText, sizeof countText, "%10d", (int)log.last);
            WriteWhole(fd, countText, kCountWidth, 0);
        }
    }
    errno = err;
    return -1;
}

int WriteLog(RequestContext* ctx, const PostFields* fields, const char* fileName)
{
    int fd = open(ctx->LogFileName, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The time is taken before the lock is asked for, so a writer that waited may log an earlier
    // time than the record above it: the lines stand in lock order.
    long long now = (long long)time(NULL);
    char line[kRecordSize];
    int len = FormatRecord(line, ctx, fields, fileName, now);
    int result;
    // Only an interrupted wait is asked again; any other failure (no locks available, say)
    // would fail forever, so it is the result.
    while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result == 0) {
        result = AppendLocked(fd, line, len);
        int err = errno;
        flock(fd, LOCK_UN);
        errno = err;
    }
    int err = errno;
    close(fd);
    errno = err;
    return result;
}
