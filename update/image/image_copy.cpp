#include "common/crc32.h"
#include "update/image/image_file.h"
#include "update/image/image_io.h"
#include "platform/temp_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// Writes all count bytes unless a write fails; returns the number written.
std::size_t write_full(int fd, const std::uint8_t* p, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        // write may accept only part of the bytes, so each turn resumes at p + done.
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

int copy_image_bytes(const ImageSource& image, int out_fd, std::uint32_t offset, std::uint32_t size,
                     CopiedBytes& copied, StreamBuffer buf, PassObserver* observer)
{
    copied = {};
    while (copied.count < size) {
        const std::size_t want = std::min<std::size_t>(buf.size(), size - copied.count);
        const ssize_t n = image.read_at(buf.data(), want, std::uint64_t{offset} + copied.count);
        if (n < 0) {
            std::perror("read input imager");
            return -1;
        }
        if (n == 0)
            break; // the image ends early: the output is shorter
        const auto got = static_cast<std::size_t>(n);
        if (write_full(out_fd, buf.data(), got) != got) {
            std::perror("write output imager");
            return -1;
        }
        if (observer)
            observer->bytes({buf.data(), got});
        copied.crc = crc32_update(copied.crc, buf.data(), got);
        copied.count += static_cast<std::uint32_t>(got);
    }
    return 0;
}

EntryCopy copy_entry(const ImageSource& image, int out, const ImageEntry& entry, const Pass& pass,
                     StreamBuffer buffer, PassObserver* observer)
{
    EntryCopy result;
    CopiedBytes copied;
    if (observer)
        observer->begin(pass);
    result.copied = copy_image_bytes(image, out, entry.offset, entry.size, copied, buffer, observer);
    if (observer)
        result.verdict = observer->end(result.copied == 0);
    result.matches = result.copied == 0 && copied.count == entry.size && copied.crc == entry.crc32;
    return result;
}

int image_copy_slice(const ImageSource& image, const char* out_path, std::uint32_t offset, std::uint32_t size,
                     StreamBuffer buffer)
{
    if (!has_text(out_path)) {
        std::fputs("Please check outfile\n", stderr);
        return -1;
    }
    platform::TempFile out(out_path, platform::placed_file_mode);
    if (!out.valid()) {
        std::perror("open output imager");
        return -1;
    }
    CopiedBytes copied;
    if (copy_image_bytes(image, out.fd(), offset, size, copied, buffer) != 0)
        return -1;
    if (out.commit() != 0) {
        std::perror("write output imager");
        return -1;
    }
    return 0;
}
