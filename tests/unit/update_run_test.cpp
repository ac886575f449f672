#include "update/flash/update_run.h"

#include "update/bootenv/boot_env.h"
#include "update/flash/partition_table.h"
#include "tests/support/capture_output.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string record_text(const char* name, const ImageEntry& e)
{
    char text[128];
    std::snprintf(text, sizeof text, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name, e.version, e.size, e.date);
    return text;
}

// Every piece appears in `text`, each after the one before.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& pieces)
{
    std::size_t at = 0;
    for (const auto& piece : pieces) {
        std::size_t found = text.find(piece, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): \"" << piece << "\" in:\n" << text;
        at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
}

struct UpdateRunFixture : ::testing::Test {
    std::optional<SimUnit> unit_{std::in_place};
    std::string image_path = unit().path("/dev/shm/updateFM.bin");

    SimUnit& unit() { return *unit_; }
    // A unit of its own for the next case of a table.
    void fresh_unit()
    {
        env_free();
        unit_.reset();
        unit_.emplace();
        image_path = unit().path("/dev/shm/updateFM.bin");
    }
    void camera(const CameraSpec& spec = {})
    {
        add_camera(unit(), spec);
        ASSERT_EQ(env_load(), 0);
    }
    UpgradeImage put_image(const UpgradeImageContents& spec = camera_release())
    {
        UpgradeImage image = make_upgrade_image(spec);
        unit().write_bytes("/dev/shm/updateFM.bin", image.bytes);
        return image;
    }
    Captured run()
    {
        return capture_output([&] { return UPFW_run_update(image_path.c_str()); });
    }
    // What the boot loader would find: the environment loaded aunit().
    std::string stored(const char* name)
    {
        env_free();
        EXPECT_EQ(env_load(), 0);
        const char* v = env_get(name);
        return v ? v : "(none)";
    }
    Bytes partition(int mtd) { return unit().read_bytes("/dev/mtd" + std::to_string(mtd)); }
    void TearDown() override { env_free(); }
};

} // namespace

