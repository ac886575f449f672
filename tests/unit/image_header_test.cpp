#include "tests/support/capture_output.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/image/image_file.h"
#include "update/image/image_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct HeaderErrorCase {
    const char* label;
    int file_size; // -1: no file
    bool pass_path;
    std::string err; // "%s" stands for the path
};

// Replaces the first "%s" only; a text without one, such as the missing-file message, comes back
// unchanged.
std::string with_path(std::string text, const std::string& path)
{
    if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, path);
    return text;
}

// The sizes stop at 2047, one byte below a full header. AllZeroHeaderListsNoSlot shows the other
// side of the limit, where 2048 zero bytes are accepted.
const HeaderErrorCase header_errors[] = {
    {"no path", 0, false, "Please input datafile\n"},
    {"missing file", -1, true, "open output imager: No such file or directory\n"},
    {"empty file", 0, true, "Bad size: \"%s\" is no valid image\n"},
    {"one byte short", 2047, true, "Bad size: \"%s\" is no valid image\n"},
};

} // namespace

TEST(ImageHeader, ReadingErrors)
{
    SimUnit unit;
    for (const auto& c : header_errors) {
        const std::string path = unit.path("/image.bin");
        unit.remove("/image.bin");
        if (c.file_size >= 0)
            unit.write_file("/image.bin", std::string(static_cast<size_t>(c.file_size), '\0'));
        const char* arg = c.pass_path ? path.c_str() : nullptr;

        RawImageHeader raw;
        Captured r = capture_output([&] { return read_image_header(ImageSource(arg), raw); });
        EXPECT_EQ(r.result, -1) << c.label;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_EQ(r.err, with_path(c.err, path)) << c.label;

        // The list action adds nothing of its own to the reader's message.
        r = capture_output([&] { return image_show_info(ImageSource(arg)); });
        EXPECT_EQ(r.result, -1) << c.label;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_EQ(r.err, with_path(c.err, path)) << c.label;
    }
}

TEST(ImageHeader, ReadsTheFirst2048BytesAsTheyAre)
{
    SimUnit unit;
    std::vector<std::uint8_t> bytes = pattern_bytes(3000, 7);
    unit.write_bytes("/image.bin", bytes);
    RawImageHeader raw;
    Captured r = capture_output([&] { return read_image_header(ImageSource(unit.path("/image.bin").c_str()), raw); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), bytes.begin()));
}

