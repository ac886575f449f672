#include "tools/mkupfw/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace mkupfw {

int OutputFile::create(const char* target)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    file_.emplace(target, 0666 & ~mask);
    if (!file_->valid()) {
        std::fprintf(stderr, "mkupfw: cannot create a file beside %s: %s\n", target, std::strerror(errno));
        return -1;
    }
    target_ = target;
    return 0;
}

int OutputFile::commit()
{
    if (file_->commit() != 0) {
        std::fprintf(stderr, "mkupfw: cannot put %s in place as %s: %s\n", file_->name(), target_,
                     std::strerror(errno));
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
        // A write of 0 bytes sets no errno, so it is reported as EIO instead of looping forever.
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