TEST_F(UpdateRunFixture, FromBank1TheOtherBankIsWrittenAndBootedNext)
{
    camera();
    UpgradeImage image = put_image();
    auto r = run();
    ASSERT_EQ(r.result, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const ImageEntry& bld = image.entry(ImageKind::bld);
    const ImageEntry& ker = image.entry(ImageKind::ker);
    const ImageEntry& fs = image.entry(ImageKind::fs);
    char bld_line[160];
    std::snprintf(bld_line, sizeof bld_line, "1111start to check UPFW_BLD===(%d, %d, 2, 2, %d, %d)\n",
                  static_cast<int>(bld.size), static_cast<int>(bld.offset), static_cast<int>(bld.version),
                  static_cast<int>(make_version(43, 7, 2, 10)));
    char ker_block[400];
    std::snprintf(ker_block, sizeof ker_block,
                  "Update ker2 partition:[2]\ndev \t    = /dev/mtd4\noffset   = 0x%08X\n"
                  "size\t    = 0x%08X (%d K)\naddr\t    = 0x00000000\nflag\t    = 0x00000000\n"
                  "date\t    = 2021/9/27\n\nversion = 43.7.0.80\n\n",
                  ker.offset, ker.size, static_cast<int>(ker.size / 1024));
    EXPECT_TRUE(in_order(r.out, {"\n\nstart UPFW_run_update\n", "Verify image " + image_path + " \n",
                                 "Create file: /mnt/nand/doz2/DOZ_config.bin \n", "Get old ptb information!\n",
                                 "Get mtd device information!\n", "  current is fs1 \n", "  current is ker1 \n",
                                 "bootcmd do not have ip\n", bld_line, "Update uboot partition:[1]\n",
                                 "dev \t    = /dev/mtd0\n", ker_block, "Update fs2 partition:[3]\n",
                                 "dev \t    = /dev/mtd6\n", "\n\n end UPFW_run_update \n"}));
    EXPECT_EQ(r.out.find("partition:[5]"), std::string::npos); // bld2 is another build

    EXPECT_EQ(partition(0), written_partition(image_component(image, ImageKind::bld), camera_uboot_size));
    EXPECT_EQ(partition(4), written_partition(image_component(image, ImageKind::ker), camera_ker_size));
    EXPECT_EQ(partition(6), written_partition(image_component(image, ImageKind::fs), camera_fs_size));
    for (int mtd : {3, 5})
        EXPECT_EQ(partition(mtd), camera_old_contents(mtd)) << mtd;
    EXPECT_EQ(unit().read_bytes("/mnt/nand/doz2/DOZ_config.bin"), image_component(image, ImageKind::tool));

    // Flash order: boot loader, kernel, filesystem.
    std::string log = unit().read_file("/flash.log");
    EXPECT_LT(log.find("/dev/mtd0 "), log.find("/dev/mtd4 "));
    EXPECT_LT(log.find("/dev/mtd4 "), log.find("/dev/mtd6 "));

    EXPECT_EQ(stored("bootargs"), camera_bootargs(2));
    EXPECT_EQ(stored("bootcmd"), camera_bootcmd(2));
    EXPECT_EQ(stored("ker2"), record_text("ker2", ker));
    EXPECT_EQ(stored("fs2"), record_text("fs2", fs));
    EXPECT_EQ(stored("uboot"), record_text("uboot", bld));
    EXPECT_NE(stored("fs1"), record_text("fs1", fs));
}

TEST_F(UpdateRunFixture, FromBank2TheFirstBankIsWritten)
{
    CameraSpec spec;
    spec.bank = 2;
    spec.bootargs = camera_bootargs(2) + " ip=192.168.1.20:::255.255.255.0 quiet";
    camera(spec);
    UpgradeImage image = put_image();
    auto r = run();
    ASSERT_EQ(r.result, 0) << r.out << r.err;
    EXPECT_TRUE(in_order(r.out, {"  current is fs2 \n", "  current is ker2 \n", "bootargs have ip\n",
                                 "Update ker1 partition:[2]\n", "dev \t    = /dev/mtd3\n",
                                 "Update fs1 partition:[3]\n", "dev \t    = /dev/mtd5\n"}));
    EXPECT_EQ(partition(3), written_partition(image_component(image, ImageKind::ker), camera_ker_size));
    EXPECT_EQ(partition(5), written_partition(image_component(image, ImageKind::fs), camera_fs_size));
    for (int mtd : {4, 6})
        EXPECT_EQ(partition(mtd), camera_old_contents(mtd)) << mtd;
    EXPECT_EQ(stored("bootargs"), camera_bootargs(1) + " quiet");
    EXPECT_EQ(stored("bootcmd"), camera_bootcmd(1));
    EXPECT_EQ(stored("fs1"), record_text("fs1", image.entry(ImageKind::fs)));
}

TEST_F(UpdateRunFixture, StaticAddressRemovalWorksOnLongBootArguments)
{
    // Well past 256 characters before the ip= parameter, 480 in all.
    std::string head = camera_bootargs(1) + " mtdparts=" + std::string(280, 'p');
    std::string tail = " tail=" + std::string(60, 't');
    CameraSpec spec;
    spec.bootargs = head + " ip=10.0.0.2::10.0.0.1:255.0.0.0" + tail;
    camera(spec);
    put_image();
    ASSERT_EQ(run().result, 0);
    std::string want = head + tail;
    want[want.find("=fs1") + 3] = '2';
    EXPECT_EQ(stored("bootargs"), want);
}

TEST_F(UpdateRunFixture, StaticAddressAtTheEndStays)
{
    CameraSpec spec;
    spec.bootargs = camera_bootargs(1) + " ip=dhcp";
    camera(spec);
    put_image();
    auto r = run();
    ASSERT_EQ(r.result, 0);
    EXPECT_TRUE(in_order(r.out, {"bootargs have ip\n", "bootargs do not have blank\n"}));
    EXPECT_EQ(stored("bootargs"), camera_bootargs(2) + " ip=dhcp");
}

TEST_F(UpdateRunFixture, BootSettingsThatDoNotFitTheRunningBankStopTheRun)
{
    struct Case {
        const char* what;
        int bank;
        std::string bootargs, bootcmd, cmdline;
        int result;
        std::string err;
    };
    const std::string nfs = "console=ttyAMA0 root=/dev/nfs nfsroot=10.0.0.1:/srv";
    const std::string mismatch = "unknow fs partition or current fs mismatch bootargs fs!\n";
    for (const Case& c : {
             Case{"running fs2, settings name fs1", 2, camera_bootargs(1), "", "", -10, mismatch},
             Case{"running fs1, settings name fs2", 1, camera_bootargs(2), "", "", -10, mismatch},
             Case{"kernel line names no bank", 1, "", "", nfs + "\n", -10, mismatch},
             Case{"no =fs in the settings", 1, nfs, "", "", -4,
                  "cmdline: " + nfs + " \nbootargs not find fs, maybe NFS!\n"},
             Case{"no kernel in the boot command", 1, "", "bootp; bootm", "", -4, " bootcmd is null!\n"},
         }) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        CameraSpec spec;
        spec.bank = c.bank;
        spec.bootargs = c.bootargs;
        spec.bootcmd = c.bootcmd;
        spec.cmdline = c.cmdline;
        camera(spec);
        put_image();
        auto r = run();
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
        // The tool file comes out before the bank is checked; nothing else changes.
        EXPECT_TRUE(unit().exists("/mnt/nand/doz2/DOZ_config.bin"));
        EXPECT_EQ(unit().read_file("/flash.log"), "");
    }
}

