#include "update/flash/partition_copy.h"

#include "common/crc32.h"
#include "update/flash/nand_partition.h"

#include <algorithm>
#include <cstdio>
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

int copy_partition_contents(const char* node, int out, StreamBuffer buf, std::uint32_t& size, std::uint32_t& crc)
{
    platform::MtdDevice dev;
    platform::MtdGeometry geo;
    if (int code = open_nand_partition(node, dev, geo); code != 0)
        return code;

    std::uint64_t copied = 0; // the good pages read so far
    std::uint32_t crc_copied = 0;
    size = 0;
    crc = 0;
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
        if (::pwrite(out, buf.data(), span, static_cast<off_t>(copied)) != static_cast<ssize_t>(span)) {
            std::perror("write copy of partition");
            return 9;
        }
        if (const std::uint32_t end = programmed_end(buf.first(span), geo.writesize); end != 0) {
            size = static_cast<std::uint32_t>(copied + end);
            crc = crc32_update(crc_copied, buf.data(), end);
        }
        crc_copied = crc32_update(crc_copied, buf.data(), span);
        copied += span;
        walk.offset += span;
    }
    return 0;
}
