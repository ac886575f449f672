/*
 * CRC-32 results are compared with known values, across split calls, and against a slow bitwise
 * reference for each implementation the build and CPU offer. The running value of one crc32_update
 * call is the input of the next, starting from 0. The packing of versions and dates into 32-bit
 * words is checked here as well.
 */
#include "common/crc32.h"
#include "common/crc32_accel.h"
#include "common/firmware_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(Crc32, CheckValues)
{
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0, "abc", 3), 0x352441C2u);
    EXPECT_EQ(crc32_update(0, "", 0), 0u);
}

TEST(Crc32, EmptyCallReturnsItsInput)
{
    // A zero-length chunk must not disturb a running CRC, even one that is not 0.
    EXPECT_EQ(crc32_update(0x12345678u, "", 0), 0x12345678u);
}

TEST(Crc32, ChunkingDoesNotChangeTheResult)
{
    std::vector<unsigned char> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    std::uint32_t whole = crc32_update(0, data.data(), data.size());
    // Most sizes leave a short last call: with 7 it is 2 bytes, as 714 * 7 = 4998, and with 4999
    // it is 1.
    for (size_t chunk : {1u, 7u, 1024u, 4999u}) {
        std::uint32_t crc = 0;
        for (size_t off = 0; off < data.size(); off += chunk)
            crc = crc32_update(crc, data.data() + off, std::min(chunk, data.size() - off));
        EXPECT_EQ(crc, whole) << "chunk " << chunk;
    }
}

TEST(FirmwareVersion, SplitsAndPacks)
{
    // Each field is one byte, highest first: 0x2B is 43, 0x07 is 7, 0x00 is 0 and 0x4F is 79.
    auto v = split_version(0x2B07004F);
    EXPECT_EQ(v.a, 43u);
    EXPECT_EQ(v.b, 7u);
    EXPECT_EQ(v.c, 0u);
    EXPECT_EQ(v.d, 79u);
    EXPECT_EQ(make_version(43, 7, 0, 79), 0x2B07004Fu);
    // The year takes the upper 16 bits, 0x07E5 = 2021; month and day take one byte each, 0x09 and
    // 0x1B = 27.
    auto d = split_date(0x07E5091B);
    EXPECT_EQ(d.year, 2021u);
    EXPECT_EQ(d.month, 9u);
    EXPECT_EQ(d.day, 27u);
    EXPECT_EQ(make_date(2021, 9, 27), 0x07E5091Bu);
}

// The word-at-a-time path must agree with the plain byte-table definition for
// every length, start alignment and running value.
TEST(Crc32, AgreesWithTheByteTableDefinition)
{
    auto reference = [](std::uint32_t crc, const unsigned char* p, size_t n) {
        crc = ~crc;
        while (n--) {
            crc ^= *p++;
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    };
    std::vector<unsigned char> data(300);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<unsigned char>(x >> 24);
    }
    // Lengths run one by one up to 8 and then in growing steps (10, 12, 14, 16, 19), which covers
    // the short tails densely.
    for (size_t start : {0u, 1u, 2u, 3u, 5u, 7u})
        for (size_t len = 0; len + start <= data.size(); len += 1 + len / 8)
            for (std::uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                const unsigned char* p = data.data() + start;
                std::uint32_t want = reference(seed, p, len);
                // crc32_update inverts the value on entry and exit. The raw functions do neither,
                // so their calls pass ~seed and invert the result.
                ASSERT_EQ(crc32_update(seed, p, len), want) << "start " << start << " length " << len;
                // Every path the build has, whichever this CPU would pick.
                ASSERT_EQ(~crc32_raw_tables(~seed, p, len), want) << "start " << start << " length " << len;
#if defined(__x86_64__) || defined(__i386__)
                // Running these instructions on a CPU without them would kill the test, so the
                // path is skipped there.
                if (crc32_has_clmul()) {
                    ASSERT_EQ(~crc32_raw_clmul(~seed, p, len), want) << "start " << start << " length " << len;
                }
#elif defined(__arm__) || defined(__aarch64__)
                if (crc32_has_armv8_crc()) {
                    ASSERT_EQ(~crc32_raw_armv8(~seed, p, len), want) << "start " << start << " length " << len;
                }
#endif
            }
}
