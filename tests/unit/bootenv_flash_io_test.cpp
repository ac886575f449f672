#include "tests/unit/bootenv_fixture.h"
#include "update/bootenv/boot_env_store.h"
#include "update/bootenv/env_flash_io.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

const std::string not_saved =
    "Read-back: the next load would not use the new environment\nError: can't write fw_env to flash\n";

// What a save that stands on one copy says of the other.
std::string one_copy_left(int missed_mtd)
{
    return "Warning: the environment copy on /dev/mtd" + std::to_string(missed_mtd) +
           " does not hold the new data\n";
}

// Both copies hold {"a=old"}; copy 0 is current with counter 10.
class BootEnvSaveFailure : public BootEnvTest {
protected:
    void SetUp() override
    {
        add_env_devices(unit);
        put_env_copy(unit, 1, make_env_copy({"a=old"}, 10));
        put_env_copy(unit, 2, make_env_copy({"a=old"}, 9));
        capture([&] { ASSERT_EQ(env_load(env), 0); });
        ASSERT_EQ(env.current, 0);
    }

    // Writes bytes at offset of /dev/mtd<mtd>, as flash that holds them.
    void put_bytes(int mtd, std::size_t offset, const std::vector<std::uint8_t>& bytes) const
    {
        const std::string path = "/dev/mtd" + std::to_string(mtd);
        std::vector<std::uint8_t> flash = unit.read_bytes(path);
        std::copy(bytes.begin(), bytes.end(), flash.begin() + static_cast<long>(offset));
        unit.write_bytes(path, flash);
    }

    void add_geometry(int mtd, const std::string& line) const
    {
        std::string path = "/dev/mtd" + std::to_string(mtd) + ".geometry";
        unit.write_file(path, unit.read_file(path) + line);
    }

    // The environment a fresh load sees afterwards.
    std::string reloaded_a()
    {
        renew_env();
        capture([&] { EXPECT_EQ(env_load(env), 0); });
        const char* a = env_get(env, "a");
        return a ? a : "(none)";
    }
};

} // namespace

TEST_F(BootEnvSaveFailure, BadBlockOfTheOtherCopyLeavesBothUntouched)
{
    // Rewriting the current copy as well would leave no copy that a load can
    // use while it is erased.
    add_geometry(2, "bad=0\n");
    std::vector<std::uint8_t> before1 = unit.read_bytes("/dev/mtd1");
    std::vector<std::uint8_t> before2 = unit.read_bytes("/dev/mtd2");
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "new"), -1); });
    // The second message is the read-back's: that copy cannot be loaded.
    EXPECT_EQ(printed.err, "Too few good blocks within range\nToo few good blocks within range\n" + not_saved);
    EXPECT_EQ(unit.read_bytes("/dev/mtd1"), before1);
    EXPECT_EQ(unit.read_bytes("/dev/mtd2"), before2);
    EXPECT_EQ(flash_log(), "");
    // A copy that cannot be read fails the whole load, so mend the block first.
    unit.write_file("/dev/mtd2.geometry", "type=nand\nwritesize=2048\noobsize=64\nerasesize=0x80000\n");
    EXPECT_EQ(reloaded_a(), "old");
}

// A copy that cannot be read is no copy to the boot loader: once the other
// one reads back with the new data, that is the one the next load takes.
TEST_F(BootEnvSaveFailure, BadBlockOfTheCurrentCopyStillSaves)
{
    add_geometry(1, "bad=0\n");
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "new"), 0); });
    EXPECT_EQ(printed.err, "Too few good blocks within range\nToo few good blocks within range\n" + one_copy_left(1));
    EXPECT_EQ(flash_log(), "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\n");
    EXPECT_STREQ(env_get(env, "a"), "new");
    EXPECT_EQ(env.current, 1);
    unit.write_file("/dev/mtd1.geometry", "type=nand\nwritesize=2048\noobsize=64\nerasesize=0x80000\n");
    EXPECT_EQ(reloaded_a(), "new");
}

