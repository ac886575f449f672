#include "tests/support/background_process.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CameraFixture : ::testing::Test {
    SimUnit unit;
    std::string image_path = unit.path("/dev/shm/updateFM.bin");

    UpgradeImage camera_with_image(const CameraSetup& setup = {}, const UpgradeImageContents& contents = camera_release())
    {
        add_camera(unit, setup);
        UpgradeImage image = make_upgrade_image(contents);
        unit.write_bytes("/dev/shm/updateFM.bin", image.bytes);
        return image;
    }
    RunResult update() { return run_program({UPDATE_SIM, "-u", image_path}); }
};

} // namespace

TEST_F(CameraFixture, FullUpdateFromBank1SwitchesToBank2)
{
    UpgradeImage image = camera_with_image();
    RunResult r = update();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Begin update " + image_path + " \n"), std::string::npos);
    EXPECT_NE(r.out.find("\n\n end UPFW_run_update \n"), std::string::npos);
    EXPECT_EQ(result_log(unit), std::make_pair(std::string("0\n"), std::string("update success!\n")));
    EXPECT_EQ(unit.read_bytes("/dev/mtd0"), written_boot_loader(image_component(image, ImageKind::bld)));
    EXPECT_EQ(unit.read_bytes("/dev/mtd4"), written_partition(image_component(image, ImageKind::ker), camera_ker_size));
    EXPECT_EQ(unit.read_bytes("/dev/mtd6"), written_partition(image_component(image, ImageKind::fs), camera_fs_size));
    for (int mtd : {3, 5})
        EXPECT_EQ(unit.read_bytes("/dev/mtd" + std::to_string(mtd)), camera_old_contents(mtd));

    RunResult v = run_program({UPDATE_SIM, "-v"});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find("ker2:(current)\n\tversion = 43.7.0.80\n\tsize    = 36 K\n\tdate    = 2021/9/27\n"),
              std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("fs2:(current)\n\tversion = 43.7.0.80\n\tsize    = 90 K\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("uboot:\n\tversion = 43.7.2.12\n\tsize    = 128 K\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("fs1:\n\tversion = 43.7.0.70\n"), std::string::npos) << v.out;

    RunResult show = run_program({UPDATE_SIM, "--show"});
    EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(2));
    EXPECT_EQ(shown(show.out, "bootcmd"), camera_bootcmd(2));
}

TEST_F(CameraFixture, FullUpdateFromBank2SwitchesToBank1)
{
    CameraSetup setup;
    setup.bank = 2;
    UpgradeImage image = camera_with_image(setup);
    RunResult r = update();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(unit.read_bytes("/dev/mtd3"), written_partition(image_component(image, ImageKind::ker), camera_ker_size));
    EXPECT_EQ(unit.read_bytes("/dev/mtd5"), written_partition(image_component(image, ImageKind::fs), camera_fs_size));
    for (int mtd : {4, 6})
        EXPECT_EQ(unit.read_bytes("/dev/mtd" + std::to_string(mtd)), camera_old_contents(mtd));
    RunResult show = run_program({UPDATE_SIM, "--show"});
    EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(1));
    EXPECT_EQ(shown(show.out, "bootcmd"), camera_bootcmd(1));
}

// The same release again, after the reboot into bank 2: the boot loader it
// brings is in place already, so its partition sees no erase and no write.
TEST_F(CameraFixture, SameReleaseAgainLeavesTheBootLoaderAlone)
{
    UpgradeImage image = camera_with_image();
    ASSERT_EQ(update().status, 0);
    unit.write_file("/proc/cmdline", camera_bootargs(2) + "\n");
    unit.remove("/flash.log");

    RunResult r = update();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("uboot already holds this image, write skipped\n"), std::string::npos) << r.out;
    std::string log = unit.read_file("/flash.log");
    EXPECT_EQ(log.find("/dev/mtd0 "), std::string::npos);
    EXPECT_NE(log.find("/dev/mtd3 "), std::string::npos);
    EXPECT_EQ(unit.read_bytes("/dev/mtd0"), written_boot_loader(image_component(image, ImageKind::bld)));
    EXPECT_EQ(result_log(unit), std::make_pair(std::string("0\n"), std::string("update success!\n")));
    RunResult show = run_program({UPDATE_SIM, "--show"});
    EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(1));
}