// A slot without a name is left out of the listing, so six zero slots leave just the heading, and
// the result is still 0.
TEST(ImageList, AllZeroHeaderListsNoSlot)
{
    SimUnit unit;
    unit.write_file("/image.bin", std::string(2048, '\0'));
    Captured r = capture_output([&] { return image_show_info(ImageSource(unit.path("/image.bin").c_str())); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "Image info: \n");
    EXPECT_EQ(r.err, "");
}

// Slot order whatever the offsets; named slots only; position lines only for
// present entries; entries past the end of the file list normally.
TEST(ImageList, ListsNamedSlotsInSlotOrder)
{
    // The slots cover the combinations of name, offset and size. Slots 0 and 1 have all three and
    // list in full, slot 2 has no name and prints nothing, slots 3 and 4 have neither offset nor
    // size, and slot 5 has an offset but size 0. That last one also counts as absent, so bld2 gets
    // a version line and no position lines.
    ImageHeader h;
    // Returns the entry by reference so that a call can go on to set the version, as the slots 3
    // and 5 do.
    auto set = [&](int slot, const char* name, std::uint32_t offset, std::uint32_t size) -> ImageEntry& {
        ImageEntry& e = h.entries[slot];
        std::snprintf(e.name.data(), e.name.size(), "%s", name);
        e.offset = offset;
        e.size = size;
        return e;
    };
    // Slot 0 lies behind slot 1 in the file, so sorting by offset would put bld first. The 1000
    // bytes print as 0 K because the size is divided by 1024 and rounded down.
    ImageEntry& cmd = set(0, "cmd", 0x10000, 1000);
    cmd.version = 0x00010001;
    // The year takes the upper 16 bits, then month and day one byte each: 0x07E5 is 2021, 0x09 is
    // 9 and 0x1B is 27.
    cmd.date = 0x07E5091B;
    cmd.addr = 0x11;
    cmd.flag = 0xA0000022;
    cmd.crc32 = 0xDEADBEEF;
    ImageEntry& bld = set(1, "bld", 0x800, 1048576);
    bld.date = make_date(2024, 12, 1);
    bld.crc32 = 0x352441C2;
    set(2, "", 0x800, 4096);
    set(3, "fs", 0, 0).version = 0x2B07004F;
    set(4, "tool", 0, 0);
    set(5, "bld2", 0x800, 0).version = 0xFFFFFFFF;

    SimUnit unit;
    unit.write_bytes("/image.bin", raw_upgrade_image(h));
    Captured r = capture_output([&] { return image_show_info(ImageSource(unit.path("/image.bin").c_str())); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    // The fields of bld that were never set, such as addr and version, are expected as zero, so
    // this also relies on a new ImageHeader starting out zeroed.
    EXPECT_EQ(r.out, "Image info: \n"
                     "cmd: \n"
                     "offset  = 0x00010000\n"
                     "size    = 0 K\n"
                     "addr    = 0x00000011\n"
                     "flag    = 0xA0000022\n"
                     "date    = 2021/9/27\n"
                     "crc32   = 0xDEADBEEF\n"
                     "version = 0.1.0.1\n"
                     "bld: \n"
                     "offset  = 0x00000800\n"
                     "size    = 1024 K\n"
                     "addr    = 0x00000000\n"
                     "flag    = 0x00000000\n"
                     "date    = 2024/12/1\n"
                     "crc32   = 0x352441C2\n"
                     "version = 0.0.0.0\n"
                     "fs: \n"
                     "version = 43.7.0.79\n"
                     "tool: \n"
                     "version = 0.0.0.0\n"
                     "bld2: \n"
                     "version = 255.255.255.255\n");
}

namespace {

// A header written byte by byte at the format's offsets, not by the encoder,
// so that the reader and the encoder are held to the format itself.
struct Placed {
    // Index into the 2048 header bytes, counted from the start of the header and not of the slot.
    std::size_t at;
    std::vector<std::uint8_t> bytes;
};

// Slots are 80 bytes apart, so slot 3 starts at 240. Within a slot come offset at 0, size at 4,
// version at 8, addr at 12, flag at 16, date at 20, the name at 24 and the CRC at 76; for slot 3
// the name is thus at 264 and the CRC at 316. Numbers are little-endian: 03 02 01 00 reads as
// 0x00010203.
RawImageHeader literal_header()
{
    // The name field has 52 bytes, so 51 characters are the longest name that leaves room for its
    // NUL. In slot 5 they fill 424 to 474, the NUL is at 475 and the CRC starts at 476.
    const std::string long_name(51, 'x');
    const Placed placed[] = {
        // slot 0 "cmd", every field distinct
        {0, {0x00, 0x08, 0x00, 0x00}},   // offset 0x800
        {4, {0x00, 0x0C, 0x00, 0x00}},   // size 0xC00
        {8, {0x03, 0x02, 0x01, 0x00}},   // version 0.1.2.3
        {12, {0x44, 0x33, 0x22, 0x11}},  // addr
        {16, {0x22, 0x00, 0x00, 0xA0}},  // flag
        {20, {0x1B, 0x09, 0xE5, 0x07}},  // date 2021/9/27
        {24, {'c', 'm', 'd'}},
        {76, {0xEF, 0xBE, 0xAD, 0xDE}},  // crc32
        // slot 1: present but nameless
        {80, {0x00, 0x10, 0x00, 0x00}},
        {84, {0x00, 0x10, 0x00, 0x00}},
        // slot 3 "fs"
        {240, {0x00, 0x14, 0x00, 0x00}},
        {244, {0x00, 0x00, 0x10, 0x00}}, // 1 MiB
        {248, {0x4F, 0x00, 0x07, 0x2B}}, // 43.7.0.79
        {260, {0x01, 0x0C, 0xE8, 0x07}}, // 2024/12/1
        {264, {'f', 's'}},
        {316, {0x26, 0x39, 0xF4, 0xCB}},
        // slot 4 "tool": absent, name and version only
        {328, {0x04, 0x03, 0x02, 0x01}},
        {344, {'t', 'o', 'o', 'l'}},
        // slot 5: a name of the full 51 characters, the CRC right behind its NUL
        {400, {0x00, 0x20, 0x00, 0x00}},
        {404, {0x00, 0x08, 0x00, 0x00}},
        {408, {0xFF, 0xFF, 0xFF, 0xFF}},
        {424, std::vector<std::uint8_t>(long_name.begin(), long_name.end())},
        {476, {0x78, 0x56, 0x34, 0x12}},
        // ai_upfw_val, both halves
        {480, {0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        // reserved: no reader looks at it
        {488, {0x5A}},
        {2047, {0xA5}},
    };
    // The zero start matters: the table never writes the NUL behind a name, nor the addr and flag
    // of slot 3, which are expected as 0.
    RawImageHeader raw{};
    for (const Placed& p : placed)
        std::copy(p.bytes.begin(), p.bytes.end(), raw.begin() + static_cast<std::ptrdiff_t>(p.at));
    return raw;
}

} // namespace

TEST(ImageHeader, FieldsSitAtTheirOffsets)
{
    const RawImageHeader raw = literal_header();
    const ImageHeader h = decode_image_header(raw);

    // No two fields of this slot hold the same value, so two swapped fields would fail here.
    const ImageEntry& cmd = h.entries[0];
    EXPECT_EQ(cmd.offset, 0x800u);
    EXPECT_EQ(cmd.size, 0xC00u);
    EXPECT_EQ(cmd.version, 0x00010203u);
    EXPECT_EQ(cmd.addr, 0x11223344u);
    EXPECT_EQ(cmd.flag, 0xA0000022u);
    EXPECT_EQ(cmd.date, 0x07E5091Bu);
    EXPECT_STREQ(cmd.name.data(), "cmd");
    EXPECT_EQ(cmd.crc32, 0xDEADBEEFu);
    // Being present depends on offset and size, being named on the name alone; slot 1 has the
    // first without the second, and tool below has the reverse.
    EXPECT_TRUE(h.entries[1].present());
    EXPECT_FALSE(h.entries[1].named());
    const ImageEntry& fs = h.entry(ImageKind::fs);
    EXPECT_EQ(fs.offset, 0x1400u);
    EXPECT_EQ(fs.size, 0x100000u);
    EXPECT_EQ(fs.version, 0x2B07004Fu);
    EXPECT_EQ(fs.date, make_date(2024, 12, 1));
    EXPECT_EQ(fs.crc32, 0xCBF43926u);
    EXPECT_EQ(h.entry(ImageKind::tool).version, 0x01020304u);
    EXPECT_FALSE(h.entry(ImageKind::tool).present());
    // The string is built up to the first NUL. Were the last name byte lost or overwritten, the
    // text would be shorter or run on into the CRC bytes.
    EXPECT_EQ(std::string(h.entries[5].name.data()), std::string(51, 'x'));
    EXPECT_EQ(h.entries[5].crc32, 0x12345678u);
    // Bits are set in the lowest and the highest byte, so a decoder that took only 32 bits would
    // lose the 0x80.
    EXPECT_EQ(h.ai_upfw_val, 0x8000000000000021u);

    // The encoder writes the same bytes, the reserved area zero.
    RawImageHeader encoded;
    // The encoder has to fill all 2048 bytes, because encoded gets no initial value here and the
    // whole array is compared.
    encode_image_header(h, encoded);
    RawImageHeader expected = raw;
    // Clears the 0x5A at 488 and the 0xA5 at 2047, which the decoder does not carry over.
    // Everything below 488, the padding behind the names included, must match byte for byte.
    std::fill(expected.begin() + 488, expected.end(), 0);
    EXPECT_TRUE(encoded == expected);

    SimUnit unit;
    unit.write_bytes("/image.bin", std::vector<std::uint8_t>(raw.begin(), raw.end()));
    Captured r = capture_output([&] { return image_show_info(ImageSource(unit.path("/image.bin").c_str())); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    // Slot 1 is missing from the listing because it has no name. A date of 0 is printed as 0/0/0
    // and not left out, as slot 5 shows, and 0xC00 bytes come to 3 K.
    EXPECT_EQ(r.out, "Image info: \n"
                     "cmd: \n"
                     "offset  = 0x00000800\n"
                     "size    = 3 K\n"
                     "addr    = 0x11223344\n"
                     "flag    = 0xA0000022\n"
                     "date    = 2021/9/27\n"
                     "crc32   = 0xDEADBEEF\n"
                     "version = 0.1.2.3\n"
                     "fs: \n"
                     "offset  = 0x00001400\n"
                     "size    = 1024 K\n"
                     "addr    = 0x00000000\n"
                     "flag    = 0x00000000\n"
                     "date    = 2024/12/1\n"
                     "crc32   = 0xCBF43926\n"
                     "version = 43.7.0.79\n"
                     "tool: \n"
                     "version = 1.2.3.4\n" +
                         std::string(51, 'x') +
                         ": \n"
                         "offset  = 0x00002000\n"
                         "size    = 2 K\n"
                         "addr    = 0x00000000\n"
                         "flag    = 0x00000000\n"
                         "date    = 0/0/0\n"
                         "crc32   = 0x12345678\n"
                         "version = 255.255.255.255\n");
}