TEST_F(UpdateRunFixture, MissingComponents)
{
    struct Case {
        const char* what;
        bool ker, fs;
        int result;
        std::string err;
    };
    for (const Case& c : {Case{"no kernel", false, true, -9, ""},
                          Case{"no filesystem", true, false, -10, "No filesys image!\n"},
                          Case{"neither", false, false, -10, "No filesys image!\n"}}) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        camera();
        UpgradeImageContents spec = camera_release();
        if (!c.ker)
            spec.with(ImageKind::ker, {}, camera_release_version);
        if (!c.fs)
            spec.with(ImageKind::fs, {}, camera_release_version);
        put_image(spec);
        auto r = run();
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(unit().read_file("/flash.log"), ""); // the boot loader is not written either
    }
}

TEST_F(UpdateRunFixture, BootLoaderQualification)
{
    struct Case {
        FirmwareVersion installed, bld, bld2;
        bool bld_written, bld2_written;
    };
    const FirmwareVersion v2_10 = make_version(43, 7, 2, 10);
    for (Case c : {
             Case{v2_10, make_version(43, 7, 2, 12), make_version(43, 7, 3, 12), true, false},
             Case{v2_10, make_version(43, 7, 1, 99), make_version(43, 7, 2, 9), false, false},
             Case{v2_10, make_version(43, 7, 2, 10), make_version(43, 7, 2, 11), true, true},
             Case{v2_10, make_version(43, 6, 2, 99), make_version(43, 8, 2, 0), false, true},
             // No boot-loader record: only a build with third number 0 qualifies,
             // and it is recorded under the partition's own name.
             Case{0, make_version(43, 7, 0, 1), make_version(43, 7, 2, 12), true, false},
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.installed << " " << c.bld << " " << c.bld2);
        fresh_unit();
        CameraSpec spec;
        spec.boot_loader = c.installed;
        camera(spec);
        UpgradeImageContents ispec = camera_release();
        ispec.versions[static_cast<int>(ImageKind::bld)] = c.bld;
        ispec.versions[static_cast<int>(ImageKind::bld2)] = c.bld2;
        UpgradeImage image = put_image(ispec);
        auto r = run();
        ASSERT_EQ(r.result, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Update uboot partition:[1]") != std::string::npos, c.bld_written);
        EXPECT_EQ(r.out.find("Update uboot partition:[5]") != std::string::npos, c.bld2_written);
        Bytes uboot = partition(0);
        if (c.bld2_written)
            EXPECT_EQ(uboot, written_partition(image_component(image, ImageKind::bld2), camera_uboot_size));
        else if (c.bld_written)
            EXPECT_EQ(uboot, written_partition(image_component(image, ImageKind::bld), camera_uboot_size));
        else
            EXPECT_EQ(uboot, camera_old_contents(0));
        if (c.bld2_written || c.bld_written) {
            EXPECT_EQ(stored("uboot"),
                      record_text("uboot", image.entry(c.bld2_written ? ImageKind::bld2 : ImageKind::bld)));
        }
    }
}

TEST_F(UpdateRunFixture, FilesystemTooLargeAfterTheKernelWasRecorded)
{
    camera();
    UpgradeImageContents spec = camera_release();
    spec.with(ImageKind::fs, pattern_bytes(camera_fs_size + 1, 7), camera_release_version);
    UpgradeImage image = put_image(spec);
    auto r = run();
    EXPECT_EQ(r.result, 0xC07);
    EXPECT_TRUE(in_order(r.err, {"Input file does not fit into device!\n"}));
    EXPECT_EQ(partition(4), written_partition(image_component(image, ImageKind::ker), camera_ker_size));
    EXPECT_EQ(partition(6), camera_old_contents(6)); // refused before the erase
    EXPECT_EQ(stored("ker2"), record_text("ker2", image.entry(ImageKind::ker)));
    EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
    EXPECT_EQ(stored("bootcmd"), camera_bootcmd(1));
}

TEST_F(UpdateRunFixture, WriterAndCheckerCodesCarryThePartitionBit)
{
    struct Case {
        const char* what;
        std::string fs2_geometry;
        int result;
    };
    for (const Case& c : {Case{"filesystem page write fails", "write_fail=3\n", 0xC0A},
                          Case{"filesystem erase fails", "erase_fail=5\n", 0xC01},
                          Case{"filesystem page cannot be read back", "read_fail=1\n", 0x40C},
                          Case{"filesystem reads back one bit wrong", "flip=1\n", 0x40E}}) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        CameraSpec spec;
        spec.fs2_geometry = c.fs2_geometry;
        camera(spec);
        put_image();
        EXPECT_EQ(run().result, c.result);
        EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
    }
}

