#include "common/crc32.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/capture_output.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/image/image_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Leaves version, date, addr and flag at their defaults; the tests that use it give their
// attention to name, position and CRC.
ImageEntry entry(const char* name, std::uint32_t offset, std::uint32_t size, std::uint32_t crc)
{
    ImageEntry e;
    std::snprintf(e.name.data(), e.name.size(), "%s", name);
    e.offset = offset;
    e.size = size;
    e.crc32 = crc;
    return e;
}

Captured verify(const SimUnit& unit, const std::vector<std::uint8_t>& image)
{
    unit.write_bytes("/image.bin", image);
    return capture_output([&] {
        return check_img_crc(ImageSource(unit.path("/image.bin").c_str()), test_stream_buffer());
    });
}

} // namespace

TEST(ImageVerify, WellFormedImagePrintsEveryPresentEntry)
{
    UpgradeImageContents contents;
    // Data is filled up to whole 2048-byte units. The 3 bytes of cmd take 0x800, so fs starts at
    // 0x1000, and its 5000 bytes take three units, 0x1800 or 6 K.
    contents.with(ImageKind::cmd, {'a', 'b', 'c'}, 0x00010001)
        .with(ImageKind::fs, pattern_bytes(5000, 3), 0x2B07004F);
    contents.date = 0x07E5091B;
    UpgradeImage image = make_upgrade_image(contents);

    char expected[1024];
    // Unlike the listing, the verifier prints no "Image info" heading and gives the size in hex as
    // well as in K. The CRCs are taken from the header the builder reported, since they depend on
    // data and fill.
    std::snprintf(expected, sizeof expected,
                  "cmd: \noffset  = 0x00000800\nsize    = 0x00000800 (2 K)\naddr    = 0x00000000\n"
                  "flag    = 0x00000000\ndate    = 2021/9/27\ncrc32   = 0x%08X\nversion = 0.1.0.1\n"
                  "fs: \noffset  = 0x00001000\nsize    = 0x00001800 (6 K)\naddr    = 0x00000000\n"
                  "flag    = 0x00000000\ndate    = 2021/9/27\ncrc32   = 0x%08X\nversion = 43.7.0.79\n",
                  image.entry(ImageKind::cmd).crc32, image.entry(ImageKind::fs).crc32);
    SimUnit unit;
    Captured r = verify(unit, image.bytes);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST(ImageVerify, AllSlotsAbsentVerifiesSilently)
{
    SimUnit unit;
    Captured r = verify(unit, make_upgrade_image({}).bytes);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// Reads of 1024, 1024 and 452 bytes; the CRC is that of all 2500.
TEST(ImageVerify, ShortLastChunk)
{
    std::vector<std::uint8_t> data = pattern_bytes(2500, 9);
    ImageHeader h;
    // The size is not a multiple of 2048, so the verifier must not count on filled entries. 2500
    // is 0x9C4 and prints as 2 K, rounded down.
    h.entries[3] = entry("fs", 2048, 2500, crc32_update(0, data.data(), data.size()));
    SimUnit unit;
    Captured r = verify(unit, raw_upgrade_image(h, data));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("size    = 0x000009C4 (2 K)\n"), std::string::npos);
}

TEST(ImageVerify, AbcMatchesItsCheckValue)
{
    ImageHeader h;
    // The expected CRC is a literal here, whereas ShortLastChunk computes its own with
    // crc32_update; an error in that function could go unnoticed there but not here.
    h.entries[4] = entry("tool", 2048, 3, 0x352441C2);
    SimUnit unit;
    EXPECT_EQ(verify(unit, raw_upgrade_image(h, {'a', 'b', 'c'})).result, 0);
}

// Slots that are named but absent, or present but unnamed, are not examined
// (their CRCs here are wrong on purpose).
TEST(ImageVerify, SkipsAbsentAndUnnamedSlots)
{
    // Slot 0 has a size but no offset and slot 1 an offset but no size; either gap makes an entry
    // absent. Slot 2 has both and lacks only the name.
    ImageHeader h;
    h.entries[0] = entry("cmd", 0, 4, 1);
    h.entries[1] = entry("bld", 2048, 0, 1);
    h.entries[2] = entry("", 2048, 4, 1);
    SimUnit unit;
    Captured r = verify(unit, raw_upgrade_image(h, {1, 2, 3, 4}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(ImageVerify, EntryPastTheEndOfTheFileFails)
{
    std::vector<std::uint8_t> data = pattern_bytes(1000);
    ImageHeader h;
    // The file ends after 1000 of the 4096 bytes claimed, and the CRC is that of the 1000. A
    // verifier that took the end of the file for the end of the entry would find a match and
    // wrongly succeed.
    h.entries[2] = entry("ker", 2048, 4096, crc32_update(0, data.data(), data.size()));
    SimUnit unit;
    Captured r = verify(unit, raw_upgrade_image(h, data));
    EXPECT_EQ(r.result, -1);
    // The entry is printed before its data is read, so the text is there even though the check
    // fails. Comparing rfind(..., 0) with 0 tests for a prefix.
    EXPECT_EQ(r.out.rfind("ker: \n", 0), 0u);
    EXPECT_EQ(r.err.rfind("read output imager: ", 0), 0u) << r.err;
    // The first line end is also the last character, so the error is exactly one line; the wording
    // behind the prefix is left open.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

// A flipped byte anywhere in an entry, fill included, fails that entry;
// later slots are neither printed nor examined.
TEST(ImageVerify, FlippedByteFailsItsEntryAndStops)
{
    UpgradeImageContents contents;
    contents.with(ImageKind::cmd, pattern_bytes(100, 1))
        .with(ImageKind::ker, pattern_bytes(3000, 2))
        .with(ImageKind::fs, pattern_bytes(3000, 3));
    const UpgradeImage image = make_upgrade_image(contents);
    const ImageEntry& ker = image.entry(ImageKind::ker);
    // ker starts at 4096 and has 3000 data bytes filled to 4096. The three positions are its first
    // byte, one inside the data at 5596, and its last byte at 8191, which is fill.
    for (std::uint32_t at : {ker.offset, ker.offset + 1500, ker.offset + ker.size - 1}) {
        std::vector<std::uint8_t> bytes = image.bytes;
        bytes[at] ^= 0x01;
        SimUnit unit;
        Captured r = verify(unit, bytes);
        EXPECT_EQ(r.result, -1) << at;
        EXPECT_EQ(r.err, "check_img_crc ker failed\n") << at;
        EXPECT_NE(r.out.find("cmd: \n"), std::string::npos);
        EXPECT_NE(r.out.find("ker: \n"), std::string::npos);
        EXPECT_EQ(r.out.find("fs: \n"), std::string::npos);
        // The 18 characters are the version line with its line end. Ending on it shows that
        // nothing was printed after the block of ker.
        EXPECT_EQ(r.out.substr(r.out.size() - 18), "version = 0.0.0.0\n");
    }
}

TEST(ImageVerify, HeaderErrors)
{
    SimUnit unit;
    Captured r = capture_output([] { return check_img_crc(ImageSource(nullptr), test_stream_buffer()); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "Please input datafile\n");

    r = verify(unit, std::vector<std::uint8_t>(2047));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Bad size: \"" + unit.path("/image.bin") + "\" is no valid image\n");

    r = capture_output([&] {
        return check_img_crc(ImageSource(unit.path("/missing.bin").c_str()), test_stream_buffer());
    });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "open output imager: No such file or directory\n");
}
