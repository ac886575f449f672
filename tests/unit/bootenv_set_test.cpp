#include "tests/unit/bootenv_fixture.h"
#include "update/bootenv/boot_env_store.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

const std::string one_save_nand =
    "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\n"
    "erase /dev/mtd1 0x0 0x80000\nwrite /dev/mtd1 0x0 0x40000\n";

// Compares the lists, order included, but not the flag bytes: those differ between the two copies
// after a save, so tests that care read them separately.
void expect_both_copies(const SimUnit& unit, const std::vector<std::string>& entries)
{
    for (int mtd : {1, 2}) {
        EnvCopyView copy = read_env_copy(unit, mtd);
        EXPECT_TRUE(copy.crc_ok) << "/dev/mtd" << mtd;
        EXPECT_EQ(copy.entries, entries) << "/dev/mtd" << mtd;
    }
}

} // namespace

TEST_F(BootEnvTest, SaveOnNandCountsOnOtherCopyFirst)
{
    add_env_devices(unit);
    put_env_copy(unit, 1, make_env_copy({"a=old"}, 5));
    put_env_copy(unit, 2, make_env_copy({"a=1", "b=2"}, 6));
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env.current, 1);

    auto printed = capture([&] { EXPECT_EQ(env_set(env, "c", "3"), 0); });
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(flash_log(), "erase /dev/mtd1 0x0 0x80000\nwrite /dev/mtd1 0x0 0x40000\n"
                           "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\n");
    expect_both_copies(unit, {"a=1", "b=2", "c=3"});
    EXPECT_EQ(read_env_copy(unit, 1).flag, 7); // other copy: c + 1
    EXPECT_EQ(read_env_copy(unit, 2).flag, 8); // current copy: c + 2
    EXPECT_EQ(env.current, 1);
}

TEST_F(BootEnvTest, SaveOnNandWrapsTheCounter)
{
    add_env_devices(unit);
    put_env_copy(unit, 1, make_env_copy({"a=1"}, 254));
    put_env_copy(unit, 2, make_env_copy({"a=0"}, 253));
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env.current, 0);
    ASSERT_EQ(env_set(env, "a", "2"), 0);
    EXPECT_EQ(read_env_copy(unit, 2).flag, 255);
    EXPECT_EQ(read_env_copy(unit, 1).flag, 0);

    // The wrapped counter is the newer one at the next load, and it wraps on.
    renew_env();
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    EXPECT_EQ(env.current, 0);
    EXPECT_STREQ(env_get(env, "a"), "2");
    ASSERT_EQ(env_set(env, "a", "3"), 0);
    EXPECT_EQ(read_env_copy(unit, 2).flag, 1);
    EXPECT_EQ(read_env_copy(unit, 1).flag, 2);
}

TEST_F(BootEnvTest, SaveOnNorMarksTheCurrentCopyObsolete)
{
    add_env_devices(unit, "nor");
    put_env_copy(unit, 1, make_env_copy({"a=1"}, 1));
    put_env_copy(unit, 2, make_env_copy({"a=0"}, 0));
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env.current, 0);

    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "2"), 0); });
    EXPECT_EQ(printed.err, "");
    // NOR is written whole: its erased bytes take no program step of their own.
    EXPECT_EQ(flash_log(), "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x80000\nwrite /dev/mtd1 0x4 0x1\n"
                           "erase /dev/mtd1 0x0 0x80000\nwrite /dev/mtd1 0x0 0x80000\nwrite /dev/mtd1 0x4 0x1\n");
    expect_both_copies(unit, {"a=2"});
    EXPECT_EQ(read_env_copy(unit, 2).flag, 1); // active
    EXPECT_EQ(read_env_copy(unit, 1).flag, 0); // obsolete again

    renew_env();
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    EXPECT_EQ(env.current, 1);
    EXPECT_STREQ(env_get(env, "a"), "2");
}

TEST_F(BootEnvTest, SaveKeepsTheSecondHalfOfTheEraseBlock)
{
    add_env(unit, {"a=1"});
    for (int mtd : {1, 2}) {
        std::string dev = "/dev/mtd" + std::to_string(mtd);
        std::vector<std::uint8_t> bytes = unit.read_bytes(dev);
        for (std::size_t i = env_copy_size; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + mtd);
        unit.write_bytes(dev, bytes);
    }
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env_set(env, "b", "2"), 0);
    for (int mtd : {1, 2}) {
        std::vector<std::uint8_t> bytes = unit.read_bytes("/dev/mtd" + std::to_string(mtd));
        ASSERT_EQ(bytes.size(), env_device_size);
        for (std::size_t i = env_copy_size; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 13 + mtd)) << "/dev/mtd" << mtd << " at " << i;
    }
}

