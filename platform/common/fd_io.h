// Whole reads and writes at a file offset, going on after short transfers and
// interruptions.
#pragma once
#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

// Reads len bytes at off; false at the end of the file or on an error.
inline bool FD_PreadAll(int fd, void *buf, size_t len, off_t off)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len)
    {
        ssize_t n = ::pread(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return true;
}

// Writes len bytes at off; false on an error.
inline bool FD_PwriteAll(int fd, const void *buf, size_t len, off_t off)
{
    auto *p = static_cast<const unsigned char *>(buf);
    while (len)
    {
        ssize_t n = ::pwrite(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return true;
}
