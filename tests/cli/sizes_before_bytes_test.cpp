#include "tests/support/background_process.h"
#include "tests/support/sim_camera.h"
#include "tests/support/signing.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

// Every entry is measured against where it goes, from the header alone,
// before a byte of it is staged, placed or written; and the boot loader is
// written only from a copy whose bytes were checked once they were staged.

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The names in a directory of the unit, "." and ".." aside.
std::vector<std::string> names_in(const SimUnit& unit, const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(unit.path(dir).c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

struct Oversized {
    const char* what;
    ImageKind kind;
    std::size_t size;
    const char* action; // -u or -a
    int status;
};

enum class Source { file, stream, keyed_stream };

} // namespace

TEST(SizesBeforeBytes, AnEntryTooLargeForItsPlaceTouchesNothing)
{
    std::signal(SIGPIPE, SIG_IGN);
    const TestKey key("release");
    const std::vector<Oversized> cases = {
        // The boot-loader partition has a bad block: 3 of its 4 blocks are good.
        {"boot loader", ImageKind::bld, 3 * camera_block + 1, "-u", 0x907 & 0xFF},
        {"kernel", ImageKind::ker, camera_ker_size + 1, "-u", 0xA07 & 0xFF},
        {"root filesystem", ImageKind::fs, camera_fs_size + 1, "-u", 0xC07 & 0xFF},
        {"tool file", ImageKind::tool, (1u << 20) + 1, "-u", 256 - 2},
        {"program", ImageKind::cmd, (16u << 20) + 1, "-a", 255},
    };
    for (const Oversized& c : cases) {
        UpgradeImageContents contents = camera_release();
        contents.with(c.kind, pattern_bytes(c.size, 9), c.kind == ImageKind::bld ? make_version(43, 7, 2, 12)
                                                                                : camera_release_version);
        const Bytes image = make_upgrade_image(contents).bytes;
        for (const Source source : {Source::file, Source::stream, Source::keyed_stream}) {
            SCOPED_TRACE(std::string(c.what) + (source == Source::file       ? ", from a file"
                                                 : source == Source::stream ? ", streamed"
                                                                            : ", streamed to a unit with keys"));
            SimUnit unit;
            CameraSetup setup;
            setup.uboot_geometry = "bad=1\n";
            add_camera(unit, setup);
            if (source == Source::keyed_stream)
                key.install_on(unit);
            unit.write_bytes("/image.bin", image);
            const Bytes env1 = unit.read_bytes("/dev/mtd1"), env2 = unit.read_bytes("/dev/mtd2");

            const std::string path = unit.path("/image.bin");
            // Signed for the unit with keys, so that its manifest passes
            // and the sizes are what refuses the image.
            const RunResult r = source == Source::file   ? run_program({UPDATE_SIM, c.action, path})
                                : source == Source::stream ? run_program_fed({UPDATE_SIM, c.action, "-"}, image)
                                                           : run_program_fed({UPDATE_SIM, c.action, "-"}, key.sign(image));
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_FALSE(unit.exists("/flash.log")) << unit.read_file("/flash.log");
            EXPECT_EQ(names_in(unit, "/mnt/nand/doz2"), std::vector<std::string>{});
            EXPECT_EQ(names_in(unit, "/dev/shm"), std::vector<std::string>{});
            EXPECT_EQ(names_in(unit, "/tmp"), std::vector<std::string>{});
            EXPECT_EQ(unit.read_bytes("/dev/mtd1"), env1);
            EXPECT_EQ(unit.read_bytes("/dev/mtd2"), env2);
        }
    }
}

// An image file cut short after its CRCs were checked (a new download
// begun over it) reaches no partition from then on: the boot loader is
// checked once staged, before its partition is erased.
TEST(SizesBeforeBytes, ABootLoaderChangedAfterItsCheckIsNeverWritten)
{
    const UpgradeImage release = make_upgrade_image(camera_release());
    // Where an undisturbed install erases the boot loader.
    int first_boot_loader_op = 0;
    {
        SimUnit alone;
        add_camera(alone);
        alone.write_bytes("/dev/shm/updateFM.bin", release.bytes);
        ASSERT_EQ(run_program({UPDATE_SIM, "-u"}).status, 0);
        first_boot_loader_op = operations_on(flash_operations(alone), "/dev/mtd0").first;
        ASSERT_GT(first_boot_loader_op, 1);
    }

    SimUnit unit;
    add_camera(unit);
    unit.write_bytes("/dev/shm/updateFM.bin", release.bytes);
    // Held at the save just before the boot loader: the bank is written.
    BackgroundProcess run({UPDATE_SIM, "-u"}, {"SIM_HOLD_OP=" + std::to_string(first_boot_loader_op - 1)});
    ASSERT_TRUE(run.started());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!run.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(run.stopped());
    const ImageEntry& bld = release.entry(ImageKind::bld); // the build this unit takes
    Bytes cut(release.bytes.begin(), release.bytes.begin() + bld.offset + bld.size / 2);
    unit.write_bytes("/dev/shm/updateFM.bin", cut);
    run.signal(SIGCONT);

    const RunResult r = run.wait(20s);
    EXPECT_EQ(r.status, 256 - 2) << r.err;
    EXPECT_NE(r.err.find("check_img_crc bld failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(operations_on(flash_operations(unit), "/dev/mtd0").first, 0);
    EXPECT_EQ(unit.read_bytes("/dev/mtd0"), camera_old_contents(0));
    const std::string shown = run_program({UPDATE_SIM, "-v"}).out;
    EXPECT_NE(shown.find("bank 2 incomplete"), std::string::npos) << shown;
    EXPECT_NE(shown.find("fs1:(current)"), std::string::npos) << shown;
}
