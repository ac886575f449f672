#include "update/flash/nand_writer.h"

#include "update/flash/nand_partition.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <unistd.h>

namespace {

// Whether size bytes fit the open partition's pages and its good blocks.
// 0, or after a message 7 (they do not) or 8 (a bad-block query failed).
int check_room(platform::MtdDevice& dev, const platform::MtdGeometry& geo, std::uint32_t size)
{
    // Every page the image needs, the last partial one included, must fit
    // before anything is erased.
    std::uint64_t pages = (std::uint64_t{size} + geo.writesize - 1) / geo.writesize;
    if (pages * geo.writesize > geo.size) {
        std::fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
                     static_cast<int>(size), static_cast<int>(geo.writesize), geo.oobsize, geo.size);
        std::fprintf(stderr, "Input file does not fit into device!\n");
        return 7;
    }

    // Bad blocks are skipped, so the good ones must hold every page too.
    std::uint64_t good = 0;
    std::uint32_t bad_blocks = 0;
    for (std::uint64_t block = 0; block < geo.size; block += geo.erasesize) {
        const int bad = dev.get_bad_block(static_cast<std::int64_t>(block));
        if (bad < 0) {
            std::perror("ioctl get bad block");
            return 8;
        }
        if (bad > 0)
            ++bad_blocks;
        else
            good += geo.erasesize;
    }
    if (pages * geo.writesize > good) {
        std::fprintf(stderr, "Image %d bytes, %u bad block(s), %llu bytes in good blocks\n", static_cast<int>(size),
                     bad_blocks, static_cast<unsigned long long>(good));
        std::fprintf(stderr, "Input file does not fit into device!\n");
        return 7;
    }
    return 0;
}

// A block that failed to erase or program (EIO: the flash itself) is marked
// bad and the write goes around it, as long as the good blocks left still
// hold size bytes. 0, or -1 after a message: the write then fails as it
// would have without the mark. Any other error is not the block's, and
// marking good blocks for it would waste them.
int retire_block(platform::MtdDevice& dev, const platform::MtdGeometry& geo, std::uint64_t block,
                 const char* failed, std::uint32_t size)
{
    const int error = errno;
    if (error != EIO)
        return -1;
    std::fprintf(stderr, "Block at %x failed to %s: %s\n", static_cast<unsigned>(block), failed,
                 std::strerror(error));
    if (dev.mark_bad_block(static_cast<std::int64_t>(block)) != 0) {
        std::perror("ioctl set bad block");
        return -1;
    }
    std::fprintf(stderr, "Block at %x marked bad\n", static_cast<unsigned>(block));
    return check_room(dev, geo, size) == 0 ? 0 : -1;
}

// Every good block of the partition, through the MTD erase request; one
// that fails is retired. 0, or -1 when a bad-block query, an erase or a
// retirement failed.
int erase_partition(platform::MtdDevice& dev, const platform::MtdGeometry& geo, std::uint32_t size)
{
    for (std::uint64_t block = 0; block < geo.size; block += geo.erasesize) {
        int bad = dev.get_bad_block(static_cast<std::int64_t>(block));
        if (bad < 0)
            return -1;
        if (bad > 0)
            continue;
        if (dev.erase(static_cast<std::uint32_t>(block), geo.erasesize) != 0 &&
            retire_block(dev, geo, block, "erase", size) != 0)
            return -1;
    }
    return 0;
}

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

// Programs the pages of run (whole pages from offset, inside one good
// block) that hold a bit to program, consecutive ones in one request. An
// all-0xFF page stays erased: programming it would store an ECC that is not
// the erased one, and a later write into that page (UBIFS writes into the
// empty pages of its blocks) would then read back as uncorrectable.
// 0, or -1 when a request did not program every page.
int program_pages(platform::MtdDevice& dev, std::uint32_t writesize, std::span<const std::uint8_t> run,
                  std::uint64_t offset)
{
    std::size_t at = 0;
    while (at < run.size()) {
        while (at < run.size() && page_empty(run.subspan(at, writesize)))
            at += writesize;
        std::size_t end = at;
        while (end < run.size() && !page_empty(run.subspan(end, writesize)))
            end += writesize;
        if (end > at) {
            const std::size_t count = end - at;
            if (dev.write_pages(run.data() + at, count, static_cast<off_t>(offset + at)) !=
                static_cast<ssize_t>(count))
                return -1;
        }
        at = end;
    }
    return 0;
}

// What the write has read into the buffer: bytes [position, position +
// length) of the source. A block written again after a failure takes its
// bytes from here, so that a stream, read once, can be written around a
// block that failed.
struct HeldBytes {
    std::uint64_t position = 0;
    std::uint32_t length = 0;
};

enum class RunRead { read, ended, failed };

// The good pages left in walk's block in one go into buf, unless held has
// them already; when the image file gives less, one page at a time, so the
// shortfall is met where the page walk meets it. span and length: the run's
// bytes on flash and of the image.
RunRead read_run(const ImageSource& image, const platform::MtdGeometry& geo, const PageWalk& walk,
                 std::uint32_t remaining, std::uint64_t file_pos, StreamBuffer buf, HeldBytes& held,
                 std::uint32_t& span, std::uint32_t& length)
{
    span = page_run_length(geo, walk, remaining);
    length = std::min(remaining, span);
    if (file_pos == held.position && length <= held.length)
        return RunRead::read;
    ssize_t got = image.read_at(buf.data(), length, file_pos);
    if (got != static_cast<ssize_t>(length) && span > geo.writesize && !image.stream()) {
        span = geo.writesize;
        length = std::min(remaining, span);
        got = image.read_at(buf.data(), length, file_pos);
    }
    if (got != static_cast<ssize_t>(length))
        return got == 0 ? RunRead::ended : RunRead::failed;
    held = {file_pos, length};
    return RunRead::read;
}

