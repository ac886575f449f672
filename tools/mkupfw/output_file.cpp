#include "tools/mkupfw/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mkupfw {

OutputFile::~OutputFile()
{
    if (fd_.valid())
        ::unlink(name_.data());
}

int OutputFile::create(const char* target)
{
    if (std::snprintf(name_.data(), name_.size(), "%s.XXXXXX", target) >= static_cast<int>(name_.size())) {
        std::fprintf(stderr, "mkupfw: output name too long: %s\n", target);
        return -1;
    }
    fd_.reset(::mkostemp(name_.data(), O_CLOEXEC));
    if (!fd_.valid()) {
        std::fprintf(stderr, "mkupfw: cannot create %s: %s\n", name_.data(), std::strerror(errno));
        return -1;
    }
    target_ = target;
    return 0;
}

int OutputFile::commit()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_.get(), 0666 & ~mask) != 0) {
        std::fprintf(stderr, "mkupfw: chmod %s: %s\n", name_.data(), std::strerror(errno));
        return -1;
    }
    if (::fsync(fd_.get()) != 0) {
        std::fprintf(stderr, "mkupfw: write %s: %s\n", name_.data(), std::strerror(errno));
        return -1;
    }
    // From here on the name is renamed into place or removed here.
    if (::close(fd_.release()) != 0) {
        std::fprintf(stderr, "mkupfw: write %s: %s\n", name_.data(), std::strerror(errno));
        ::unlink(name_.data());
        return -1;
    }
    if (::rename(name_.data(), target_) != 0) {
        std::fprintf(stderr, "mkupfw: cannot rename %s to %s: %s\n", name_.data(), target_, std::strerror(errno));
        ::unlink(name_.data());
        return -1;
    }
    return 0;
}

bool write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset)
{
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "mkupfw: write output: %s\n", std::strerror(n < 0 ? errno : EIO));
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace mkupfw
