#pragma once

#include "update/image/image_format.h"

#include <cstdint>

// The files an image places are small by nature: the tool entry is a
// configuration file for /mnt/nand, the cmd entry the release's update
// program for /dev/shm (RAM). Larger ones are refused from the header,
// before a byte is staged, so an image cannot fill the unit's storage.
inline constexpr std::uint32_t tool_entry_max = 1u << 20;
inline constexpr std::uint32_t cmd_entry_max = 16u << 20;

// 0, or -1 after a line naming the first entry over its limit.
int check_entry_limits(const ImageHeader& header);