TEST_F(CameraFixture, FailuresReachTheResultLogAndTheExitStatus)
{
    struct Case {
        const char* what;
        CameraSetup setup;
        bool big_fs;
        int status;
        std::string code, message;
    };
    CameraSetup mismatch;
    mismatch.bank = 2;
    mismatch.bootargs = camera_bootargs(1);
    CameraSetup nfs;
    nfs.bootargs = "console=ttyAMA0 root=/dev/nfs";
    CameraSetup running_kernel;
    running_kernel.bootcmd = camera_bootcmd(2);
    for (const Case& c : {
             Case{"filesystem too large", {}, true, 7, "3079\n", "ErrCode(0x00000c07) \n"},
             Case{"settings name the running bank wrongly", mismatch, false, 246, "-10\n",
                  "update filesys partition faild!\n"},
             Case{"settings name no filesystem bank", nfs, false, 252, "-4\n", "update ptb partition faild!\n"},
             Case{"boot command loads the kernel the run would write", running_kernel, false, 246, "-10\n",
                  "update filesys partition faild!\n"},
         }) {
        SCOPED_TRACE(c.what);
        SimUnit fresh;
        image_path = fresh.path("/dev/shm/updateFM.bin");
        add_camera(fresh, c.setup);
        UpgradeImageContents contents = camera_release();
        if (c.big_fs)
            contents.with(ImageKind::fs, pattern_bytes(camera_fs_size + 1, 3), camera_release_version);
        fresh.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(contents).bytes);
        RunResult r = update();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(result_log(fresh), std::make_pair(c.code, c.message));
        RunResult show = run_program({UPDATE_SIM, "--show"});
        EXPECT_EQ(shown(show.out, "bootargs"), c.setup.bootargs.empty() ? camera_bootargs(1) : c.setup.bootargs);
        if (c.status != 7) {
            EXPECT_FALSE(fresh.exists("/flash.log")) << fresh.read_file("/flash.log");
        }
    }
}

// An image without a root filesystem is the run's refusal on a unit with
// both banks recorded, from either bank, before anything is written.
TEST_F(CameraFixture, ImageWithoutRootFilesystemIsRefusedAsSuch)
{
    for (int bank : {1, 2}) {
        SCOPED_TRACE(bank);
        SimUnit fresh;
        image_path = fresh.path("/dev/shm/updateFM.bin");
        CameraSetup setup;
        setup.bank = bank;
        add_camera(fresh, setup);
        UpgradeImageContents contents = camera_release();
        contents.data[static_cast<int>(ImageKind::fs)].clear();
        contents.versions[static_cast<int>(ImageKind::fs)] = 0;
        fresh.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(contents).bytes);
        RunResult r = run_program({UPDATE_SIM, "-u", image_path}, {"SIM_ROOT=" + fresh.root()});
        EXPECT_EQ(r.status, 246) << r.err;
        EXPECT_EQ(r.err, "No filesys image!\nupdate filesys partition faild!\n");
        EXPECT_EQ(result_log(fresh), std::make_pair(std::string("-10\n"), std::string("update filesys partition faild!\n")));
        EXPECT_FALSE(fresh.exists("/flash.log")) << fresh.read_file("/flash.log");
    }
}

// The boot loader has one copy: one that its partition's good blocks cannot
// hold is refused before the erase, and the unit keeps the one it has.
TEST_F(CameraFixture, BootLoaderTheGoodBlocksCannotHoldLeavesTheOldOneInPlace)
{
    CameraSetup setup;
    setup.uboot_geometry = "bad=1,2,3\n"; // one good block of four
    UpgradeImageContents contents = camera_release();
    contents.with(ImageKind::bld, pattern_bytes(camera_block + 1, 5), make_version(43, 7, 2, 12));
    const UpgradeImage image = camera_with_image(setup, contents);
    const std::size_t entry = image_component(image, ImageKind::bld).size();

    RunResult r = update();
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("Image " + std::to_string(entry) +
                         " bytes, 3 bad block(s), 131072 bytes in good blocks\n"
                         "Input file does not fit into device!\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(result_log(unit), std::make_pair(std::string("2311\n"), std::string("ErrCode(0x00000907) \n")));
    EXPECT_EQ(unit.read_bytes("/dev/mtd0"), camera_old_contents(0));
    EXPECT_EQ(unit.read_file("/flash.log").find("/dev/mtd0 "), std::string::npos);
    RunResult show = run_program({UPDATE_SIM, "--show"});
    EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(1));
}

