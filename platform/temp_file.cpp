#include "platform/temp_file.h"

#include "common/held_signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A rename or a removal reaches the disk with its directory.
int sync_directory_of(const char* path)
{
    std::array<char, PATH_MAX> dir{};
    const char* slash = std::strrchr(path, '/');
    const std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
    if (length >= dir.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::copy_n(path, length, dir.begin());
    if (slash == nullptr)
        dir[0] = '.';
    else if (length == 0)
        dir[0] = '/';
    const UniqueFd fd(::open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        return -1;
    return 0;
}

} // namespace

TempFile::TempFile(const char* target, mode_t mode)
{
    const int n = std::snprintf(name_.data(), name_.size(), "%s.XXXXXX", target);
    if (target[0] == '\0' || n < 0 || static_cast<std::size_t>(n) >= name_.size()) {
        name_[0] = '\0';
        errno = ENAMETOOLONG;
        return;
    }
    target_length_ = static_cast<std::size_t>(n) - 7;
    // Made and named for removal with every signal held: none falls between.
    held_signals::with_all_held([&] {
        fd_.reset(::mkostemp(name_.data(), O_CLOEXEC));
        if (fd_.valid())
            slot_ = held_signals::add_temp_name(name_.data());
    });
    if (fd_.valid() && ::fchmod(fd_.get(), mode) != 0) {
        const int error = errno;
        remove();
        errno = error;
    }
}

TempFile::~TempFile()
{
    if (fd_.valid())
        remove();
}

void TempFile::remove()
{
    held_signals::with_all_held([this] {
        ::unlink(name_.data());
        held_signals::drop_temp_name(slot_);
    });
    fd_.reset();
}

int TempFile::sync() const { return ::fsync(fd_.get()); }

int TempFile::place()
{
    std::array<char, PATH_MAX + 8> target = name_;
    target[target_length_] = '\0';
    const bool renamed = held_signals::with_all_held([&] {
        if (::rename(name_.data(), target.data()) != 0)
            return false;
        held_signals::drop_temp_name(slot_);
        return true;
    });
    if (!renamed)
        return -1;
    fd_.reset();
    return sync_directory_of(target.data());
}

int remove_for_good(const char* path)
{
    if (::unlink(path) != 0 && errno != ENOENT)
        return -1;
    return sync_directory_of(path);
}

} // namespace platform
