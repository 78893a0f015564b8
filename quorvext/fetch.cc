// The Fetch command: the post log, streamed to the client inside the page head and trailer.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorvext/quorvext.h"

#define QUORV_LOG_OPEN_ERROR_FORMAT "Error opening log file '%s': %s\n"
// The response header of every page, its length in 64 bits: a log may pass 2 GiB and 4 GiB.
#define QUORV_FETCH_HEADER_FORMAT "Content-Type: text/html\nContent-Length: %lld\n\n"

enum {
    kFetchHeaderSize = 256,
    kErrorTextSize = kPathSize + 256,
};

static BOOL SendHeader(EXTENSION_CONTROL_BLOCK* ecb, int64_t contentLength)
{
    char header[kFetchHeaderSize];
    DWORD len = (DWORD)FormatInto(header, sizeof header, QUORV_FETCH_HEADER_FORMAT,
                                  (long long)contentLength);
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, NULL, &len,
                                      (DWORD*)header);
}

// Hands len bytes to the host. Its result is not looked at: a client that has gone away does
// not stop the answer.
static void Send(EXTENSION_CONTROL_BLOCK* ecb, const char* data, DWORD len)
{
    ecb->WriteClient(ecb->ConnID, (void*)data, &len, 0);
}

static DWORD SendPage(EXTENSION_CONTROL_BLOCK* ecb, const char* head, int32_t headLen,
                      const char* text, int32_t textLen)
{
    if (!SendHeader(ecb, (int64_t)headLen + textLen + QUORV_PAGE_TRAILER_LEN))
        return HSE_STATUS_ERROR;
    Send(ecb, head, (DWORD)headLen);
    Send(ecb, text, (DWORD)textLen);
    Send(ecb, QUORV_PAGE_TRAILER, QUORV_PAGE_TRAILER_LEN);
    return HSE_STATUS_SUCCESS;
}

// Reads up to want bytes; the count read, 0 at the end of the file or on a failure.
static int32_t ReadPiece(int fd, char* piece, int32_t want)
{
    ssize_t n;
    while ((n = read(fd, piece, (size_t)want)) < 0 && errno == EINTR) {
    }
    return n > 0 ? (int32_t)n : 0;
}

// The size of the next read: a whole piece, or what is left of size when that is less.
static int32_t NextRead(int64_t left, int32_t piece)
{
    return left < piece ? (int32_t)left : piece;
}

DWORD ReturnPostLog(const char* logFileName, char* page, EXTENSION_CONTROL_BLOCK* ecb)
{
    const int32_t headLen = (int32_t)strlen(page);
    int fd = open(logFileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Answered like every other failure: the page with the error text, not silence.
        int err = errno;
        char text[kErrorTextSize];
        int32_t len =
            FormatInto(text, sizeof text, QUORV_LOG_OPEN_ERROR_FORMAT, logFileName, strerror(err));
        return SendPage(ecb, page, headLen, text, len);
    }

    // The log goes out in pieces read into the page buffer: the first right behind the head
    // (the head is sent before it), the others from the buffer's start once the head is out.
    char* first = page + headLen + 1;
    int32_t firstRoom = (int32_t)(kBufferSize - headLen - 1);
    if (firstRoom > kFetchPieceSize)
        firstRoom = kFetchPieceSize;

    // Writers append under an exclusive lock, and a record write may grow the file a page at a
    // time. The size and the first piece, which holds the header with its count, are taken
    // under a shared lock, so the body ends at a record's end and the count is not caught
    // halfway through its rewrite. The lock is never held while the client is written to.
    int locked = flock(fd, LOCK_SH) == 0;
    struct stat st;
    int64_t size = fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
    int32_t n = ReadPiece(fd, first, NextRead(size, firstRoom));
    if (locked)
        flock(fd, LOCK_UN);

    if (!SendHeader(ecb, size + headLen + QUORV_PAGE_TRAILER_LEN)) {
        close(fd);
        return HSE_STATUS_ERROR;
    }
    Send(ecb, page, (DWORD)headLen);
    // Never more than the size found at the start, so the body keeps to the Content-Length
    // while other processes append. The count is of the bytes read and handed over.
    int64_t sent = 0;
    for (char* piece = first; n > 0; piece = page) {
        Send(ecb, piece, (DWORD)n);
        sent += n;
        if (sent >= size)
            break;
        n = ReadPiece(fd, page, NextRead(size - sent, kFetchPieceSize));
    }
    Send(ecb, QUORV_PAGE_TRAILER, QUORV_PAGE_TRAILER_LEN);
    close(fd);
    return HSE_STATUS_SUCCESS;
}