struct UnreadableCopy {
    const char* name;
    int mtd; // whose first page reads fail with EIO after the load
    int result;
    std::string message;
    int current;           // the copy the store takes for current afterwards
    std::string flash_log; // what the save erased and wrote
};

void PrintTo(const UnreadableCopy& c, std::ostream* os)
{
    *os << c.name;
}

class BootEnvUnreadableCopy : public BootEnvSaveFailure, public testing::WithParamInterface<UnreadableCopy> {};

// An I/O error is judged as the boot loader judges it: that copy is invalid.
TEST_P(BootEnvUnreadableCopy, CountsAsInvalid)
{
    const UnreadableCopy& c = GetParam();
    add_geometry(c.mtd, "read_fail=0\n");
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "new"), GetParam().result); });
    EXPECT_EQ(printed.err, c.message);
    EXPECT_EQ(env.current, c.current);
    EXPECT_EQ(flash_log(), c.flash_log);
    // The page reads again: the other copy holds the new data as the newer.
    unit.write_file("/dev/mtd" + std::to_string(c.mtd) + ".geometry",
                    "type=nand\nwritesize=2048\noobsize=64\nerasesize=0x80000\n");
    EXPECT_EQ(reloaded_a(), "new");
}

const std::string both_written = "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\n"
                                 "erase /dev/mtd1 0x0 0x80000\nwrite /dev/mtd1 0x0 0x40000\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BootEnvUnreadableCopy,
    testing::Values(
        // Written, then unreadable: the other copy reads back new and newer.
        UnreadableCopy{"Current", 1, 0,
                       "Read error on /dev/mtd1: Input/output error\nRead error on /dev/mtd1: Input/output error\n" +
                           one_copy_left(1),
                       1,
                       both_written},
        // The other copy does not read back: the current one is left alone.
        UnreadableCopy{"Other", 2, -1,
                       "Read error on /dev/mtd2: Input/output error\nRead error on /dev/mtd2: Input/output error\n" +
                           not_saved,
                       0, "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\n"}),
    [](const testing::TestParamInfo<UnreadableCopy>& info) { return std::string(info.param.name); });

struct WriteFault {
    const char* name;
    int mtd;
    const char* geometry;
    int result;
    std::string message;
    const char* reloaded; // the value of "a" a fresh load finds
};

class BootEnvWriteFault : public BootEnvSaveFailure, public testing::WithParamInterface<WriteFault> {};

TEST_P(BootEnvWriteFault, LeavesALoadableCopy)
{
    const WriteFault& f = GetParam();
    add_geometry(f.mtd, f.geometry);
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "new"), GetParam().result); });
    EXPECT_EQ(printed.err, f.message);
    bool good1 = read_env_copy(unit, 1).crc_ok;
    bool good2 = read_env_copy(unit, 2).crc_ok;
    EXPECT_TRUE(good1 || good2);
    EXPECT_EQ(reloaded_a(), f.reloaded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootEnvWriteFault,
    testing::Values(
        // The current copy is kept: a load takes the old environment.
        WriteFault{"EraseOther", 2, "erase_fail=0\n", -1,
                   "MTD erase error on /dev/mtd2: Input/output error\n" + not_saved, "old"},
        WriteFault{"WriteOther", 2, "write_fail=5\n", -1,
                   "Write error on /dev/mtd2: Input/output error\n" + not_saved, "old"},
        // The other copy holds the new environment with the newer counter.
        WriteFault{"EraseCurrent", 1, "erase_fail=0\n", 0,
                   "MTD erase error on /dev/mtd1: Input/output error\n" + one_copy_left(1), "new"},
        WriteFault{"WriteCurrent", 1, "write_fail=0\n", 0,
                   "Write error on /dev/mtd1: Input/output error\n" + one_copy_left(1), "new"}),
    [](const testing::TestParamInfo<WriteFault>& info) { return std::string(info.param.name); });

