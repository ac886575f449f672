#include "update/bootenv/env_flash_io.h"

#include "update/bootenv/boot_env_store.h"
#include "update/flash/nand_partition.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>

using platform::MtdDevice;
using platform::MtdGeometry;

namespace {

std::uint64_t align_down(std::uint64_t value, std::uint32_t unit)
{
    return unit ? value - value % unit : value;
}

// First byte the copy may not use.
std::uint64_t range_end(const EnvDevice& d)
{
    return align_down(d.offset, d.erase_size) + std::uint64_t{d.block_count} * d.erase_size;
}

} // namespace

int env_block_is_bad(MtdDevice& dev, std::uint8_t flash_type, std::int64_t offset)
{
    if (flash_type != platform::mtd_type_nand)
        return 0;
    int bad = dev.get_bad_block(offset);
    if (bad < 0)
        std::perror("Cannot read bad block mark");
    return bad;
}

long env_read_range(const BootEnv& env, int copy, MtdDevice& dev, std::uint8_t* buffer, std::size_t count,
                    std::uint32_t offset, std::uint8_t flash_type)
{
    const EnvDevice& d = env.devices[copy];
    std::uint64_t block_start = align_down(offset, d.erase_size);
    std::uint64_t seek_in_block = offset - block_start;
    std::uint64_t step, end, chunk;
    if (flash_type == platform::mtd_type_nand) {
        // One block at a time, so that bad ones can be stepped over.
        step = d.erase_size;
        end = range_end(d);
        chunk = count < step - seek_in_block ? count : step - seek_in_block;
    } else {
        step = 0;
        end = std::uint64_t{offset} + count;
        chunk = count;
    }

    std::size_t done = 0;
    while (done < count) {
        // The range is checked before the driver is asked: a block past the
        // end of the device would only give a query error.
        if (block_start + seek_in_block + chunk > end) {
            std::fprintf(stderr, "Too few good blocks within range\n");
            return -1;
        }
        int bad = env_block_is_bad(dev, flash_type, static_cast<std::int64_t>(block_start));
        if (bad < 0)
            return -1;
        if (bad) {
            block_start += step;
            continue;
        }
        ssize_t n = dev.pread(buffer + done, chunk, static_cast<off_t>(block_start + seek_in_block));
        if (n < 0 || static_cast<std::uint64_t>(n) != chunk) {
            std::fprintf(stderr, "Read error on %s: %s\n", d.node.data(), std::strerror(errno));
            return -1;
        }
        done += chunk;
        chunk = count - done < step ? count - done : step;
        seek_in_block = 0;
        block_start += step;
    }
    return static_cast<long>(done);
}

