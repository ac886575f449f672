#include "update/flash/flash_check.h"

#include "common/crc32.h"
#include "common/text.h"
#include "update/bootenv/boot_env.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/own_env.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kPage = 2048;
constexpr std::uint32_t kBlock = 0x20000;
// Four blocks of 64 pages each, so a single bad block already costs a quarter of the room.
constexpr std::uint32_t kPart = 4 * kBlock;

using Bytes = std::vector<std::uint8_t>;

// The values repeat every 251 bytes, which does not divide the page size: neighbouring pages
// differ, and a page read twice or skipped changes the CRC.
Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 13 + seed) % 251);
    return b;
}

std::uint32_t crc_of(const Bytes& b)
{
    return crc32_update(0, b.data(), b.size());
}

struct CheckFixture : ::testing::Test, OwnEnv {
    SimUnit unit;
    std::array<FirmwareRecord, partition_count> records{};
    RecordsDue due{};


    // /dev/mtd6 holding `image` as the writer leaves it: page by page from
    // the start, past the bad blocks, the last page filled with 0xFF.
    void put_partition(const Bytes& image, std::string_view extra = {}, const std::vector<int>& bad = {})
    {
        // extra tells the simulated device which blocks are bad, and bad tells the loop below
        // where not to put data; the two must name the same blocks. Image and bad blocks together
        // must fit in kPart.
        unit.add_nand(6, kPart, kBlock, kPage, 64, extra);
        Bytes flash(kPart, 0xFF);
        std::size_t at = 0;
        for (std::size_t done = 0; done < image.size(); at += kPage) {
            if (std::find(bad.begin(), bad.end(), static_cast<int>(at / kBlock)) != bad.end()) {
                // A bad block is met at its first page. Adding a block less one page, plus the
                // page added by the loop, lands on the start of the next block; done stays, so no
                // image bytes are lost.
                at += kBlock - kPage;
                continue;
            }
            std::size_t n = std::min<std::size_t>(kPage, image.size() - done);
            std::copy(image.begin() + done, image.begin() + done + n, flash.begin() + at);
            done += n;
        }
        unit.write_bytes("/dev/mtd6", flash);
    }

    FlashTarget target(std::uint32_t size, const char* name = "fs2")
    {
        FlashTarget t;
        copy_text(t.dev, "/dev/mtd6");
        copy_text(t.name, name);
        t.offset = 0x800;
        t.size = size;
        t.version = 0x2B07004F;
        t.date = 0x07E5091B;
        return t;
    }

    struct Outcome {
        int code;
        std::string out, err;
    };
    Outcome check(const FlashTarget& t, std::uint32_t crc)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int code = check_flash_image(t, crc, records, due, test_stream_buffer());
        std::string out = ::testing::internal::GetCapturedStdout();
        return {code, out, ::testing::internal::GetCapturedStderr()};
    }
};

std::string crc_lines(std::uint32_t size, std::uint32_t crc, std::uint32_t expected)
{
    char text[120];
    // The computed CRC is printed first and the expected one second.
    std::snprintf(text, sizeof text, "image_length = 0x%08x\nimage_crc = 0x%08x, 0x%08x\n", size, crc, expected);
    return text;
}

} // namespace

// A single flipped bit in the second page must be noticed, and a failed check must leave the
// record empty.
TEST_F(CheckFixture, DifferentContentsFailTheCrc)
{
    Bytes image = pattern(3 * kPage + 5, 1);
    Bytes other = image;
    other[kPage + 17] ^= 0x01;
    put_partition(other);
    auto r = check(target(static_cast<std::uint32_t>(image.size())), crc_of(image));
    EXPECT_EQ(r.code, 14);
    EXPECT_EQ(r.out, crc_lines(static_cast<std::uint32_t>(image.size()), crc_of(other), crc_of(image)));
    EXPECT_EQ(r.err, "Check flash data crc failed. \n");
    EXPECT_EQ(records[6].size, 0u);
}

// Of the third page only 100 bytes belong to the image. The last line shows that the 0xFF fill
// would change the CRC, so a match means it was left out.
TEST_F(CheckFixture, FillAfterThePartialPageIsNotChecked)
{
    Bytes image = pattern(2 * kPage + 100, 2);
    put_partition(image);
    // A CRC that wrongly covered the fill would be that of the whole pages.
    Bytes whole = image;
    whole.resize(3 * kPage, 0xFF);
    auto r = check(target(static_cast<std::uint32_t>(image.size()), "nowhere"), crc_of(image));
    EXPECT_EQ(r.code, 15); // matched, then found no partition to record
    EXPECT_EQ(r.out, crc_lines(static_cast<std::uint32_t>(image.size()), crc_of(image), crc_of(image)));
    EXPECT_NE(crc_of(whole), crc_of(image));
}