TEST_F(BootEnvSaveFailure, FailingWritesOnBothDevicesKeepTheOldCopy)
{
    add_geometry(1, "write_fail=0\n");
    add_geometry(2, "write_fail=0\n");
    capture([&] { EXPECT_EQ(env_set(env, "a", "new"), -1); });
    EXPECT_EQ(flash_log(), "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\n");
    renew_env();
    auto printed = capture([&] { EXPECT_EQ(env_load(env), 0); });
    EXPECT_EQ(printed.err, "");
    EXPECT_STREQ(env_get(env, "a"), "old");
}

TEST_F(BootEnvSaveFailure, WriteErrorPastTheCopyStillSaves)
{
    // Page 200 lies in the half of the block behind the copy, in data kept
    // there: the copy itself reads back complete, so the save stands although
    // the write failed. The current copy is still not rewritten after a
    // reported write error.
    put_bytes(2, 0x60000, std::vector<std::uint8_t>(0x8000, 0x5A));
    add_geometry(2, "write_fail=200\n");
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "new"), 0); });
    EXPECT_EQ(printed.err, "Write error on /dev/mtd2: Input/output error\n" + one_copy_left(1));
    EXPECT_EQ(flash_log(), "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\nwrite /dev/mtd2 0x60000 0x8000\n");
    EXPECT_EQ(env.current, 1);
    EXPECT_EQ(reloaded_a(), "new");
}

TEST_F(BootEnvSaveFailure, NextSaveStartsOnTheCopyALoadDoesNotTake)
{
    // The first save reaches only copy 1, which a load then takes; the next
    // save must write copy 0 first, not erase the one copy holding "new".
    add_geometry(1, "erase_fail=0\n");
    capture([&] { EXPECT_EQ(env_set(env, "a", "new"), 0); });
    EXPECT_EQ(env.current, 1);
    unit.write_file("/dev/mtd1.geometry", "type=nand\nwritesize=2048\noobsize=64\nerasesize=0x80000\n");
    add_geometry(2, "write_fail=0\n");
    unit.remove("/flash.log");
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "newer"), 0); });
    EXPECT_EQ(printed.err, "Write error on /dev/mtd2: Input/output error\n" + one_copy_left(2));
    EXPECT_EQ(flash_log().rfind("erase /dev/mtd1 ", 0), 0u) << flash_log();
    EXPECT_EQ(reloaded_a(), "newer");
}

TEST_F(BootEnvSaveFailure, UnopenableDevicesWriteNothing)
{
    for (int mtd : {2, 1}) {
        std::string dev = "/dev/mtd" + std::to_string(mtd);
        std::vector<std::uint8_t> bytes = unit.read_bytes(dev);
        unit.remove(dev);
        auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "new"), -1); });
        EXPECT_EQ(printed.err,
                  "Can't open " + dev + ": No such file or directory\nError: can't write fw_env to flash\n");
        EXPECT_EQ(flash_log(), "");
        unit.write_bytes(dev, bytes);
    }
}

TEST_F(BootEnvTest, UnimplementedSchemeWritesNothing)
{
    add_env(unit, {"a=1"});
    capture([&] { ASSERT_EQ(env_load(env), 0); });
    env.flag_scheme = static_cast<FlagScheme>(3);
    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "2"), -1); });
    EXPECT_EQ(printed.err, "Unimplemented flash scheme 3 \n" + not_saved);
    EXPECT_EQ(flash_log(), "");
}

