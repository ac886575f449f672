#include "common/crc32.h"
#include "common/unique_fd.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/capture_output.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "tools/mkupfw/image_builder.h"
#include "update/image/image_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>

namespace {

// What a component of data_size bytes must become: size is the length with fill, offset the place
// in the file.
struct Expected {
    ImageKind kind;
    std::size_t data_size;
    std::uint32_t offset;
    std::uint32_t size;
};

} // namespace

// Back to back from 2048 in slot order, 0xFF fill to 2048 (boot loaders to
// 131072), CRC over data and fill, names and versions in all six slots,
// date on present entries, addr and flag 0, the rest of the header zero.
TEST(MkupfwBuilder, Layout)
{
    const Expected expected[] = {
        {ImageKind::cmd, 3, 0x800, 0x800},
        {ImageKind::bld, 5000, 0x1000, 0x20000},
        {ImageKind::ker, 2048, 0x21000, 0x800},
        {ImageKind::fs, 2500, 0x21800, 0x1000},
        {ImageKind::bld2, 1, 0x22800, 0x20000},
    };
    UpgradeImageContents contents;
    unsigned seed = 1;
    for (const auto& e : expected) {
        contents.with(e.kind, pattern_bytes(e.data_size, seed), make_version(43, 7, seed, 79));
        ++seed;
    }
    contents.versions[4] = 0x01020304; // tool: no component, a version all the same
    contents.date = make_date(2026, 12, 15);
    contents.ai_upfw_val = 0x21;
    const UpgradeImage image = make_upgrade_image(contents);

    ASSERT_EQ(image.bytes.size(), 0x42800u);
    const ImageHeader h = decode_image_header(std::span<const std::uint8_t, image_header_size>(image.bytes.data(), image_header_size));
    EXPECT_EQ(h.ai_upfw_val, 0x21u);
    for (int i = 0; i < image_kind_count; ++i) {
        EXPECT_STREQ(h.entries[i].name.data(), image_kind_names[i]);
        EXPECT_EQ(h.entries[i].version, contents.versions[i]);
        EXPECT_EQ(h.entries[i].addr, 0u);
        EXPECT_EQ(h.entries[i].flag, 0u);
    }
    const ImageEntry& tool = h.entry(ImageKind::tool);
    EXPECT_EQ(tool.offset | tool.size | tool.date | tool.crc32, 0u);

    for (const auto& x : expected) {
        const ImageEntry& e = h.entry(x.kind);
        SCOPED_TRACE(e.name.data());
        EXPECT_EQ(e.offset, x.offset);
        EXPECT_EQ(e.size, x.size);
        EXPECT_EQ(e.date, contents.date);
        const auto data = image.bytes.begin() + e.offset;
        const auto& source = contents.data[static_cast<int>(x.kind)];
        EXPECT_TRUE(std::equal(source.begin(), source.end(), data));
        EXPECT_TRUE(std::all_of(data + static_cast<long>(x.data_size), data + e.size, [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(e.crc32, crc32_update(0, &*data, e.size));
    }
    // What the builder reports is what it wrote, and nothing else is set.
    RawImageHeader raw;
    encode_image_header(image.header, raw);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), image.bytes.begin()));
    EXPECT_TRUE(std::all_of(image.bytes.begin() + 488, image.bytes.begin() + 2048, [](std::uint8_t b) { return b == 0; }));

    SimUnit unit;
    unit.write_bytes("/image.bin", image.bytes);
    Captured r = capture_output([&] {
        return check_img_crc(ImageSource(unit.path("/image.bin").c_str()), test_stream_buffer());
    });
    EXPECT_EQ(r.result, 0) << r.err;
}

TEST(MkupfwBuilder, NoComponentsGivesAHeaderOnly)
{
    // With every component left out there is no data to place, and the file ends right behind the
    // header.
    const UpgradeImage image = make_upgrade_image({});
    EXPECT_EQ(image.bytes.size(), image_header_size);
    for (const ImageEntry& e : image.header.entries)
        EXPECT_FALSE(e.present());
}