// With blocks 0 and 2 bad, the first 0x20000 bytes lie in block 1 and the last two pages in block
// 3. The offsets in the messages are hexadecimal: block 2 starts at 40000.
TEST_F(CheckFixture, BadBlocksAreSkippedAsTheWriterSkipsThem)
{
    Bytes image = pattern(kBlock + 2 * kPage, 3);
    put_partition(image, "bad=0,2\n", {0, 2});
    auto r = check(target(static_cast<std::uint32_t>(image.size()), ""), crc_of(image));
    EXPECT_EQ(r.code, 15);
    EXPECT_EQ(r.err, "Bad block at 0, 1 block(s) from 0 will be skipped\n"
                     "Bad block at 40000, 1 block(s) from 40000 will be skipped\n"
                     "Not valid image, has write img,but no update env!\n");
}

// The image needs three blocks and one page, but one bad block leaves just three good ones. The
// check must stop without printing a CRC, since one over part of the image would mean nothing.
TEST_F(CheckFixture, PartitionEndingBeforeTheImageEnds)
{
    Bytes image = pattern(3 * kBlock + kPage, 4);
    put_partition(Bytes(image.begin(), image.begin() + 3 * kBlock), "bad=1\n", {1});
    auto r = check(target(static_cast<std::uint32_t>(image.size())), crc_of(image));
    EXPECT_EQ(r.code, 13);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"
                     "Data was only partially read due to error\n");
}

// A read error inside the image has its own code, 12, apart from the 13 for a partition that ends
// too soon.
TEST_F(CheckFixture, UnreadablePage)
{
    Bytes image = pattern(4 * kPage, 5);
    put_partition(image, "read_fail=2\n");
    auto r = check(target(static_cast<std::uint32_t>(image.size())), crc_of(image));
    EXPECT_EQ(r.code, 12);
    EXPECT_EQ(r.err, "pread mtd: Input/output error\n");
}

TEST_F(CheckFixture, DeviceProblems)
{
    struct Case {
        const char* what;
        bool device;
        std::string geometry;
        int code;
        std::string err;
    };
    for (const Case& c : {
             Case{"no device", false, "", 2, "open flash: No such file or directory\n"},
             Case{"not an MTD device", true, "", 3, "MEMGETINFO: Inappropriate ioctl for device\n"},
             Case{"4096-byte pages", true, "type=nand\nwritesize=4096\noobsize=128\nerasesize=262144\n", 4,
                  "Unknown flash (not normal NAND)\n"},
         }) {
        // Files of the previous case must go first, or the device would still exist or keep its
        // old geometry. The CRC passed below does not matter, because each case fails before one
        // is computed.
        SCOPED_TRACE(c.what);
        unit.remove("/dev/mtd6");
        unit.remove("/dev/mtd6.geometry");
        if (c.device)
            unit.write_file("/dev/mtd6", std::string(kPart, '\xFF'));
        if (!c.geometry.empty())
            unit.write_file("/dev/mtd6.geometry", c.geometry);
        auto r = check(target(kPage), 0);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// The record is noted for the save that switches to the bank; the
// read-back itself saves nothing.
TEST_F(CheckFixture, MatchNotesTheRecordUnderThePartitionsName)
{
    add_env(unit, {"bootdelay=1", "fs2=name:old\tver:0x2b070001\tsize:5\tdate:0x07e40101 "});
    ASSERT_EQ(env_load(env), 0);
    Bytes image = pattern(3 * kPage + 7, 6);
    put_partition(image);
    records[5].size = 99; // another partition's record stays as it is
    auto r = check(target(static_cast<std::uint32_t>(image.size())), crc_of(image));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_STREQ(records[6].name.data(), "fs2");
    EXPECT_EQ(records[6].size, image.size());
    EXPECT_EQ(records[6].version, 0x2B07004Fu);
    EXPECT_EQ(records[6].date, 0x07E5091Bu);
    EXPECT_EQ(records[5].size, 99u);
    RecordsDue expected{};
    expected[6] = true;
    EXPECT_EQ(due, expected);
    EXPECT_EQ(unit.read_file_or_empty("/flash.log"), "");
    renew_env();
    ASSERT_EQ(env_load(env), 0);
    EXPECT_STREQ(env_get(env, "fs2"), "name:old\tver:0x2b070001\tsize:5\tdate:0x07e40101 ");
}