TEST_F(BootEnvTest, BadBlockQueryOnlyOnNand)
{
    unit.write_file("/dev/mtd4", std::string(0x1000, '\xFF')); // no geometry: every ioctl fails
    auto dev = platform::MtdDevice::open("/dev/mtd4", O_RDONLY);
    ASSERT_TRUE(dev.valid());
    int rc = 1;
    auto printed = capture([&] { rc = env_block_is_bad(dev, platform::mtd_type_nor, 0); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(printed.err, "");
    printed = capture([&] { rc = env_block_is_bad(dev, platform::mtd_type_nand, 0); });
    EXPECT_LT(rc, 0);
    EXPECT_EQ(printed.err, "Cannot read bad block mark: Inappropriate ioctl for device\n");

    unit.add_nand(5, 0x100000, 0x80000, 2048, 64, "bad=1\n");
    auto nand = platform::MtdDevice::open("/dev/mtd5", O_RDONLY);
    EXPECT_EQ(env_block_is_bad(nand, platform::mtd_type_nand, 0), 0);
    EXPECT_GT(env_block_is_bad(nand, platform::mtd_type_nand, 0x80000), 0);
}

TEST_F(BootEnvTest, RangesStepOverBadBlocks)
{
    // A copy allowed two blocks, the first of them bad.
    unit.add_nand(1, 0x100000, 0x80000, 2048, 64, "bad=0\n");
    unit.add_nand(2, 0x100000);
    ASSERT_EQ(env_device_setup(env), 0);
    env.devices[0].block_count = 2;

    std::vector<std::uint8_t> data(env_copy_size);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    ASSERT_TRUE(dev.valid());
    EXPECT_EQ(env_write_range(env, 0, dev, data.data(), data.size(), 0, platform::mtd_type_nand), 0x80000);
    EXPECT_EQ(flash_log(), "erase /dev/mtd1 0x80000 0x80000\nwrite /dev/mtd1 0x80000 0x40000\n");
    std::vector<std::uint8_t> flash = unit.read_bytes("/dev/mtd1");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x80000));

    std::vector<std::uint8_t> back(env_copy_size);
    EXPECT_EQ(env_read_range(env, 0, dev, back.data(), back.size(), 0, platform::mtd_type_nand),
              static_cast<long>(env_copy_size));
    EXPECT_EQ(back, data);

    // With both blocks bad the range is used up.
    unit.write_file("/dev/mtd1.geometry", unit.read_file("/dev/mtd1.geometry") + "bad=0,1\n");
    auto bad = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    auto printed = capture([&] {
        EXPECT_EQ(env_read_range(env, 0, bad, back.data(), back.size(), 0, platform::mtd_type_nand), -1);
    });
    EXPECT_EQ(printed.err, "Too few good blocks within range\n");
}

