#pragma once

#include "update/flash/nand_writer.h"
#include "update/flash/partition_table.h"
#include "update/image/pass_observer.h"

#include <array>
#include <cstdint>
#include <span>

// What the partition's ECC counters (ECCGETSTATS) told of one read-back:
// how many bit-flips the ECC corrected and how many reads it could not
// correct while the image was read. known is false where the device gives
// no counters.
struct ReadBackEcc {
    bool known = false;
    std::uint32_t corrected = 0;
    std::uint32_t failed = 0;
};

// Reads a written partition back and compares its CRC-32; observer (when
// given) sees the image bytes read. Corrected bit-flips are reported on
// stdout; an uncorrectable read fails as a CRC that differs (14). ecc
// (when given) gets the counts. 0, or a code naming the cause.
int check_flash_data(const FlashTarget& target, std::uint32_t expected_crc, StreamBuffer buffer,
                     PassObserver* observer = nullptr, ReadBackEcc* ecc = nullptr);

// The partitions whose records a run has updated in memory, for the one
// save that switches to the new bank to store.
using RecordsDue = std::array<bool, partition_count>;

// check_flash_data, then notes the partition's new record.
int check_flash_image(const FlashTarget& target, std::uint32_t expected_crc,
                      std::span<FirmwareRecord, partition_count> records, RecordsDue& due, StreamBuffer buffer,
                      PassObserver* observer = nullptr, ReadBackEcc* ecc = nullptr);

// The CRC-32 of the first size bytes of the image in partition node, read
// past bad blocks as the writer lays them out. 0, or after a message 2, 3, 4
// (as the writer's), 8 (bad-block query failed), 12 (page read short) or 13
// (the partition ended first).
int read_flash_crc(const char* node, std::uint32_t size, std::uint32_t& crc, StreamBuffer buffer,
                   PassObserver* observer = nullptr, ReadBackEcc* ecc = nullptr);

// Updates the record of what target put into its partition, as a matching
// read-back does, and marks it due. 0, or 15 after a message (no such
// partition).
int note_flash_record(const FlashTarget& target, std::span<FirmwareRecord, partition_count> records,
                      RecordsDue& due);
