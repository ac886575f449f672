#include "tests/support/capture_output.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/image/image_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HeaderErrorCase {
    const char* label;
    int file_size; // -1: no file
    bool pass_path;
    std::string err; // "%s" stands for the path
};

std::string with_path(std::string text, const std::string& path)
{
    if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, path);
    return text;
}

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
        Captured r = capture_output([&] { return image_get_header_info(arg, raw); });
        EXPECT_EQ(r.result, -1) << c.label;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_EQ(r.err, with_path(c.err, path)) << c.label;

        // The list action adds nothing of its own to the reader's message.
        r = capture_output([&] { return image_show_info(arg); });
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
    Captured r = capture_output([&] { return image_get_header_info(unit.path("/image.bin").c_str(), raw); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), bytes.begin()));
}

TEST(ImageList, AllZeroHeaderListsNoSlot)
{
    SimUnit unit;
    unit.write_file("/image.bin", std::string(2048, '\0'));
    Captured r = capture_output([&] { return image_show_info(unit.path("/image.bin").c_str()); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "Image info: \n");
    EXPECT_EQ(r.err, "");
}

// Slot order whatever the offsets; named slots only; position lines only for
// present entries; entries past the end of the file list normally.
TEST(ImageList, ListsNamedSlotsInSlotOrder)
{
    ImageHeader h;
    auto set = [&](int slot, const char* name, std::uint32_t offset, std::uint32_t size) -> ImageEntry& {
        ImageEntry& e = h.entries[slot];
        std::snprintf(e.name.data(), e.name.size(), "%s", name);
        e.offset = offset;
        e.size = size;
        return e;
    };
    ImageEntry& cmd = set(0, "cmd", 0x10000, 1000);
    cmd.version = 0x00010001;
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
    Captured r = capture_output([&] { return image_show_info(unit.path("/image.bin").c_str()); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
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
