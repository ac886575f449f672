#include "update/cli/boot_settings.h"

#include "tests/support/own_env.h"
#include "tests/support/capture_output.h"
#include "tests/support/env_image.h"
#include "tests/support/listed_records.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/steps.h"
#include "update/flash/partition_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The complete text expected when a switch to bank 2 finds no usable file system name in bootargs.
constexpr const char* default_bootargs_fs2 =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";

// A unit with a small environment, loaded.
class BootSettings : public testing::Test, protected OwnEnv {
protected:
    void SetUp() override
    {
        // Both banks hold a system: the switch may point at either.
        add_camera_flash(unit);
        add_env(unit, {"bootdelay=1"});
        setenv("SIM_TIME_SCALE", "100000", 1);
        reload();
    }
    void TearDown() override { unsetenv("SIM_TIME_SCALE"); }

    // Forgets the environment in memory and loads it from flash again.
    void reload()
    {
        renew_env();
        ASSERT_EQ(env_load(env), 0);
    }

    void set(const char* name, const char* value) { ASSERT_EQ(env_set(env, name, value), 0) << name; }

    std::string get(const char* name)
    {
        const char* value = env_get(env, name);
        return value ? value : "(absent)";
    }

    // The log does not exist until something is written, so a missing file counts as empty.
    std::string flash_log() const { return unit.exists("/flash.log") ? unit.read_file("/flash.log") : ""; }
    std::string commands_log() const
    {
        return unit.exists("/commands.log") ? unit.read_file("/commands.log") : "";
    }

    SimUnit unit;
};

