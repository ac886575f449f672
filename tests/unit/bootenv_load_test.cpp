#include "tests/unit/bootenv_fixture.h"
#include "update/bootenv/boot_env_store.h"

#include <string>
#include <vector>

namespace {

// One pairing of the two copies: crc0 and crc1 say whether that copy's stored CRC is right, and
// expected is the number of the copy a load must pick.
struct SelectionCase {
    const char* kind; // "nand" or "nor"
    bool crc0, crc1;
    std::uint8_t flag0, flag1;
    int expected;
};

std::ostream& operator<<(std::ostream& os, const SelectionCase& c)
{
    // The casts matter: a std::uint8_t streams as a character, so flag 5 would show up as a
    // control byte in the test output.
    return os << c.kind << " crc " << c.crc0 << "/" << c.crc1 << " flags " << int{c.flag0} << "/" << int{c.flag1};
}

class BootEnvSelection : public BootEnvTest, public testing::WithParamInterface<SelectionCase> {};

} // namespace

TEST_P(BootEnvSelection, ChoosesTheValidNewerCopy)
{
    const SelectionCase& c = GetParam();
    add_env_devices(unit, c.kind);
    put_env_copy(unit, 1, make_env_copy({"which=0"}, c.flag0, c.crc0 ? std::nullopt : std::optional<std::uint32_t>(1)));
    put_env_copy(unit, 2, make_env_copy({"which=1"}, c.flag1, c.crc1 ? std::nullopt : std::optional<std::uint32_t>(1)));

    auto printed = capture([&] { ASSERT_EQ(env_load(env), 0); });
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(env.current, c.expected);
    ASSERT_NE(env_get(env, "which"), nullptr);
    EXPECT_EQ(std::string(env_get(env, "which")), std::to_string(c.expected));
    EXPECT_EQ(env.flag_scheme, std::string(c.kind) == "nor" ? FlagScheme::boolean : FlagScheme::incremental);
}

// With counters the larger one wins, except that 0 follows 255: 255/0 picks copy 1 and 0/255 picks
// copy 0. The pair 1/255 picks copy 1, so the wrap holds for that neighbouring pair and is not a
// general modular distance. On nor, 1 beats 0 and 255 beats 7. Equal flags pick copy 0 under both
// schemes.
INSTANTIATE_TEST_SUITE_P(
    Rules, BootEnvSelection,
    testing::Values(
        // one good CRC decides, whatever the flags say
        SelectionCase{"nand", true, false, 5, 6, 0}, SelectionCase{"nand", false, true, 6, 5, 1},
        SelectionCase{"nor", true, false, 0, 1, 0}, SelectionCase{"nor", false, true, 1, 0, 1},
        // incremental counters
        SelectionCase{"nand", true, true, 5, 6, 1}, SelectionCase{"nand", true, true, 6, 5, 0},
        SelectionCase{"nand", true, true, 7, 7, 0}, SelectionCase{"nand", true, true, 255, 0, 1},
        SelectionCase{"nand", true, true, 0, 255, 0}, SelectionCase{"nand", true, true, 254, 255, 1},
        SelectionCase{"nand", true, true, 1, 255, 1},
        // boolean flags
        SelectionCase{"nor", true, true, 1, 0, 0}, SelectionCase{"nor", true, true, 0, 1, 1},
        SelectionCase{"nor", true, true, 1, 1, 0}, SelectionCase{"nor", true, true, 0, 0, 0},
        SelectionCase{"nor", true, true, 255, 7, 0}, SelectionCase{"nor", true, true, 7, 255, 1},
        SelectionCase{"nor", true, true, 7, 3, 0}));

TEST_F(BootEnvTest, BothCrcsBadGiveTheDefaultEnvironment)
{
    add_env_devices(unit); // erased: 0xFF everywhere, no CRC matches
    auto printed = capture([&] { EXPECT_EQ(env_load(env), 0); });
    EXPECT_EQ(printed.err, "Warning: Bad CRC, using default environment\n");
    EXPECT_EQ(env.current, 0);

    printed = capture([&] { EXPECT_EQ(hs_printenv(env), 0); });
    EXPECT_EQ(printed.out,
              "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
              "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\n"
              "bootdelay=5\n"
              "baudrate=115200\n");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(flash_log(), ""); // flash is left alone until a save

    ASSERT_EQ(env_set(env, "sn", "A123"), 0);
    std::vector<std::string> expected = {
        "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
        "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm",
        "bootdelay=5", "baudrate=115200", "sn=A123"};
    for (int mtd : {1, 2}) {
        EnvCopyView copy = read_env_copy(unit, mtd);
        EXPECT_TRUE(copy.crc_ok) << mtd;
        EXPECT_EQ(copy.entries, expected) << mtd;
    }
    // The erased flag 0xFF counts on: other copy 0, current copy 1.
    EXPECT_EQ(read_env_copy(unit, 2).flag, 0);
    EXPECT_EQ(read_env_copy(unit, 1).flag, 1);
}

