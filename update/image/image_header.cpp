#include "update/image/image_file.h"
#include "update/image/image_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::span<std::uint8_t, stream_buffer_size> stream_buffer()
{
    static std::array<std::uint8_t, stream_buffer_size> buffer;
    return buffer;
}

ssize_t read_full(int fd, void* buf, std::size_t count)
{
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, count - done);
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

bool image_path_given(const char* image_path)
{
    if (has_text(image_path))
        return true;
    std::fputs("Please input datafile\n", stderr);
    return false;
}

int open_image(const char* image_path, UniqueFd& fd, std::span<std::uint8_t, image_header_size> header)
{
    if (!image_path_given(image_path))
        return -1;
    fd.reset(::open(image_path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        std::perror("open output imager");
        return -1;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        std::perror("fstat output imager");
        fd.reset();
        return -1;
    }
    if (st.st_size < static_cast<off_t>(image_header_size)) {
        std::fprintf(stderr, "Bad size: \"%s\" is no valid image\n", image_path);
        fd.reset();
        return -1;
    }
    errno = 0;
    if (read_full(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        std::perror("read output imager");
        fd.reset();
        return -1;
    }
    return 0;
}

int observe_header(PassObserver* observer, std::span<const std::uint8_t, image_header_size> raw,
                   const char* image_path)
{
    if (!observer)
        return 0;
    observer->begin({PassKind::read, -1, image_path, static_cast<std::uint32_t>(raw.size())});
    observer->bytes(raw);
    return observer->end(true);
}

int open_image(const char* image_path, UniqueFd& fd, ImageHeader& header)
{
    RawImageHeader raw;
    if (open_image(image_path, fd, raw) != 0)
        return -1;
    header = decode_image_header(raw);
    return 0;
}

int image_get_header_info(const char* image_path, std::span<std::uint8_t, image_header_size> header_buf)
{
    UniqueFd fd;
    return open_image(image_path, fd, header_buf);
}

int image_show_info(const char* image_path)
{
    if (!image_path_given(image_path))
        return -1;
    RawImageHeader raw;
    if (image_get_header_info(image_path, raw) != 0)
        return -1;
    const ImageHeader header = decode_image_header(raw);

    std::printf("Image info: \n");
    for (const ImageEntry& e : header.entries) {
        if (!e.named())
            continue;
        std::printf("%s: \n", e.name.data());
        if (e.present()) {
            const DateParts d = split_date(e.date);
            std::printf("offset  = 0x%08X\n", e.offset);
            std::printf("size    = %u K\n", e.size / 1024);
            std::printf("addr    = 0x%08X\n", e.addr);
            std::printf("flag    = 0x%08X\n", e.flag);
            std::printf("date    = %u/%u/%u\n", d.year, d.month, d.day);
            std::printf("crc32   = 0x%08X\n", e.crc32);
        }
        const VersionParts v = split_version(e.version);
        std::printf("version = %u.%u.%u.%u\n", v.a, v.b, v.c, v.d);
    }
    return 0;
}
