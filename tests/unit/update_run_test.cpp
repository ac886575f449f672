#include "update/flash/update_run.h"

#include "update/bootenv/boot_env.h"
#include "update/flash/partition_table.h"
#include "update/flash/tool_file.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/capture_output.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/stored_env.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every piece appears in `text`, each after the one before.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& pieces)
{
    std::size_t at = 0;
    for (const auto& piece : pieces) {
        std::size_t found = text.find(piece, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): \"" << piece << "\" in:\n" << text;
        // Continues behind the match, so two pieces cannot share characters and a repeated piece
        // must really appear twice.
        at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
}

struct UpdateRunFixture : ::testing::Test, OwnEnv {
    // Optional so that fresh_unit() can replace it within one test. It must stay declared before
    // image_path, whose initialiser already asks the unit for a path.
    std::optional<SimUnit> unit_{std::in_place};
    std::string image_path = unit().path("/dev/shm/updateFM.bin");

    SimUnit& unit() { return *unit_; }
    // A unit of its own for the next case of a table.
    void fresh_unit()
    {
        renew_env();
        unit_.reset();
        unit_.emplace();
        image_path = unit().path("/dev/shm/updateFM.bin");
    }
    void camera(const CameraSetup& setup = {})
    {
        add_camera(unit(), setup);
        ASSERT_EQ(env_load(env), 0);
    }
    UpgradeImage put_image(const UpgradeImageContents& contents = camera_release())
    {
        UpgradeImage image = make_upgrade_image(contents);
        unit().write_bytes("/dev/shm/updateFM.bin", image.bytes);
        return image;
    }
    Captured run()
    {
        return capture_output([&] {
            return UPFW_run_update(env, ImageSource(image_path.c_str()), test_stream_buffer());
        });
    }
    // The release run on a camera of its own with these boot settings.
    Captured run_on_fresh_camera(int bank, const std::string& bootargs, const std::string& bootcmd,
                                 const std::string& cmdline = {})
    {
        CameraSetup setup;
        setup.bank = bank;
        setup.bootargs = bootargs;
        setup.bootcmd = bootcmd;
        setup.cmdline = cmdline;
        fresh_unit();
        camera(setup);
        put_image();
        return run();
    }
    std::string stored(const char* name) { return stored_env(env, name); }
    Bytes partition(int mtd) { return unit().read_bytes("/dev/mtd" + std::to_string(mtd)); }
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
                                 "bootcmd do not have ip\n", bld_line, ker_block, "Update fs2 partition:[3]\n",
                                 "dev \t    = /dev/mtd6\n", "Update uboot partition:[1]\n",
                                 "dev \t    = /dev/mtd0\n", "\n\n end UPFW_run_update \n"}));
    EXPECT_EQ(r.out.find("partition:[5]"), std::string::npos); // bld2 is another build

    EXPECT_EQ(partition(0), written_boot_loader(image_component(image, ImageKind::bld)));
    EXPECT_EQ(partition(4), written_partition(image_component(image, ImageKind::ker), camera_ker_size));
    EXPECT_EQ(partition(6), written_partition(image_component(image, ImageKind::fs), camera_fs_size));
    for (int mtd : {3, 5})
        EXPECT_EQ(partition(mtd), camera_old_contents(mtd)) << mtd;
    EXPECT_EQ(unit().read_bytes("/mnt/nand/doz2/DOZ_config.bin"), image_component(image, ImageKind::tool));

    // Flash order: kernel, filesystem, boot loader.
    std::string log = unit().read_file("/flash.log");
    EXPECT_LT(log.find("/dev/mtd4 "), log.find("/dev/mtd6 "));
    EXPECT_LT(log.find("/dev/mtd6 "), log.find("/dev/mtd0 "));

    EXPECT_EQ(stored("bootargs"), camera_bootargs(2));
    EXPECT_EQ(stored("bootcmd"), camera_bootcmd(2));
    EXPECT_EQ(stored("ker2"), record_text("ker2", ker));
    EXPECT_EQ(stored("fs2"), record_text("fs2", fs));
    EXPECT_EQ(stored("uboot"), record_text("uboot", bld));
    EXPECT_NE(stored("fs1"), record_text("fs1", fs));
}

