/*
 * Runs nand_flash_write_file against simulated MTD devices and judges it by the return code, the
 * text on stderr, the bytes left on the partition and the flash log, which lists erases, page
 * writes and bad-block marks in order. A typical test adds a device with add_nand, lays out the
 * image with put_image, passes a FlashTarget to write, and compares the partition with the data
 * followed by 0xFF. The return code tells which stage gave up, so the tests compare exact numbers.
 * Two tests stand apart from this path: one for the accepted page and spare sizes, one for
 * clean_memory.
 */
#include "update/flash/nand_writer.h"

#include "common/text.h"
#include "common/unique_fd.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/sim_unit.h"
#include "update/flash/clean_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// The partition comes to 0x80000 (524288) bytes, or 256 pages. Some expected messages below spell
// such sizes out in decimal, so changing a constant means changing them too.
constexpr std::uint32_t kPage = 2048;
constexpr std::uint32_t kBlock = 0x20000; // 64 pages
constexpr std::uint32_t kPart = 4 * kBlock;
constexpr std::uint32_t kOffset = 2048;   // where the component lies in the image file

using Bytes = std::vector<std::uint8_t>;

// Multiplying by 7 modulo the prime 251 visits each value from 0 to 250 once per run, and i / 251
// shifts every run by one, so data that lands on the wrong page shows up as a mismatch. Different
// seeds keep two images apart.
Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + seed) % 251); // never 0xFF
    return b;
}

// Takes a by value, so the caller's vector is unchanged and can serve both for the image and for
// the expected contents.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Erased NAND reads as 0xFF, so the default stands both for blocks that were erased and not
// written and for the padding of a last page.
Bytes fill(std::size_t n, std::uint8_t v = 0xFF)
{
    return Bytes(n, v);
}

// A writer run against /dev/mtd5 of a fresh simulated unit.
struct WriterFixture : ::testing::Test {
    // Must stay declared before image, whose initialiser asks it for a path.
    SimUnit unit;
    std::string image = unit.path("/dev/shm/updateFM.bin");

    // The component `data` at kOffset of an image file (what precedes it is
    // a zero header), plus `tail` bytes of trailer.
    void put_image(const Bytes& data, std::size_t tail = 0)
    {
        unit.write_bytes("/dev/shm/updateFM.bin", concat(concat(Bytes(kOffset, 0), data), Bytes(tail, 0x5A)));
    }

    // The size is only a claim about the image: it need not match what put_image laid down, which
    // is how the tests of short files get a target that asks for more than there is.
    FlashTarget target(std::uint32_t size, const char* dev = "/dev/mtd5")
    {
        FlashTarget t;
        copy_text(t.dev, dev);
        copy_text(t.name, "fs2");
        t.offset = kOffset;
        t.size = size;
        return t;
    }

    struct Outcome {
        int code;
        std::string err;
    };
    // Builds the source from image at the moment of the call, so a test can point image at another
    // path between two writes.
    Outcome write(const FlashTarget& t) { return write(ImageSource(image.c_str()), t); }
    Outcome write(const ImageSource& source, const FlashTarget& t)
    {
        ::testing::internal::CaptureStderr();
        // gtest holds one stderr capture at a time, so the text is fetched before returning; a
        // second write in the same test can then start its own capture.
        int code = nand_flash_write_file(source, t, test_stream_buffer());
        return {code, ::testing::internal::GetCapturedStderr()};
    }

    // An image of size bytes written over a partition that holds 0x22 and
    // whose geometry file adds extra (bad blocks, say), with no trace yet.
    Outcome write_over_held_data(std::uint32_t size, const char* extra = "")
    {
        unit.add_nand(5, kPart, kBlock, kPage, 64, extra);
        unit.write_bytes("/dev/mtd5", fill(kPart, 0x22));
        // Callers loop over several sizes on one unit. A log left by an accepted image would make
        // a later refusal look as if it had touched the flash.
        unit.remove("/flash.log");
        put_image(pattern(size, 10));
        return write(target(size));
    }

