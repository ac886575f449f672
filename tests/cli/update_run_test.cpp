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

// The value of `name` in what --show prints of the environment.
std::string shown(const std::string& show_output, const std::string& name)
{
    std::string key = "\n" + name + "=";
    std::size_t at = show_output.find(key);
    if (at == std::string::npos)
        return "(none)";
    at += key.size();
    return show_output.substr(at, show_output.find('\n', at) - at);
}

// The result log: the code block and the message block, each up to its zero.
std::pair<std::string, std::string> result_log(const SimUnit& unit)
{
    std::string log = unit.read_file("/mnt/nand/upfw.log");
    if (log.size() != 512)
        return {"(size " + std::to_string(log.size()) + ")", ""};
    return {std::string(log.c_str()), std::string(log.c_str() + 256)};
}

struct CameraFixture : ::testing::Test {
    SimUnit unit;
    std::string image_path = unit.path("/dev/shm/updateFM.bin");

    UpgradeImage camera_with_image(const CameraSpec& spec = {}, const UpgradeImageContents& ispec = camera_release())
    {
        add_camera(unit, spec);
        UpgradeImage image = make_upgrade_image(ispec);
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
    EXPECT_EQ(unit.read_bytes("/dev/mtd0"), written_partition(image_component(image, ImageKind::bld), camera_uboot_size));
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
    CameraSpec spec;
    spec.bank = 2;
    UpgradeImage image = camera_with_image(spec);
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

TEST_F(CameraFixture, FailuresReachTheResultLogAndTheExitStatus)
{
    struct Case {
        const char* what;
        CameraSpec spec;
        bool big_fs;
        int status;
        std::string code, message;
    };
    CameraSpec mismatch;
    mismatch.bank = 2;
    mismatch.bootargs = camera_bootargs(1);
    CameraSpec nfs;
    nfs.bootargs = "console=ttyAMA0 root=/dev/nfs";
    for (const Case& c : {
             Case{"filesystem too large", {}, true, 7, "3079\n", "ErrCode(0x00000c07) \n"},
             Case{"settings name the running bank wrongly", mismatch, false, 246, "-10\n",
                  "update filesys partition faild!\n"},
             Case{"settings name no filesystem bank", nfs, false, 252, "-4\n", "update ptb partition faild!\n"},
         }) {
        SCOPED_TRACE(c.what);
        SimUnit fresh;
        image_path = fresh.path("/dev/shm/updateFM.bin");
        add_camera(fresh, c.spec);
        UpgradeImageContents ispec = camera_release();
        if (c.big_fs)
            ispec.with(ImageKind::fs, pattern_bytes(camera_fs_size + 1, 3), camera_release_version);
        fresh.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(ispec).bytes);
        RunResult r = update();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(result_log(fresh), std::make_pair(c.code, c.message));
        RunResult show = run_program({UPDATE_SIM, "--show"});
        EXPECT_EQ(shown(show.out, "bootargs"), c.spec.bootargs.empty() ? camera_bootargs(1) : c.spec.bootargs);
    }
}

// Power may fail at any flash operation of an update. Whatever the moment,
// the environment the boot loader finds afterwards names one complete bank:
// the old one, or the new one with both partitions written in full.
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
    ASSERT_GT(total, 100);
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
        std::string bootargs = shown(show.out, "bootargs");
        std::string bootcmd = shown(show.out, "bootcmd");
        if (bootargs == camera_bootargs(1)) {
            ASSERT_EQ(bootcmd, camera_bootcmd(1));
            EXPECT_EQ(partition(3), camera_old_contents(3));
            EXPECT_EQ(partition(5), camera_old_contents(5));
            ++old_bank;
        } else {
            ASSERT_EQ(bootargs, camera_bootargs(2));
            ASSERT_EQ(bootcmd, camera_bootcmd(2));
            ASSERT_EQ(partition(4), new_ker);
            ASSERT_EQ(partition(6), new_fs);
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
