#include "update/flash/nand_writer.h"

#include "update/flash/nand_partition.h"

#include <algorithm>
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

// One partition write under way: what it writes and where it has got to.
struct PartitionWrite {
    platform::MtdDevice& dev;
    const platform::MtdGeometry& geo;
    const ImageSource& image;
    const FlashTarget& target;
    StreamBuffer buf;
    const WriteChecks& checks;
    std::uint32_t remaining;
    std::uint64_t file_pos;
    HeldBytes held{};
    PageWalk walk{};
    // Where the block being written begins, in the source and in the count.
    std::uint64_t block_file_pos;
    std::uint32_t block_remaining;
    std::uint64_t observed_to; // the observer sees each byte once
};

// Returned by write_run when the source ended before the image did.
constexpr int run_ended = -1;

// The first run is checked before anything is erased. 0, or the code.
int check_first_run(PartitionWrite& w)
{
    if (!w.checks.check)
        return 0;
    std::uint32_t span = 0;
    std::uint32_t length = 0;
    switch (read_run(w.image, w.geo, PageWalk{}, w.remaining, w.file_pos, w.buf, w.held, span, length)) {
    case RunRead::failed:
        std::fprintf(stderr, "File I/O error on input file.\n");
        return 9;
    case RunRead::ended:
        break; // met again by the write
    case RunRead::read:
        return w.checks.check->bytes(w.buf.first(length), 0);
    }
    return 0;
}

void skip_block(PartitionWrite& w)
{
    w.walk.offset = static_cast<std::uint64_t>(w.walk.current_block) + w.geo.erasesize;
}

enum class BlockEntry { ready, retired, failed };

// The walk has entered a new block: note where its bytes begin and, for
// EraseScope::entry, erase it.
BlockEntry enter_block(PartitionWrite& w)
{
    w.block_file_pos = w.file_pos;
    w.block_remaining = w.remaining;
    if (w.checks.scope != EraseScope::entry ||
        w.dev.erase(static_cast<std::uint32_t>(w.walk.current_block), w.geo.erasesize) == 0)
        return BlockEntry::ready;
    if (retire_block(w.dev, w.geo, static_cast<std::uint64_t>(w.walk.current_block), "erase", w.target.size) != 0) {
        std::fprintf(stderr, "Fail on erase mtd device!\n");
        return BlockEntry::failed;
    }
    skip_block(w);
    return BlockEntry::retired;
}

// Programming the block failed: retire it and write its bytes again from
// the next good one. 0, or 10 after a message.
int write_around(PartitionWrite& w)
{
    // A stream's bytes of a block larger than the buffer are gone.
    const bool again = !w.image.stream() || w.block_file_pos == w.file_pos;
    if (!again ||
        retire_block(w.dev, w.geo, static_cast<std::uint64_t>(w.walk.current_block), "program", w.target.size) != 0) {
        std::fprintf(stderr, "Pwrite file to mtd fail.\n");
        return 10;
    }
    skip_block(w);
    w.file_pos = w.block_file_pos;
    w.remaining = w.block_remaining;
    return 0;
}

// Passed once on flash, so that a watcher counts what was written.
void observe_run(PartitionWrite& w, std::uint32_t length)
{
    PassObserver* const observer = w.checks.observer;
    if (observer && w.file_pos + length > w.observed_to) {
        const std::uint64_t seen = w.observed_to - w.file_pos;
        observer->bytes({w.buf.data() + seen, static_cast<std::size_t>(length - seen)});
        w.observed_to = w.file_pos + length;
    }
}

// Reads, checks and programs the run at the walk's page. 0, run_ended, or
// the code after a message.
int write_run(PartitionWrite& w)
{
    std::uint32_t span = 0;
    std::uint32_t length = 0;
    const RunRead got = read_run(w.image, w.geo, w.walk, w.remaining, w.file_pos, w.buf, w.held, span, length);
    if (got == RunRead::ended) {
        std::fprintf(stderr, "read file return 0 size!\n");
        return run_ended;
    }
    if (got == RunRead::failed) {
        std::fprintf(stderr, "File I/O error on input file.\n");
        return 9;
    }
    if (RunCheck* const check = w.checks.check) {
        if (const int r = check->bytes(w.buf.first(length), w.file_pos - w.target.offset); r != 0)
            return r;
    }
    // Only the image's last page is partial.
    std::fill(w.buf.begin() + length, w.buf.begin() + span, 0xFF);
    if (program_pages(w.dev, w.geo.writesize, w.buf.first(span), w.walk.offset) != 0)
        return write_around(w);
    observe_run(w, length);
    w.remaining -= length;
    w.walk.offset += span;
    w.file_pos += span;
    return 0;
}

// Walks the good pages until the image is written. 0 (the walk or the
// source may have ended first), or the code after a message.
int write_blocks(PartitionWrite& w)
{
    while (w.remaining != 0) {
        const std::int64_t block_before = w.walk.current_block;
        const PageStep step = next_good_page(w.dev, w.geo, w.walk);
        if (step == PageStep::failed)
            return 8;
        if (step == PageStep::end)
            return 0;
        if (w.walk.current_block != block_before) {
            const BlockEntry entry = enter_block(w);
            if (entry == BlockEntry::failed)
                return 1;
            if (entry == BlockEntry::retired)
                continue;
        }
        if (const int r = write_run(w); r != 0)
            return r == run_ended ? 0 : r;
    }
    return 0;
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
    PartitionWrite w{dev, geo, image, target, buf, checks, target.size, target.offset,
                     {}, {}, target.offset, target.size, target.offset};

    // Found short only after the erase, a boot loader (one copy) is gone.
    if (const int r = check_room(dev, geo, w.remaining); r != 0)
        return r;
    if (const int r = check_first_run(w); r != 0)
        return r;
    // Many NAND drivers have no lock support; a refused unlock is harmless.
    (void)dev.unlock(0, geo.size);
    if (checks.scope == EraseScope::partition && erase_partition(dev, geo, target.size) != 0) {
        std::fprintf(stderr, "Fail on erase mtd device!\n");
        return 1;
    }
    if (const int r = write_blocks(w); r != 0)
        return r;

    dev.close();
    if (w.remaining > 0) {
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
