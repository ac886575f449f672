// What the flash itself needs for an update, for the VM benchmark to compare
// update -u against: each partition's good blocks erased, the component's
// bytes written into its good pages (the last page filled with 0xFF) and
// read back, bad blocks skipped as the writer skips them. No CRC, no
// environment, no messages but errors: one request per erase block.
//
//   flash_floor IMAGE DEV OFFSET SIZE [DEV OFFSET SIZE]...
//
// OFFSET and SIZE place the component in the IMAGE file (decimal or 0x).
// Exit status 0, 1 when a request failed, 2 for a usage error.
#include "common/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One erase block of the largest flash this runs on.
constexpr std::size_t floor_buffer = 4u << 20;

int fail(const char* what, const char* node)
{
    std::fprintf(stderr, "flash_floor: %s %s: %s\n", what, node, std::strerror(errno));
    return 1;
}

struct Part {
    const char* node;
    off_t offset;
    std::uint32_t size;
};

int is_bad(int fd, std::uint64_t block)
{
    loff_t where = static_cast<loff_t>(block);
    return ::ioctl(fd, MEMGETBADBLOCK, &where);
}

// Erases, writes and reads back one partition through buf (one erase block).
int floor_partition(int image, const Part& part, std::uint8_t* buf)
{
    UniqueFd dev(::open(part.node, O_RDWR | O_CLOEXEC));
    if (!dev.valid())
        return fail("open", part.node);
    mtd_info_user info{};
    if (::ioctl(dev.get(), MEMGETINFO, &info) != 0)
        return fail("MEMGETINFO", part.node);
    if (info.erasesize == 0 || info.erasesize > floor_buffer || info.writesize == 0) {
        errno = EINVAL;
        return fail("unexpected geometry of", part.node);
    }

    for (std::uint64_t block = 0; block < info.size; block += info.erasesize) {
        int bad = is_bad(dev.get(), block);
        if (bad < 0)
            return fail("MEMGETBADBLOCK", part.node);
        erase_info_user ei{static_cast<std::uint32_t>(block), info.erasesize};
        if (bad == 0 && ::ioctl(dev.get(), MEMERASE, &ei) != 0)
            return fail("MEMERASE", part.node);
    }

    // Pass 0 writes, pass 1 reads the same pages back.
    for (int pass = 0; pass < 2; ++pass) {
        std::uint32_t remaining = part.size;
        off_t from = part.offset;
        for (std::uint64_t block = 0; remaining != 0; block += info.erasesize) {
            if (block >= info.size) {
                errno = ENOSPC;
                return fail("too few good blocks in", part.node);
            }
            int bad = is_bad(dev.get(), block);
            if (bad < 0)
                return fail("MEMGETBADBLOCK", part.node);
            if (bad > 0)
                continue;
            const std::uint32_t length = std::min(remaining, info.erasesize);
            const std::uint32_t pages = (length + info.writesize - 1) / info.writesize * info.writesize;
            const auto at = static_cast<off_t>(block);
            if (pass == 0) {
                if (::pread(image, buf, length, from) != static_cast<ssize_t>(length))
                    return fail("read image for", part.node);
                std::fill(buf + length, buf + pages, 0xFF);
                if (::pwrite(dev.get(), buf, pages, at) != static_cast<ssize_t>(pages))
                    return fail("write", part.node);
            } else if (::pread(dev.get(), buf, pages, at) != static_cast<ssize_t>(pages)) {
                return fail("read back", part.node);
            }
            remaining -= length;
            from += length;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: flash_floor IMAGE DEV OFFSET SIZE [DEV OFFSET SIZE]...\n");
        return 2;
    }
    UniqueFd image(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!image.valid())
        return fail("open", argv[1]);
    void* buf = ::mmap(nullptr, floor_buffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED)
        return fail("mmap", "buffer");
    for (int i = 2; i + 2 < argc; i += 3) {
        const Part part{argv[i], static_cast<off_t>(std::strtoull(argv[i + 1], nullptr, 0)),
                        static_cast<std::uint32_t>(std::strtoul(argv[i + 2], nullptr, 0))};
        if (int r = floor_partition(image.get(), part, static_cast<std::uint8_t*>(buf)); r != 0)
            return r;
    }
    return 0;
}
