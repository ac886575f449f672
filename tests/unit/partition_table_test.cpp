/*
 * Exercises the records that describe installed firmware and the lookups that tie them to flash
 * partitions. The first tests turn a FirmwareRecord into text and back; the next read /proc/mtd
 * for device nodes and /proc/cmdline for the running bank. The remaining ones put entries into a
 * simulated boot environment, load it with env_load, fill a FirmwareRecordTable from it with
 * get_env_mtd_table, and store changes through set_firmware_info and set_boot_args. What reached
 * the flash is judged by the flash log, by reading the stored copies, or by loading the
 * environment again.
 */
#include "update/flash/partition_table.h"

#include "tests/support/own_env.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// snprintf cuts a name to the field, terminator included, so 31 characters is the longest name
// that arrives whole.
FirmwareRecord make_record(const char* name, std::uint32_t size, FirmwareVersion version, PackedDate date)
{
    FirmwareRecord r;
    std::snprintf(r.name.data(), r.name.size(), "%s", name);
    r.size = size;
    r.version = version;
    r.date = date;
    return r;
}

// The buffer starts zeroed, so the returned string is terminated even if formatting fails;
// EXPECT_GE then records the failure and lets the test go on.
std::string format(const FirmwareRecord& record)
{
    std::array<char, 128> text{};
    EXPECT_GE(format_firmware_record(record, text), 0);
    return text.data();
}

} // namespace

// A version packs four numbers into one byte each, highest first: 3, 1, 0, 12 gives 0x0301000c. A
// date holds the year in the upper 16 bits, then month and day: 2024 is 0x07e8, so 9 March gives
// 0x07e80309. The size alone is decimal, and the text ends with a blank.
TEST(FirmwareRecordText, FormatsVersionBeforeSize)
{
    FirmwareRecord r = make_record("fs1", 4096000, make_version(3, 1, 0, 12), make_date(2024, 3, 9));
    EXPECT_EQ(format(r), "name:fs1\tver:0x0301000c\tsize:4096000\tdate:0x07e80309 ");
}

// The last record is the longest that can be written and read back: a 31-character name and every
// number at its 32-bit maximum. The record of zeros must still count as four pieces.
TEST(FirmwareRecordText, RoundTrip)
{
    const FirmwareRecord cases[] = {
        make_record("ker2", 3145728, 0xdeadbeef, make_date(2025, 12, 31)),
        make_record("uboot", 0, 0, 0),
        make_record("0123456789012345678901234567890", 0xffffffff, 0xffffffff, 0xffffffff),
    };
    for (const FirmwareRecord& r : cases) {
        std::string text = format(r);
        FirmwareRecord back;
        EXPECT_EQ(parse_firmware_record(text.c_str(), back), 4) << text;
        EXPECT_STREQ(back.name.data(), r.name.data());
        EXPECT_EQ(back.size, r.size);
        EXPECT_EQ(back.version, r.version);
        EXPECT_EQ(back.date, r.date);
    }
}