    Bytes partition(int n = 5) const { return unit.read_bytes("/dev/mtd" + std::to_string(n)); }
    std::string flash_log() const { return unit.read_file("/flash.log"); }
};

// The log gives byte addresses in hex, so the block index is scaled first: block 2 of mtd5 becomes
// "erase /dev/mtd5 0x40000 0x20000".
std::string erase_line(int n, std::uint32_t block_index)
{
    char line[80];
    std::snprintf(line, sizeof line, "erase /dev/mtd%d 0x%x 0x%x\n", n, block_index * kBlock, kBlock);
    return line;
}

// Pages are counted from the start of the partition, not of a block. With 64 pages to a block,
// page 64 is the first page of block 1, at 0x20000.
std::string write_line(int n, std::uint32_t page_index)
{
    char line[80];
    std::snprintf(line, sizeof line, "write /dev/mtd%d 0x%x 0x%x\n", n, page_index * kPage, kPage);
    return line;
}

// A mark is logged when it is attempted, even if the device refuses it, as the fail_after=2 case
// below expects.
std::string mark_line(int n, std::uint32_t block_index)
{
    char line[80];
    std::snprintf(line, sizeof line, "markbad /dev/mtd%d 0x%x 0x%x\n", n, block_index * kBlock, kBlock);
    return line;
}

} // namespace

// The two sizes are judged as a pair: 2048/16 and 512/64 are refused although each of these
// numbers occurs in an accepted pair.
TEST(NandGeometry, OnlyTheListedPageAndSpareSizes)
{
    struct Case {
        std::uint32_t writesize, oobsize;
        bool accepted;
    };
    for (Case c : {Case{512, 16, true}, Case{256, 8, true}, Case{2048, 64, true}, Case{2048, 128, true},
                   Case{4096, 128, false}, Case{4096, 224, false}, Case{2048, 16, false}, Case{512, 64, false},
                   Case{1, 0, false}}) {
        EXPECT_EQ(nand_geometry_accepted(c.writesize, c.oobsize), c.accepted) << c.writesize << "/" << c.oobsize;
    }
}

// The image covers only three pages of block 0, yet all four blocks are erased, and before the
// first page is written. The old pattern must be gone from the whole partition, and the 4096
// trailing bytes of the file must not appear on it.
TEST_F(WriterFixture, WholePagesGoInWithoutFill)
{
    unit.add_nand(5, kPart, kBlock);
    unit.write_bytes("/dev/mtd5", pattern(kPart, 9)); // old contents everywhere
    Bytes data = pattern(3 * kPage, 1);
    put_image(data, 4096);
    auto r = write(target(3 * kPage));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(partition(), concat(data, fill(kPart - 3 * kPage)));
    EXPECT_EQ(flash_log(), erase_line(5, 0) + erase_line(5, 1) + erase_line(5, 2) + erase_line(5, 3) +
                               write_line(5, 0) + write_line(5, 1) + write_line(5, 2));
}

// 4196 bytes make two whole pages and 100 bytes of a third, so 1948 bytes of 0xFF complete it. A
// surplus page of 0xFF would look just like erased flash, so only the log can show that page 3 was
// not written.
TEST_F(WriterFixture, LastPartialPageIsFilledWithOnes)
{
    unit.add_nand(5, kPart, kBlock);
    Bytes data = pattern(2 * kPage + 100, 2);
    put_image(data, 5000); // what follows the component must not leak in
    auto r = write(target(2 * kPage + 100));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(partition(), concat(data, fill(kPart - data.size())));
    EXPECT_NE(flash_log().find(write_line(5, 2)), std::string::npos);
    EXPECT_EQ(flash_log().find(write_line(5, 3)), std::string::npos);
}

// A size of zero is no error: the old contents are erased and the log ends after the fourth erase,
// without a page write.
TEST_F(WriterFixture, EmptyImageOnlyErases)
{
    unit.add_nand(5, kPart, kBlock);
    unit.write_bytes("/dev/mtd5", pattern(kPart, 3));
    put_image({});
    auto r = write(target(0));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(partition(), fill(kPart));
    EXPECT_EQ(flash_log(), erase_line(5, 0) + erase_line(5, 1) + erase_line(5, 2) + erase_line(5, 3));
}

