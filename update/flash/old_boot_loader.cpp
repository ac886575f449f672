#include "update/flash/old_boot_loader.h"

#include "common/crc32.h"
#include "update/flash/flash_check.h"
#include "update/flash/nand_partition.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The end of the last page of run (whole pages) with a bit programmed, 0
// when every byte is 0xFF.
std::uint32_t programmed_end(std::span<const std::uint8_t> run, std::uint32_t writesize)
{
    auto last = std::find_if(run.rbegin(), run.rend(), [](std::uint8_t b) { return b != 0xFF; });
    if (last == run.rend())
        return 0;
    const auto end = static_cast<std::uint32_t>(run.rend() - last);
    return (end + writesize - 1) / writesize * writesize;
}

} // namespace

int keep_old_boot_loader(const char* node, OldBootLoader& old, StreamBuffer buf)
{
    platform::MtdDevice dev;
    platform::MtdGeometry geo;
    if (int code = open_nand_partition(node, dev, geo); code != 0)
        return code;

    std::uint64_t copied = 0; // the good pages read so far
    std::uint32_t crc_copied = 0;
    old.size = 0;
    old.crc = 0;
    PageWalk walk;
    for (;;) {
        PageStep step = next_good_page(dev, geo, walk);
        if (step == PageStep::failed)
            return 8;
        if (step == PageStep::end)
            break;
        const std::uint32_t span = page_run_length(geo, walk, geo.size);
        if (dev.pread(buf.data(), span, static_cast<off_t>(walk.offset)) != static_cast<ssize_t>(span)) {
            std::perror("pread mtd");
            return 12;
        }
        if (::pwrite(old.copy.get(), buf.data(), span, static_cast<off_t>(copied)) != static_cast<ssize_t>(span)) {
            std::perror("write copy of the old boot loader");
            return 9;
        }
        if (const std::uint32_t end = programmed_end(buf.first(span), geo.writesize); end != 0) {
            old.size = static_cast<std::uint32_t>(copied + end);
            old.crc = crc32_update(crc_copied, buf.data(), end);
        }
        crc_copied = crc32_update(crc_copied, buf.data(), span);
        copied += span;
        walk.offset += span;
    }
    return 0;
}

bool write_left_partition_untouched(int code)
{
    return code == 2 || code == 3 || code == 4 || code == 5 || code == 7;
}

void put_old_boot_loader_back(const FlashTarget& target, const OldBootLoader& old, StreamBuffer buffer)
{
    std::fprintf(stderr, "Writing the old boot loader back into %s\n", target.dev.data());
    FlashTarget back = target;
    back.offset = 0;
    back.size = old.size;
    const ImageSource copy(UniqueFd(::fcntl(old.copy.get(), F_DUPFD_CLOEXEC, 0)));
    std::uint32_t crc = 0;
    if (nand_flash_write_file(copy, back, buffer) == 0 && read_flash_crc(back.dev.data(), back.size, crc, buffer) == 0 &&
        crc == old.crc)
        std::fprintf(stderr, "The old boot loader is back in %s\n", target.dev.data());
    else
        std::fprintf(stderr, "The old boot loader could not be written back into %s\n", target.dev.data());
}