// A boot setting the command line accepts never keeps a later update from
// switching: what does not fit the update's working copy is not stored.
TEST_F(CameraFixture, AcceptedBootSettingsCanBeUpdated)
{
    for (std::size_t pad : {0u, 1u, 100u}) {
        SCOPED_TRACE(pad);
        SimUnit fresh;
        image_path = fresh.path("/dev/shm/updateFM.bin");
        add_camera(fresh);
        fresh.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
        const std::string bootcmd = camera_bootcmd(1) + std::string(511 - camera_bootcmd(1).size() + pad, ' ');
        RunResult set = run_program({UPDATE_SIM, "--bootcmd", bootcmd}, {"SIM_ROOT=" + fresh.root()});
        RunResult r = run_program({UPDATE_SIM, "-u", image_path}, {"SIM_ROOT=" + fresh.root()});
        EXPECT_EQ(r.status, 0) << r.err;
        RunResult show = run_program({UPDATE_SIM, "--show"}, {"SIM_ROOT=" + fresh.root()});
        if (set.status == 0) {
            std::string want = bootcmd;
            want[want.find("ker1") + 3] = '2';
            EXPECT_EQ(shown(show.out, "bootcmd"), want);
        } else {
            EXPECT_EQ(shown(show.out, "bootcmd"), camera_bootcmd(2));
        }
    }
}

// Flash that hands back other bytes than were written, without an error:
// the read-back's CRC catches it, the run ends with the filesystem's code,
// and the unit keeps booting the running bank.
TEST_F(CameraFixture, ReadBackMismatchEndsTheRunOnTheRunningBank)
{
    CameraSetup setup;
    setup.fs2_geometry = "flip=40\n";
    UpgradeImage image = camera_with_image(setup);
    RunResult r = update();
    EXPECT_EQ(r.status, 0x0E);
    EXPECT_NE(r.out.find("Update fs2 partition:[3]\n"), std::string::npos) << r.out;
    const std::size_t at = r.out.rfind("image_crc = 0x");
    ASSERT_NE(at, std::string::npos) << r.out;
    unsigned computed = 0, expected = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "image_crc = 0x%x, 0x%x", &computed, &expected), 2);
    EXPECT_EQ(expected, image.entry(ImageKind::fs).crc32);
    EXPECT_NE(computed, expected);
    EXPECT_NE(r.err.find("Check flash data crc failed. \n"), std::string::npos) << r.err;
    EXPECT_EQ(result_log(unit), std::make_pair(std::string("1038\n"), std::string("ErrCode(0x0000040e) \n")));
    // The bytes on flash are right; only their reading went wrong.
    EXPECT_EQ(unit.read_bytes("/dev/mtd6"), written_partition(image_component(image, ImageKind::fs), camera_fs_size));

    RunResult show = run_program({UPDATE_SIM, "--show"});
    EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(1));
    EXPECT_EQ(shown(show.out, "bootcmd"), camera_bootcmd(1));
    // Both were rewritten; their records go with a switch that never came.
    EXPECT_EQ(shown(show.out, "fs2"), std::nullopt) << "no record of what fs2 held";
    EXPECT_EQ(shown(show.out, "ker2"), std::nullopt) << "no record before the switch";
    for (int mtd : {3, 5})
        EXPECT_EQ(unit.read_bytes("/dev/mtd" + std::to_string(mtd)), camera_old_contents(mtd));
}

