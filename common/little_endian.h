#pragma once

#include <cstddef>
#include <cstdint>

// Fields stored little-endian, whatever the processor: the upgrade image's
// header, the signature trailer and the boot environment's CRC.

inline std::uint64_t load_le(const std::uint8_t* p, std::size_t bytes)
{
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

inline void store_le(std::uint8_t* p, std::uint64_t v, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t load_le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(load_le(p, 4)); }
inline void store_le32(std::uint8_t* p, std::uint32_t v) { store_le(p, v, 4); }
