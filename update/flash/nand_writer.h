#pragma once

#include "common/firmware_version.h"
#include "update/image/image_source.h"
#include "update/image/pass_observer.h"

#include <array>
#include <cstdint>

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

// Writes target.size bytes from target.offset of the image (or a staged
// copy) into target.dev, skipping bad blocks; a block that fails to erase
// or program is marked bad and written around while the good blocks left
// hold the entry. observer (when given) sees every byte written, once.
// 0, or a small code naming the cause.
int nand_flash_write_file(const ImageSource& image, const FlashTarget& target, StreamBuffer buffer,
                          PassObserver* observer = nullptr, EraseScope scope = EraseScope::partition);
// Whether size bytes fit the partition's good blocks, as the writer checks
// before it erases. 0, or the writer's code after its message (2, 3, 4, 7
// or 8).
int check_partition_room(const char* node, std::uint32_t size);