// Power may fail at any flash operation of an update. Whatever the moment,
// the environment the boot loader finds afterwards names one complete bank:
// the old one, or the new one with both partitions written in full. The
// boot-loader partition (one copy) is untouched until the new bank is
// complete, and holds the old or the new boot loader in full except while
// the new one is being written.
TEST_F(CameraFixture, PowerCutAtEveryFlashOperationLeavesOneCompleteBank)
{
    UpgradeImage image = camera_with_image();

    // Each cut starts from a copy of the camera as it was before the update.
    // The copies live in memory: the runs sync, and a disk would make every
    // sync wait for the copy just made.
    char tmpl[] = "/dev/shm/powercut.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    struct Scratch {
        std::string dir;
        ~Scratch() { fs::remove_all(dir); }
    } scratch{tmpl};
    const std::string base = scratch.dir + "/base", cam = scratch.dir + "/camera";
    fs::copy(unit.root(), base, fs::copy_options::recursive);

    // An uncut run tells how many flash operations an update makes.
    RunResult uncut = update();
    ASSERT_EQ(uncut.status, 0) << uncut.err;
    std::string log = unit.read_file("/flash.log");
    const int total = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    // The kernel's, the root filesystem's and the boot loader's blocks and
    // pages, and two saves of both environment copies: 98 operations.
    ASSERT_GT(total, 90);
    // Cuts first_uboot + 1 .. last_uboot fall inside the boot loader's write.
    const auto [first_uboot, last_uboot] = operations_on(flash_operations(unit), "/dev/mtd0");
    ASSERT_GT(first_uboot, 0) << "the release's boot loader qualifies";
    const std::string image_in_cam = cam + "/dev/shm/updateFM.bin";
    auto partition = [&](int mtd) {
        std::string path = cam + "/dev/mtd" + std::to_string(mtd);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        Bytes bytes(fs::file_size(path));
        if (f) {
            bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
            std::fclose(f);
        }
        return bytes;
    };

    const Bytes new_ker = written_partition(image_component(image, ImageKind::ker), camera_ker_size);
    const Bytes new_fs = written_partition(image_component(image, ImageKind::fs), camera_fs_size);
    const Bytes old_uboot = camera_old_contents(0);
    const Bytes new_uboot = written_boot_loader(image_component(image, ImageKind::bld));
    int old_bank = 0, new_bank = 0;
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE("power cut before flash operation " + std::to_string(k));
        fs::remove_all(cam);
        fs::copy(base, cam, fs::copy_options::recursive);
        RunResult cut = run_program({UPDATE_SIM, "-u", image_in_cam},
                                    {"SIM_ROOT=" + cam, "SIM_POWER_CUT=" + std::to_string(k)});
        ASSERT_EQ(cut.status, 137);

        // The next boot: a fresh process loads the environment.
        RunResult show = run_program({UPDATE_SIM, "--show"}, {"SIM_ROOT=" + cam});
        ASSERT_EQ(show.status, 0);
        std::string bootargs = shown(show.out, "bootargs").value_or("(none)");
        std::string bootcmd = shown(show.out, "bootcmd").value_or("(none)");
        const Bytes uboot = partition(0);
        if (k <= first_uboot || k > last_uboot) {
            EXPECT_TRUE(uboot == old_uboot || uboot == new_uboot) << "boot-loader partition half-written";
        }
        if (bootargs == camera_bootargs(1)) {
            ASSERT_EQ(bootcmd, camera_bootcmd(1));
            EXPECT_EQ(partition(3), camera_old_contents(3));
            EXPECT_EQ(partition(5), camera_old_contents(5));
            // The boot loader waits until the new bank is complete.
            if (partition(4) != new_ker || partition(6) != new_fs) {
                EXPECT_EQ(partition(0), camera_old_contents(0));
            }
            ++old_bank;
        } else {
            ASSERT_EQ(bootargs, camera_bootargs(2));
            ASSERT_EQ(bootcmd, camera_bootcmd(2));
            ASSERT_EQ(partition(4), new_ker);
            ASSERT_EQ(partition(6), new_fs);
            ASSERT_EQ(uboot, new_uboot);
            ++new_bank;
        }
    }
    // The switch is the last save (erase and write of the other copy, then
    // of the current one): only cuts after the other copy holds the new
    // settings find the new bank.
    EXPECT_EQ(new_bank, 2);
    EXPECT_EQ(old_bank, total - 2);
}

namespace {

// Peak resident memory (KiB) of one run, from the kernel's accounting.
long peak_rss_kib(const std::vector<std::string>& argv)
{
    std::vector<std::string> command = program_command(argv);
    std::vector<char*> args;
    for (const auto& a : command)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// A camera whose fs2 takes an image of `fs_bytes`, and an image packed by
// mkupfw from sparse component files. Returns the image's path.
std::string big_camera(const SimUnit& unit, std::uint32_t fs_bytes)
{
    add_camera(unit);
    const std::uint32_t part = (fs_bytes + 2 * camera_block) / camera_block * camera_block;
    unit.add_nand(6, 0, camera_block);
    if (truncate(unit.path("/dev/mtd6").c_str(), part) != 0)
        return {};
    unit.write_bytes("/tmp/ker.bin", pattern_bytes(64 * 1024, 2));
    unit.write_file("/tmp/fs.bin", "");
    if (truncate(unit.path("/tmp/fs.bin").c_str(), fs_bytes) != 0)
        return {};
    std::string image = unit.path("/dev/shm/updateFM.bin");
    RunResult r = run_program({MKUPFW, "-o", image, "--ker", unit.path("/tmp/ker.bin"), "--fs", unit.path("/tmp/fs.bin"),
                               "--version-ker", "43.7.0.80", "--version-fs", "43.7.0.80"});
    return r.status == 0 ? image : std::string();
}

} // namespace

TEST(UpdateMemory, PeakIsTheSameForSmallAndLargeImages)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine and shadow memory grow with the work done";
#endif
    long peak[2] = {};
    const std::uint32_t sizes[2] = {4u << 20, 256u << 20};
    for (int i = 0; i < 2; ++i) {
        SimUnit unit;
        std::string image = big_camera(unit, sizes[i] - 64 * 1024 - 2048);
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(fs::file_size(image), sizes[i]);
        peak[i] = peak_rss_kib({UPDATE_SIM, "-u", image});
        ASSERT_GT(peak[i], 0) << "update of " << sizes[i] << " bytes failed";
        EXPECT_EQ(result_log(unit).second, "update success!\n");
    }
    EXPECT_LT(std::abs(peak[1] - peak[0]), 300) << peak[0] << " KiB vs " << peak[1] << " KiB";
}