namespace {

// Reads the write_total bytes from erase_offset into work, all but the count
// bytes at seek_in_block that the data replaces. Inside one erase block the
// two sides lie where a read of the whole would find them, bad blocks
// skipped alike; across blocks the whole is read. 0, or -1 after a message.
int read_around(const BootEnv& env, int copy, MtdDevice& dev, std::uint8_t* work, std::uint64_t erase_offset,
                std::uint64_t seek_in_block, std::size_t count, std::uint64_t write_total, std::uint8_t flash_type)
{
    auto read = [&](std::uint64_t from, std::uint64_t length) {
        long n = env_read_range(env, copy, dev, work + from, length, static_cast<std::uint32_t>(erase_offset + from),
                                flash_type);
        return n >= 0 && static_cast<std::uint64_t>(n) == length;
    };
    if (write_total != env.devices[copy].erase_size)
        return read(0, write_total) ? 0 : -1;
    const std::uint64_t tail = seek_in_block + count;
    if (seek_in_block != 0 && !read(0, seek_in_block))
        return -1;
    return read(tail, write_total - tail) ? 0 : -1;
}

// The page size a save on NAND programs by, so that erased pages (as a
// rule the block's part behind the copy) stay erased, as the writer leaves
// them; 0 to write the unit whole, as on NOR or where the device tells no
// page size that divides the block.
std::uint32_t save_page(MtdDevice& dev, std::uint8_t flash_type, std::uint32_t erase_size)
{
    MtdGeometry geometry;
    if (flash_type != platform::mtd_type_nand || dev.get_info(geometry) != 0)
        return 0;
    const std::uint32_t page = geometry.writesize;
    return page != 0 && page <= nand_max_page && erase_size % page == 0 ? page : 0;
}

// Programs the unit's bytes from block_start: whole, or by page the pages
// that hold a bit to program, each stretch in one request as the whole block
// was before. 0, or -1 after a message.
int program_unit(MtdDevice& dev, const EnvDevice& d, std::uint64_t block_start, std::span<const std::uint8_t> unit,
                 std::uint32_t page)
{
    if (page == 0) {
        if (dev.seek(static_cast<off_t>(block_start)) < 0) {
            std::fprintf(stderr, "Seek error on %s: %s\n", d.node.data(), std::strerror(errno));
            return -1;
        }
        ssize_t n = dev.write(unit.data(), unit.size());
        if (n < 0 || static_cast<std::size_t>(n) != unit.size()) {
            std::fprintf(stderr, "Write error on %s: %s\n", d.node.data(), std::strerror(errno));
            return -1;
        }
        return 0;
    }
    for (PageStretch s = next_filled_pages(unit, page, 0); s.first < unit.size();
         s = next_filled_pages(unit, page, s.end)) {
        const std::size_t count = s.end - s.first;
        ssize_t n = dev.pwrite(unit.data() + s.first, count, static_cast<off_t>(block_start + s.first));
        if (n < 0 || static_cast<std::size_t>(n) != count) {
            std::fprintf(stderr, "Write error on %s: %s\n", d.node.data(), std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

// Erases the unit at block_start and programs it from data, unlocked
// around the write. 0, or -1 after a message.
int write_erase_unit(MtdDevice& dev, const EnvDevice& d, std::uint64_t block_start, std::uint64_t erase_unit,
                     const std::uint8_t* data, std::uint32_t page)
{
    const auto start = static_cast<std::uint32_t>(block_start);
    const auto length = static_cast<std::uint32_t>(erase_unit);
    (void)dev.unlock(start, length);
    if (dev.erase(start, length) != 0) {
        std::fprintf(stderr, "MTD erase error on %s: %s\n", d.node.data(), std::strerror(errno));
        return -1;
    }
    if (program_unit(dev, d, block_start, {data, static_cast<std::size_t>(erase_unit)}, page) != 0)
        return -1;
    (void)dev.lock(start, length);
    return 0;
}

} // namespace

long env_write_range(BootEnv& env, int copy, MtdDevice& dev, const std::uint8_t* buffer, std::size_t count,
                     std::uint32_t offset, std::uint8_t flash_type)
{
    const EnvDevice& d = env.devices[copy];
    const std::uint32_t E = d.erase_size;
    const std::uint64_t end = range_end(d);
    const std::uint64_t erase_offset = align_down(offset, E);
    const std::uint64_t erase_length = end - erase_offset;
    const std::uint64_t seek_in_block = offset - erase_offset;
    const std::uint64_t write_total = align_down(seek_in_block + count + E - 1, E);

    const std::uint64_t erase_unit = flash_type == platform::mtd_type_nand ? E : erase_length;

    // Blocks are erased whole: what the data does not cover is read first and
    // written back unchanged, from the object's erase-block buffer.
    const std::uint8_t* data = buffer;
    if (write_total > count) {
        const std::uint64_t needed = write_total > erase_unit ? write_total : erase_unit;
        if (needed > env.block.size()) {
            std::fprintf(stderr, "Environment range of %llu bytes on %s exceeds the %zu bytes kept for it\n",
                         static_cast<unsigned long long>(needed), d.node.data(), env.block.size());
            return -1;
        }
        std::uint8_t* const work = env.block.data();
        if (read_around(env, copy, dev, work, erase_offset, seek_in_block, count, write_total, flash_type) != 0)
            return -1;
        std::memcpy(work + seek_in_block, buffer, count);
        data = work;
    }

    const std::uint32_t page = save_page(dev, flash_type, E);
    std::uint64_t block_start = erase_offset;
    std::uint64_t written = 0;
    while (written < write_total) {
        if (block_start + erase_unit > end) {
            std::fprintf(stderr, "End of range reached, aborting\n");
            return -1;
        }
        int bad = env_block_is_bad(dev, flash_type, static_cast<std::int64_t>(block_start));
        if (bad < 0)
            return bad;
        if (bad) {
            block_start += E;
            continue;
        }
        if (write_erase_unit(dev, d, block_start, erase_unit, data + written, page) != 0)
            return -1;
        written += E;
        block_start += E;
    }
    return static_cast<long>(written);
}

long env_mark_obsolete(const BootEnv& env, int copy, MtdDevice& dev, std::uint32_t offset)
{
    off_t pos = dev.seek(static_cast<off_t>(offset));
    if (pos < 0) {
        std::fprintf(stderr, "Cannot seek to set the flag on %s \n", env.devices[copy].node.data());
        return static_cast<long>(pos);
    }
    const std::uint8_t flag = env_flag_obsolete;
    ssize_t n = dev.write(&flag, 1);
    if (n < 0)
        std::perror("Could not set obsolete flag");
    return static_cast<long>(n);
}

namespace {

// A copy as a load would see it.
struct CopyReadBack {
    bool readable = false;
    EnvCopyState state;
    bool holds_image = false; // good CRC and the image's data area
};

// Into the scratch buffer, which holds nothing else once a save has begun.
CopyReadBack read_back(BootEnv& env, int copy, MtdDevice& dev)
{
    const EnvDevice& d = env.devices[copy];
    std::uint8_t* const buffer = env.scratch.data();
    CopyReadBack seen;
    if (env_read_range(env, copy, dev, buffer, d.size, d.offset, d.flash_type) != static_cast<long>(d.size))
        return seen;
    seen.readable = true;
    seen.state = {env_crc_good(env, buffer), buffer[env_flag_offset]};
    seen.holds_image = seen.state.crc_good && std::memcmp(buffer + env_data_offset, env.image.data() + env_data_offset,
                                                          env_data_size(env)) == 0;
    return seen;
}

// Ages the image's flag byte and writes the image into copy `target`; once
// that copy reads back complete, on NOR marks the current copy obsolete.
// 0, or negative when the copy was not written or does not read back; seen
// keeps what the read-back of the written copy saw.
int write_copy(BootEnv& env, MtdDevice& current_dev, MtdDevice& target_dev, int target, CopyReadBack& seen)
{
    std::uint8_t& flag = env.image[env_flag_offset];
    switch (env.flag_scheme) {
    case FlagScheme::boolean:
        flag = env_flag_active;
        break;
    case FlagScheme::incremental:
        flag = static_cast<std::uint8_t>(flag + 1);
        break;
    case FlagScheme::none:
        break;
    default:
        std::fprintf(stderr, "Unimplemented flash scheme %u \n", static_cast<unsigned>(env.flag_scheme));
        return -1;
    }

    const EnvDevice& t = env.devices[target];
    long rc = env_write_range(env, target, target_dev, env.image.data(), t.size, t.offset, t.flash_type);
    if (rc < 0)
        return static_cast<int>(rc);

    // Only a copy that reads back complete may take over from the current one.
    seen = read_back(env, target, target_dev);
    if (!seen.holds_image)
        return -1;

    if (env.flag_scheme == FlagScheme::boolean)
        (void)env_mark_obsolete(env, env.current, current_dev, env.devices[env.current].offset + env_flag_offset);
    return 0;
}

} // namespace

int env_read_copy(BootEnv& env, MtdDevice& dev)
{
    MtdGeometry geometry;
    if (dev.get_info(geometry) != 0) {
        std::perror("Cannot get MTD information");
        return -1;
    }
    if (geometry.type != platform::mtd_type_nor && geometry.type != platform::mtd_type_nand) {
        std::fprintf(stderr, "Unsupported flash type %u\n", static_cast<unsigned>(geometry.type));
        return -1;
    }
    EnvDevice& d = env.devices[env.current];
    d.flash_type = geometry.type;
    long n = env_read_range(env, env.current, dev, env.image.data(), d.size, d.offset, d.flash_type);
    return n == static_cast<long>(d.size) ? 0 : -1;
}

namespace {

// Writes the image into both copies; 0 exactly when the next load would take
// the image's data, whatever the single writes reported.
//
// The current copy, the one a load takes now, is touched only once the other
// copy reads back complete, so a save that fails before that leaves it as it
// was. After that a load takes the other copy unless the current one is
// complete too, and then both hold the new data:
//   incremental, current counter c: the other gets c+1, the current c+2. A
//   load takes n+1 over n for every n (0 over 255 by the wrap rule), so a
//   current copy left at c, or with a bad CRC, loses to the other's c+1.
//   boolean: the other gets 1 and the current is marked 0 at once; a current
//   copy marked 0, or with a bad CRC, loses to the other's 1. Only if the
//   mark fails and the current copy is not rewritten either can a load still
//   take the old data (flags 1/1 go to copy 0); the read-back reports it.
//
// When both writes went through, each copy was read back right after its
// write; with the copies on two devices and no obsolete mark written since,
// those read-backs are what a load would see, and are not read again.
int save_both(BootEnv& env, MtdDevice& current_dev, MtdDevice& target_dev, int target)
{
    std::array<CopyReadBack, 2> seen;
    const int current = env.current;
    const bool both_written = write_copy(env, current_dev, target_dev, target, seen[target]) == 0 &&
                              write_copy(env, current_dev, current_dev, current, seen[current]) == 0;
    const bool apart = std::strcmp(env.devices[0].node.data(), env.devices[1].node.data()) != 0;
    if (!both_written || !apart || env.flag_scheme == FlagScheme::boolean) {
        MtdDevice& dev0 = target == 0 ? target_dev : current_dev;
        MtdDevice& dev1 = target == 1 ? target_dev : current_dev;
        seen = {read_back(env, 0, dev0), read_back(env, 1, dev1)};
    }
    // A copy that cannot be read is invalid to the boot loader, as one with
    // a bad CRC. The current copy is again the one a load takes, so that the
    // next save starts on the other one.
    bool saved = false;
    const int chosen = env_choose_copy(seen[0].state, seen[1].state, env.flag_scheme);
    env.crc_good = {seen[0].state.crc_good, seen[1].state.crc_good};
    if (seen[chosen].readable) {
        env.current = chosen;
        env.image[env_flag_offset] = seen[chosen].state.flag;
        saved = seen[chosen].holds_image;
    }
    if (!saved)
        std::fprintf(stderr, "Read-back: the next load would not use the new environment\n");
    // Saved, but on one copy only: the next fault there leaves no good one.
    for (int copy = 0; saved && copy < 2; ++copy) {
        if (!seen[copy].holds_image)
            std::fprintf(stderr, "Warning: the environment copy on %s does not hold the new data\n",
                         env.devices[copy].node.data());
    }
    return saved ? 0 : -1;
}

} // namespace

int env_flash_io(BootEnv& env, int mode)
{
    const EnvDevice& cur = env.devices[env.current];
    MtdDevice current_dev = MtdDevice::open(cur.node.data(), mode);
    if (!current_dev.valid()) {
        std::fprintf(stderr, "Can't open %s: %s\n", cur.node.data(), std::strerror(errno));
        return -1;
    }

    int rc;
    if (mode == O_RDONLY) {
        rc = env_read_copy(env, current_dev);
    } else {
        const int target = 1 - env.current;
        const EnvDevice& tgt = env.devices[target];
        MtdDevice target_dev = MtdDevice::open(tgt.node.data(), mode);
        if (!target_dev.valid()) {
            std::fprintf(stderr, "Can't open %s: %s\n", tgt.node.data(), std::strerror(errno));
            rc = -1;
        } else {
            rc = save_both(env, current_dev, target_dev, target);
            if (target_dev.close() != 0) {
                std::fprintf(stderr, "I/O error on %s: %s\n", tgt.node.data(), std::strerror(errno));
                rc = -1;
            }
        }
    }

    if (current_dev.close() != 0) {
        std::fprintf(stderr, "I/O error on %s: %s\n", cur.node.data(), std::strerror(errno));
        return -1;
    }
    return rc;
}