TEST_F(UpdateRunFixture, FromBank2TheFirstBankIsWritten)
{
    CameraSetup setup;
    setup.bank = 2;
    // The static address sits in the middle here, with a blank and another parameter after it. The
    // run drops it while switching banks, so the stored text ends in " quiet" directly after the
    // bank 1 arguments.
    setup.bootargs = camera_bootargs(2) + " ip=192.168.1.20:::255.255.255.0 quiet";
    camera(setup);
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

// A static ip= parameter goes from the boot arguments, also far into long
// ones; one at the very end stays.
TEST_F(UpdateRunFixture, StaticAddressInTheBootArguments)
{
    // Well past 256 characters before the ip= parameter, 480 in all.
    const std::string head = camera_bootargs(1) + " mtdparts=" + std::string(280, 'p');
    const std::string tail = " tail=" + std::string(60, 't');
    std::string long_want = head + tail;
    long_want[long_want.find("=fs1") + 3] = '2';
    struct Case {
        std::string bootargs;
        std::vector<std::string> out; // in this order
        std::string want;
    };
    const Case cases[] = {
        {head + " ip=10.0.0.2::10.0.0.1:255.0.0.0" + tail, {}, long_want},
        {camera_bootargs(1) + " ip=dhcp", {"bootargs have ip\n", "bootargs do not have blank\n"},
         camera_bootargs(2) + " ip=dhcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        CameraSetup setup;
        setup.bootargs = c.bootargs;
        fresh_unit();
        camera(setup);
        put_image();
        auto r = run();
        ASSERT_EQ(r.result, 0);
        EXPECT_TRUE(in_order(r.out, c.out));
        EXPECT_EQ(stored("bootargs"), c.want);
    }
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
             // The run writes the other bank's kernel: one the boot command
             // loads now must not be it.
             Case{"running bank 1, boot command loads ker2", 1, "", camera_bootcmd(2), "", -10, mismatch},
             Case{"running bank 2, boot command loads ker1", 2, "", camera_bootcmd(1), "", -10, mismatch},
             Case{"only a variable starts with ker", 1, "",
                  "setenv kerneladdr 0x82000000; bootm ${kerneladdr}", "", -4, " bootcmd is null!\n"},
             Case{"ker without its digit", 1, "", "nand read 0x82000000 ker 0x400000; bootm", "", -4,
                  " bootcmd is null!\n"},
             Case{"ker with two digits", 1, "", "nand read 0x82000000 ker12 0x400000; bootm", "", -4,
                  " bootcmd is null!\n"},
             Case{"=fs not followed by a bank", 1, "console=ttyAMA0 root=fsroot ubi.mtd=fs12", "", "", -4,
                  "cmdline: console=ttyAMA0 root=fsroot ubi.mtd=fs12 \nbootargs not find fs, maybe NFS!\n"},
             // The static address goes from the settings after the switch.
             Case{"bank named only inside the static address", 1, "console=ttyAMA0 ip=dhcp,cam=fs1 quiet", "", "",
                  -10, mismatch},
             Case{"after the address, the running bank is named", 1,
                  "console=ttyAMA0 ip=dhcp,cam=fs1 ubi.mtd=fs1 root=ubi0:rootfs", "", "", -10, mismatch},
         }) {
        SCOPED_TRACE(c.what);
        auto r = run_on_fresh_camera(c.bank, c.bootargs, c.bootcmd, c.cmdline);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
        // Nothing changes, the tool file included: it is placed only after
        // every partition is written.
        EXPECT_FALSE(unit().exists("/mnt/nand/doz2/DOZ_config.bin"));
        EXPECT_EQ(unit().read_file("/flash.log"), "");
    }
}

