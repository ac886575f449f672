// CRC-32 by carry-less multiplication (x86 PCLMULQDQ): the data is folded 64
// bytes at a time into four 128-bit lanes, then reduced to 32 bits with a
// Barrett step. Bit-reflected throughout, like the table method.
#include "common/crc32_accel.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

// k(n) = bit-reversed (x^n mod P) shifted left by one, P = 0x104C11DB7.
constexpr std::uint64_t k_fold4_lo = 0x154442bd4;  // n = 4*128+32
constexpr std::uint64_t k_fold4_hi = 0x1c6e41596;  // n = 4*128-32
constexpr std::uint64_t k_fold1_lo = 0x1751997d0;  // n = 128+32
constexpr std::uint64_t k_fold1_hi = 0x0ccaa009e;  // n = 128-32
constexpr std::uint64_t k_64 = 0x163cd6124;        // n = 64
constexpr std::uint64_t p_reflected = 0x1db710641; // P, bit-reversed
constexpr std::uint64_t mu_reflected = 0x1f7011641; // x^64 / P, bit-reversed

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

} // namespace

bool crc32_has_clmul()
{
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_raw_clmul(std::uint32_t crc, const unsigned char* p,
                                                                       std::size_t length)
{
    if (length < 64)
        return crc32_raw_tables(crc, p, length);

    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    length -= 64;

    const __m128i k4 = _mm_set_epi64x(k_fold4_hi, k_fold4_lo);
    for (; length >= 64; p += 64, length -= 64) {
        x0 = fold(x0, k4, load(p));
        x1 = fold(x1, k4, load(p + 16));
        x2 = fold(x2, k4, load(p + 32));
        x3 = fold(x3, k4, load(p + 48));
    }

    const __m128i k1 = _mm_set_epi64x(k_fold1_hi, k_fold1_lo);
    x0 = fold(x0, k1, x1);
    x0 = fold(x0, k1, x2);
    x0 = fold(x0, k1, x3);
    for (; length >= 16; p += 16, length -= 16)
        x0 = fold(x0, k1, load(p));

    // 128 bits to 64, then to 32 with the remainder of x^64.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k1, 0x10), _mm_srli_si128(x0, 8));
    __m128i low = _mm_and_si128(x0, mask32);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(low, _mm_set_epi64x(0, k_64), 0x00), _mm_srli_si128(x0, 4));

    // Barrett reduction to the 32-bit remainder.
    const __m128i barrett = _mm_set_epi64x(mu_reflected, p_reflected);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
    crc = static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));

    return crc32_raw_tables(crc, p, length);
}

#endif
