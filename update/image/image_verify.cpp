#include "common/crc32.h"
#include "update/image/image_file.h"
#include "update/image/image_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace {

void print_entry(const ImageEntry& e)
{
    const DateParts d = split_date(e.date);
    std::printf("%s: \n", e.name.data());
    std::printf("offset  = 0x%08X\n", e.offset);
    std::printf("size    = 0x%08X (%u K)\n", e.size, e.size / 1024);
    std::printf("addr    = 0x%08X\n", e.addr);
    std::printf("flag    = 0x%08X\n", e.flag);
    std::printf("date    = %u/%u/%u\n", d.year, d.month, d.day);
    std::printf("crc32   = 0x%08X\n", e.crc32);
    std::printf("version = %s\n", version_text(e.version).c_str());
}

// The running CRC of size bytes from offset; -1 after a message when they
// cannot all be read.
int entry_crc(const ImageSource& image, const ImageEntry& e, std::uint32_t& crc, StreamBuffer buf,
              PassObserver* observer)
{
    crc = 0;
    for (std::uint32_t done = 0; done < e.size;) {
        const std::size_t want = std::min<std::size_t>(buf.size(), e.size - done);
        errno = 0;
        if (image.read_at(buf.data(), want, std::uint64_t{e.offset} + done) != static_cast<ssize_t>(want)) {
            std::perror("read output imager");
            return -1;
        }
        crc = crc32_update(crc, buf.data(), want);
        if (observer)
            observer->bytes({buf.data(), want});
        done += static_cast<std::uint32_t>(want);
    }
    return 0;
}

} // namespace

int check_entry_crc(const ImageSource& image, int slot, const ImageEntry& e, StreamBuffer buffer,
                    PassObserver* observer)
{
    print_entry(e);
    if (observer)
        observer->begin({PassKind::verify, slot, image_kind_names[static_cast<std::size_t>(slot)], e.size});
    std::uint32_t crc = 0;
    const int r = entry_crc(image, e, crc, buffer, observer);
    const bool matches = r == 0 && crc == e.crc32;
    const int verdict = observer ? observer->end(matches) : 0;
    if (r != 0)
        return -1;
    if (!matches) {
        std::fprintf(stderr, "check_img_crc %s failed\n", e.name.data());
        return -1;
    }
    return verdict != 0 ? -1 : 0;
}

int check_img_crc(const ImageSource& image, StreamBuffer buffer, PassObserver* observer)
{
    ImageHeader header;
    if (read_image_header(image, header) != 0)
        return -1;

    for (int slot = 0; slot < image_kind_count; ++slot) {
        const ImageEntry& e = header.entries[slot];
        if (e.checked() && check_entry_crc(image, slot, e, buffer, observer) != 0)
            return -1;
    }
    return 0;
}