// The bank digits switched are those of the partition names, not of the
// first "ker" or "=fs" in the text.
TEST_F(UpdateRunFixture, TheSwitchEditsThePartitionNames)
{
    struct Case {
        int bank;
        std::string bootargs, bootcmd, want_bootargs, want_bootcmd;
    };
    const std::string kerneladdr = "setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker%d 0x400000; "
                                   "bootm ${kerneladdr}";
    // Puts the bank number in place of the two characters %d. The text must contain that mark,
    // because replace throws when find returns npos.
    auto with_bank = [](std::string text, int bank) {
        text.replace(text.find("%d"), 2, std::to_string(bank));
        return text;
    };
    // The first case has kerneladdr ahead of the real name ker1 and root=fsroot ahead of
    // ubi.mtd=fs1. The second runs from bank 2 and has near misses, fs1x, mker1 and ker_1, which
    // must stay as they are, while ker2 is recognised although a semicolon follows it instead of a
    // blank.
    for (const Case& c : {
             Case{1, "root=fsroot ubi.mtd=fs1 quiet", with_bank(kerneladdr, 1), "root=fsroot ubi.mtd=fs2 quiet",
                  with_bank(kerneladdr, 2)},
             Case{2, "x=fs1x ubi.mtd=fs2", "nand read mker1 ker_1 ker2;boot", "x=fs1x ubi.mtd=fs1",
                  "nand read mker1 ker_1 ker1;boot"},
         }) {
        SCOPED_TRACE(c.bootcmd);
        auto r = run_on_fresh_camera(c.bank, c.bootargs, c.bootcmd);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(stored("bootargs"), c.want_bootargs);
        EXPECT_EQ(stored("bootcmd"), c.want_bootcmd);
    }
}

// Kernel and filesystem are both required, and the run checks for them before it touches the
// flash. With both missing the result is that of the filesystem, -10, and not the kernel's -9.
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
        UpgradeImageContents contents = camera_release();
        // A component with no bytes counts as missing, even though its entry still carries a
        // version.
        if (!c.ker)
            contents.with(ImageKind::ker, {}, camera_release_version);
        if (!c.fs)
            contents.with(ImageKind::fs, {}, camera_release_version);
        put_image(contents);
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
             // Both qualify: only the one that ends on flash is written.
             Case{v2_10, make_version(43, 7, 2, 10), make_version(43, 7, 2, 11), false, true},
             Case{v2_10, make_version(43, 6, 2, 99), make_version(43, 8, 2, 0), false, true},
             // Another platform's boot loader, whatever its other numbers.
             Case{v2_10, make_version(44, 7, 2, 12), make_version(44, 0, 3, 0), false, false},
             Case{v2_10, make_version(44, 0, 2, 0), make_version(255, 7, 2, 10), false, false},
             // No boot-loader record: no platform to match, nothing qualifies.
             Case{0, make_version(43, 7, 0, 1), make_version(43, 7, 2, 12), false, false},
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.installed << " " << c.bld << " " << c.bld2);
        fresh_unit();
        CameraSetup setup;
        setup.boot_loader = c.installed;
        camera(setup);
        UpgradeImageContents contents = camera_release();
        contents.versions[static_cast<int>(ImageKind::bld)] = c.bld;
        contents.versions[static_cast<int>(ImageKind::bld2)] = c.bld2;
        UpgradeImage image = put_image(contents);
        auto r = run();
        ASSERT_EQ(r.result, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Update uboot partition:[1]") != std::string::npos, c.bld_written);
        EXPECT_EQ(r.out.find("Update uboot partition:[5]") != std::string::npos, c.bld2_written);
        Bytes uboot = partition(0);
        if (c.bld2_written)
            EXPECT_EQ(uboot, written_boot_loader(image_component(image, ImageKind::bld2)));
        else if (c.bld_written)
            EXPECT_EQ(uboot, written_boot_loader(image_component(image, ImageKind::bld)));
        else
            EXPECT_EQ(uboot, camera_old_contents(0));
        if (c.bld2_written || c.bld_written) {
            EXPECT_EQ(stored("uboot"),
                      record_text("uboot", image.entry(c.bld2_written ? ImageKind::bld2 : ImageKind::bld)));
        }
        // The partition is erased once at most: one brick window.
        const std::string log = unit().read_file("/flash.log");
        std::size_t erases = 0;
        for (std::size_t at = 0; (at = log.find("erase /dev/mtd0 0x0 ", at)) != std::string::npos; ++at)
            ++erases;
        EXPECT_EQ(erases, c.bld2_written || c.bld_written ? 1u : 0u);
    }
}

