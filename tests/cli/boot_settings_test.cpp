// The boot-setting, bank-switch and information options of update-sim.

#include "tests/support/env_image.h"
#include "tests/support/listed_records.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the update simulator as a program of its own and judges it by exit status, by both output
// streams and by what it left on a simulated unit. The fixture puts a two-bank camera with bank 1
// selected in place; a test may then replace the environment, runs one command line, and reads the
// environment copies back from flash. The files /flash.log and /commands.log carry the other half
// of the evidence: flash operations and commands such as reboot. They belong to the unit and not
// to a run, so tests that run the program in a loop remove them before the run they examine.
const std::string usage_head = "Usage:\n  update [OPTION] upfw_file \n";

// The unit is new for each test but shared by the passes of a loop inside one, so a pass sees what
// the pass before it stored unless the test sets the environment again.
class BootSettingsCli : public testing::Test {
protected:
    void SetUp() override
    {
        // Both banks hold a system: the switch may point at either.
        add_camera_flash(unit);
        // The kernel partition (ker1) and the root filesystem (fs1) both name bank 1, so a switch
        // to bank 2 has something to change in each setting.
        add_env(unit, {"bootcmd=nand read 0x82000000 ker1 0x800000; bootm",
                       "bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw", "bootdelay=1"});
        // The running system's command line agrees with the stored bootargs: the unit looks as if
        // it had booted from bank 1.
        unit.write_file("/proc/cmdline", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw\n");
    }

    RunResult update(std::vector<std::string> args) const
    {
        // The program's path has to come first, as argv[0]; tests pass the options alone.
        args.insert(args.begin(), UPDATE_SIM);
        return run_program(args, {"SIM_TIME_SCALE=1000"});
    }

    // The value of a variable in both copies on flash; they must agree.
    std::string stored(const std::string& name) const
    {
        // Index mtd - 1 maps /dev/mtd1 and /dev/mtd2 to the two slots.
        std::string values[2];
        for (int mtd : {1, 2}) {
            EnvCopyView copy = read_env_copy(unit, mtd);
            EXPECT_TRUE(copy.crc_ok) << mtd;
            // Tells a missing variable from one stored empty: --wifi0_gw "" must give an empty
            // string here, not "(absent)".
            values[mtd - 1] = "(absent)";
            // The name is compared together with its "=", so asking for "sn" cannot match a longer
            // name that starts the same way.
            for (const std::string& entry : copy.entries)
                if (entry.starts_with(name + "="))
                    values[mtd - 1] = entry.substr(name.size() + 1);
        }
        EXPECT_EQ(values[0], values[1]) << name;
        return values[0];
    }


    SimUnit unit;
};

TEST_F(BootSettingsCli, EverySettingOptionStoresItsVariable)
{
    // 40 characters, to show that sn and bootfile keep the first 32. For bootfile the 7 characters
    // of "uImage-" count too, so 25 of the serial's remain.
    const std::string sn40 = "SN0123456789abcdefghijklmnopqrstuvwxyzAB";
    // The longest boot setting that is accepted; LongerBootSettingsAreRefused starts at 512.
    const std::string text511(511, 'x');
    struct Case {
        std::vector<std::string> args;
        const char* variable;
        std::string value;
    };
    // The delay is kept as one byte: 300 - 256 = 44. Its base follows the prefix, so 0x10 is 16
    // and 010 is octal 8. 4294967297 is 2^32 + 1: held at the largest 32-bit value its low byte is
    // 255, whereas wrapping round would give 1. Addresses are stored as typed, without a check of
    // their form.
    const Case cases[] = {
        {{"-N", sn40}, "sn", sn40.substr(0, 32)},
        {{"--sn=abc"}, "sn", "abc"},
        {{"-C", "console=ttyS0 ubi.mtd=fs2"}, "bootargs", "console=ttyS0 ubi.mtd=fs2"},
        {{"--bootargs", text511}, "bootargs", text511},
        {{"--bootcmd", text511}, "bootcmd", text511},
        {{"--bootcmd", "bootm 0x82000000"}, "bootcmd", "bootm 0x82000000"},
        {{"-D", "300"}, "bootdelay", "44"},
        {{"-D", "0x10"}, "bootdelay", "16"},
        {{"-D", "010"}, "bootdelay", "8"},
        // Past 32 bits the number is the largest one, as the camera's strtoul gives it.
        {{"-D", "4294967297"}, "bootdelay", "255"},
        {{"--pri_file", "uImage-" + sn40}, "bootfile", ("uImage-" + sn40).substr(0, 32)},
        {{"--serverip", "192.168.1.10"}, "serverip", "192.168.1.10"},
        {{"-E", "00:11:22:33:44:55"}, "ethaddr", "00:11:22:33:44:55"},
        {{"--eth0_ip", "not an address"}, "ipaddr", "not an address"},
        {{"--eth0_mask", "255.255.255.0"}, "netmask", "255.255.255.0"},
        {{"--eth0_gw", "192.168.1.1"}, "gateway", "192.168.1.1"},
        {{"-W", "66:77:88:99:aa:bb"}, "wifimac", "66:77:88:99:aa:bb"},
        {{"--wifi0_ip", "10.0.0.2"}, "wifiip", "10.0.0.2"},
        {{"--wifi0_mask", "255.0.0.0"}, "wifinm", "255.0.0.0"},
        {{"--wifi0_gw", ""}, "wifigw", ""},
    };
    for (const Case& c : cases) {
        RunResult r = update(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(stored(c.variable), c.value) << c.args[0];
    }
}

// What the switch and the update run cannot load is not stored: 511
// characters at most.
TEST_F(BootSettingsCli, LongerBootSettingsAreRefused)
{
    struct Case {
        std::string option;
        std::size_t length;
        const char* variable;
        std::string err;
    };
    // -C and --bootargs set the same variable but report failure in different words. The text is
    // compared exactly, down to the space before the line end in two of the messages.
    const Case cases[] = {
        {"-C", 512, "bootargs", "bootargs is too long (at most 511 characters)\nupdate cmdline faild.\n"},
        {"--bootargs", 600, "bootargs", "bootargs is too long (at most 511 characters)\nupdate bootargs failed. \n"},
        {"--bootcmd", 512, "bootcmd", "bootcmd is too long (at most 511 characters)\nupdate bootcmd failed. \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // Taken in each pass, because the check afterwards is that the old value survived in both
        // copies, not merely that the new one is missing.
        const std::string before = stored(c.variable);
        // With the log removed just before the run, an empty log afterwards shows that the refusal
        // came before flash was touched.
        unit.remove("/flash.log");
        RunResult r = update({c.option, std::string(c.length, 'v')});
        // An exit code of -1 reads as 255, since only its low eight bits reach the parent.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.out.starts_with(usage_head)) << r.out;
        EXPECT_EQ(unit.read_file_or_empty("/flash.log"), "");
        EXPECT_EQ(stored(c.variable), before);
    }
}

TEST_F(BootSettingsCli, SettingsApplyInCommandLineOrder)
{
    // The address is given twice with another option between: the later value must win, and the
    // delay set in the middle must survive the second change.
    RunResult r = update({"--eth0_ip", "1.1.1.1", "-D", "3", "--eth0_ip", "2.2.2.2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored("ipaddr"), "2.2.2.2");
    EXPECT_EQ(stored("bootdelay"), "3");
    EXPECT_EQ(read_env_copy(unit, 1).entries.back(), "ipaddr=2.2.2.2");
}

TEST_F(BootSettingsCli, OptionsWithoutVariableChangeNothing)
{
    const auto before = read_env_copy(unit, 1).entries;
    // These options are accepted and the run succeeds, but nothing is saved. The empty flash log
    // covers both copies; the entries are compared on the first one.
    RunResult r = update({"--auto_boot", "0", "--auto_dl", "300", "--pri_addr", "0x82000000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(unit.read_file_or_empty("/flash.log"), "");
    EXPECT_EQ(read_env_copy(unit, 1).entries, before);
}

TEST_F(BootSettingsCli, FailedStoreIsReportedWithTheOptionsMessage)
{
    // Both copies must fail, because a save that reaches one copy still counts as a save. The 0
    // does not turn the failure off: the same line makes an erase fail in the EnvCopyLost test.
    // The present geometry is read first and kept, as write_file is given the whole new content.
    unit.write_file("/dev/mtd1.geometry", unit.read_file("/dev/mtd1.geometry") + "erase_fail=0\n");
    unit.write_file("/dev/mtd2.geometry", unit.read_file("/dev/mtd2.geometry") + "erase_fail=0\n");
    RunResult r = update({"-N", "abc"});
    EXPECT_EQ(r.status, 255);
    // Only the end is compared, which leaves room for messages about the flash failure itself
    // before the option's own.
    EXPECT_TRUE(r.err.ends_with("update sn faild.\n")) << r.err;
    EXPECT_TRUE(r.out.starts_with(usage_head)) << r.out;
}

TEST_F(BootSettingsCli, SwitchToBankTwoReboots)
{
    for (const char* bank : {"2", "0x2"}) {
        // Puts bank 1 back; without it the second pass would start on the bank the first one
        // switched to and prove nothing about "0x2".
        SetUp();
        unit.remove("/commands.log");
        RunResult r = update({"-S", bank});
        EXPECT_EQ(r.status, 0) << bank;
        EXPECT_EQ(r.out, "\tFilesys will switch to fs2 after reboot!\n") << bank;
        EXPECT_EQ(r.err, "") << bank;
        EXPECT_EQ(unit.read_file_or_empty("/commands.log"), "reboot\n") << bank;
        EXPECT_EQ(stored("bootcmd"), "nand read 0x82000000 ker2 0x800000; bootm") << bank;
        EXPECT_EQ(stored("bootargs"), "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw") << bank;
    }
}

TEST_F(BootSettingsCli, SwitchWritesBothSettingsInOneSave)
{
    RunResult r = update({"-S", "2"});
    ASSERT_EQ(r.status, 0);
    std::string log = unit.read_file_or_empty("/flash.log");
    EXPECT_EQ(log.starts_with("erase /dev/mtd"), true) << log;
    int erases = 0;
    // Searching on from at + 1 steps past the match just counted; from at itself the loop would
    // never end.
    for (std::size_t at = log.find("erase "); at != std::string::npos; at = log.find("erase ", at + 1))
        ++erases;
    // One erase for each of the two environment copies. Saving bootcmd and bootargs separately
    // would give four, and would leave a moment when flash held the kernel of one bank with the
    // filesystem of the other.
    EXPECT_EQ(erases, 2) << log;
}

TEST_F(BootSettingsCli, PowerCutDuringSwitchNeverMixesBanks)
{
    // Both settings are joined into one string so that a mixed result, such as ker2 with fs1,
    // equals neither pair.
    const std::string old_pair = "nand read 0x82000000 ker1 0x800000; bootm|"
                                 "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw";
    const std::string new_pair = "nand read 0x82000000 ker2 0x800000; bootm|"
                                 "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw";
    for (int cut = 1; cut <= 4; ++cut) {
        // Each cut must hit a switch from bank 1 to bank 2, whatever the cut before it left
        // behind.
        SetUp();
        unit.remove("/flash.log");
        RunResult r = run_program({UPDATE_SIM, "-S", "2"}, {"SIM_POWER_CUT=" + std::to_string(cut)});
        // 137 is 128 + 9, the usual status for a process ended by SIGKILL. Expecting it shows that
        // the cut happened; a switch that ran to its end would leave the new pair and pass the
        // check below without testing anything.
        EXPECT_EQ(r.status, 137) << cut;

        // What the next run loads: the settings of one bank, both together.
        RunResult shown = update({"--show"});
        auto value = [&](const std::string& name) {
            // The leading line break ties the name to the start of a line, so the same text inside
            // another value is not taken.
            std::size_t at = shown.out.find("\n" + name + "=");
            if (at == std::string::npos)
                return std::string("(absent)");
            // Skips the line break, the name and the "=": 9 characters for bootcmd.
            at += name.size() + 2;
            return shown.out.substr(at, shown.out.find('\n', at) - at);
        };
        std::string pair = value("bootcmd") + "|" + value("bootargs");
        EXPECT_TRUE(pair == old_pair || pair == new_pair) << cut << ": " << pair;
    }
}

TEST_F(BootSettingsCli, SwitchWithoutFsInBootargsTakesTheDefault)
{
    // These bootargs name no fs partition to edit, so the whole string gives way to the default
    // for bank 2 and console=ttyS0 is lost. bootcmd does name ker1 and is edited in place.
    add_env(unit, {"bootcmd=nand read ker1", "bootargs=console=ttyS0 root=/dev/mtdblock5"});
    RunResult r = update({"-S", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored("bootargs"),
              "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc");
    EXPECT_EQ(stored("bootcmd"), "nand read ker2");
}

TEST_F(BootSettingsCli, SwitchRefusals)
{
    struct Case {
        std::vector<std::string> env;
        const char* bank;
        const char* err;
    };
    // 4294967298 is 2^32 + 2, which would pass for bank 2 if it wrapped round. The 512-character
    // bootargs is one past what can be loaded. In the last row 508 spaces and "ker" make exactly
    // 511, so it loads, but no bank digit follows.
    const Case cases[] = {
        {{"bootcmd=nand read ker1", "bootargs=ubi.mtd=fs1"}, "3",
         "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
        {{"bootcmd=nand read ker1", "bootargs=ubi.mtd=fs1"}, "0",
         "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
        {{"bootcmd=nand read ker1", "bootargs=ubi.mtd=fs1"}, "4294967298",
         "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
        {{"bootcmd=bootm 0x82000000", "bootargs=ubi.mtd=fs1"}, "1",
         "Can't find kernel partition!\nswitch system faild.\n"},
        {{"bootcmd=nand read ker1", "bootargs=" + std::string(512, 'a')}, "2",
         "get_env_mtd_table faild!\nswitch system faild.\n"},
        // Only a variable named like a kernel, or a "ker" with no room left
        // for a digit at the end of the longest boot command.
        {{"bootcmd=setenv kerneladdr 0x82000000; bootm ${kerneladdr}", "bootargs=ubi.mtd=fs1"}, "2",
         "Can't find kernel partition!\nswitch system faild.\n"},
        {{"bootcmd=" + std::string(508, ' ') + "ker", "bootargs=ubi.mtd=fs1"}, "2",
         "Can't find kernel partition!\nswitch system faild.\n"},
    };
    for (const Case& c : cases) {
        // Each row brings its own environment, so rows do not depend on their order.
        add_env(unit, c.env);
        unit.remove("/flash.log");
        unit.remove("/commands.log");
        RunResult r = update({"-S", c.bank});
        EXPECT_EQ(r.status, 255) << c.bank;
        EXPECT_EQ(r.err, c.err) << c.bank;
        EXPECT_TRUE(r.out.starts_with(usage_head)) << r.out;
        EXPECT_EQ(unit.read_file_or_empty("/flash.log"), "") << c.bank;
        // A refused switch must not restart the unit either.
        EXPECT_EQ(unit.read_file_or_empty("/commands.log"), "") << c.bank;
    }
}

TEST_F(BootSettingsCli, SwitchEditsThePartitionNames)
{
    // "kerneladdr" and "fsroot" begin like partition names but have no digit after "ker" or "fs".
    // Both stand before the real name, so an edit of the first match by prefix alone would damage
    // them.
    add_env(unit, {"bootcmd=setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker1 0x400000; bootm ${kerneladdr}",
                   "bootargs=root=fsroot ubi.mtd=fs1"});
    RunResult r = update({"-S", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored("bootcmd"), "setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker2 0x400000; bootm ${kerneladdr}");
    EXPECT_EQ(stored("bootargs"), "root=fsroot ubi.mtd=fs2");
}

// Records of every kind: version and size, version only, size only, none.
class ListingsCli : public BootSettingsCli {
protected:
    // Replaces the base set-up without calling it: these tests get neither the camera flash
    // contents nor /proc/cmdline from it.
    void SetUp() override
    {
        add_env(unit, {"uboot=name:uboot\tver:0x01020304\tsize:262144\tdate:0x07e80a05 ",
                       "ker1=name:ker1\tver:0x0a000001\tsize:0\tdate:0x07e80101 ",
                       "fs1=name:fs1 ver:0x00000000 size:1025 date:0x07e90c1f",
                       "fs2=name:fs2\tver:0x0a0b0c0d\tsize:41943040\tdate:0x07e9010a ", "cfg=garbage",
                       "bootcmd=bootm", "bootargs=root=/dev/nfs nfsroot=10.0.0.1:/export fs2"});
    }
};

TEST_F(ListingsCli, VersionOption)
{
    RunResult r = update({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Sizes are shown in units of 1024 bytes: 262144 gives 256 K. ker1 is listed in spite of its
    // zero size, while fs1, whose version is zero, is not. Only fs2 is marked current, as bootcmd
    // gives no kernel to mark.
    EXPECT_EQ(r.out, "Trevisk update version: 0.1.0.1\n"
                     "uboot:\n"
                     "\tversion = 1.2.3.4\n"
                     "\tsize    = 256 K\n"
                     "\tdate    = 2024/10/5\n"
                     "ker1:\n"
                     "\tversion = 10.0.0.1\n"
                     "\tsize    = 0 K\n"
                     "\tdate    = 2024/1/1\n"
                     "fs2:(current)\n"
                     "\tversion = 10.11.12.13\n"
                     "\tsize    = 40960 K\n"
                     "\tdate    = 2025/1/10\n");
}

TEST_F(ListingsCli, ShowOption)
{
    const std::string mtd = "dev:    size   erasesize  name\n"
                            "mtd0: 00100000 00020000 \"uboot\"\n"
                            "mtd5: 04000000 00020000 \"fs1\"\n";
    unit.write_file("/proc/mtd", mtd);
    RunResult r = update({"--show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // After the records, /proc/mtd is copied as it stands and the environment entries follow raw
    // and in stored order, including cfg=garbage and the trailing spaces that the listing drops.
    EXPECT_EQ(r.out, std::string(listed_firmware_records) +
                         "\nMore details:\n\n"
                         "Mtd information: \n" +
                         mtd +
                         "uboot=name:uboot\tver:0x01020304\tsize:262144\tdate:0x07e80a05 \n"
                         "ker1=name:ker1\tver:0x0a000001\tsize:0\tdate:0x07e80101 \n"
                         "fs1=name:fs1 ver:0x00000000 size:1025 date:0x07e90c1f\n"
                         "fs2=name:fs2\tver:0x0a0b0c0d\tsize:41943040\tdate:0x07e9010a \n"
                         "cfg=garbage\n"
                         "bootcmd=bootm\n"
                         "bootargs=root=/dev/nfs nfsroot=10.0.0.1:/export fs2\n");
}

// Another writer left a boot command too long to load: no partition is
// marked from the boot arguments alone.
TEST_F(ListingsCli, BootSettingTooLongToLoadMarksNothing)
{
    // bootargs alone would point at fs2, yet the expected text has no "(current)". The records
    // carry no date, which is shown as 0/0/0.
    add_env(unit, {"ker1=name:ker1\tver:0x1\tsize:0", "fs2=name:fs2\tver:0x2\tsize:0", "bootargs=ubi.mtd=fs2",
                   "bootcmd=nand read 0x82000000 ker1 0x400000; " + std::string(600, 'x')});
    RunResult r = update({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Trevisk update version: 0.1.0.1\n"
                     "ker1:\n\tversion = 0.0.0.1\n\tsize    = 0 K\n\tdate    = 0/0/0\n"
                     "fs2:\n\tversion = 0.0.0.2\n\tsize    = 0 K\n\tdate    = 0/0/0\n");
}

TEST_F(ListingsCli, ShowGoesOnAfterAFailedTableLoad)
{
    // One character past the limit of 511 is enough to make the load fail.
    add_env(unit, {"fs2=name:fs2\tver:0x1\tsize:2048", "bootcmd=" + std::string(512, 'k')});
    unit.write_file("/proc/mtd", "mtd6: 04000000 00020000 \"fs2\"\n");
    RunResult r = update({"--show"});
    EXPECT_EQ(r.status, 0);
    // --show reports the failed load but still exits with 0, whereas -v on such a setting prints
    // no error.
    EXPECT_EQ(r.err, "flprog_get_part_table faild!\n");
    EXPECT_TRUE(r.out.starts_with("Trevisk update version: 1.0.1 \nfs2:\n\tversion = 0.0.0.1\n")) << r.out;
    // The searched text spans the end of the mtd table and the first entry, so it proves that both
    // sections were printed, and in that order.
    EXPECT_NE(r.out.find("Mtd information: \nmtd6: 04000000 00020000 \"fs2\"\nfs2=name:fs2"), std::string::npos);
}

} // namespace