// Blocks here are 0x4000 bytes with 512-byte pages. The 17084 bytes fill block 0, skip bad block 1
// and leave 700 for block 2: one full page, then 188 bytes completed with 0xFF. The message gives
// the block's byte address in hex without a prefix.
TEST_F(WriterFixture, SmallPageGeometryIsWrittenPageByPage)
{
    unit.add_nand(5, 4 * 0x4000, 0x4000, 512, 16, "bad=1\n");
    Bytes data = pattern(0x4000 + 700, 4);
    put_image(data);
    auto r = write(target(static_cast<std::uint32_t>(data.size())));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Bad block at 4000, 1 block(s) from 4000 will be skipped\n");
    Bytes got = partition();
    Bytes want = concat(Bytes(data.begin(), data.begin() + 0x4000), fill(0x4000, 0xFF));
    want = concat(want, Bytes(data.begin() + 0x4000, data.end()));
    want = concat(want, fill(4 * 0x4000 - want.size()));
    // The bad block keeps what it held (the simulated flash left it 0xFF).
    EXPECT_EQ(got, want);
}

// Data continues after the bad block without a gap in the image: bytes up to 0x20000 go to block
// 0, and the next three pages start at 0x40000. The 0x11 background is what tells a block left
// alone from one that was erased.
TEST_F(WriterFixture, BadBlockInTheMiddleIsSkippedWhole)
{
    unit.add_nand(5, kPart, kBlock, kPage, 64, "bad=1\n");
    unit.write_bytes("/dev/mtd5", fill(kPart, 0x11));
    Bytes data = pattern(kBlock + 3 * kPage, 5);
    put_image(data);
    auto r = write(target(static_cast<std::uint32_t>(data.size())));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Bad block at 20000, 1 block(s) from 20000 will be skipped\n");
    Bytes got = partition();
    EXPECT_EQ(Bytes(got.begin(), got.begin() + kBlock), Bytes(data.begin(), data.begin() + kBlock));
    EXPECT_EQ(Bytes(got.begin() + kBlock, got.begin() + 2 * kBlock), fill(kBlock, 0x11)); // never erased
    EXPECT_EQ(Bytes(got.begin() + 2 * kBlock, got.begin() + 2 * kBlock + 3 * kPage),
              Bytes(data.begin() + kBlock, data.end()));
    EXPECT_EQ(Bytes(got.begin() + 2 * kBlock + 3 * kPage, got.end()), fill(kPart - 2 * kBlock - 3 * kPage));
    std::string log = flash_log();
    EXPECT_EQ(log.find(erase_line(5, 1)), std::string::npos);
    EXPECT_NE(log.find(write_line(5, 64 + 64)), std::string::npos); // first page of block 2
}

// Three bad blocks in a row give three messages of one block each, not one message for the run.
// The page left over after block 0 goes to block 4, at 0x80000.
TEST_F(WriterFixture, RunOfBadBlocksIsSkippedBlockByBlock)
{
    unit.add_nand(5, 6 * kBlock, kBlock, kPage, 64, "bad=1,2,3\n");
    Bytes data = pattern(kBlock + kPage, 6);
    put_image(data);
    auto r = write(target(static_cast<std::uint32_t>(data.size())));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"
                     "Bad block at 40000, 1 block(s) from 40000 will be skipped\n"
                     "Bad block at 60000, 1 block(s) from 60000 will be skipped\n");
    Bytes got = partition();
    EXPECT_EQ(Bytes(got.begin() + 4 * kBlock, got.begin() + 4 * kBlock + kPage),
              Bytes(data.begin() + kBlock, data.end()));
}

