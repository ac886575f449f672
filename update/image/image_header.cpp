#include "update/image/image_file.h"
#include "update/image/image_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

bool image_path_given(const ImageSource& image)
{
    if (image.path_given())
        return true;
    std::fputs("Please input datafile\n", stderr);
    return false;
}

int read_image_header(const ImageSource& image, std::span<std::uint8_t, image_header_size> header)
{
    if (!image_path_given(image))
        return -1;
    if (!image.opened()) {
        // perror prints errno, which other calls may have changed since the open, so the kept
        // number is put back.
        errno = image.open_error();
        std::perror("open output imager");
        return -1;
    }
    // A stream reports size 0, so a short one is caught by header_whole() below instead.
    if (!image.stream() && image.size() < image_header_size) {
        std::fprintf(stderr, "Bad size: \"%s\" is no valid image\n", image.path());
        return -1;
    }
    if (!image.header_whole()) {
        errno = image.header_error();
        std::perror("read output imager");
        return -1;
    }
    std::copy(image.raw_header().begin(), image.raw_header().end(), header.begin());
    return 0;
}

int observe_header(PassObserver* observer, const ImageSource& image)
{
    if (!observer)
        return 0;
    // The bytes are already in memory, so the pass is closed as complete and only the observer can
    // refuse it.
    observer->begin({PassKind::read, -1, image.path(), static_cast<std::uint32_t>(image_header_size)});
    observer->bytes(image.raw_header());
    return observer->end(true);
}

int read_image_header(const ImageSource& image, ImageHeader& header)
{
    RawImageHeader raw;
    if (read_image_header(image, raw) != 0)
        return -1;
    header = decode_image_header(raw);
    return 0;
}

int image_show_info(const ImageSource& image)
{
    ImageHeader header;
    if (read_image_header(image, header) != 0)
        return -1;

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
        std::printf("version = %s\n", version_text(e.version).c_str());
    }
    return 0;
}
