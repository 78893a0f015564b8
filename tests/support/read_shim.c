/* A read() that stands in for the C library's, to show how a reader copes with reads that
 * deliver less than asked for or fail: with QUORV_READ_SHIM=short:N a read of a regular file
 * delivers at most N bytes, with QUORV_READ_SHIM=fail it fails with EIO; anything else, and any
 * descriptor but a regular file's, is the C library's read. Linked into a test program, or
 * preloaded (LD_PRELOAD) into a program that a test starts. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t read(int fd, void* buf, size_t size)
{
    static ssize_t (*real)(int, void*, size_t);
    if (!real)
        real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    const char* mode = getenv("QUORV_READ_SHIM");
    struct stat st;
    if (mode && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (strcmp(mode, "fail") == 0) {
            errno = EIO;
            return -1;
        }
        if (strncmp(mode, "short:", 6) == 0) {
            size_t most = strtoul(mode + 6, NULL, 10);
            if (size > most)
                size = most;
        }
    }
    return real(fd, buf, size);
}