// With one bad block 393216 bytes remain, so 395264 are refused while exactly 393216 are accepted.
// With two bad blocks 262144 remain, and a single byte more is already too much.
TEST_F(WriterFixture, ImageTheGoodBlocksCannotHoldIsRefusedBeforeAnyErase)
{
    // Fits the partition's size, not its good blocks: erased first, the
    // partition (a boot loader's only copy) would be lost to a partial write.
    struct Case {
        const char* bad;
        std::uint32_t bad_blocks;
        std::uint32_t size;
        int code;
    };
    for (Case c : {Case{"bad=3\n", 1, 3 * kBlock + kPage, 7}, Case{"bad=0,2\n", 2, 2 * kBlock + 1, 7},
                   Case{"bad=3\n", 1, 3 * kBlock, 0}}) {
        SCOPED_TRACE(std::string(c.bad) + std::to_string(c.size));
        auto r = write_over_held_data(c.size, c.bad);
        EXPECT_EQ(r.code, c.code);
        // The accepted case has overwritten the partition and left a log, so the checks for
        // untouched flash apply to refusals only.
        if (c.code == 7) {
            EXPECT_EQ(r.err, "Image " + std::to_string(c.size) + " bytes, " + std::to_string(c.bad_blocks) +
                                 " bad block(s), " + std::to_string(kPart - c.bad_blocks * kBlock) +
                                 " bytes in good blocks\n"
                                 "Input file does not fit into device!\n");
            EXPECT_EQ(partition(), fill(kPart, 0x22));
            EXPECT_FALSE(unit.exists("/flash.log"));
        }
    }
}

// The third read finds the end of the file exactly at a page boundary and returns nothing, which
// has its own code, 11. The two pages already written stay on the partition.
TEST_F(WriterFixture, ImageFileEndingAtAPageEndStopsEarly)
{
    unit.add_nand(5, kPart, kBlock);
    Bytes data = pattern(2 * kPage, 8);
    put_image(data);
    auto r = write(target(5 * kPage)); // the entry claims more than the file holds
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, "read file return 0 size!\nData was only partially written due to error\n");
    EXPECT_EQ(partition(), concat(data, fill(kPart - data.size())));
}

// The second page gets 10 bytes of the 2048 it needs. A short read inside a page is an input
// error, code 9, unlike the end of file at a page boundary in the test above.
TEST_F(WriterFixture, ImageFileEndingInsideAPageIsAnInputError)
{
    unit.add_nand(5, kPart, kBlock);
    put_image(pattern(kPage + 10, 8));
    auto r = write(target(3 * kPage));
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, "File I/O error on input file.\n");
}

TEST_F(WriterFixture, UnreadableImageIsAnInputError)
{
    unit.add_nand(5, kPart, kBlock);
    // A directory's descriptor is open, but does not read.
    const ImageSource unreadable(UniqueFd(::open(unit.path("/tmp").c_str(), O_RDONLY | O_CLOEXEC)), image.c_str());
    // This source already carries an open descriptor, so the failure comes at the first read and
    // not at opening.
    auto r = write(unreadable, target(kPage));
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, "File I/O error on input file.\n");
    // By its path, a directory is not opened at all.
    image = unit.path("/tmp");
    r = write(target(kPage));
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "open input file.\n");
}

// The size is rounded up to whole pages before it is compared: 522241 bytes need 256 pages and
// just fit, while 524289 need 257 and are refused.
TEST_F(WriterFixture, SizeCheckCountsTheLastPartialPage)
{
    struct Case {
        std::uint32_t size;
        int code;
    };
    for (Case c : {Case{kPart, 0}, Case{kPart - kPage + 1, 0}, Case{kPart + 1, 7}, Case{kPart + kPage, 7}}) {
        SCOPED_TRACE(c.size);
        auto r = write_over_held_data(c.size);
        EXPECT_EQ(r.code, c.code);
        if (c.code == 7) {
            EXPECT_EQ(r.err, "Image " + std::to_string(c.size) +
                                 " bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 524288 bytes\n"
                                 "Input file does not fit into device!\n");
            EXPECT_EQ(partition(), fill(kPart, 0x22)); // refused before any erase
            EXPECT_FALSE(unit.exists("/flash.log"));
        }
    }
}

