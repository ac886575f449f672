#include "update/bootenv/env_flash_io.h"

#include "update/bootenv/boot_env_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>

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

long env_read_range(int copy, MtdDevice& dev, std::uint8_t* buffer, std::size_t count, std::uint32_t offset,
                    std::uint8_t flash_type)
{
    const EnvDevice& d = boot_env().devices[copy];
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

long env_write_range(int copy, MtdDevice& dev, const std::uint8_t* buffer, std::size_t count, std::uint32_t offset,
                     std::uint8_t flash_type)
{
    const EnvDevice& d = boot_env().devices[copy];
    const std::uint32_t E = d.erase_size;
    const std::uint64_t end = range_end(d);
    const std::uint64_t erase_offset = align_down(offset, E);
    const std::uint64_t erase_length = end - erase_offset;
    const std::uint64_t seek_in_block = offset - erase_offset;
    const std::uint64_t write_total = align_down(seek_in_block + count + E - 1, E);

    // Blocks are erased whole: what the data does not cover is read first and
    // written back unchanged.
    std::unique_ptr<std::uint8_t[]> work;
    const std::uint8_t* data = buffer;
    if (write_total > count) {
        work.reset(new (std::nothrow) std::uint8_t[erase_length]);
        if (!work) {
            std::fprintf(stderr, "Cannot malloc %u bytes: %s\n", static_cast<unsigned>(erase_length),
                         std::strerror(ENOMEM));
            return -1;
        }
        long n = env_read_range(copy, dev, work.get(), write_total, static_cast<std::uint32_t>(erase_offset),
                                flash_type);
        if (n < 0 || static_cast<std::uint64_t>(n) != write_total)
            return -1;
        std::memcpy(work.get() + seek_in_block, buffer, count);
        data = work.get();
    }

    const std::uint64_t erase_unit = flash_type == platform::mtd_type_nand ? E : erase_length;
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
        const auto start = static_cast<std::uint32_t>(block_start);
        const auto length = static_cast<std::uint32_t>(erase_unit);
        (void)dev.unlock(start, length);
        if (dev.erase(start, length) != 0) {
            std::fprintf(stderr, "MTD erase error on %s: %s\n", d.node.data(), std::strerror(errno));
            return -1;
        }
        if (dev.seek(static_cast<off_t>(block_start)) < 0) {
            std::fprintf(stderr, "Seek error on %s: %s\n", d.node.data(), std::strerror(errno));
            return -1;
        }
        ssize_t n = dev.write(data + written, erase_unit);
        if (n < 0 || static_cast<std::uint64_t>(n) != erase_unit) {
            std::fprintf(stderr, "Write error on %s: %s\n", d.node.data(), std::strerror(errno));
            return -1;
        }
        (void)dev.lock(start, length);
        written += E;
        block_start += E;
    }
    return static_cast<long>(written);
}

long env_mark_obsolete(int copy, MtdDevice& dev, std::uint32_t offset)
{
    off_t pos = dev.seek(static_cast<off_t>(offset));
    if (pos < 0) {
        std::fprintf(stderr, "Cannot seek to set the flag on %s \n", boot_env().devices[copy].node.data());
        return static_cast<long>(pos);
    }
    const std::uint8_t flag = env_flag_obsolete;
    ssize_t n = dev.write(&flag, 1);
    if (n < 0)
        std::perror("Could not set obsolete flag");
    return static_cast<long>(n);
}

int env_write_copy(MtdDevice& current_dev, MtdDevice& target_dev, int target)
{
    BootEnv& env = boot_env();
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
    long rc = env_write_range(target, target_dev, env.image.get(), t.size, t.offset, t.flash_type);
    if (rc < 0)
        return static_cast<int>(rc);

    if (env.flag_scheme == FlagScheme::boolean) {
        // The save counts as done even if the old copy keeps its flag.
        (void)env_mark_obsolete(env.current, current_dev, env.devices[env.current].offset + env_flag_offset);
    }
    return 0;
}

int env_read_copy(MtdDevice& dev)
{
    BootEnv& env = boot_env();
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
    long n = env_read_range(env.current, dev, env.image.get(), d.size, d.offset, d.flash_type);
    return n == static_cast<long>(d.size) ? 0 : -1;
}

int env_flash_io(int mode)
{
    BootEnv& env = boot_env();
    const EnvDevice& cur = env.devices[env.current];
    MtdDevice current_dev = MtdDevice::open(cur.node.data(), mode);
    if (!current_dev.valid()) {
        std::fprintf(stderr, "Can't open %s: %s\n", cur.node.data(), std::strerror(errno));
        return -1;
    }

    int rc;
    if (mode == O_RDONLY) {
        rc = env_read_copy(current_dev);
    } else {
        const int target = 1 - env.current;
        const EnvDevice& tgt = env.devices[target];
        MtdDevice target_dev = MtdDevice::open(tgt.node.data(), mode);
        if (!target_dev.valid()) {
            std::fprintf(stderr, "Can't open %s: %s\n", tgt.node.data(), std::strerror(errno));
            rc = -1;
        } else {
            // The other copy first: while the current one is rewritten, the
            // other already holds the new environment with the newer flag.
            (void)env_write_copy(current_dev, target_dev, target);
            rc = env_write_copy(current_dev, current_dev, env.current);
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