TEST_F(BootEnvTest, DefaultEnvironmentKeepsTheRestOfCopyZero)
{
    add_env_devices(unit);
    std::vector<std::uint8_t> junk(1000, 'j');
    put_env_copy(unit, 1, make_env_copy_raw(junk, 3, 0x1234));
    put_env_copy(unit, 2, make_env_copy({"a=1"}, 4, 0x5678));
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    const std::uint8_t* data = env.image.data() + 5;
    EXPECT_EQ(data[178], 0);
    EXPECT_EQ(data[179], 0);
    EXPECT_EQ(data[180], 'j');
    EXPECT_EQ(data[999], 'j');
    EXPECT_EQ(env.image[4], 3);
    EXPECT_STREQ(env_get(env, "baudrate"), "115200");
    EXPECT_EQ(env_get(env, "a"), nullptr);
}

// The extras are either text appended to the geometry, where an empty string changes nothing, or
// one of the forms the test treats specially: "remove" deletes the device, "nogeometry" deletes
// its geometry file, and "type=" replaces the geometry.
struct LoadFailure {
    const char* name;
    const char* extra1; // geometry lines of /dev/mtd1
    const char* extra2;
    const char* message;
};

class BootEnvLoadFailure : public BootEnvTest, public testing::WithParamInterface<LoadFailure> {};