TEST_F(BootEnvTest, ReplacedVariableMovesToTheEnd)
{
    add_env(unit, {"a=1", "b=2", "c=3"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env_set(env, "a", "9"), 0);
    auto printed = capture([&] { EXPECT_EQ(hs_printenv(env), 0); });
    EXPECT_EQ(printed.out, "b=2\nc=3\na=9\n");
    expect_both_copies(unit, {"b=2", "c=3", "a=9"});

    ASSERT_EQ(env_set(env, "a", "10"), 0); // the last entry itself
    ASSERT_EQ(env_set(env, "c", "4"), 0);
    expect_both_copies(unit, {"b=2", "a=10", "c=4"});
    EXPECT_STREQ(env_get(env, "a"), "10");
}

// A name defined more than once reads as the boot loader reads it, the last
// definition winning, before and after a set; a set drops every definition.
TEST_F(BootEnvTest, ANameDefinedTwiceReadsAsTheBootLoaderReadsIt)
{
    struct Case {
        std::vector<std::string> entries;
        const char* name;
        const char* before;
        std::vector<std::string> after; // once name=new is set
    };
    const Case cases[] = {
        {{"bootcmd=run ker1", "x=1", "bootcmd=run ker2", "y=2"}, "bootcmd", "run ker2", {"x=1", "y=2", "bootcmd=new"}},
        {{"a=1", "a=2", "a=3"}, "a", "3", {"a=new"}},
        {{"x=1", "a=old", "y=2", "a=", "z=3"}, "a", "", {"x=1", "y=2", "z=3", "a=new"}},
        {{"a=1", "x=1", "a=2"}, "x", "1", {"a=1", "a=2", "x=new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.front() + ", set " + c.name);
        unit.reset();
        add_env(unit, c.entries);
        capture([&] { ASSERT_EQ(env_load(env), 0); });
        EXPECT_STREQ(env_get(env, c.name), c.before);
        ASSERT_EQ(env_set(env, c.name, "new"), 0);
        EXPECT_STREQ(env_get(env, c.name), "new");
        expect_both_copies(unit, c.after);
        renew_env();
        capture([&] { ASSERT_EQ(env_load(env), 0); });
        EXPECT_STREQ(env_get(env, c.name), "new");
        renew_env();
    }
}

TEST_F(BootEnvTest, EmptyValueIsStoredNotDeleted)
{
    add_env(unit, {"sn=A1", "x=1"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env_set(env, "sn", ""), 0);
    ASSERT_NE(env_get(env, "sn"), nullptr);
    EXPECT_STREQ(env_get(env, "sn"), "");
    expect_both_copies(unit, {"x=1", "sn="});
}

TEST_F(BootEnvTest, SaveIntoAnEmptyList)
{
    add_env(unit, {});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env_set(env, "a", "1"), 0);
    expect_both_copies(unit, {"a=1"});
}

namespace {

// An environment whose list ends at `used` bytes: one filler entry.
std::vector<std::string> filled_to(std::size_t used)
{
    // The subtraction is unsigned, so used must be at least 4. With 1004 the filler is 1000
    // characters, and the entry with its zero takes bytes 0 to 1002.
    return {"f=" + std::string(used - 4, 'x')}; // "f=", the filler, its zero, the closing zero
}

} // namespace

TEST_F(BootEnvTest, DefinitionFillingExactlyTheRoomFits)
{
    const std::size_t used = 1004; // the list's closing zero at 1003
    add_env(unit, filled_to(used));
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    const std::size_t room = env_copy_data_size - (used - 1);
    const std::string value(room - 4, 'v'); // "n", "=", value, zero, closing zero
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "n", value.c_str()), 0); });
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(std::string(env_get(env, "n")), value);
    expect_both_copies(unit, {filled_to(used)[0], "n=" + value});
}

TEST_F(BootEnvTest, OneByteOverTheRoomLeavesEverythingUnchanged)
{
    const std::size_t used = 1004;
    add_env(unit, filled_to(used));
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    const std::size_t room = env_copy_data_size - (used - 1);
    const std::string value(room - 3, 'v');
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "n", value.c_str()), -1); });
    EXPECT_EQ(printed.err, "Error: environment overflow, \"n\" deleted\n");
    EXPECT_EQ(env_get(env, "n"), nullptr);
    EXPECT_NE(env_get(env, "f"), nullptr);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(BootEnvTest, OverflowKeepsTheOldDefinitionInMemoryAndOnFlash)
{
    add_env(unit, {"a=1", "n=short", "b=2"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    const std::string too_long(env_copy_data_size, 'v');
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "n", too_long.c_str()), -1); });
    EXPECT_EQ(printed.err, "Error: environment overflow, \"n\" deleted\n");
    EXPECT_STREQ(env_get(env, "n"), "short");
    EXPECT_EQ(flash_log(), "");

    // A later save carries the old definition, in its old place.
    ASSERT_EQ(env_set(env, "c", "3"), 0);
    expect_both_copies(unit, {"a=1", "n=short", "b=2", "c=3"});
}