// Every entry is checked against its partition before anything is written:
// the kernel, which fits, is not written either.
TEST_F(UpdateRunFixture, FilesystemTooLargeIsRefusedBeforeAnythingIsWritten)
{
    camera();
    UpgradeImageContents contents = camera_release();
    contents.with(ImageKind::fs, pattern_bytes(camera_fs_size + 1, 7), camera_release_version);
    put_image(contents);
    const std::string ker2_record = stored("ker2");
    auto r = run();
    EXPECT_EQ(r.result, 0xC07);
    EXPECT_TRUE(in_order(r.err, {"Input file does not fit into device!\n"}));
    EXPECT_EQ(unit().read_file("/flash.log"), "");
    for (int mtd : {0, 3, 4, 5, 6})
        EXPECT_EQ(partition(mtd), camera_old_contents(mtd)) << mtd;
    EXPECT_FALSE(unit().exists("/mnt/nand/doz2/DOZ_config.bin"));
    EXPECT_EQ(stored("ker2"), ker2_record);
    EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
    EXPECT_EQ(stored("bootcmd"), camera_bootcmd(1));
}

// The tool file is placed once every partition is written and read back:
// a run refused or failed before that leaves the old one as it was.
TEST_F(UpdateRunFixture, ARunThatEndsEarlyLeavesTheToolFileAsItWas)
{
    struct Case {
        const char* what;
        CameraSetup setup;
        int result;
    };
    CameraSetup mismatch;
    mismatch.bank = 2;
    mismatch.bootargs = camera_bootargs(1);
    CameraSetup write_fails;
    // fs2 gives out at its fourth page (after its 16 erases), the mark of
    // the block included.
    write_fails.fs2_geometry = "fail_after=19\n";
    CameraSetup read_back_fails;
    read_back_fails.fs2_geometry = "flip=1\n";
    for (const Case& c : {Case{"settings name the idle bank", mismatch, -10},
                          Case{"filesystem page write fails", write_fails, 0xC0A},
                          Case{"filesystem reads back one bit wrong", read_back_fails, 0x40E}}) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        camera(c.setup);
        unit().make_dir("/mnt/nand/doz2");
        unit().write_file("/mnt/nand/doz2/DOZ_config.bin", "the old release's tool\n");
        put_image();
        auto r = run();
        EXPECT_EQ(r.result, c.result) << r.err;
        EXPECT_EQ(unit().read_file("/mnt/nand/doz2/DOZ_config.bin"), "the old release's tool\n");
        for (const auto& e : std::filesystem::directory_iterator(unit().path("/mnt/nand/doz2")))
            EXPECT_EQ(e.path().filename(), "DOZ_config.bin"); // no copy left beside it
    }
}

TEST_F(UpdateRunFixture, WriterAndCheckerCodesCarryThePartitionBit)
{
    struct Case {
        const char* what;
        std::string fs2_geometry;
        int result;
    };
    // fail_after: the device gives out (a block cannot be marked bad either)
    // at its fourth page after its 16 erases, or at its sixth erase.
    for (const Case& c : {Case{"filesystem page write fails", "fail_after=19\n", 0xC0A},
                          Case{"filesystem erase fails", "fail_after=5\n", 0xC01},
                          Case{"filesystem page cannot be read back", "read_fail=1\n", 0x40C},
                          Case{"filesystem reads back one bit wrong", "flip=1\n", 0x40E}}) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        CameraSetup setup;
        setup.fs2_geometry = c.fs2_geometry;
        camera(setup);
        put_image();
        EXPECT_EQ(run().result, c.result);
        EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
    }
}