// The return value counts the pieces matched from the left, and reading stops at the first
// mismatch, even if later pieces are well formed. A size of 99999999999 exceeds 32 bits, so it and
// the date behind it are dropped. In 0x123456789 eight digits are taken, and the left-over 9 is
// not the start of the size, which leaves a count of 2.
TEST(FirmwareRecordText, ParsesAsFarAsThePiecesMatch)
{
    struct Case {
        const char* text;
        int fields;
        const char* name;
        std::uint32_t version, size, date;
    };
    const Case cases[] = {
        // Blanks, runs of whitespace and upper-case digits all match.
        {"name:fs2 ver:0x01020304 size:77 date:0x07e90102 ", 4, "fs2", 0x01020304, 77, 0x07e90102},
        {"name:fs2 \t ver:0xABCDEF01\n\nsize:  5\tdate:0x1", 4, "fs2", 0xabcdef01, 5, 1},
        {"name: fs2\tver:0x1\tsize:2\tdate:0x3", 4, "fs2", 1, 2, 3},
        // Broken off after some pieces: those keep their values.
        {"name:ker1\tver:0x00000010", 2, "ker1", 0x10, 0, 0},
        {"name:ker1\tver:0x10\tsize:x\tdate:0x3", 2, "ker1", 0x10, 0, 0},
        {"name:ker1\tvers:0x10\tsize:1", 1, "ker1", 0, 0, 0},
        {"name:ker1\tsize:1\tver:0x10", 1, "ker1", 0, 0, 0},
        {"name:ker1\tver:0x10\tsize:99999999999\tdate:0x3", 2, "ker1", 0x10, 0, 0},
        // Only eight hexadecimal digits belong to the version.
        {"name:a\tver:0x123456789\tsize:1", 2, "a", 0x12345678, 0, 0},
        // Not a record at all.
        {"", 0, "", 0, 0, 0},
        {"name:", 0, "", 0, 0, 0},
        {" name:fs1\tver:0x1", 0, "", 0, 0, 0},
        {"Name:fs1\tver:0x1", 0, "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting from a filled record shows that the parser clears it: pieces that were not
        // matched must read as zero or an empty name, not as the old 9 or "stale".
        FirmwareRecord r = make_record("stale", 9, 9, 9);
        EXPECT_EQ(parse_firmware_record(c.text, r), c.fields) << c.text;
        EXPECT_STREQ(r.name.data(), c.name) << c.text;
        EXPECT_EQ(r.version, c.version) << c.text;
        EXPECT_EQ(r.size, c.size) << c.text;
        EXPECT_EQ(r.date, c.date) << c.text;
    }
}

// The name field has 32 bytes, one of them for the terminator. A name of 32 characters is refused
// with -1, not cut, and the version behind it is not taken; with 31 the same text gives two
// pieces.
TEST(FirmwareRecordText, NameOfThirtyTwoCharactersIsRefused)
{
    FirmwareRecord r;
    EXPECT_EQ(parse_firmware_record("name:01234567890123456789012345678901\tver:0x1", r), -1);
    EXPECT_EQ(r.name[0], '\0');
    EXPECT_EQ(r.version, 0u);
    EXPECT_EQ(parse_firmware_record("name:0123456789012345678901234567890\tver:0x1", r), 2);
}

// With all 32 bytes set to x the field has no terminator, so the formatter has to stop at the
// field's size; running on would put bytes of the following members into the text.
TEST(FirmwareRecordText, UnterminatedNameFieldIsBounded)
{
    FirmwareRecord r = make_record("", 1, 2, 3);
    r.name.fill('x');
    std::string text = format(r);
    EXPECT_EQ(text, "name:" + std::string(32, 'x') + "\tver:0x00000002\tsize:1\tdate:0x00000003 ");
}

class MtdInfoTest : public testing::Test {
protected:
    SimUnit unit;
};

// The line for mtd11 contains fs1 within a longer name and mtd12 repeats cfg. Both come after the
// right line, so neither may replace the mapping already found.
TEST_F(MtdInfoTest, MapsEveryPartitionToTheFirstLineNamingIt)
{
    unit.write_file("/proc/mtd",
                    "dev:    size   erasesize  name\n"
                    "mtd0: 00100000 00020000 \"uboot\"\n"
                    "mtd1: 00080000 00080000 \"env1\"\n"
                    "mtd2: 00080000 00080000 \"env2\"\n"
                    "mtd3: 00800000 00020000 \"ker1\"\n"
                    "mtd4: 00800000 00020000 \"ker2\"\n"
                    "mtd5: 04000000 00020000 \"fs1\"\n"
                    "mtd6: 04000000 00020000 \"fs2\"\n"
                    "mtd7: 00400000 00020000 \"cfg\"\n"
                    "mtd8: 00400000 00020000 \"oem\"\n"
                    "mtd9: 00400000 00020000 \"rsd\"\n"
                    "mtd10: 00400000 00020000 \"lorawanns\"\n"
                    "mtd11: 00400000 00020000 \"fs1backup\"\n"
                    "mtd12: 00400000 00020000 \"cfg\"\n");
    MtdInfo info;
    // Old bytes in the device field must be replaced and the new path terminated.
    info.entries[0].dev.fill('z');
    ASSERT_EQ(get_mtd_info(info), 0);
    const char* expected[partition_count] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3",
                                             "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd7",
                                             "/dev/mtd8", "/dev/mtd9", "/dev/mtd10"};
    for (int i = 0; i < partition_count; ++i) {
        EXPECT_STREQ(info.entries[i].dev.data(), expected[i]) << i;
        EXPECT_STREQ(info.entries[i].name.data(), PartitionNameTable[i]) << i;
    }
}

