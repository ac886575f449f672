#include "tests/support/background_process.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

// A page that is all 0xFF (after the last page's fill) is left erased by
// the writer, in every partition it writes; every other page is programmed.

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t page = 2048;
constexpr std::uint32_t pages_per_block = camera_block / page;

// Pages of a component: 'd' data, 'e' empty (all 0xFF), 'o' 0xFF but for
// one programmed bit, 't' data in its first half then 0xFF; the last page
// holds only `last` bytes of its kind when last is not 0.
Bytes component(const std::string& kinds, std::uint32_t last = 0, unsigned seed = 1)
{
    Bytes out;
    const Bytes data = pattern_bytes(kinds.size() * page, seed);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        Bytes p(page, 0xFF);
        if (kinds[i] == 'd' || kinds[i] == 't')
            std::copy_n(data.begin() + static_cast<long>(i * page), kinds[i] == 'd' ? page : page / 2, p.begin());
        if (kinds[i] == 'o')
            p[page - 1] = 0xFE;
        out.insert(out.end(), p.begin(), p.end());
    }
    if (last != 0)
        out.resize(out.size() - page + last);
    return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Offsets of the pages programmed on `node`, by the trace.
std::set<std::uint32_t> programmed_pages(const std::vector<std::string>& ops, const std::string& node)
{
    std::set<std::uint32_t> out;
    for (const std::string& op : ops) {
        char dev[64] = {};
        unsigned offset = 0;
        unsigned length = 0;
        if (std::sscanf(op.c_str(), "write %63s 0x%x 0x%x", dev, &offset, &length) != 3 || node != dev)
            continue;
        for (unsigned at = offset; at < offset + length; at += page)
            out.insert(at);
    }
    return out;
}

// Offsets of the pages of data that are not all 0xFF, laid out from the
// partition's start past the bad blocks.
std::set<std::uint32_t> filled_pages(const Bytes& data, const std::set<std::uint32_t>& bad_blocks)
{
    std::set<std::uint32_t> out;
    std::uint32_t block = 0;
    std::uint32_t in_block = 0;
    for (std::size_t at = 0; at < data.size(); at += page) {
        while (bad_blocks.count(block))
            ++block;
        const std::size_t end = std::min<std::size_t>(at + page, data.size());
        if (std::any_of(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(end),
                        [](std::uint8_t b) { return b != 0xFF; }))
            out.insert(block * camera_block + in_block * page);
        if (++in_block == pages_per_block) {
            in_block = 0;
            ++block;
        }
    }
    return out;
}

// What a partition holds after data was written past its bad blocks. The
// boot loader's blocks after the last one it needs are not erased.
Bytes laid_out(const Bytes& data, std::uint32_t size, const std::set<std::uint32_t>& bad_blocks,
               const Bytes& old, bool erased_whole)
{
    Bytes out(size, 0xFF);
    if (!erased_whole)
        out = old;
    std::uint32_t block = 0;
    for (std::size_t at = 0; at < data.size(); at += camera_block, ++block) {
        while (bad_blocks.count(block))
            ++block;
        const std::size_t n = std::min<std::size_t>(camera_block, data.size() - at);
        std::fill_n(out.begin() + block * camera_block, camera_block, 0xFF);
        std::copy_n(data.begin() + static_cast<long>(at), n, out.begin() + block * camera_block);
    }
    // A bad block is never erased: it keeps what it held.
    for (std::uint32_t b : bad_blocks)
        std::copy_n(old.begin() + b * camera_block, camera_block, out.begin() + b * camera_block);
    return out;
}

struct Partition {
    ImageKind kind;
    int mtd;
    std::uint32_t size;
    std::set<std::uint32_t> bad;
};

} // namespace

TEST(EmptyPages, AreLeftErasedInEveryPartitionFromAFileAndAStream)
{
    // Empty pages after the first (a bank whose first page is empty holds
    // no system), in the middle, across a block's end, a
    // whole empty block, and a partial last page that the fill leaves
    // empty; pages with a single programmed bit or half filled count as
    // full.
    UpgradeImageContents contents = camera_release();
    contents.with(ImageKind::bld, component("dedteo" + repeat('e', 3), 1000, 11), make_version(43, 7, 2, 12));
    contents.with(ImageKind::ker,
                  component("dee" + repeat('d', 58) + "ee" + "e" + "ed" + repeat('d', 5) + "eeee", 0, 12),
                  camera_release_version);
    contents.with(ImageKind::fs,
                  component(repeat('d', 64) + repeat('e', 64) + "do" + repeat('e', 70) + "td" + "eee", 300, 13),
                  camera_release_version);
    const UpgradeImage image = make_upgrade_image(contents);
    const std::vector<Partition> partitions = {
        {ImageKind::bld, 0, camera_uboot_size, {}},
        {ImageKind::ker, 4, camera_ker_size, {}},
        {ImageKind::fs, 6, camera_fs_size, {1}},
    };

    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "file");
        SimUnit unit;
        CameraSetup setup;
        setup.fs2_geometry = "bad=1\n";
        add_camera(unit, setup);
        unit.write_bytes("/image.bin", image.bytes);
        const RunResult r = stream ? run_program_fed({UPDATE_SIM, "-u", "-"}, image.bytes)
                                   : run_program({UPDATE_SIM, "-u", unit.path("/image.bin")});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const std::vector<std::string> ops = flash_operations(unit);
        for (const Partition& p : partitions) {
            const std::string node = "/dev/mtd" + std::to_string(p.mtd);
            SCOPED_TRACE(node);
            const Bytes data = image_component(image, p.kind);
            const std::set<std::uint32_t> filled = filled_pages(data, p.bad);
            // Every page of the entry is one or the other.
            ASSERT_LT(filled.size(), (data.size() + page - 1) / page);
            ASSERT_FALSE(filled.empty());
            EXPECT_EQ(programmed_pages(ops, node), filled);
            EXPECT_EQ(unit.read_bytes(node), laid_out(data, p.size, p.bad, camera_old_contents(p.mtd), p.kind != ImageKind::bld));
        }
    }
}
