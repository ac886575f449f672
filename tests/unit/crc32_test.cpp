#include "common/crc32.h"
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
    EXPECT_EQ(crc32_update(0x12345678u, "", 0), 0x12345678u);
}

TEST(Crc32, ChunkingDoesNotChangeTheResult)
{
    std::vector<unsigned char> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    std::uint32_t whole = crc32_update(0, data.data(), data.size());
    for (size_t chunk : {1u, 7u, 1024u, 4999u}) {
        std::uint32_t crc = 0;
        for (size_t off = 0; off < data.size(); off += chunk)
            crc = crc32_update(crc, data.data() + off, std::min(chunk, data.size() - off));
        EXPECT_EQ(crc, whole) << "chunk " << chunk;
    }
}

TEST(FirmwareVersion, SplitsAndPacks)
{
    auto v = split_version(0x2B07004F);
    EXPECT_EQ(v.a, 43u);
    EXPECT_EQ(v.b, 7u);
    EXPECT_EQ(v.c, 0u);
    EXPECT_EQ(v.d, 79u);
    EXPECT_EQ(make_version(43, 7, 0, 79), 0x2B07004Fu);
    auto d = split_date(0x07E5091B);
    EXPECT_EQ(d.year, 2021u);
    EXPECT_EQ(d.month, 9u);
    EXPECT_EQ(d.day, 27u);
    EXPECT_EQ(make_date(2021, 9, 27), 0x07E5091Bu);
}