// A partition name is looked for anywhere in the line, so "myfs1" on mtd4 takes fs1 before the
// exact name on mtd5 is reached. The input has neither a heading line nor a final newline, and the
// last line still counts.
TEST_F(MtdInfoTest, FirstMatchWinsEvenInsideAnotherName)
{
    unit.write_file("/proc/mtd",
                    "mtd4: 00800000 00020000 \"myfs1\"\n"
                    "mtd5: 04000000 00020000 \"fs1\"\n"
                    "mtd6: 04000000 00020000 \"fs2\"");
    MtdInfo info;
    ASSERT_EQ(get_mtd_info(info), 0);
    EXPECT_STREQ(info.entries[part_fs1].dev.data(), "/dev/mtd4");
    EXPECT_STREQ(info.entries[part_fs2].dev.data(), "/dev/mtd6");
}

// An unlisted partition does not make the call fail: it returns 0, fills in the name and leaves
// "/dev/" with no device behind it. A caller has to look at the path itself to tell that the
// partition is absent.
TEST_F(MtdInfoTest, UnlistedPartitionGetsBareDevPrefix)
{
    unit.write_file("/proc/mtd", "dev:    size   erasesize  name\nmtd3: 00800000 00020000 \"ker1\"\n");
    MtdInfo info;
    ASSERT_EQ(get_mtd_info(info), 0);
    EXPECT_STREQ(info.entries[part_ker1].dev.data(), "/dev/mtd3");
    EXPECT_STREQ(info.entries[part_ker2].dev.data(), "/dev/");
    EXPECT_STREQ(info.entries[10].dev.data(), "/dev/");
    EXPECT_STREQ(info.entries[10].name.data(), "lorawanns");
}

// On the first line "ker1" starts at character 1106, so mtd2 supplies the partition, and the rest
// of the long line is not taken as a line of its own. "/dev/" and 26 letters make 31 characters
// and fit with the terminator; 27 letters do not, and fs1 is left as if unlisted.
TEST_F(MtdInfoTest, OverlongLinesAndDeviceNames)
{
    // A match beyond the first 1023 characters of a line does not count; a
    // device name too long for the node is not cut into another name.
    unit.write_file("/proc/mtd", "mtd1: " + std::string(1100, ' ') + "\"ker1\"\n" +
                                     "mtd2: 00800000 00020000 \"ker1\"\n" + std::string(27, 'm') +
                                     ": 0 0 \"fs1\"\n" + std::string(26, 'm') + ": 0 0 \"fs2\"\n");
    MtdInfo info;
    ASSERT_EQ(get_mtd_info(info), 0);
    EXPECT_STREQ(info.entries[part_ker1].dev.data(), "/dev/mtd2");
    EXPECT_STREQ(info.entries[part_fs1].dev.data(), "/dev/");
    EXPECT_EQ(std::string(info.entries[part_fs2].dev.data()), "/dev/" + std::string(26, 'm'));
}

TEST_F(MtdInfoTest, MissingProcMtdIsReported)
{
    MtdInfo info;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_mtd_info(info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "popen /proc/mtd: No such file or directory\n");
}

// fs1 is tried before fs2, so it wins whichever comes first in the text, and a bare "fs1" without
// "ubi.mtd=" does not count. "ubi.mtd=fs2" has 11 characters: after 1013 blanks it ends exactly at
// byte 1024, while after 1014 its last digit is cut off and no bank is found.
TEST(CurrentFs, TellsTheBankFromTheKernelCommandLine)
{
    struct Case {
        std::string cmdline;
        int bank;
    };
    const Case cases[] = {
        {"mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw\n", 1},
        {"mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw\n", 2},
        {"ubi.mtd=fs2 ubi.mtd=fs1", 1},
        {"ubi.mtd=fs1 ubi.mtd=fs2", 1},
        {"root=/dev/nfs nfsroot=10.0.0.1:/fs1", -1},
        {"ubi.mtd=fs3", -1},
        {"", -1},
        // Only the first 1024 bytes are read.
        {std::string(1014, ' ') + "ubi.mtd=fs2", -1},
        {std::string(1013, ' ') + "ubi.mtd=fs2", 2},
    };
    for (const Case& c : cases) {
        SimUnit unit;
        unit.write_file("/proc/cmdline", c.cmdline);
        EXPECT_EQ(get_current_fs(), c.bank) << c.cmdline;
    }
}

