/*
 * Opens a raw NAND partition, walks its good blocks and programs the pages that hold data. Opening
 * comes first: it rejects the zero page and erase sizes that the later divisions could not take.
 * The caller then keeps one PageWalk, which next_good_page moves past bad blocks and the caller
 * advances by the bytes it handled.
 */
#include "update/flash/nand_partition.h"
#include "update/flash/nand_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <utility>

namespace {

struct PageGeometry {
    std::uint32_t writesize;
    std::uint32_t oobsize;
};

// Sizes match only as pairs: 2048 with 64 passes, 2048 with 16 does not. A write size above
// nand_max_page would make page_empty compare beyond erased_page.
constexpr std::array<PageGeometry, 4> accepted_geometries = {{{512, 16}, {256, 8}, {2048, 64}, {2048, 128}}};

constexpr std::array<std::uint8_t, nand_max_page> erased_page = [] {
    std::array<std::uint8_t, nand_max_page> page{};
    page.fill(0xFF);
    return page;
}();

// page is no longer than the largest accepted page.
bool page_empty(std::span<const std::uint8_t> page)
{
    return std::memcmp(page.data(), erased_page.data(), page.size()) == 0;
}

} // namespace

bool nand_geometry_accepted(std::uint32_t writesize, std::uint32_t oobsize)
{
    for (const PageGeometry& g : accepted_geometries) {
        if (g.writesize == writesize && g.oobsize == oobsize)
            return true;
    }
    return false;
}

int open_nand_partition(const char* node, platform::MtdDevice& dev, platform::MtdGeometry& geo)
{
    platform::MtdDevice opened = platform::MtdDevice::open(node, O_RDWR);
    if (!opened.valid()) {
        std::perror("open flash");
        return 2;
    }
    if (opened.get_info(geo) != 0) {
        std::perror("MEMGETINFO");
        return 3;
    }
    // A zero erase size would leave the bad-block walk without a unit.
    if (!nand_geometry_accepted(geo.writesize, geo.oobsize) || geo.erasesize == 0) {
        std::fprintf(stderr, "Unknown flash (not normal NAND)\n");
        return 4;
    }
    // Handed over only after every check, so a failed open leaves the caller's dev as it was; geo
    // may already be filled.
    dev = std::move(opened);
    return 0;
}

PageStep next_good_page(platform::MtdDevice& dev, const platform::MtdGeometry& geo, PageWalk& walk)
{
    // The partition may end in bad blocks; stop there rather than ask the
    // device about an offset it does not have.
    while (walk.offset < geo.size) {
        auto block = static_cast<std::int64_t>(walk.offset - walk.offset % geo.erasesize);
        // Each block is queried once, on entry. A caller that marks the current block bad must
        // move the offset itself, since the walk does not ask again.
        if (block == walk.current_block)
            return PageStep::page;
        walk.current_block = block;
        int bad = dev.get_bad_block(block);
        if (bad < 0) {
            std::perror("ioctl get bad block");
            return PageStep::failed;
        }
        if (bad > 0) {
            std::fprintf(stderr, "Bad block at %x, %u block(s) from %x will be skipped\n",
                         static_cast<unsigned>(block), 1u, static_cast<unsigned>(block));
            // The loop then queries the next block, so one call passes several bad blocks in a
            // row.
            walk.offset = static_cast<std::uint64_t>(block) + geo.erasesize;
        }
    }
    return PageStep::end;
}

std::uint32_t page_run_length(const platform::MtdGeometry& geo, const PageWalk& walk, std::uint32_t wanted)
{
    const std::uint64_t block_end = walk.offset - walk.offset % geo.erasesize + geo.erasesize;
    const std::uint64_t room = std::min<std::uint64_t>(block_end, geo.size) - walk.offset;
    const std::uint64_t pages_wanted = (std::uint64_t{wanted} + geo.writesize - 1) / geo.writesize;
    // With 2048-byte pages, 0x20000-byte blocks, offset 0x1F000 and 5000 bytes wanted, three pages
    // are needed but two fit before the block ends, giving 4096.
    const std::uint64_t pages = std::min({pages_wanted, room / geo.writesize, std::uint64_t{nand_run_max / geo.writesize}});
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(pages, 1) * geo.writesize);
}

PageStretch next_filled_pages(std::span<const std::uint8_t> run, std::uint32_t writesize, std::size_t from)
{
    PageStretch s{from, from};
    // The run must be whole pages, or subspan would reach past its end.
    while (s.first < run.size() && page_empty(run.subspan(s.first, writesize)))
        s.first += writesize;
    s.end = s.first;
    while (s.end < run.size() && !page_empty(run.subspan(s.end, writesize)))
        s.end += writesize;
    return s;
}

int program_pages(platform::MtdDevice& dev, std::uint32_t writesize, std::span<const std::uint8_t> run,
                  std::uint64_t offset)
{
    // For pages empty, filled, filled, empty of 2048 bytes, the one request covers 2048 to 6144. A
    // wholly empty run makes no request and succeeds.
    for (PageStretch s = next_filled_pages(run, writesize, 0); s.first < run.size();
         s = next_filled_pages(run, writesize, s.end)) {
        const std::size_t count = s.end - s.first;
        if (dev.write_pages(run.data() + s.first, count, static_cast<off_t>(offset + s.first)) !=
            static_cast<ssize_t>(count))
            return -1;
    }
    return 0;
}
