// Reading one file of the file set into the page.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorvext/quorvext.h"

// dest has room + 1 bytes: the NUL behind a file that fills the room goes there.
int ReadFileIntoBuffer(const char* path, char* dest, int32_t room, const char* root)
{
    if (room < 0)
        room = 0;
    if (!IsPathBelowRoot(path, root, strlen(root), 0)) {
        return FormatInto(dest, room + 1, QUORV_OPEN_ERROR_FORMAT, path, strerror(EACCES));
    }
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        int err = errno;
        return FormatInto(dest, room + 1, QUORV_OPEN_ERROR_FORMAT, path, strerror(err));
    }
    struct stat st;
    int32_t count = 0;
    if (fstat(fd, &st) != 0) {
        dest[0] = '\0';
    } else if (st.st_size > room) {
        count = FormatInto(dest, room + 1, QUORV_TOO_LONG_FORMAT, path);
    } else {
        count = ReadWhole(fd, dest, (int32_t)st.st_size);
        if (count < 0) {
            int err = errno;
            count = FormatInto(dest, room + 1, QUORV_READ_ERROR_FORMAT, path, strerror(err));
        }
        dest[count] = '\0';
    }
    close(fd);
    return count;
}
