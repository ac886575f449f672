#pragma once

#include "common/firmware_version.h"
#include "update/image/image_source.h"
#include "update/image/pass_observer.h"

#include <array>
#include <cstdint>
#include <span>

// One planned partition write.
struct FlashTarget {
    std::array<char, 32> dev{};
    std::array<char, 32> name{};
    std::uint32_t offset = 0; // of the component in the file it is written from
    std::uint32_t size = 0;
    std::uint32_t flag = 0;
    std::uint32_t addr = 0;
    FirmwareVersion version = 0;
    PackedDate date = 0;
};

// Page and spare sizes this writer accepts.
bool nand_geometry_accepted(std::uint32_t writesize, std::uint32_t oobsize);

// What a write erases: every good block of the partition, or only the
// blocks the entry needs (a boot loader: the rest keeps what it holds).
enum class EraseScope { partition, entry };

// Sees the entry's bytes before they are written, a run at a time: the
// good pages of one erase block, as many as the write buffer holds, so a
// block's first run begins at a whole number of the partition's erase
// blocks into the entry. The first run comes before anything is erased.
class RunCheck {
public:
    // bytes: the entry's bytes from at. 0, or the result that ends the
    // write: a writer's code, or a negative one of its own.
    virtual int bytes(std::span<const std::uint8_t> bytes, std::uint64_t at) = 0;

protected:
    ~RunCheck() = default;
};

// What a write is watched by and how it erases: observer (when given)
// sees every byte written, once; check (when given) each run first.
struct WriteChecks {
    PassObserver* observer = nullptr;
    EraseScope scope = EraseScope::partition;
    RunCheck* check = nullptr;
};

// Writes target.size bytes from target.offset of the image (or a staged
// copy) into target.dev, skipping bad blocks; a block that fails to erase
// or program is marked bad and written around while the good blocks left
// hold the entry. 0, a small code naming the cause, or the check's result.
int nand_flash_write_file(const ImageSource& image, const FlashTarget& target, StreamBuffer buffer,
                          const WriteChecks& checks = {});
// Whether size bytes fit the partition's good blocks, as the writer checks
// before it erases. 0, or the writer's code after its message (2, 3, 4, 7
// or 8).
int check_partition_room(const char* node, std::uint32_t size);
