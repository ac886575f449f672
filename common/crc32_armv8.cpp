// CRC-32 with the ARMv8 CRC32 instructions, which compute exactly this
// CRC (the IEEE polynomial, reflected). Many 32-bit ARM cores lack them, so
// the caller asks the kernel's hardware capabilities first.
#include "common/crc32_accel.h"

#if defined(__arm__) || defined(__aarch64__)

#include <sys/auxv.h>

#if defined(__arm__)
#define CRC_TARGET __attribute__((target("arch=armv8-a+crc,fpu=vfpv3-d16")))
#else
#define CRC_TARGET __attribute__((target("+crc")))
#endif

bool crc32_has_armv8_crc()
{
#if defined(__arm__)
    constexpr unsigned long hwcap2_crc32 = 1ul << 4;
    return (::getauxval(AT_HWCAP2) & hwcap2_crc32) != 0;
#else
    constexpr unsigned long hwcap_crc32 = 1ul << 7;
    return (::getauxval(AT_HWCAP) & hwcap_crc32) != 0;
#endif
}

CRC_TARGET std::uint32_t crc32_raw_armv8(std::uint32_t crc, const unsigned char* p, std::size_t length)
{
    for (; length >= 4; p += 4, length -= 4) {
        std::uint32_t word = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                             std::uint32_t(p[3]) << 24;
        crc = __builtin_arm_crc32w(crc, word);
    }
    return crc32_raw_tables(crc, p, length);
}

#endif
