/*
 * Opens a path only when it names a regular file, checked by stat before the open and by fstat
 * after it, and hands back either a descriptor, the kind found instead, or an errno.
 */
#include "platform/outside_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace platform {

namespace {

const char* kind_of(mode_t mode)
{
    // The mask drops the permission bits: a FIFO of mode 010644 compares as 010000.
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFDIR:
        return "a directory";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "of an unknown kind";
    }
}

} // namespace

OutsideFile open_outside_file(const char* path)
{
    OutsideFile file;
    struct stat st;
    if (::stat(path, &st) != 0) {
        file.error = errno;
        return file;
    }
    if (!S_ISREG(st.st_mode)) {
        file.kind = kind_of(st.st_mode);
        return file;
    }
    // The path may name something else by now: opened without waiting and
    // judged again by what was opened.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // When the open fails, fstat is not called, so errno is still the open's.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        file.error = errno;
        return file;
    }
    if (!S_ISREG(st.st_mode)) {
        file.kind = kind_of(st.st_mode);
        return file;
    }
    // Non-blocking mode served only the open; clearing just that bit keeps the other status flags.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        file.error = errno;
        return file;
    }
    // Set only here, so file.fd stays empty on every earlier return.
    file.fd = std::move(fd);
    return file;
}

} // namespace platform