TEST_F(BootSettings, EveryTextSettingStoresItsVariable)
{
    struct Case {
        int (*fn)(BootEnv&, const char*);
        const char* variable;
        const char* value;
    };
    const Case cases[] = {
        {set_bootargs, "bootargs", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1"},
        {set_bootcmd, "bootcmd", "nand read 0x82000000 ker1 0x800000; bootm"},
        {set_sn, "sn", "TK0123456789"},
        {set_bootfile, "bootfile", "uImage"},
        {set_serverip, "serverip", "192.168.1.10"},
        {set_ethaddr, "ethaddr", "00:11:22:33:44:55"},
        {set_ipaddr, "ipaddr", "192.168.1.20"},
        {set_netmask, "netmask", "255.255.255.0"},
        {set_gateway, "gateway", "192.168.1.1"},
        {set_wifimac, "wifimac", "not a mac at all"},
        {set_wifiip, "wifiip", "10.0.0.2"},
        {set_wifinm, "wifinm", "255.0.0.0"},
        {set_wifigw, "wifigw", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fn(env, c.value), 0) << c.variable;
    reload();
    for (const Case& c : cases)
        EXPECT_EQ(get(c.variable), c.value) << c.variable;
}

// The switch and the update run work on copies of at most 511 characters;
// a longer boot setting is refused rather than stored out of their reach.
TEST_F(BootSettings, BootSettingsLongerThanTheWorkingCopiesAreRefused)
{
    set("bootargs", "ubi.mtd=fs1");
    set("bootcmd", "nand read ker1");
    struct Case {
        int (*fn)(BootEnv&, const char*);
        const char* variable;
        std::size_t length;
        const char* err;
    };
    const Case cases[] = {
        {set_bootargs, "bootargs", 512, "bootargs is too long (at most 511 characters)\n"},
        {set_bootargs, "bootargs", 4000, "bootargs is too long (at most 511 characters)\n"},
        {set_bootcmd, "bootcmd", 512, "bootcmd is too long (at most 511 characters)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable + std::to_string(c.length));
        unit.remove("/flash.log");
        std::string value(c.length, 'v');
        Captured o = capture_output([&] { return c.fn(env, value.c_str()); });
        EXPECT_NE(o.result, 0);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(flash_log(), "");
    }
    reload();
    EXPECT_EQ(get("bootargs"), "ubi.mtd=fs1");
    EXPECT_EQ(get("bootcmd"), "nand read ker1");

    // The longest accepted value can be switched.
    std::string bootcmd = std::string(497, ' ') + "nand read ker1";
    ASSERT_EQ(set_bootcmd(env, bootcmd.c_str()), 0);
    ASSERT_EQ(switch_system(env, 2), 0);
    reload();
    EXPECT_EQ(get("bootcmd"), std::string(497, ' ') + "nand read ker2");
}

TEST_F(BootSettings, BootDelayIsStoredInDecimal)
{
    for (auto [delay, text] : {std::pair{44, "44"}, {0, "0"}, {16, "16"}, {255, "255"}}) {
        ASSERT_EQ(set_bootdelay(env, static_cast<std::uint8_t>(delay)), 0);
        EXPECT_EQ(get("bootdelay"), text);
    }
}

TEST_F(BootSettings, SettingsWithoutVariableWriteNothing)
{
    RunState state;
    EXPECT_EQ(run_step({opt_auto_boot, "0"}, state, env), 0);
    EXPECT_EQ(run_step({opt_auto_dl, "7"}, state, env), 0);
    EXPECT_EQ(run_step({opt_pri_addr, "0x82000000"}, state, env), 0);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(BootSettings, SettingReportsAFailedStore)
{
    add_env_devices(unit, "nand", "erase_fail=0\n", "erase_fail=0\n");
    testing::internal::CaptureStderr();
    EXPECT_NE(set_sn(env, "x"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(BootSettings, SwitchToBankTwo)
{
    set("bootcmd", "nand read 0x82000000 ker1 0x800000; bootm; ker1");
    set("bootargs", "mem=256M ubi.mtd=fs1 root=ubi0:rootfs ubi.mtd=fs1");
    Captured o = capture_output([&] { return switch_system(env, 2); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "\tFilesys will switch to fs2 after reboot!\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(commands_log(), "reboot\n");
    reload();
    EXPECT_EQ(get("bootcmd"), "nand read 0x82000000 ker2 0x800000; bootm; ker1");
    EXPECT_EQ(get("bootargs"), "mem=256M ubi.mtd=fs2 root=ubi0:rootfs ubi.mtd=fs1");
}

// With both settings defined twice, the boot loader boots what the later
// definitions name: the switch starts from those and leaves one of each.
TEST_F(BootSettings, SwitchWithSettingsDefinedTwiceNamesTheBankThatBoots)
{
    add_env(unit, {"bootcmd=nand read ker2", "bootargs=ubi.mtd=fs2", "bootcmd=nand read ker1; bootm",
                   "bootargs=mem=256M ubi.mtd=fs1"});
    reload();
    EXPECT_EQ(get("bootcmd"), "nand read ker1; bootm");
    EXPECT_EQ(rebuild_boot_settings(env, 2), 0);
    reload();
    EXPECT_EQ(get("bootcmd"), "nand read ker2; bootm");
    EXPECT_EQ(get("bootargs"), "mem=256M ubi.mtd=fs2");
    const EnvCopyView copy = read_env_copy(unit, next_env_copy(unit) + 1);
    EXPECT_EQ(copy.entries, (std::vector<std::string>{"bootargs=mem=256M ubi.mtd=fs2", "bootcmd=nand read ker2; bootm"}));
}

TEST_F(BootSettings, SwitchReturnsTheRebootStatus)
{
    set("bootcmd", "nand read ker2");
    set("bootargs", "ubi.mtd=fs2");
    unit.write_file("/commands.fail", "reboot\n");
    Captured o = capture_output([&] { return switch_system(env, 1); });
    EXPECT_NE(o.result, 0);
    EXPECT_EQ(o.out, "\tFilesys will switch to fs1 after reboot!\n");
    EXPECT_EQ(get("bootcmd"), "nand read ker1");
    EXPECT_EQ(get("bootargs"), "ubi.mtd=fs1");
}

TEST_F(BootSettings, SwitchWithoutFsInBootargsTakesTheDefault)
{
    // First without any bootargs variable, then with texts lacking "=fs".
    for (const char* bootargs : {static_cast<const char*>(nullptr), "console=ttyS0 root=/dev/mtdblock5", ""}) {
        if (bootargs)
            set("bootargs", bootargs);
        set("bootcmd", "nand read ker1");
        Captured o = capture_output([&] { return switch_system(env, 2); });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(get("bootargs"), default_bootargs_fs2);
        EXPECT_EQ(get("bootcmd"), "nand read ker2");
    }
}

TEST_F(BootSettings, SwitchRefusals)
{
    set("bootcmd", "nand read ker1");
    set("bootargs", "ubi.mtd=fs1");
    unit.remove("/flash.log");

    for (std::uint32_t bank : {3u, 0u}) {
        Captured o = capture_output([&] { return switch_system(env, bank); });
        EXPECT_EQ(o.result, -1) << bank;
        EXPECT_EQ(o.out, "") << bank;
        EXPECT_EQ(o.err, "Unknown fs index, please choose 1 or 2\n") << bank;
    }

    EXPECT_EQ(flash_log(), "");
    EXPECT_EQ(commands_log(), "");
    EXPECT_EQ(get("bootargs"), "ubi.mtd=fs1");
}

// The bank is the digit of the partition name, found as a whole word: a
// variable such as kerneladdr or a parameter such as root=fsroot stays.
TEST_F(BootSettings, SwitchEditsThePartitionNamesOnly)
{
    struct Case {
        const char *bootcmd, *bootargs;
        std::uint32_t bank;
        const char *want_bootcmd, *want_bootargs;
    };
    const Case cases[] = {
        {"setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker1 0x400000; bootm ${kerneladdr}",
         "root=fsroot ubi.mtd=fs1", 2,
         "setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker2 0x400000; bootm ${kerneladdr}",
         "root=fsroot ubi.mtd=fs2"},
        {"ker2", "ubi.mtd=fs2", 1, "ker1", "ubi.mtd=fs1"},
        {"nand read mker1 ker12 ker_1 (ker2);ker1", "a=fs12 b=fs2x c=fs1", 1,
         "nand read mker1 ker12 ker_1 (ker1);ker1", "a=fs12 b=fs2x c=fs1"},
        {"nand read ker1", "x=fs3 root=ubi0:rootfs", 2, "nand read ker2", default_bootargs_fs2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootcmd);
        set("bootcmd", c.bootcmd);
        set("bootargs", c.bootargs);
        Captured o = capture_output([&] { return switch_system(env, c.bank); });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, "");
        reload();
        EXPECT_EQ(get("bootcmd"), c.want_bootcmd);
        EXPECT_EQ(get("bootargs"), c.want_bootargs);
    }
}

// Without a kernel partition name there is nothing to switch: a trailing
// "ker", even one that fills the whole 511-character copy, names none.
TEST_F(BootSettings, SwitchWithoutKernelPartitionNameChangesNothing)
{
    for (std::string bootcmd : {std::string("bootm 0x82000000"), std::string("bootm ${kerneladdr}"),
                                std::string("nand read ker 0x400000"),
                                std::string("nand read ker3"), std::string(508, 'n') + "ker",
                                std::string(507, 'n') + " ker"}) {
        SCOPED_TRACE(bootcmd.substr(0, 24));
        set("bootcmd", bootcmd.c_str());
        set("bootargs", "ubi.mtd=fs1");
        unit.remove("/flash.log");
        unit.remove("/commands.log");
        Captured o = capture_output([&] { return switch_system(env, 2); });
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Can't find kernel partition!\n");
        EXPECT_EQ(flash_log(), "");
        EXPECT_EQ(commands_log(), "");
        reload();
        EXPECT_EQ(get("bootcmd"), bootcmd);
        EXPECT_EQ(get("bootargs"), "ubi.mtd=fs1");
    }
}

TEST_F(BootSettings, SwitchWithUnloadableTableChangesNothing)
{
    set("bootcmd", "nand read ker1");
    set("bootargs", std::string(512, 'a').c_str());
    unit.remove("/flash.log");
    Captured o = capture_output([&] { return switch_system(env, 2); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "get_env_mtd_table faild!\n");
    EXPECT_EQ(flash_log(), "");
    EXPECT_EQ(commands_log(), "");
}

TEST_F(BootSettings, RebuildWritesBothSettingsInOneSave)
{
    set("bootcmd", "nand read ker1");
    set("bootargs", "ubi.mtd=fs1");
    unit.remove("/flash.log");
    ASSERT_EQ(env_set(env, "sn", "x"), 0);
    std::string one_save = flash_log();
    unit.remove("/flash.log");

    EXPECT_EQ(rebuild_boot_settings(env, 2), 0);
    EXPECT_EQ(flash_log(), one_save);
    EXPECT_EQ(commands_log(), "");
}

// Records with every combination of zero size and zero version, marked by
// where their names occur.
class Listings : public BootSettings {
protected:
    Captured listing(void (*fn)(const BootEnv&)) const
    {
        return capture_output([&] {
            fn(env);
            return 0;
        });
    }

    void SetUp() override
    {
        // The base set-up loads the environment that the set() calls below change. ker1 has a
        // version but size 0, fs1 a size but version 0, uboot and fs2 have both, and cfg can't be
        // parsed, so each listing picks a different subset.
        BootSettings::SetUp();
        set("uboot", "name:uboot\tver:0x01020304\tsize:262144\tdate:0x07e80a05 ");
        set("ker1", "name:ker1\tver:0x0a000001\tsize:0\tdate:0x07e80101 ");
        set("fs1", "name:fs1\tver:0x00000000\tsize:1025\tdate:0x07e90c1f ");
        set("fs2", "name:fs2\tver:0x0a0b0c0d\tsize:41943040\tdate:0x07e9010a ");
        set("cfg", "garbage");
    }
};

// -v lists the records with a version, the firmware listing of --show those
// with a size; each marks the partitions the boot settings name.
TEST_F(Listings, EachListingItsRecords)
{
    struct Case {
        void (*listing)(const BootEnv&);
        const char *bootcmd, *bootargs;
        const char* out;
    };
    const Case cases[] = {
        {show_versions, "nand read 0x82000000 ker1 0x800000; bootm", "mem=256M ubi.mtd=fs2 root=ubi0:rootfs",
         "Trevisk update version: 0.1.0.1\n"
         "uboot:\n"
         "\tversion = 1.2.3.4\n"
         "\tsize    = 256 K\n"
         "\tdate    = 2024/10/5\n"
         "ker1:(current)\n"
         "\tversion = 10.0.0.1\n"
         "\tsize    = 0 K\n"
         "\tdate    = 2024/1/1\n"
         "fs2:(current)\n"
         "\tversion = 10.11.12.13\n"
         "\tsize    = 40960 K\n"
         "\tdate    = 2025/1/10\n"},
        {show_firmware_records, "bootm", "root=/dev/nfs nfsroot=10.0.0.1:/export ip=dhcp fs2",
         listed_firmware_records},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootargs);
        set("bootcmd", c.bootcmd);
        set("bootargs", c.bootargs);
        Captured o = listing(c.listing);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(Listings, FailedTableLoadIsReportedOnlyByTheShowListing)
{
    set("bootcmd", std::string(600, 'k').c_str());
    Captured shown = listing(show_firmware_records);
    EXPECT_EQ(shown.err, "flprog_get_part_table faild!\n");
    // The name followed directly by a line end means no mark was added; the records are listed
    // even though the load failed.
    EXPECT_NE(shown.out.find("fs2:\n"), std::string::npos);

    Captured versions = listing(show_versions);
    EXPECT_EQ(versions.err, "");
    EXPECT_NE(versions.out.find("fs2:\n"), std::string::npos);
}

// A boot setting too long to load marks nothing: half of the pair would
// name one bank current while the other names the other bank.
TEST_F(Listings, BootSettingTooLongToLoadMarksNothing)
{
    set("bootargs", "quiet");
    set("bootcmd", "bootm");
    const std::string unmarked = listing(show_versions).out;
    // Without this check, a baseline that already held a mark would make the comparison below
    // meaningless.
    ASSERT_EQ(unmarked.find("(current)"), std::string::npos);

    set("bootargs", "mem=256M ubi.mtd=fs2");
    set("bootcmd", ("nand read 0x82000000 ker1 0x800000; bootm " + std::string(600, 'x')).c_str());
    // bootargs would fit and names fs2, but the overlong bootcmd must suppress that mark too.
    Captured o = listing(show_versions);
    EXPECT_EQ(o.out, unmarked);
    EXPECT_EQ(o.err, "");
}

TEST_F(Listings, BootInfoShowsRecordsPartitionsAndEnvironment)
{
    const char* mtd = "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"uboot\"\n";
    unit.write_file("/proc/mtd", mtd);
    set("bootcmd", "bootm");
    set("bootargs", "quiet");
    Captured o = capture_output([&] { return show_boot_info(env); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    std::string records = listing(show_firmware_records).out;
    std::string printed = capture_output([&] { return hs_printenv(env); }).out;
    EXPECT_EQ(o.out, records + "\nMore details:\n\nMtd information: \n" + mtd + printed);
    EXPECT_NE(printed.find("bootargs=quiet\n"), std::string::npos);
}

TEST_F(Listings, BootInfoWithoutProcMtdGoesOn)
{
    unit.remove("/proc/mtd");
    Captured o = capture_output([&] { return show_boot_info(env); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "open /proc/mtd: No such file or directory\n");
    EXPECT_NE(o.out.find("Mtd information: \nbootdelay=1\n"), std::string::npos);
}

} // namespace