TEST_F(BootEnvTest, WriteRangeReportsTheEndOfTheRange)
{
    // Whole blocks, so no read-back: only the erase loop runs out of blocks.
    unit.add_nand(1, 0x80000, 0x80000, 2048, 64, "bad=0\n");
    unit.add_nand(2, 0x80000);
    ASSERT_EQ(env_device_setup(env), 0);
    std::vector<std::uint8_t> data(0x80000, 0x5A);
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    long rc = 0;
    auto printed = capture([&] { rc = env_write_range(env, 0, dev, data.data(), data.size(), 0, platform::mtd_type_nand); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed.err, "End of range reached, aborting\n");
    EXPECT_EQ(flash_log(), "");
}

TEST_F(BootEnvTest, MarkObsoleteWritesOneZeroByte)
{
    unit.add_nor(1, 0x80000);
    unit.add_nor(2, 0x80000);
    ASSERT_EQ(env_device_setup(env), 0);
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    EXPECT_EQ(env_mark_obsolete(env, 0, dev, 4), 1);
    std::vector<std::uint8_t> flash = unit.read_bytes("/dev/mtd1");
    EXPECT_EQ(flash[3], 0xFF);
    EXPECT_EQ(flash[4], 0x00);
    EXPECT_EQ(flash[5], 0xFF);
    EXPECT_EQ(flash_log(), "write /dev/mtd1 0x4 0x1\n");

    auto read_only = platform::MtdDevice::open("/dev/mtd1", O_RDONLY);
    long rc = 0;
    auto printed = capture([&] { rc = env_mark_obsolete(env, 0, read_only, 4); });
    EXPECT_LT(rc, 0);
    EXPECT_EQ(printed.err.rfind("Could not set obsolete flag: ", 0), 0u) << printed.err;
}

TEST_F(BootEnvTest, RangeLargerThanTheEraseBlockBufferIsRefused)
{
    // NOR erases the copy's whole range at once: two blocks do not fit the
    // object's one.
    unit.add_nor(1, 0x100000, 0x80000);
    unit.add_nor(2, 0x100000, 0x80000);
    ASSERT_EQ(env_device_setup(env), 0);
    env.devices[0].block_count = 2;
    std::vector<std::uint8_t> data(env_copy_size, 0x5A);
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    ASSERT_TRUE(dev.valid());
    long rc = 0;
    auto printed =
        capture([&] { rc = env_write_range(env, 0, dev, data.data(), data.size(), 0, platform::mtd_type_nor); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed.err, "Environment range of 1048576 bytes on /dev/mtd1 exceeds the 524288 bytes kept for it\n");
    EXPECT_EQ(flash_log(), "");
}

namespace {

struct SavedPages {
    const char* name;
    bool erased_tail;                                  // the copy's bytes after its list are 0xFF
    std::vector<std::pair<std::size_t, std::size_t>> behind; // data kept behind the copy: offset, length
    std::string flash_log;
};

void PrintTo(const SavedPages& c, std::ostream* os)
{
    *os << c.name;
}

class BootEnvSavedPages : public BootEnvSaveFailure, public testing::WithParamInterface<SavedPages> {};

} // namespace

// On NAND a save programs the pages that hold a bit, erased ones stay
// erased, as the writer leaves them; the block reads back as a whole write
// would have left it.
TEST_P(BootEnvSavedPages, LeaveErasedPagesErased)
{
    const SavedPages& c = GetParam();
    if (c.erased_tail) {
        std::vector<std::uint8_t> data(env_copy_data_size, 0xFF);
        const std::string list = std::string("a=old") + '\0' + '\0';
        std::copy(list.begin(), list.end(), data.begin());
        put_env_copy(unit, 1, make_env_copy_raw(data, 10));
        put_env_copy(unit, 2, make_env_copy_raw(data, 9));
        renew_env();
        capture([&] { ASSERT_EQ(env_load(env), 0); });
    }
    for (const auto& [offset, length] : c.behind) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
        if (length > 1)
            bytes[length / 2] = 0xFF; // a byte that needs no bit programmed
        put_bytes(2, offset, bytes);
    }
    const std::vector<std::uint8_t> before = unit.read_bytes("/dev/mtd2");

    auto printed = capture([&] { EXPECT_EQ(env_set(env, "a", "new"), 0); });
    EXPECT_EQ(printed.err, "");
    const std::string log = flash_log();
    EXPECT_EQ(log.substr(0, log.find("erase /dev/mtd1")), c.flash_log);

    // The other copy, written first, holds the image with the counter one
    // below the current copy's.
    std::vector<std::uint8_t> expected = before;
    std::copy_n(env.image.begin(), env_copy_size, expected.begin());
    expected[4] = static_cast<std::uint8_t>(env.image[4] - 1);
    EXPECT_EQ(unit.read_bytes("/dev/mtd2"), expected);
    EXPECT_EQ(reloaded_a(), "new");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootEnvSavedPages,
    testing::Values(
        SavedPages{"ErasedBehindTheCopy", false, {}, "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\n"},
        // Whole pages of data, one of them a single byte; the block's last page.
        SavedPages{"DataBehindTheCopy",
                   false,
                   {{0x50000, 0x1000}, {0x60400, 1}, {0x7F800, 0x800}},
                   "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\nwrite /dev/mtd2 0x50000 0x1000\n"
                   "write /dev/mtd2 0x60000 0x800\nwrite /dev/mtd2 0x7f800 0x800\n"},
        // The copy's own erased pages are left alone too; its CRC covers them.
        SavedPages{"ErasedPagesOfTheCopy", true, {}, "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x800\n"}),
    [](const testing::TestParamInfo<SavedPages>& info) { return std::string(info.param.name); });
