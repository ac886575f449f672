#pragma once

#include "update/image/image_source.h"

#include <cstdint>

// Copies what partition node holds into out (from its start), read past its
// bad blocks as the writer lays an entry out, up to the end of its last page
// that holds a programmed bit: written back by the writer, the partition
// holds what it held. 0 with size set, or after a message the writer's
// code for the device (2, 3, 4 or 8), 12 (a page could not be read) or 9
// (out could not be written). crc is the CRC-32 of the size bytes.
int copy_partition_contents(const char* node, int out, StreamBuffer buffer, std::uint32_t& size, std::uint32_t& crc);
