#include "platform/temp_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

TempFile::TempFile(const char* target, mode_t mode)
{
    const int n = std::snprintf(name_.data(), name_.size(), "%s.XXXXXX", target);
    if (target[0] == '\0' || n < 0 || static_cast<std::size_t>(n) >= name_.size()) {
        name_[0] = '\0';
        errno = ENAMETOOLONG;
        return;
    }
    target_length_ = static_cast<std::size_t>(n) - 7;
    fd_.reset(::mkostemp(name_.data(), O_CLOEXEC));
    if (fd_.valid() && ::fchmod(fd_.get(), mode) != 0) {
        const int error = errno;
        ::unlink(name_.data());
        fd_.reset();
        errno = error;
    }
}

TempFile::~TempFile()
{
    if (fd_.valid())
        ::unlink(name_.data());
}

int TempFile::sync() const { return ::fsync(fd_.get()); }

int TempFile::place()
{
    std::array<char, PATH_MAX + 8> target = name_;
    target[target_length_] = '\0';
    if (::rename(name_.data(), target.data()) != 0)
        return -1;
    fd_.reset();
    return 0;
}

} // namespace platform