// Erases the open partition (all of it, or for EraseScope::entry only the
// blocks the entry reaches, each as the write enters it) and writes the
// image's bytes into it, each run seen first by the check when there is
// one. A block that fails to erase or program is retired and the write
// goes on as one started again from the first block would: the blocks
// before it hold what that write would put there, so the failed block's
// bytes go to the next good one.
int write_partition(platform::MtdDevice& dev, const platform::MtdGeometry& geo, const ImageSource& image,
                    const FlashTarget& target, StreamBuffer buf, const WriteChecks& checks)
{
    std::uint32_t remaining = target.size;
    std::uint64_t file_pos = target.offset;
    PassObserver* const observer = checks.observer;
    BlockCheck* const check = checks.check;
    const EraseScope scope = checks.scope;

    // Found short only after the erase, a boot loader (one copy) is gone.
    if (const int r = check_room(dev, geo, remaining); r != 0)
        return r;
    // The first run is checked before anything is erased.
    HeldBytes held{};
    if (check) {
        std::uint32_t span = 0;
        std::uint32_t length = 0;
        switch (read_run(image, geo, PageWalk{}, remaining, file_pos, buf, held, span, length)) {
        case RunRead::failed:
            std::fprintf(stderr, "File I/O error on input file.\n");
            return 9;
        case RunRead::ended:
            break; // met again by the write
        case RunRead::read:
            if (const int r = check->bytes(buf.first(length), 0); r != 0)
                return r;
            break;
        }
    }
    // Many NAND drivers have no lock support; a refused unlock is harmless.
    (void)dev.unlock(0, geo.size);
    if (scope == EraseScope::partition && erase_partition(dev, geo, target.size) != 0) {
        std::fprintf(stderr, "Fail on erase mtd device!\n");
        return 1;
    }

    PageWalk walk;
    // Where the block being written begins, in the source and in the count.
    std::uint64_t block_file_pos = file_pos;
    std::uint32_t block_remaining = remaining;
    std::uint64_t observed_to = file_pos; // the observer sees each byte once
    while (remaining != 0) {
        const std::int64_t block_before = walk.current_block;
        PageStep step = next_good_page(dev, geo, walk);
        if (step == PageStep::failed)
            return 8;
        if (step == PageStep::end)
            break;
        if (walk.current_block != block_before) {
            block_file_pos = file_pos;
            block_remaining = remaining;
            if (scope == EraseScope::entry &&
                dev.erase(static_cast<std::uint32_t>(walk.current_block), geo.erasesize) != 0) {
                if (retire_block(dev, geo, static_cast<std::uint64_t>(walk.current_block), "erase", target.size) !=
                    0) {
                    std::fprintf(stderr, "Fail on erase mtd device!\n");
                    return 1;
                }
                walk.offset = static_cast<std::uint64_t>(walk.current_block) + geo.erasesize;
                continue;
            }
        }

        std::uint32_t span = 0;
        std::uint32_t length = 0;
        const RunRead got = read_run(image, geo, walk, remaining, file_pos, buf, held, span, length);
        if (got == RunRead::ended) {
            std::fprintf(stderr, "read file return 0 size!\n");
            break;
        }
        if (got == RunRead::failed) {
            std::fprintf(stderr, "File I/O error on input file.\n");
            return 9;
        }
        if (check) {
            if (const int r = check->bytes(buf.first(length), file_pos - target.offset); r != 0)
                return r;
        }
        // Only the image's last page is partial.
        std::fill(buf.begin() + length, buf.begin() + span, 0xFF);
        if (program_pages(dev, geo.writesize, buf.first(span), walk.offset) != 0) {
            // A stream's bytes of a block larger than the buffer are gone.
            const bool again = !image.stream() || block_file_pos == file_pos;
            if (!again || retire_block(dev, geo, static_cast<std::uint64_t>(walk.current_block), "program",
                                       target.size) != 0) {
                std::fprintf(stderr, "Pwrite file to mtd fail.\n");
                return 10;
            }
            walk.offset = static_cast<std::uint64_t>(walk.current_block) + geo.erasesize;
            file_pos = block_file_pos;
            remaining = block_remaining;
            continue;
        }
        // Passed once on flash, so that a watcher counts what was written.
        if (observer && file_pos + length > observed_to) {
            const std::uint64_t seen = observed_to - file_pos;
            observer->bytes({buf.data() + seen, static_cast<std::size_t>(length - seen)});
            observed_to = file_pos + length;
        }
        remaining -= length;
        walk.offset += span;
        file_pos += span;
    }

    dev.close();
    if (remaining > 0) {
        std::fprintf(stderr, "Data was only partially written due to error\n");
        return 11;
    }
    ::sync();
    return 0;
}

} // namespace

int nand_flash_write_file(const ImageSource& image, const FlashTarget& target, StreamBuffer buffer,
                          const WriteChecks& checks)
{
    platform::MtdDevice dev;
    platform::MtdGeometry geo;
    if (int code = open_nand_partition(target.dev.data(), dev, geo); code != 0)
        return code;
    if (!image.opened()) {
        std::fprintf(stderr, "open input file.\n");
        return 5;
    }
    return write_partition(dev, geo, image, target, buffer, checks);
}

int check_partition_room(const char* node, std::uint32_t size)
{
    platform::MtdDevice dev;
    platform::MtdGeometry geo;
    if (int code = open_nand_partition(node, dev, geo); code != 0)
        return code;
    return check_room(dev, geo, size);
}