TEST_F(UpdateRunFixture, BrokenImageIsRefusedBeforeAnything)
{
    camera();
    UpgradeImage image = put_image();
    // Flips a single bit inside the filesystem data and leaves the header alone, so only a check
    // of the contents can notice it.
    image.bytes[image.entry(ImageKind::fs).offset + 10] ^= 0x40;
    unit().write_bytes("/dev/shm/updateFM.bin", image.bytes);
    auto r = run();
    EXPECT_EQ(r.result, -2);
    EXPECT_TRUE(in_order(r.err, {"Verify update firmware faild!\n"}));
    // The tool file is the first thing a run creates. Its absence shows that the image was refused
    // before any step that changes the unit.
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
                  // Found when every entry is checked against where it goes,
                  // before the mark of the bank is stored.
                  0xA02, "open flash: Is a directory\n", false},
         }) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        add_camera(unit());
        c.spoil(unit());
        ASSERT_EQ(env_load(env), 0);
        put_image();
        auto r = run();
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
        EXPECT_EQ(unit().read_file("/flash.log").empty(), !c.flash_written);
        for (int mtd : {0, 3, 4, 5, 6})
            EXPECT_EQ(partition(mtd), camera_old_contents(mtd)) << mtd;
        EXPECT_EQ(stored("bootargs").substr(0, 60), camera_bootargs(1).substr(0, 60));
    }
}

TEST_F(UpdateRunFixture, StoringTheBootSettingsFails)
{
    // Both environment devices give out at the last save, the one of the
    // boot settings, after the partitions and their records were stored.
    UpgradeImageContents contents = camera_release();
    contents.with(ImageKind::bld, {}, 0);
    camera();
    put_image(contents);
    ASSERT_EQ(run().result, 0);
    const std::string log = unit().read_file("/flash.log");
    auto operations = [&](const std::string& node) {
        std::size_t n = 0;
        for (std::size_t at = log.find(" " + node + " "); at != std::string::npos;
             at = log.find(" " + node + " ", at + 1))
            ++n;
        return n;
    };
    const std::size_t env1 = operations("/dev/mtd1"), env2 = operations("/dev/mtd2");

    fresh_unit();
    camera();
    UpgradeImage image = put_image(contents);
    for (auto [mtd, count] : {std::pair{1, env1}, std::pair{2, env2}}) {
        std::string geometry = "/dev/mtd" + std::to_string(mtd) + ".geometry";
        // Each copy is erased and written once per save.
        unit().write_file(geometry, unit().read_file(geometry) + "fail_after=" + std::to_string(count - 2) + "\n");
    }
    auto r = run();
    EXPECT_EQ(r.result, 18) << r.err;
    EXPECT_TRUE(in_order(r.err, {"set boot args  faild!\n"}));
    EXPECT_EQ(partition(6), written_partition(image_component(image, ImageKind::fs), camera_fs_size));
    // The records go with the settings: neither reached the flash.
    EXPECT_EQ(stored("fs2"), "(none)");
    EXPECT_EQ(stored("bootcmd"), camera_bootcmd(1));
    EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
}