TEST_F(BootEnvTest, ReplacementCountsTheRoomOfTheOldDefinition)
{
    // Full but for 10 bytes; "n=<40 bytes>" can grow by those 10 only once
    // its old definition is out.
    const std::string old_value(40, 'o');
    const std::size_t old_entry = 2 + old_value.size() + 1;
    const std::size_t used = env_copy_data_size - 10;
    add_env(unit, {"f=" + std::string(used - old_entry - 4, 'x'), "n=" + old_value});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    const std::string new_value(old_value.size() + 10, 'w');
    ASSERT_EQ(env_set(env, "n", new_value.c_str()), 0);
    EXPECT_EQ(std::string(env_get(env, "n")), new_value);
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "n", (new_value + "w").c_str()), -1); });
    EXPECT_EQ(printed.err, "Error: environment overflow, \"n\" deleted\n");
    EXPECT_EQ(std::string(env_get(env, "n")), new_value);
}

TEST_F(BootEnvTest, SetAllWritesEveryVariableWithOneSave)
{
    add_env(unit, {"bootargs=root=/dev/mtdblock5", "bootcmd=nboot ker1", "x=1"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    const EnvAssignment boot[] = {{"bootargs", "root=/dev/mtdblock6"}, {"bootcmd", "nboot ker2"}};
    auto printed = capture([&] { EXPECT_EQ(env_set_all(env, boot), 0); });
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(flash_log(), one_save_nand);
    expect_both_copies(unit, {"x=1", "bootargs=root=/dev/mtdblock6", "bootcmd=nboot ker2"});
}

TEST_F(BootEnvTest, SetAllChangesNothingWhenOneDoesNotFit)
{
    add_env(unit, {"bootargs=a", "bootcmd=b"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    const std::string too_long(env_copy_data_size, 'v');
    const EnvAssignment boot[] = {{"bootargs", "c"}, {"bootcmd", too_long.c_str()}};
    auto printed = capture([&] { EXPECT_EQ(env_set_all(env, boot), -1); });
    EXPECT_EQ(printed.err, "Error: environment overflow, \"bootcmd\" deleted\n");
    EXPECT_STREQ(env_get(env, "bootargs"), "a");
    EXPECT_STREQ(env_get(env, "bootcmd"), "b");
    EXPECT_EQ(flash_log(), "");
    printed = capture([&] { EXPECT_EQ(hs_printenv(env), 0); });
    EXPECT_EQ(printed.out, "bootargs=a\nbootcmd=b\n");
}

TEST_F(BootEnvTest, SetAllWithNothingToSetWritesNothing)
{
    add_env(unit, {"a=1"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    EXPECT_EQ(env_set_all(env, {}), 0);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(BootEnvTest, NothingIsWrittenAfterAFailedLoad)
{
    add_env(unit, {"a=1"});
    // Copy 0 reads fine, copy 1 does not: the half-loaded state must stay off flash.
    unit.write_file("/dev/mtd2.geometry", unit.read_file("/dev/mtd2.geometry") + "read_fail=0\n");
    capture([&] { EXPECT_EQ(env_load(env), -1); });

    EXPECT_EQ(env_get(env, "a"), nullptr);
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "2"), -1); });
    EXPECT_EQ(printed.err, "Error: environment not loaded, nothing written to flash\n");
    const EnvAssignment both[] = {{"a", "2"}, {"b", "3"}};
    printed = capture([&] { EXPECT_EQ(env_set_all(env, both), -1); });
    EXPECT_EQ(printed.err, "Error: environment not loaded, nothing written to flash\n");
    printed = capture([&] { EXPECT_EQ(hs_printenv(env), -1); });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "Error: environment not loaded\n");
    EXPECT_FALSE(unit.exists("/flash.log"));
}

TEST_F(BootEnvTest, NothingIsWrittenWithoutALoad)
{
    add_env(unit, {"a=1"});
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "2"), -1); });
    EXPECT_EQ(printed.err, "Error: environment not loaded, nothing written to flash\n");
    EXPECT_FALSE(unit.exists("/flash.log"));
}

TEST_F(BootEnvTest, EveryNameMayBeReplaced)
{
    add_env(unit, {"ethaddr=00:11:22:33:44:55", "sn=A1"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env_set(env, "ethaddr", "66:77:88:99:aa:bb"), 0);
    ASSERT_EQ(env_set(env, "sn", "B2"), 0);
    expect_both_copies(unit, {"ethaddr=66:77:88:99:aa:bb", "sn=B2"});
}

TEST_F(BootEnvTest, ValueMayComeFromTheEnvironmentItself)
{
    add_env(unit, {"a=first", "b=second"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    ASSERT_EQ(env_set(env, "b", env_get(env, "a")), 0);
    ASSERT_EQ(env_set(env, "a", env_get(env, "a")), 0);
    expect_both_copies(unit, {"b=first", "a=first"});
}