TEST_F(UpdateRunFixture, BrokenImageIsRefusedBeforeAnything)
{
    camera();
    UpgradeImage image = put_image();
    image.bytes[image.entry(ImageKind::fs).offset + 10] ^= 0x40;
    unit().write_bytes("/dev/shm/updateFM.bin", image.bytes);
    auto r = run();
    EXPECT_EQ(r.result, -2);
    EXPECT_TRUE(in_order(r.err, {"Verify update firmware faild!\n"}));
    EXPECT_FALSE(unit().exists("/mnt/nand/doz2/DOZ_config.bin"));
    EXPECT_EQ(unit().read_file("/flash.log"), "");
}

TEST_F(UpdateRunFixture, UnitProblemsBeforeAndDuringTheWrites)
{
    struct Case {
        const char* what;
        std::function<void(SimUnit&)> spoil;
        int result;
        std::string err_end;
        bool flash_written;
    };
    const std::string long_args = "bootargs=" + camera_bootargs(1) + " " + std::string(450, 'x');
    for (const Case& c : {
             Case{"tool file cannot be created",
                  [](SimUnit& u) { u.make_dir("/mnt/nand/doz2/DOZ_config.bin"); }, -1,
                  "Read tool failed!!!!: Is a directory\n", false},
             Case{"no partition table", [](SimUnit& u) { u.remove("/proc/mtd"); }, -4, "get_mtd_info faild!\n",
                  false},
             Case{"boot arguments too long for the table",
                  [&](SimUnit& u) { add_env(u, {long_args, "bootcmd=" + camera_bootcmd(1)}); }, -4,
                  "flprog_get_part_table faild!\n", false},
             Case{"ker2 not in the partition table",
                  [](SimUnit& u) {
                      std::string t = u.read_file("/proc/mtd");
                      t.erase(t.find("mtd4:"), t.find('\n', t.find("mtd4:")) + 1 - t.find("mtd4:"));
                      u.write_file("/proc/mtd", t);
                  },
                  0xA02, "open flash: Is a directory\n", true},
         }) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        add_camera(unit());
        c.spoil(unit());
        ASSERT_EQ(env_load(), 0);
        put_image();
        auto r = run();
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
        EXPECT_EQ(unit().read_file("/flash.log").empty(), !c.flash_written);
        EXPECT_EQ(stored("bootargs").substr(0, 60), camera_bootargs(1).substr(0, 60));
    }
}

TEST_F(UpdateRunFixture, StoringTheBootSettingsFails)
{
    // The boot command ends in "ker", so switching it adds a digit; the
    // environment is filled to the last byte, so that digit no longer fits.
    // The records written before keep their length and still fit.
    CameraSpec spec;
    spec.bootcmd = "nboot 0x82000000 ker";
    UpgradeImageContents ispec = camera_release();
    ispec.with(ImageKind::bld, {}, 0);
    UpgradeImage image = make_upgrade_image(ispec);
    for (const char* name : {"ker2", "fs2"}) {
        const ImageEntry& e = image.entry(std::string(name) == "ker2" ? ImageKind::ker : ImageKind::fs);
        spec.extra_env.push_back(std::string(name) + "=" + record_text(name, e));
    }
    std::size_t used = 1; // the closing zero byte
    for (const auto& e : camera_env(spec))
        used += e.size() + 1;
    spec.extra_env.push_back("filler=" + std::string(0x40000 - 5 - used - 8, 'f'));
    camera(spec);
    unit().write_bytes("/dev/shm/updateFM.bin", image.bytes);
    auto r = run();
    EXPECT_EQ(r.result, 18) << r.err;
    EXPECT_TRUE(in_order(r.err, {"set boot args  faild!\n"}));
    EXPECT_EQ(partition(6), written_partition(image_component(image, ImageKind::fs), camera_fs_size));
    EXPECT_EQ(stored("bootcmd"), "nboot 0x82000000 ker");
    EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
}

TEST(MakeDirs, CreatesEveryMissingLevel)
{
    SimUnit unit;
    std::string base = unit.path("/mnt/nand");
    EXPECT_EQ(make_dirs((base + "/a/b/c").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((base + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(make_dirs((base + "/a/b/c").c_str()), 0); // already there
    EXPECT_EQ(make_dirs((base + "/a/b/c/").c_str()), 0);

    EXPECT_EQ(make_dirs(nullptr), -1);
    unit.write_file("/mnt/nand/file", "x");
    EXPECT_EQ(make_dirs((base + "/file/d").c_str()), -1);
    // A link to a directory does not count as one.
    ASSERT_EQ(symlink((base + "/a").c_str(), (base + "/link").c_str()), 0);
    EXPECT_EQ(make_dirs((base + "/link/x").c_str()), -1);
    // Longer than the 255 characters it works with: refused, nothing made.
    std::string deep = base + "/" + std::string(300, 'd');
    EXPECT_EQ(make_dirs(deep.c_str()), -1);
}
