// The post log shared by every server process: a header line with the record count, then one
// fixed-width line per accepted POST. Writers meet under an exclusive flock held over reading the
// count, rewriting it and appending the record.
//
// 64-bit file offsets and times also on 32-bit processors: a log may pass 2 GiB, and a record
// written after January 2038 must still carry its true time.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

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
};

// Writes all of len bytes at offset; 0, or -1 with errno from the write that failed.
static int WriteWhole(int fd, const char* data, size_t len, off_t offset)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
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

// The count in the header's first bytes: their leading decimal number, 0 when there is none.
// -1 with EOVERFLOW when the next count would not fit a signed 32-bit number.
static int NextCount(const char* header, int32_t* next)
{
    long long old = strtoll(header, NULL, 10);
    if (old >= INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    *next = (int32_t)old + 1;
    return 0;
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

// Numbers and appends the record under the lock; the line's length, or -1 with errno.
static int AppendLocked(int fd, char* line, int len)
{
    char header[kCountWidth + 1];
    ssize_t got;
    while ((got = pread(fd, header, kCountWidth, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return -1;
    header[got] = '\0';
    int32_t count;
    if (NextCount(header, &count) != 0) return -1;
    const off_t oldEnd = lseek(fd, 0, SEEK_END);
    if (oldEnd < 0) return -1;

    char countText[kCountWidth + 1];
    FormatInto(countText, sizeof countText, "%10d", (int)count);
    memcpy(line, countText, kCountWidth);

    // A header shorter than the count (a log of fewer than 10 bytes) is extended by the count
    // write, and the record goes behind it.
    const off_t recordAt = oldEnd > (off_t)kCountWidth ? oldEnd : (off_t)kCountWidth;
    if (WriteWhole(fd, countText, kCountWidth, 0) == 0 &&
        WriteWhole(fd, line, (size_t)len, recordAt) == 0)
        return len;

    // Neither a torn record nor a count one ahead of the records may stay behind: cut the file
    // back to its old end and put the old header bytes back. The caller's message names the
    // failed write, not a failure of this clean-up.
    int err = errno;
    if (ftruncate(fd, oldEnd) == 0 && got > 0) WriteWhole(fd, header, (size_t)got, 0);
    errno = err;
    return -1;
}

int WriteLog(RequestContext* ctx, const PostFields* fields, const char* fileName)
{
    int fd = open(ctx->LogFileName, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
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