// An entry the verification skips for its empty name is treated as absent:
// its bytes were never checked, so they must not reach the flash.
TEST_F(UpdateRunFixture, EntriesTheVerificationSkipsAreNeverWritten)
{
    struct Case {
        ImageKind kind;
        int mtd;
        int result;
        std::string err;
    };
    // A missing boot loader is no error, so those runs succeed without it. The kernel and
    // filesystem are required, so leaving them out gives the same codes as an image that has none,
    // -9 and -10.
    for (const Case& c : {Case{ImageKind::bld, 0, 0, ""}, Case{ImageKind::bld2, 0, 0, ""},
                          Case{ImageKind::ker, 4, -9, ""}, Case{ImageKind::fs, 6, -10, "No filesys image!\n"}}) {
        SCOPED_TRACE(image_kind_names[static_cast<int>(c.kind)]);
        fresh_unit();
        camera();
        UpgradeImageContents contents = camera_release();
        if (c.kind == ImageKind::bld2) { // the one that qualifies
            contents.versions[static_cast<int>(ImageKind::bld)] = make_version(43, 7, 1, 12);
            contents.versions[static_cast<int>(ImageKind::bld2)] = make_version(43, 7, 2, 12);
        }
        UpgradeImage image = put_image(contents);
        ImageEntry& e = image.header.entry(c.kind);
        e.name.fill('\0');
        image.bytes[e.offset + 100] ^= 0x01; // corrupt, and nobody checks it
        // The name was cleared only in the decoded header. Encoding it back into the first bytes
        // of the image is what makes the change reach the file, so it must happen before the image
        // is stored again.
        encode_image_header(image.header,
                            std::span<std::uint8_t, image_header_size>(image.bytes.data(), image_header_size));
        unit().write_bytes("/dev/shm/updateFM.bin", image.bytes);
        auto r = run();
        EXPECT_EQ(r.result, c.result) << r.err;
        EXPECT_EQ(r.err, c.err);
        std::string log = unit().read_file("/flash.log");
        EXPECT_EQ(log.find("/dev/mtd" + std::to_string(c.mtd) + " "), std::string::npos) << log;
        EXPECT_EQ(partition(c.mtd), camera_old_contents(c.mtd));
        // With an optional entry skipped, the run still completes and switches to bank 2. With a
        // required one skipped, it stops before the first flash operation.
        if (c.result == 0)
            EXPECT_EQ(stored("bootargs"), camera_bootargs(2));
        else
            EXPECT_EQ(log, "");
    }
}

namespace {

// Erases of the environment's copies in a run: they grow with its saves.
int env_erases(const std::string& flash_log)
{
    int n = 0;
    for (std::size_t at = 0; (at = flash_log.find("erase /dev/mtd", at)) != std::string::npos; ++at) {
        // "erase /dev/mtd" is 14 characters long, so the character at offset 14 is the first digit
        // of the device number; 1 and 2 are the two copies of the environment.
        char dev = flash_log[at + 14];
        n += dev == '1' || dev == '2';
    }
    return n;
}

} // namespace

