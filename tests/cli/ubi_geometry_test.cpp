#include "tests/support/background_process.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/ubi_image.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// A root filesystem that is a UBI image is written only where its headers
// fit the partition; one made for other flash is refused before the first
// erase. Anything else is written as it stands.

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t fs_size = 64 * camera_block;
constexpr int status_misfit = 256 - 42;
constexpr int status_bank_empty = 256 - 38;

struct UbiGeometry : ::testing::Test {
    static void SetUpTestSuite()
    {
        if (ubi_tools_missing().empty())
            maker = std::make_unique<UbiImageMaker>();
    }
    static void TearDownTestSuite() { maker.reset(); }
    void SetUp() override
    {
        if (!maker)
            GTEST_SKIP() << ubi_tools_missing();
    }
    static std::unique_ptr<UbiImageMaker> maker;
};

std::unique_ptr<UbiImageMaker> UbiGeometry::maker;

// The first blocks of one image, the rest of another.
Bytes spliced(const Bytes& a, const Bytes& b, std::size_t at)
{
    Bytes out(a.begin(), a.begin() + static_cast<long>(at));
    out.insert(out.end(), b.begin() + static_cast<long>(at), b.end());
    return out;
}

} // namespace

TEST_F(UbiGeometry, WritesWhatFitsAndRefusesTheRestBeforeTheFirstErase)
{
    const Bytes unit_image = maker->image({});
    const Bytes other_seq = maker->image({.image_seq = 2});
    ASSERT_EQ(unit_image.size(), other_seq.size());
    ASSERT_GT(unit_image.size(), 8 * camera_block);
    ASSERT_TRUE(std::equal(unit_image.begin(), unit_image.begin() + 4, "UBI#"));

    struct Case {
        const char* what;
        Bytes fs;
        std::string fs_geometry; // of the unit's fs2
        int status;
        // The refusal's message, naming both geometries.
        const char* message = nullptr;
        // Where a stream's misfit shows, in 128 KiB runs of the entry
        // (-1: the first block of the partition inside one of the image's
        // 256 KiB blocks that holds data).
        int stream_block = 0;
    };
    const Case cases[] = {
        {"UBI for the unit's flash", unit_image, "", 0},
        {"UBI for sub-pages of 512 bytes, on flash that has them", maker->image({.subpage = 512}),
         "subpagesize=512\n", 0},
        {"UBI for 64 KiB blocks", maker->image({.peb = 0x10000}), "", status_misfit,
         "UBI image for fs2 made for erase blocks of 65536 bytes, VID header at 2048, data at 4096; /dev/mtd6 has "
         "erase blocks of 131072 bytes, pages of 2048 bytes, sub-pages of 2048 bytes: VID header at 2048, data at "
         "4096\n"},
        {"UBI for 256 KiB blocks", maker->image({.peb = 0x40000}), "", status_misfit,
         "UBI image for fs2 made for erase blocks of 262144 bytes, VID header at 2048, data at 4096; /dev/mtd6 has "
         "erase blocks of 131072 bytes, pages of 2048 bytes, sub-pages of 2048 bytes: VID header at 2048, data at "
         "4096\n",
         -1},
        // Erase blocks larger than the write buffer: a stream shows the
        // image's second block in the partition's first block's second run.
        {"UBI for 128 KiB blocks, on flash of 256 KiB blocks", unit_image, "erasesize=262144\n", status_misfit,
         "UBI image for fs2 made for erase blocks of 131072 bytes, VID header at 2048, data at 4096; /dev/mtd6 has "
         "erase blocks of 262144 bytes, pages of 2048 bytes, sub-pages of 2048 bytes: VID header at 2048, data at "
         "4096\n",
         1},
        {"UBI whose VID header is where sub-pages would put it, on flash without", maker->image({.subpage = 512}),
         "", status_misfit,
         "UBI image for fs2 made for erase blocks of 131072 bytes, VID header at 512, data at 2048; /dev/mtd6 has "
         "erase blocks of 131072 bytes, pages of 2048 bytes, sub-pages of 2048 bytes: VID header at 2048, data at "
         "4096\n"},
        {"UBI without sub-pages, on flash with", unit_image, "subpagesize=512\n", status_misfit,
         "UBI image for fs2 made for erase blocks of 131072 bytes, VID header at 2048, data at 4096; /dev/mtd6 has "
         "erase blocks of 131072 bytes, pages of 2048 bytes, sub-pages of 512 bytes: VID header at 512, data at "
         "2048\n"},
        {"UBI of two images, by their sequence numbers", spliced(unit_image, other_seq, 5 * camera_block), "",
         status_misfit,
         "UBI image for fs2 is not one image: image sequence 0x00000001, VID header at 2048, data at 4096 at its "
         "start; image sequence 0x00000002, VID header at 2048, data at 4096 at 0xa0000\n",
         5},
        {"not UBI", pattern_bytes(unit_image.size(), 9), "", 0},
        // Written as ever: erased, nothing programmed, and then no bank to
        // switch to.
        {"all empty", Bytes(unit_image.size(), 0xFF), "", status_bank_empty},
    };

    // Where a stream's misfit shows: the first block of the partition that
    // begins inside one of the image's larger blocks and holds data.
    const auto inside_a_larger_block = [](const Bytes& fs, std::uint32_t peb) {
        for (std::uint32_t at = camera_block; at < fs.size(); at += camera_block) {
            const auto block = fs.begin() + at;
            const auto end = fs.begin() + std::min<std::size_t>(at + camera_block, fs.size());
            if (at % peb != 0 && std::any_of(block, end, [](std::uint8_t b) { return b != 0xFF; }))
                return at / camera_block;
        }
        return 0u;
    };

    for (const bool stream : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stream ? ", stream" : ", file"));
            SimUnit unit;
            CameraSetup setup;
            setup.fs_size = fs_size;
            setup.fs2_geometry = c.fs_geometry;
            add_camera(unit, setup);
            UpgradeImageContents contents = camera_release();
            contents.with(ImageKind::fs, c.fs, camera_release_version);
            const UpgradeImage image = make_upgrade_image(contents);
            unit.write_bytes("/image.bin", image.bytes);

            const RunResult r = stream ? run_program_fed({UPDATE_SIM, "-u", "-"}, image.bytes)
                                       : run_program({UPDATE_SIM, "-u", unit.path("/image.bin")});
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            const std::vector<std::string> ops = flash_operations(unit);
            if (!c.message) {
                EXPECT_EQ(r.err.find("UBI image"), std::string::npos) << r.err;
                EXPECT_EQ(unit.read_bytes("/dev/mtd6"),
                          written_partition(image_component(image, ImageKind::fs), fs_size));
                EXPECT_NE(operations_on(ops, "/dev/mtd6").first, 0);
                continue;
            }
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(result_log(unit),
                      std::make_pair(std::string("-42\n"),
                                     std::string("UBI image does not fit its partition, nothing written!\n")));
            if (!stream) {
                EXPECT_EQ(ops, std::vector<std::string>{});
                EXPECT_EQ(unit.read_bytes("/dev/mtd6"), camera_old_contents(6, fs_size));
                continue;
            }
            // A stream is refused at the block where the misfit shows,
            // before that block is written: with the first, before fs2 is
            // erased. The bank is left marked, the settings as they were.
            const std::uint32_t shows_at =
                c.stream_block >= 0 ? static_cast<std::uint32_t>(c.stream_block) : inside_a_larger_block(c.fs, 0x40000);
            if (c.stream_block < 0) {
                EXPECT_GT(shows_at, 0u);
            }
            std::uint32_t written_to = 0;
            for (const std::string& op : ops) {
                char what[16] = {}, dev[32] = {};
                unsigned offset = 0, length = 0;
                if (std::sscanf(op.c_str(), "%15s %31s 0x%x 0x%x", what, dev, &offset, &length) == 4 &&
                    std::string(dev) == "/dev/mtd6" && std::string(what) == "write")
                    written_to = std::max(written_to, offset + length);
            }
            EXPECT_LE(written_to, shows_at * camera_block);
            if (shows_at == 0) {
                EXPECT_EQ(operations_on(ops, "/dev/mtd6").first, 0);
                EXPECT_EQ(unit.read_bytes("/dev/mtd6"), camera_old_contents(6, fs_size));
            } else {
                const Bytes fs2 = unit.read_bytes("/dev/mtd6");
                EXPECT_TRUE(std::equal(fs2.begin(), fs2.begin() + shows_at * camera_block, c.fs.begin()));
            }
            const std::vector<std::string> sim_root = {"SIM_ROOT=" + unit.root()};
            EXPECT_NE(run_program({UPDATE_SIM, "-v"}, sim_root).out.find(
                          "bank 2 incomplete: an update into it did not finish\n"),
                      std::string::npos);
            const RunResult show = run_program({UPDATE_SIM, "--show"}, sim_root);
            EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(1));
            EXPECT_EQ(shown(show.out, "bootcmd"), camera_bootcmd(1));
        }
    }
}