TEST(MkupfwBuilder, RefusesWhatNoReleaseHolds)
{
    Captured r = capture_output([] {
        UpgradeImageContents contents;
        // 0x10 is the one bit below 0x40 that the allowed mask 0x6f leaves out. The 0x21 used in
        // Layout lies within it.
        contents.ai_upfw_val = 0x10;
        // make_upgrade_image reports a refusal by throwing, so it is turned into the -1 that the
        // capture can hold.
        try {
            make_upgrade_image(contents);
        } catch (const std::runtime_error&) {
            return -1;
        }
        return 0;
    });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "mkupfw: AI mask 0x10 sets bits that belong to no AI capability (allowed: 0x6f)\n");

    // An empty component would make an entry with an offset and no size.
    SimUnit unit;
    unit.write_file("/empty", "");
    UniqueFd empty(open(unit.path("/empty").c_str(), O_RDONLY));
    UniqueFd out(open(unit.path("/out").c_str(), O_RDWR | O_CREAT, 0644));
    mkupfw::ImagePlan plan;
    // Index 2 is the ker slot. The plan gets a bare descriptor, so the UniqueFd has to outlive the
    // build, and the name is a label for messages, not a path that is opened.
    plan.inputs[2] = {empty.get(), "kernel.bin"};
    ImageHeader header;
    r = capture_output([&] { return mkupfw::build_upgrade_image(plan, out.get(), header); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "mkupfw: kernel.bin: the ker component is empty\n");
}

// Offsets and sizes are 32-bit: a component that would push the image past
// 4 GiB is refused before anything is read or written (the file is sparse).
TEST(MkupfwBuilder, RefusesAnImagePast32BitOffsets)
{
    SimUnit unit;
    unit.write_file("/big", "");
    // The file has 4294963200 bytes; with the header in front, fs ends 2048 bytes short of 4 GiB
    // and still fits. The 2049 bytes of tool are filled to 4096 and end at 4294969344. One byte
    // less would have ended exactly at the limit of 4294967296.
    ASSERT_EQ(truncate(unit.path("/big").c_str(), (off_t(1) << 32) - 4096), 0);
    unit.write_file("/small", std::string(2049, 'x'));
    UniqueFd big(open(unit.path("/big").c_str(), O_RDONLY));
    UniqueFd small(open(unit.path("/small").c_str(), O_RDONLY));
    UniqueFd out(open(unit.path("/out").c_str(), O_RDWR | O_CREAT, 0644));
    mkupfw::ImagePlan plan;
    plan.inputs[3] = {big.get(), "fs.bin"};
    plan.inputs[4] = {small.get(), "tool.bin"};
    ImageHeader header;
    Captured r = capture_output([&] { return mkupfw::build_upgrade_image(plan, out.get(), header); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "mkupfw: tool.bin: the image would end at byte 4294969344, past the 32-bit offsets of the header "
                     "(at most 4294967296)\n");
    // The output was created empty, so a length of 0 shows that not even a header or the fs data
    // went out before the refusal.
    struct stat st;
    ASSERT_EQ(fstat(out.get(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// The check every image mkupfw writes or signs passes: two present entries
// that share a byte, in any slot order; touching is not sharing, and an
// absent entry (offset or size 0) takes no space.
TEST(MkupfwBuilder, EntriesThatShareAByteOverlap)
{
    struct Place {
        ImageKind kind;
        std::uint32_t offset;
        std::uint32_t size;
    };
    const struct {
        std::vector<Place> places;
        int first; // -1: no overlap
        int second;
    } cases[] = {
        {{{ImageKind::ker, 0x800, 0x1000}, {ImageKind::fs, 0x1800, 0x800}}, -1, -1},
        {{{ImageKind::ker, 0x800, 0x1000}, {ImageKind::fs, 0x17FF, 0x800}}, 2, 3},
        {{{ImageKind::ker, 0x4000, 0x1000}, {ImageKind::fs, 0x800, 0x3801}}, 2, 3},
        {{{ImageKind::fs, 0x800, 0x10000}, {ImageKind::tool, 0x1000, 0x800}}, 3, 4},
        {{{ImageKind::cmd, 0x800, 0x800}, {ImageKind::bld2, 0x800, 0x800}}, 0, 5},
        {{{ImageKind::ker, 0x800, 0x1000}, {ImageKind::fs, 0x800, 0}}, -1, -1},
        {{{ImageKind::ker, 0xFFFFF800, 0x800}, {ImageKind::fs, 0x800, 0xFFFFF000}}, -1, -1},
        {{{ImageKind::ker, 0xFFFFF800, 0x800}, {ImageKind::fs, 0x800, 0xFFFFF001}}, 2, 3},
    };
    for (const auto& c : cases) {
        ImageHeader header;
        for (const Place& p : c.places) {
            header.entry(p.kind).offset = p.offset;
            header.entry(p.kind).size = p.size;
        }
        int first = -1, second = -1;
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(mkupfw::entries_overlap(header, first, second), c.first >= 0);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}