TEST_P(BootEnvLoadFailure, FailsWithItsMessageAndLeavesNothingLoaded)
{
    const LoadFailure& f = GetParam();
    add_env(unit, {"a=1"});
    for (int mtd : {1, 2}) {
        const char* extra = mtd == 1 ? f.extra1 : f.extra2;
        std::string geometry = "/dev/mtd" + std::to_string(mtd) + ".geometry";
        if (std::string(extra) == "remove")
            unit.remove("/dev/mtd" + std::to_string(mtd));
        else if (std::string(extra) == "nogeometry")
            unit.remove(geometry);
        else if (std::string(extra).starts_with("type="))
            unit.write_file(geometry, std::string(extra) + "\nwritesize=1\nerasesize=0x80000\n");
        else
            unit.write_file(geometry, unit.read_file(geometry) + extra);
    }
    auto printed = capture([&] { EXPECT_EQ(env_load(env), -1); });
    EXPECT_EQ(printed.err, f.message);
    EXPECT_EQ(env_get(env, "a"), nullptr);
    EXPECT_FALSE(env.loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootEnvLoadFailure,
    testing::Values(
        LoadFailure{"MissingFirst", "remove", "", "Cannot access MTD device /dev/mtd1: No such file or directory\n"},
        LoadFailure{"MissingSecond", "", "remove", "Cannot access MTD device /dev/mtd2: No such file or directory\n"},
        LoadFailure{"NoMtdInfo", "nogeometry", "", "Cannot get MTD information: Inappropriate ioctl for device\n"},
        LoadFailure{"UnsupportedType", "type=8", "", "Unsupported flash type 8\n"},
        LoadFailure{"UnsupportedTypeSecond", "", "type=8", "Unsupported flash type 8\n"},
        LoadFailure{"Incompatible", "", "type=nor", "Incompatible flash types!\n"},
        LoadFailure{"BadBlockFirst", "bad=0\n", "", "Too few good blocks within range\n"},
        LoadFailure{"BadBlockSecond", "", "bad=0\n", "Too few good blocks within range\n"},
        LoadFailure{"ReadError", "", "read_fail=7\n", "Read error on /dev/mtd2: Input/output error\n"}),
    [](const testing::TestParamInfo<LoadFailure>& info) { return std::string(info.param.name); });

TEST_F(BootEnvTest, UnreadableFirstCopyStopsBeforeTheSecond)
{
    add_env(unit, {"a=1"});
    unit.write_file("/dev/mtd1.geometry", unit.read_file("/dev/mtd1.geometry") + "bad=0\n");
    unit.write_file("/dev/mtd2.geometry", "type=8\n");
    auto printed = capture([&] { EXPECT_EQ(env_load(env), -1); });
    EXPECT_EQ(printed.err, "Too few good blocks within range\n");
}

// A match needs the exact name, case included, directly followed by "=". The value starts after
// the first "=", so "a==b" gives "=b". An empty value is an empty string, distinct from the null
// pointer for no match.
TEST_F(BootEnvTest, MatchComparesTheWholeName)
{
    struct Case {
        const char* name;
        const char* entry;
        const char* value; // nullptr: no match
    };
    const Case cases[] = {
        {"bootargs", "bootargs=console=ttyS0", "console=ttyS0"},
        {"bootarg", "bootargs=x", nullptr},
        {"bootargs", "bootarg=x", nullptr},
        {"Bootargs", "bootargs=x", nullptr},
        {"bootargs", "bootargs", nullptr},
        {"sn", "sn=", ""},
        {"a", "a==b", "=b"},
    };
    for (const Case& c : cases) {
        const char* v = env_match(c.name, c.entry);
        if (!c.value)
            EXPECT_EQ(v, nullptr) << c.name << " / " << c.entry;
        else
            EXPECT_STREQ(v, c.value) << c.name << " / " << c.entry;
    }
}

TEST_F(BootEnvTest, LookupAndPrintFollowTheStoredOrder)
{
    add_env(unit, {"bootdelay=3", "bootargs=console=ttyS0 root=/dev/mtdblock5", "sn=", "ethaddr=00:11:22:33:44:55"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    EXPECT_STREQ(env_get(env, "bootargs"), "console=ttyS0 root=/dev/mtdblock5");
    EXPECT_STREQ(env_get(env, "sn"), "");
    EXPECT_EQ(env_get(env, "bootarg"), nullptr);
    EXPECT_EQ(env_get(env, "missing"), nullptr);
    EXPECT_EQ(env_data_size(env), 262139u);
    auto printed = capture([&] { EXPECT_EQ(hs_printenv(env), 0); });
    EXPECT_EQ(printed.out,
              "bootdelay=3\nbootargs=console=ttyS0 root=/dev/mtdblock5\nsn=\nethaddr=00:11:22:33:44:55\n");
    EXPECT_EQ(printed.err, "");
}

TEST_F(BootEnvTest, UnterminatedEnvironmentFindsNothingAndWritesNothing)
{
    add_env_devices(unit);
    std::vector<std::uint8_t> full(env_copy_data_size, 'x');
    full[0] = 'a';
    full[1] = '=';
    put_env_copy(unit, 1, make_env_copy_raw(full, 1));
    capture([&] { ASSERT_EQ(env_load(env), 0); }); // copy 1 is erased, copy 0 is good

    const char* value = "";
    auto printed = capture([&] { value = env_get(env, "a"); });
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(printed.err, "## Error: environment not terminated\n");

    printed = capture([&] { EXPECT_EQ(hs_printenv(env), -1); });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "## Error: environment not terminated\n");

    errno = 0;
    printed = capture([&] { EXPECT_EQ(env_set(env, "b", "1"), -1); });
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(printed.err, "## Error: environment not terminated\n");
    EXPECT_EQ(flash_log(), "");
}

TEST_F(BootEnvTest, PrintStopsWhereTheListRunsOut)
{
    add_env_devices(unit);
    std::string text("a=1\0b=2\0", 8);
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.resize(env_copy_data_size, 'y'); // the third entry never ends
    put_env_copy(unit, 1, make_env_copy_raw(data, 1));
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    auto printed = capture([&] { EXPECT_EQ(hs_printenv(env), -1); });
    EXPECT_EQ(printed.out, "a=1\nb=2\n");
    EXPECT_EQ(printed.err, "## Error: environment not terminated\n");
    EXPECT_STREQ(env_get(env, "b"), "2");
}

TEST_F(BootEnvTest, LastEntryEndingAtTheAreaEndIsNotTerminated)
{
    add_env_devices(unit);
    std::vector<std::uint8_t> data(env_copy_data_size, 'z');
    data[0] = 'z';
    data[1] = '=';
    data.back() = 0; // the entry ends, but the closing empty entry has no room
    put_env_copy(unit, 1, make_env_copy_raw(data, 1));
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    auto printed = capture([&] { EXPECT_EQ(hs_printenv(env), -1); });
    EXPECT_EQ(printed.err, "## Error: environment not terminated\n");
}

TEST_F(BootEnvTest, AFailedReloadLeavesTheEnvironmentUnloaded)
{
    add_env(unit, {"a=1"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    EXPECT_STREQ(env_get(env, "a"), "1");
    unit.remove("/dev/mtd2");
    capture([&] { EXPECT_EQ(env_load(env), -1); });
    EXPECT_EQ(env_get(env, "a"), nullptr);
    EXPECT_FALSE(env.loaded);
    // Nothing of the first load is left to be written back.
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "2"), -1); });
    EXPECT_EQ(printed.err, "Error: environment not loaded, nothing written to flash\n");
}
