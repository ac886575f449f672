#pragma once

#include "platform/mtd.h"
#include "update/bootenv/boot_env.h"

#include <cstddef>
#include <cstdint>

// Moves the boot environment image between memory and its two MTD copies,
// skipping bad blocks and rewriting whole erase blocks.

// O_RDONLY: reads the current copy into the image. O_RDWR: writes the image
// into both copies, the other one first, and reads them back: 0 exactly when
// the next load would take the new environment; the current copy is then the
// one a load would take. 0 or -1.
int env_flash_io(BootEnv& env, int mode);
// Records the device's flash type for the current copy and reads the copy
// into the image; 0 or -1.
int env_read_copy(BootEnv& env, platform::MtdDevice& dev);
// Reads count bytes from offset, stepping over bad blocks of copy's range;
// count, or -1.
long env_read_range(const BootEnv& env, int copy, platform::MtdDevice& dev, std::uint8_t* buffer,
                    std::size_t count, std::uint32_t offset, std::uint8_t flash_type);
// Erases and writes whole blocks of copy's range, keeping what the data does
// not cover (read into the object's erase-block buffer: a range larger than
// it is refused); bytes written, or negative.
long env_write_range(BootEnv& env, int copy, platform::MtdDevice& dev, const std::uint8_t* buffer,
                     std::size_t count, std::uint32_t offset, std::uint8_t flash_type);
// Writes the obsolete flag (one zero byte) at offset; the write's result, or
// the failed seek's.
long env_mark_obsolete(const BootEnv& env, int copy, platform::MtdDevice& dev, std::uint32_t offset);
// NAND: 0 good, > 0 bad, < 0 error. Other flash is always good.
int env_block_is_bad(platform::MtdDevice& dev, std::uint8_t flash_type, std::int64_t offset);