// The result is the same -1 as for a command line that names no known bank; only the message on
// stderr tells the two apart.
TEST(CurrentFs, MissingCommandLineIsReported)
{
    SimUnit unit;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_current_fs(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open /proc/cmdline: No such file or directory\n");
}

// The record table against a loaded environment.
class RecordTableTest : public testing::Test, protected OwnEnv {
protected:

    void load(const std::vector<std::string>& entries)
    {
        add_camera_flash(unit); // both banks hold a system: the gate passes either
        add_env(unit, entries);
        // Drops the environment loaded before, so that tests can call load once per case and
        // env_load starts from the entries just written.
        renew_env();
        // In a helper, ASSERT ends only the helper: the test is marked as failed but its body
        // still runs on.
        ASSERT_EQ(env_load(env), 0);
    }

    // A log that does not exist reads as empty, which lets tests compare with "" to say that
    // nothing was written.
    std::string flash_log() const { return unit.exists("/flash.log") ? unit.read_file("/flash.log") : ""; }

    SimUnit unit;
};

// The table is dirtied first, since an environment without records must clear old values and not
// merely leave the table alone. Absent variables are no error.
TEST_F(RecordTableTest, EnvironmentWithoutRecordsGivesZeroRecords)
{
    load({"bootdelay=1"});
    FirmwareRecordTable table;
    table.records[3].size = 7;
    table.bootargs[0] = 'x';
    ASSERT_EQ(get_env_mtd_table(env, table), 0);
    for (const FirmwareRecord& r : table.records) {
        EXPECT_EQ(r.name[0], '\0');
        EXPECT_EQ(r.size | r.version | r.date, 0u);
    }
    EXPECT_STREQ(table.bootargs.data(), "");
    EXPECT_STREQ(table.bootcmd.data(), "");
}

// The slot is chosen by the variable, not by the name inside its text: the uboot entry names
// itself "u-boot-v2" and still lands in the uboot record. A record that breaks off keeps the
// pieces it has, and one that does not parse is left empty without making the load fail. Values
// may themselves contain an equals sign, as the boot arguments do.
TEST_F(RecordTableTest, LoadsRecordsAndBootSettings)
{
    load({"bootargs=mem=256M ubi.mtd=fs2", "fs2=name:fs2 ver:0x0a000102 size:8192 date:0x07e9020e",
          "uboot=name:u-boot-v2\tver:0x00000001", "lorawanns=garbage", "bootcmd=nand read ker2; bootm",
          "ker1=name:ker1\tver:0x0a000101\tsize:4096\tdate:0x07e80101 "});
    FirmwareRecordTable table;
    ASSERT_EQ(get_env_mtd_table(env, table), 0);
    EXPECT_STREQ(table.records[part_fs2].name.data(), "fs2");
    EXPECT_EQ(table.records[part_fs2].version, 0x0a000102u);
    EXPECT_EQ(table.records[part_fs2].size, 8192u);
    EXPECT_EQ(table.records[part_fs2].date, 0x07e9020eu);
    EXPECT_STREQ(table.records[part_uboot].name.data(), "u-boot-v2");
    EXPECT_EQ(table.records[part_uboot].version, 1u);
    EXPECT_EQ(table.records[part_uboot].size, 0u);
    EXPECT_EQ(table.records[part_ker1].size, 4096u);
    EXPECT_EQ(table.records[10].name[0], '\0');
    EXPECT_STREQ(table.bootargs.data(), "mem=256M ubi.mtd=fs2");
    EXPECT_STREQ(table.bootcmd.data(), "nand read ker2; bootm");
}

// Each limit is tried from both sides: 31 characters for a record name and 511 for a boot setting
// pass, one more is refused. The last load pairs boot arguments that just fit with a command one
// character too long, so one good setting does not hide the other.
TEST_F(RecordTableTest, WhatDoesNotFitIsRefused)
{
    const std::string name31(31, 'n'), text511(511, 'a');
    struct Case {
        std::string entry;
        int result;
    };
    const Case cases[] = {
        {"ker2=name:" + name31 + "\tver:0x1", 0},
        {"ker2=name:" + name31 + "n\tver:0x1", -1},
        {"bootargs=" + text511, 0},
        {"bootargs=" + text511 + "a", -1},
        {"bootcmd=" + text511, 0},
        {"bootcmd=" + std::string(2000, 'c'), -1},
    };
    for (const Case& c : cases) {
        load({c.entry});
        FirmwareRecordTable table;
        EXPECT_EQ(get_env_mtd_table(env, table), c.result) << c.entry.substr(0, 12);
    }
    load({"bootargs=" + text511, "bootcmd=" + text511 + "b"});
    FirmwareRecordTable table;
    ASSERT_EQ(get_env_mtd_table(env, table), -1);
}

// A refusal still gives a whole table: every record that fits, and the two
// boot settings together or neither of them.
TEST_F(RecordTableTest, RefusedTableIsNeverHalfFilled)
{
    const std::string ker1 = "ker1=name:ker1\tver:0x0a000101\tsize:4096\tdate:0x07e80101 ";
    const std::string fs2 = "fs2=name:fs2\tver:0x0a000102\tsize:8192\tdate:0x07e9020e ";
    const std::string lorawanns = "lorawanns=name:lorawanns\tver:0x3";
    const std::string bootargs = "bootargs=ubi.mtd=fs1", bootcmd = "bootcmd=nand read ker1";
    struct Case {
        const char* what;
        std::vector<std::string> env;
        const char *bootargs, *bootcmd;
        bool fs2_loaded;
    };
    // The lorawanns record comes last in the table and must be loaded in all three cases, so a
    // refusal may not end the loop over the records. An overlong name empties only its own record,
    // and the boot settings are still filled in.
    const Case cases[] = {
        {"boot arguments too long", {ker1, fs2, lorawanns, "bootargs=" + std::string(512, 'a'), bootcmd}, "", "",
         true},
        {"boot command too long", {ker1, fs2, lorawanns, bootargs, "bootcmd=" + std::string(700, 'c')}, "", "", true},
        {"record name too long",
         {ker1, "fs2=name:" + std::string(32, 'n') + "\tver:0x1", lorawanns, bootargs, bootcmd}, "ubi.mtd=fs1",
         "nand read ker1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.env);
        FirmwareRecordTable table;
        EXPECT_EQ(get_env_mtd_table(env, table), -1);
        EXPECT_EQ(table.records[part_ker1].size, 4096u);
        EXPECT_EQ(table.records[part_fs2].size, c.fs2_loaded ? 8192u : 0u);
        EXPECT_STREQ(table.records[part_fs2].name.data(), c.fs2_loaded ? "fs2" : "");
        EXPECT_EQ(table.records[10].version, 3u);
        EXPECT_STREQ(table.bootargs.data(), c.bootargs);
        EXPECT_STREQ(table.bootcmd.data(), c.bootcmd);
    }
}

// The record's own name becomes the name of the variable, so "fs1" is stored under fs1. Here 10,
// 2, 0, 7 packs to 0x0a020007 and 30 June 2025 to 0x07e9061e.
TEST_F(RecordTableTest, StoredRecordReadsBack)
{
    load({});
    FirmwareRecord r{};
    std::snprintf(r.name.data(), r.name.size(), "fs1");
    r.size = 36700160;
    r.version = make_version(10, 2, 0, 7);
    r.date = make_date(2025, 6, 30);
    ASSERT_EQ(set_firmware_info(env, r), 0);
    EXPECT_STREQ(env_get(env, "fs1"), "name:fs1\tver:0x0a020007\tsize:36700160\tdate:0x07e9061e ");

    // Drops the copy in memory, so the values compared below come from what was saved to the
    // flash.
    renew_env();
    ASSERT_EQ(env_load(env), 0);
    FirmwareRecordTable table;
    ASSERT_EQ(get_env_mtd_table(env, table), 0);
    const FirmwareRecord& back = table.records[part_fs1];
    EXPECT_STREQ(back.name.data(), "fs1");
    EXPECT_EQ(back.size, r.size);
    EXPECT_EQ(back.version, r.version);
    EXPECT_EQ(back.date, r.date);
}

// Without a name there is no variable to store under. The refusal comes before any save, so the
// log stays empty.
TEST_F(RecordTableTest, RecordWithoutNameIsNotStored)
{
    load({});
    FirmwareRecord r{};
    r.version = 1;
    EXPECT_LT(set_firmware_info(env, r), 0);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(RecordTableTest, BootSettingsAreStoredInOneSave)
{
    load({"bootargs=ubi.mtd=fs1", "bootcmd=nand read ker1", "sn=A1"});
    ASSERT_EQ(env_set(env, "sn", "A2"), 0);
    // The log of a single env_set is the measure for one save; storing both boot settings must
    // produce exactly the same lines.
    std::string one_save = flash_log();
    unit.remove("/flash.log");

    FirmwareRecordTable table;
    ASSERT_EQ(get_env_mtd_table(env, table), 0);
    // Index 10 of "ubi.mtd=fs1" and index 13 of "nand read ker1" are the bank digits, so these two
    // lines switch both settings to bank 2.
    table.bootargs[10] = '2';
    table.bootcmd[13] = '2';
    ASSERT_EQ(set_boot_args(env, table), 0);

    std::string log = flash_log();
    EXPECT_EQ(log, one_save);
    std::size_t erases = 0;
    for (std::size_t at = log.find("erase "); at != std::string::npos; at = log.find("erase ", at + 1))
        ++erases;
    // One erase for each of the two stored copies. Two separate saves would double this, and a
    // stop between them could leave arguments for one bank beside a command for the other.
    EXPECT_EQ(erases, 2u);

    for (int mtd : {1, 2}) {
        EnvCopyView copy = read_env_copy(unit, mtd);
        EXPECT_TRUE(copy.crc_ok);
        // An entry that is set moves to the end of the list, which is why sn, loaded last, now
        // comes first.
        EXPECT_EQ(copy.entries, (std::vector<std::string>{"sn=A2", "bootargs=ubi.mtd=fs2", "bootcmd=nand read ker2"}));
    }
}

// An empty setting in the table means "leave the stored one", not "delete it". With both empty
// there is nothing to do: the call succeeds and does not touch the flash.
TEST_F(RecordTableTest, EmptyBootSettingCopiesKeepTheStoredValues)
{
    load({"bootargs=ubi.mtd=fs1", "bootcmd=nand read ker1"});
    FirmwareRecordTable table;
    ASSERT_EQ(get_env_mtd_table(env, table), 0);
    table.bootcmd[0] = '\0';
    table.bootargs[10] = '2';
    ASSERT_EQ(set_boot_args(env, table), 0);
    EXPECT_STREQ(env_get(env, "bootargs"), "ubi.mtd=fs2");
    EXPECT_STREQ(env_get(env, "bootcmd"), "nand read ker1");

    unit.remove("/flash.log");
    table.bootargs[0] = '\0';
    EXPECT_EQ(set_boot_args(env, table), 0);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(RecordTableTest, FailedOrUnterminatedBootSettingsReportFailure)
{
    load({"bootargs=ubi.mtd=fs1", "bootcmd=nand read ker1"});
    FirmwareRecordTable table;
    ASSERT_EQ(get_env_mtd_table(env, table), 0);

    // An overrun copy is never written.
    FirmwareRecordTable overrun = table;
    // Filling the whole array removes the terminator. The call must refuse before it writes, and
    // the boot arguments, which are good, are not stored on their own either.
    overrun.bootcmd.fill('k');
    EXPECT_LT(set_boot_args(env, overrun), 0);
    EXPECT_EQ(flash_log(), "");

    // Both copies now sit on devices whose first block fails to erase, so the save cannot succeed
    // on either. The table still holds the values just loaded, which shows that unchanged settings
    // are saved again and not skipped.
    add_env_devices(unit, "nand", "erase_fail=0\n", "erase_fail=0\n");
    testing::internal::CaptureStderr();
    EXPECT_LT(set_boot_args(env, table), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}
