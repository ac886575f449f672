#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 as zlib computes it. The preset and the final complement are applied
// inside every call, so a running CRC starts at 0 and chunks can be fed one
// after another with the same result as one call over all of them.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t length);
