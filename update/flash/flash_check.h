#pragma once

#include "update/flash/nand_writer.h"
#include "update/flash/partition_table.h"

#include <cstdint>
#include <span>

// Reads a written partition back, compares its CRC-32 and stores the
// partition's new record. 0, or a code naming the cause.
int check_flash_image(const FlashTarget& target, std::uint32_t expected_crc,
                      std::span<FirmwareRecord, partition_count> records);
