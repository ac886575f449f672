#include "common/crc32.h"
#include "common/crc32_accel.h"

#include <array>

namespace {

// Slicing-by-16: table 0 is the standard byte table; table k holds the CRC
// of a byte followed by k zero bytes, so sixteen bytes are folded in with
// sixteen independent lookups instead of a chain of sixteen.
constexpr std::size_t slices = 16;
using CrcTables = std::array<std::array<std::uint32_t, 256>, slices>;

constexpr CrcTables make_tables()
{
    CrcTables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (std::size_t k = 1; k < slices; ++k)
        for (std::uint32_t n = 0; n < 256; ++n)
            t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    return t;
}

constexpr CrcTables crc_tables = make_tables();

// Little-endian load from any alignment; compilers turn it into one load.
inline std::uint32_t load_le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

std::uint32_t crc32_raw_tables(std::uint32_t crc, const unsigned char* p, std::size_t length)
{
    const auto& t = crc_tables;
    for (; length >= slices; length -= slices, p += slices) {
        std::uint32_t a = load_le32(p) ^ crc;
        std::uint32_t b = load_le32(p + 4);
        std::uint32_t c = load_le32(p + 8);
        std::uint32_t d = load_le32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    }
    for (; length > 0; --length, ++p)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__) || defined(__i386__)
    if (crc32_has_clmul())
        return ~crc32_raw_clmul(~crc, p, length);
#elif defined(__arm__) || defined(__aarch64__)
    if (crc32_has_armv8_crc())
        return ~crc32_raw_armv8(~crc, p, length);
#endif
    return ~crc32_raw_tables(~crc, p, length);
}
