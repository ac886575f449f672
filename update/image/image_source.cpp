#include "update/image/image_source.h"

#include "common/text.h"
#include "platform/outside_file.h"
#include "update/image/image_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <utility>

namespace {

// The stall timeout from the environment, read once per stream; a value
// it cannot use is reported and the default taken.
unsigned stream_timeout()
{
    const char* value = std::getenv(stream_timeout_variable);
    if (!value)
        return stream_timeout_default;
    unsigned long seconds = 0;
    const char* c = value;
    for (; *c >= '0' && *c <= '9' && seconds <= stream_timeout_max; ++c)
        seconds = seconds * 10 + static_cast<unsigned long>(*c - '0');
    if (c == value || *c != '\0' || seconds == 0 || seconds > stream_timeout_max) {
        std::fprintf(stderr, "%s=%s ignored: not a number of seconds from 1 to %u; %u taken\n",
                     stream_timeout_variable, value, stream_timeout_max, stream_timeout_default);
        return stream_timeout_default;
    }
    return static_cast<unsigned>(seconds);
}

std::uint64_t size_of(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

} // namespace

ImageSource::ImageSource(const char* path)
{
    if (!path || !*path || !copy_text(path_, path)) {
        path_[0] = '\0';
        return;
    }
    if (std::strcmp(path, "-") != 0) {
        platform::OutsideFile file = platform::open_outside_file(path);
        fd_ = std::move(file.fd);
        kind_ = file.kind;
        if (!fd_.valid()) {
            open_error_ = kind_ ? EINVAL : file.error;
            return;
        }
        size_ = size_of(fd_.get());
        read_header();
        return;
    }
    fd_.reset(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    struct stat st;
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
        open_error_ = errno;
        fd_.reset();
        return;
    }
    stream_ = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    size_ = stream_ ? 0 : static_cast<std::uint64_t>(st.st_size);
    if (stream_)
        stall_ms_ = static_cast<int>(stream_timeout() * 1000);
    read_header();
}

void ImageSource::read_header()
{
    errno = 0;
    const ssize_t n = read_through(header_.data(), header_.size(), 0);
    header_error_ = errno;
    header_length_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

const char* ImageSource::path() const { return path_.data(); }

ImageSource::ImageSource(UniqueFd staged) : fd_(std::move(staged))
{
    if (fd_.valid())
        size_ = size_of(fd_.get());
}

ImageSource::ImageSource(UniqueFd staged, const char* path) : ImageSource(std::move(staged))
{
    if (!path || !copy_text(path_, path))
        path_[0] = '\0';
    if (fd_.valid())
        read_header();
}

bool ImageSource::stream_ready() const
{
    pollfd pf{fd_.get(), POLLIN, 0};
    int n;
    do
        n = ::poll(&pf, 1, stall_ms_);
    while (n < 0 && errno == EINTR);
    if (n != 0)
        return true; // bytes, the end or an error: the read tells which
    std::fprintf(stderr, "No byte of the stream for %d s: it ends here\n", stall_ms_ / 1000);
    stalled_ = true;
    return false;
}

ssize_t ImageSource::read_stream(std::uint8_t* p, std::size_t count) const
{
    std::size_t done = 0;
    // A producer that stalls would hold the run, and its lock, for ever.
    while (done < count && !stalled_ && stream_ready()) {
        const ssize_t n = ::read(fd_.get(), p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (tap_)
            tap_->bytes(position_ + done, {p + done, static_cast<std::size_t>(n)});
        done += static_cast<std::size_t>(n);
    }
    position_ += done;
    return static_cast<ssize_t>(done);
}

ssize_t ImageSource::read_at(void* buf, std::size_t count, std::uint64_t offset) const
{
    return gate_ ? gate_->read_at(*this, buf, count, offset) : read_through(buf, count, offset);
}

ssize_t ImageSource::read_through(void* buf, std::size_t count, std::uint64_t offset) const
{
    auto* p = static_cast<std::uint8_t*>(buf);
    if (stream_) {
        if (offset < position_) {
            errno = ESPIPE;
            return -1;
        }
        // The bytes before offset pass through the caller's buffer, which
        // is about to be filled anyway.
        while (position_ < offset) {
            const auto gap = static_cast<std::size_t>(std::min<std::uint64_t>(offset - position_, count ? count : 1));
            std::uint8_t one = 0;
            const ssize_t n = read_stream(count ? p : &one, gap);
            if (n <= 0)
                return n;
        }
        return read_stream(p, count);
    }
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

int ImageSource::drain(std::uint64_t limit, StreamBuffer buf) const
{
    const std::uint64_t end = position_ + limit;
    while (position_ <= end) {
        const ssize_t n = read_stream(buf.data(), buf.size());
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
    }
    return 1;
}

void ImageSource::set_tap(StreamTap* tap) const
{
    tap_ = tap;
    // Bytes read between the header and this call are not replayed, so set the tap before reading
    // further.
    if (tap_ && header_length_ > 0)
        tap_->bytes(0, {header_.data(), header_length_});
}
