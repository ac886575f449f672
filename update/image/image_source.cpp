#include "update/image/image_source.h"

#include "common/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

ImageSource::ImageSource(const char* path)
{
    if (!path || !*path || !copy_text(path_, path)) {
        path_[0] = '\0';
        return;
    }
    fd_.reset(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
        open_error_ = errno;
        fd_.reset();
        return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    errno = 0;
    const ssize_t n = read_at(header_.data(), header_.size(), 0);
    header_error_ = errno;
    header_length_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

ssize_t ImageSource::read_at(void* buf, std::size_t count, std::uint64_t offset) const
{
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_.get(), p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
