#pragma once

// Hardware paths of crc32_update. Each works on the raw register (no preset,
// no final complement) and is called only where the CPU has the instructions.

#include <cstddef>
#include <cstdint>

// The slicing-by-16 table method; every path ends its tail with it.
std::uint32_t crc32_raw_tables(std::uint32_t crc, const unsigned char* p, std::size_t length);

#if defined(__x86_64__) || defined(__i386__)
bool crc32_has_clmul();
std::uint32_t crc32_raw_clmul(std::uint32_t crc, const unsigned char* p, std::size_t length);
#endif

#if defined(__arm__) || defined(__aarch64__)
bool crc32_has_armv8_crc();
std::uint32_t crc32_raw_armv8(std::uint32_t crc, const unsigned char* p, std::size_t length);
#endif