// Faults of the flash itself: what the writer says, and what it did.
TEST_F(WriterFixture, FlashFaultsAreReported)
{
    // Each case adds one fault to an otherwise good device. fail_after counts operations that
    // still succeed: with 2, the erases of blocks 0 and 1 pass and the one of block 2 fails.
    struct Case {
        const char* what;
        const char* geometry; // appended to the device's geometry
        std::uint32_t pages;  // of the image
        int code;
        std::string err;
        std::optional<std::string> flash_log; // unset: not checked
    };
    const std::string eio = ": Input/output error\n";
    // When page 2 of block 0 fails, pages 0 and 1 are already written there, so the block is
    // marked bad and all four pages are written again as pages 64 to 67. In the last case 193
    // pages (395264 bytes) fit the four good blocks at first; once block 1 is marked bad only
    // 393216 bytes are left, and the writer stops without erasing blocks 2 and 3.
    const Case cases[] = {
        {"an erase failure marks the block bad", "erase_fail=2\n", 1, 0,
         "Block at 40000 failed to erase" + eio + "Block at 40000 marked bad\n",
         erase_line(5, 0) + erase_line(5, 1) + erase_line(5, 2) + mark_line(5, 2) + erase_line(5, 3) +
             write_line(5, 0)},
        {"bad blocks are not erased", "bad=0,2\n", 1, 0, "Bad block at 0, 1 block(s) from 0 will be skipped\n",
         erase_line(5, 1) + erase_line(5, 3) + write_line(5, 64)},
        {"a failed page write moves the block's pages to the next good block", "write_fail=2\n", 4, 0,
         "Block at 0 failed to program" + eio + "Block at 0 marked bad\n",
         erase_line(5, 0) + erase_line(5, 1) + erase_line(5, 2) + erase_line(5, 3) + write_line(5, 0) +
             write_line(5, 1) + write_line(5, 2) + mark_line(5, 0) + write_line(5, 64) + write_line(5, 65) +
             write_line(5, 66) + write_line(5, 67)},
        // A device that gives out refuses the mark as well.
        {"an erase failure on a device that gave out", "fail_after=2\n", 1, 1,
         "Block at 40000 failed to erase" + eio + "ioctl set bad block" + eio + "Fail on erase mtd device!\n",
         erase_line(5, 0) + erase_line(5, 1) + erase_line(5, 2) + mark_line(5, 2)},
        {"a failed page write on a device that gave out", "fail_after=6\n", 4, 10,
         "Block at 0 failed to program" + eio + "ioctl set bad block" + eio + "Pwrite file to mtd fail.\n",
         std::nullopt},
        {"a block marked bad leaves too little room", "erase_fail=1\n", 3 * 64 + 1, 1,
         "Block at 20000 failed to erase" + eio +
             "Block at 20000 marked bad\n"
             "Image 395264 bytes, 1 bad block(s), 393216 bytes in good blocks\n"
             "Input file does not fit into device!\n"
             "Fail on erase mtd device!\n",
         erase_line(5, 0) + erase_line(5, 1) + mark_line(5, 1)},
    };
    unsigned seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unit.add_nand(5, kPart, kBlock, kPage, 64, c.geometry);
        put_image(pattern(c.pages * kPage, seed++));
        auto r = write(target(c.pages * kPage));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        if (c.flash_log) {
            EXPECT_EQ(flash_log(), *c.flash_log);
        }
        // The log is compared as a whole, so the next case must start without the lines of this
        // one.
        unit.remove("/flash.log");
    }
}

