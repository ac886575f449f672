#pragma once

#include "update/flash/nand_writer.h"
#include "update/flash/partition_table.h"
#include "update/image/pass_observer.h"

#include <cstdint>
#include <span>

// Reads a written partition back and compares its CRC-32; observer (when
// given) sees the image bytes read. 0, or a code naming the cause.
int check_flash_data(const FlashTarget& target, std::uint32_t expected_crc, StreamBuffer buffer,
                     PassObserver* observer = nullptr);

// check_flash_data, then stores the partition's new record.
int check_flash_image(BootEnv& env, const FlashTarget& target, std::uint32_t expected_crc,
                      std::span<FirmwareRecord, partition_count> records, StreamBuffer buffer,
                      PassObserver* observer = nullptr);

// The CRC-32 of the first size bytes of the image in partition node, read
// past bad blocks as the writer lays them out. 0, or after a message 2, 3, 4
// (as the writer's), 8 (bad-block query failed), 12 (page read short) or 13
// (the partition ended first).
int read_flash_crc(const char* node, std::uint32_t size, std::uint32_t& crc, StreamBuffer buffer,
                   PassObserver* observer = nullptr);

enum class RecordSave { always, when_changed };

// Stores the record of what target put into its partition, as a matching
// read-back does; when_changed leaves a record that already says the same
// unsaved. 0, or after a message 15 (no such partition) or 17 (not stored).
int store_flash_record(BootEnv& env, const FlashTarget& target, std::span<FirmwareRecord, partition_count> records,
                       RecordSave save);