// A boot-loader partition that already holds the entry's bytes is neither
// erased nor written; its record is stored as after a write, in the save
// that switches, which every run makes.
TEST_F(UpdateRunFixture, BootLoaderAlreadyInPlaceIsNotRewritten)
{
    // What a run does to the environment without any boot loader.
    camera();
    UpgradeImageContents no_bld = camera_release();
    no_bld.with(ImageKind::bld, {}, make_version(43, 7, 2, 12));
    put_image(no_bld);
    ASSERT_EQ(run().result, 0);
    const int erases_without = env_erases(unit().read_file("/flash.log"));
    ASSERT_GT(erases_without, 0);

    UpgradeImage image = make_upgrade_image(camera_release());
    const ImageEntry& bld = image.entry(ImageKind::bld);
    const Bytes in_place = written_boot_loader(image_component(image, ImageKind::bld));
    for (bool record_equal : {true, false}) {
        SCOPED_TRACE(record_equal ? "record already equal" : "record differs");
        fresh_unit();
        CameraSetup setup;
        setup.boot_loader = make_version(43, 7, 2, 12);
        if (record_equal)
            setup.extra_env.push_back("uboot=" + record_text("uboot", bld));
        camera(setup);
        unit().write_bytes("/dev/mtd0", in_place);
        unit().write_bytes("/dev/shm/updateFM.bin", image.bytes);
        auto r = run();
        ASSERT_EQ(r.result, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(in_order(r.out, {"Update uboot partition:[1]\n", "dev \t    = /dev/mtd0\n",
                                     "uboot already holds this image, write skipped\n",
                                     "\n\n end UPFW_run_update \n"}));
        std::string log = unit().read_file("/flash.log");
        EXPECT_EQ(log.find("/dev/mtd0 "), std::string::npos) << log;
        EXPECT_EQ(partition(0), in_place);
        EXPECT_EQ(env_erases(log), erases_without);
        EXPECT_EQ(stored("uboot"), record_text("uboot", bld));
        EXPECT_EQ(stored("bootargs"), camera_bootargs(2));
    }
}

// The boot loader is written last, after the new bank is written and
// verified: a failed bank write leaves it untouched.
TEST_F(UpdateRunFixture, BootLoaderIsWrittenAfterTheNewBank)
{
    camera();
    UpgradeImage image = put_image();
    ASSERT_EQ(run().result, 0);
    std::string log = unit().read_file("/flash.log");
    EXPECT_LT(log.find("/dev/mtd4 "), log.find("/dev/mtd6 "));
    EXPECT_LT(log.find("/dev/mtd6 "), log.find("/dev/mtd0 "));
    EXPECT_EQ(partition(0), written_boot_loader(image_component(image, ImageKind::bld)));

    // The old boot loader stays, and so does its record: the next install
    // of the same image still qualifies its boot loader and writes it.
    // fail_after: fs2 gives out at its fourth page, the block's mark included.
    for (const char* fault : {"fail_after=19\n", "read_fail=1\n"}) {
        SCOPED_TRACE(fault);
        fresh_unit();
        CameraSetup setup;
        setup.fs2_geometry = fault;
        camera(setup);
        put_image();
        EXPECT_NE(run().result, 0);
        EXPECT_EQ(unit().read_file("/flash.log").find("/dev/mtd0 "), std::string::npos);
        EXPECT_EQ(partition(0), camera_old_contents(0));
        EXPECT_EQ(camera_entry(setup, "uboot"), stored("uboot"));
        EXPECT_EQ(stored("ker2"), "(none)");
        EXPECT_EQ(stored("fs2"), "(none)");

        const std::string geometry = unit().read_file("/dev/mtd6.geometry");
        unit().write_file("/dev/mtd6.geometry", geometry.substr(0, geometry.rfind(fault)));
        image = put_image();
        EXPECT_EQ(run().result, 0);
        EXPECT_EQ(partition(0), written_boot_loader(image_component(image, ImageKind::bld)));
        EXPECT_EQ(stored("uboot"), record_text("uboot", image.entry(ImageKind::bld)));
    }

    // A boot loader that fails after that still fails the run, with the
    // boot settings left on the running bank: uboot gives out at its second
    // page (after one erase), refusing the mark of the block as well.
    fresh_unit();
    camera();
    unit().write_file("/dev/mtd0.geometry", unit().read_file("/dev/mtd0.geometry") + "fail_after=2\n");
    image = put_image();
    auto r = run();
    EXPECT_EQ(r.result, 0x90A);
    EXPECT_TRUE(in_order(r.err, {"Pwrite file to mtd fail.\n"}));
    EXPECT_EQ(partition(4), written_partition(image_component(image, ImageKind::ker), camera_ker_size));
    EXPECT_EQ(partition(6), written_partition(image_component(image, ImageKind::fs), camera_fs_size));
    EXPECT_EQ(stored("fs2"), "(none)");
    EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
    EXPECT_EQ(stored("bootcmd"), camera_bootcmd(1));
}

// Works on real paths inside the unit's directory, which is why the base comes from unit.path()
// and plain stat() can check the result. Levels that already exist are accepted, so a repeated
// call succeeds, with or without a slash at the end. A null path and a regular file in the middle
// of the path both give -1.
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