// The codes follow the order of the checks: opening the device (2), asking for its geometry (3),
// judging that geometry (4), opening the image (5). All of them come before the first erase, so
// the log must not exist afterwards.
TEST_F(WriterFixture, DeviceAndImageProblemsLeaveThePartitionUntouched)
{
    struct Case {
        const char* what;
        std::string geometry; // empty: no device at all
        bool with_device;
        bool with_image;
        int code;
        std::string err;
    };
    const std::string nand = "type=nand\nwritesize=2048\noobsize=64\nerasesize=131072\n";
    for (const Case& c : {
             Case{"no device", "", false, true, 2, "open flash: No such file or directory\n"},
             Case{"not an MTD device", "", true, true, 3, "MEMGETINFO: Inappropriate ioctl for device\n"},
             Case{"4096-byte pages", "type=nand\nwritesize=4096\noobsize=128\nerasesize=262144\n", true, true, 4,
                  "Unknown flash (not normal NAND)\n"},
             Case{"NOR flash", "type=nor\nwritesize=1\noobsize=0\nerasesize=65536\n", true, true, 4,
                  "Unknown flash (not normal NAND)\n"},
             Case{"no erase-block size", "type=nand\nwritesize=2048\noobsize=64\nerasesize=0\n", true, true, 4,
                  "Unknown flash (not normal NAND)\n"},
             Case{"no image file", nand, true, false, 5, "open input file.\n"},
         }) {
        SCOPED_TRACE(c.what);
        SimUnit fresh;
        // The fixture's image, partition() and flash_log() belong to its own unit, so the path is
        // set again here and the results are read through fresh.
        image = fresh.path("/dev/shm/updateFM.bin");
        if (c.with_image)
            fresh.write_bytes("/dev/shm/updateFM.bin", concat(Bytes(kOffset, 0), pattern(kPage, 1)));
        // A device file without a geometry file is the "not an MTD device" case: it opens, but the
        // MEMGETINFO request fails on it.
        if (c.with_device || !c.geometry.empty()) {
            fresh.write_bytes("/dev/mtd5", fill(kPart, 0x33));
            if (!c.geometry.empty())
                fresh.write_file("/dev/mtd5.geometry", c.geometry);
        }
        auto r = write(target(kPage));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fresh.exists("/flash.log"));
        if (c.with_device) {
            EXPECT_EQ(fresh.read_bytes("/dev/mtd5"), fill(kPart, 0x33));
        }
    }
}

// Neither page bytes nor bad-block knowledge may carry over from one call to the next. The first
// write ends with 1500 bytes in its last page and the second with only 40, and only the second
// device has a bad block.
TEST_F(WriterFixture, TwoWritesInOneProcessEachStartAfresh)
{
    unit.add_nand(4, 2 * kBlock, kBlock);
    unit.add_nand(6, kPart, kBlock, kPage, 64, "bad=0\n");
    // The kernel: one whole page and a part of another. The filesystem: a
    // shorter tail, so stale bytes of the first write would show.
    Bytes ker = pattern(kPage + 1500, 20);
    Bytes fs = pattern(2 * kPage + 40, 21);
    unit.write_bytes("/dev/shm/updateFM.bin", concat(concat(Bytes(kOffset, 0), ker), fs));
    FlashTarget t4 = target(static_cast<std::uint32_t>(ker.size()), "/dev/mtd4");
    FlashTarget t6 = target(static_cast<std::uint32_t>(fs.size()), "/dev/mtd6");
    // The filesystem starts right after the 3548 bytes of the kernel, at 5596 in the file, so
    // component offsets need not be multiples of the page size.
    t6.offset = kOffset + static_cast<std::uint32_t>(ker.size());
    EXPECT_EQ(write(t4).code, 0);
    auto r = write(t6);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Bad block at 0, 1 block(s) from 0 will be skipped\n");
    EXPECT_EQ(partition(4), concat(ker, fill(2 * kBlock - ker.size())));
    Bytes got = partition(6);
    // Block 0 is bad, so the data begins at block 1 and only the three blocks from there on are
    // compared.
    EXPECT_EQ(Bytes(got.begin() + kBlock, got.end()), concat(fs, fill(3 * kBlock - fs.size())));
}

TEST(CleanMemory, DropsTheCachesThroughProc)
{
    SimUnit unit;
    EXPECT_EQ(clean_memory(), 0);
    EXPECT_EQ(unit.read_file("/proc/sys/vm/drop_caches"), "3");
    EXPECT_FALSE(unit.exists("/commands.log")); // no shell involved

    // With the file gone the call must fail, not create it: the return value turns to -1 and a
    // line goes to stderr.
    unit.remove("/proc/sys/vm/drop_caches");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(clean_memory(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "clean memory failed!\n");
}
