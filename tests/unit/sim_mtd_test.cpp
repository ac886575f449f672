/*
 * Pins down how the simulated flash behaves when it is used through platform::MtdDevice. A test
 * sets up a SimUnit, adds NAND or NOR devices with a geometry and optional lines of faults, opens
 * them by their /dev/mtdN path and checks results, errno, stored bytes and the trace in
 * /flash.log. Faults tied to a device come from those lines, while faults tied to the count of
 * operations come from SIM_ environment variables. Tests that use such variables run the
 * operations in a forked child, because the process may end there; the parent then judges the exit
 * status and what the unit's files hold.
 */
#include "platform/mtd.h"
#include "tests/support/deliverable_signal.h"
#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// An erase block of 128 KiB holds 64 pages of 2048 bytes. Traces show these sizes as 0x20000 and
// 0x800.
constexpr std::uint32_t kBlock = 0x20000;
constexpr std::uint32_t kPage = 2048;

std::vector<unsigned char> bytes(std::size_t n, unsigned char v)
{
    return std::vector<unsigned char>(n, v);
}

} // namespace

TEST(SimMtd, GeometryComesFromTheUnitFiles)
{
    SimUnit unit;
    // The number after bad= is a block, not an offset.
    unit.add_nand(3, 4 * kBlock, kBlock, kPage, 64, "bad=2\n");
    auto dev = platform::MtdDevice::open("/dev/mtd3", O_RDWR);
    ASSERT_TRUE(dev.valid());
    platform::MtdGeometry g;
    ASSERT_EQ(dev.get_info(g), 0);
    EXPECT_EQ(g.type, platform::mtd_type_nand);
    EXPECT_EQ(g.size, 4 * kBlock);
    EXPECT_EQ(g.erasesize, kBlock);
    EXPECT_EQ(g.writesize, kPage);
    EXPECT_EQ(g.oobsize, 64u);
    EXPECT_EQ(dev.get_bad_block(0), 0);
    // An offset anywhere inside a block asks about that block, so 5 bytes into block 2 still finds
    // it bad. The first offset past the device, 4 * kBlock, is an error and not a good block.
    EXPECT_EQ(dev.get_bad_block(2 * kBlock + 5), 1);
    errno = 0;
    EXPECT_LT(dev.get_bad_block(4 * kBlock), 0);
    EXPECT_EQ(errno, EINVAL);
}

// A block marked bad is traced, and every later open of the device finds
// it bad; a device that gave out, or NOR flash, refuses the mark.
TEST(SimMtd, AMarkedBlockStaysBad)
{
    SimUnit unit;
    unit.add_nand(3, 4 * kBlock, kBlock, kPage, 64, "bad=0");
    unit.add_nand(4, 2 * kBlock, kBlock, kPage, 64, "fail_after=0\n");
    unit.add_nor(5, 2 * kBlock, kBlock);
    {
        // This device is closed at the end of the scope, so the later open can know of the mark
        // only from what the unit stored.
        auto dev = platform::MtdDevice::open("/dev/mtd3", O_RDWR);
        ASSERT_EQ(dev.mark_bad_block(2 * kBlock + kPage), 0);
        EXPECT_EQ(dev.get_bad_block(2 * kBlock), 1);
        EXPECT_EQ(dev.mark_bad_block(2 * kBlock), 0); // once in the list
    }
    // The mark was asked for at 0x40800 but is traced at the start of its block, 0x40000. The
    // repeated mark is traced too, although it adds nothing to the list.
    EXPECT_EQ(unit.read_file("/flash.log"), "markbad /dev/mtd3 0x40000 0x20000\nmarkbad /dev/mtd3 0x40000 0x20000\n");
    auto again = platform::MtdDevice::open("/dev/mtd3", O_RDWR);
    EXPECT_EQ(again.get_bad_block(0), 1); // the list's last line had no end
    EXPECT_EQ(again.get_bad_block(kBlock), 0);
    EXPECT_EQ(again.get_bad_block(2 * kBlock), 1);
    errno = 0;
    EXPECT_EQ(again.erase(2 * kBlock, kBlock), -1);
    EXPECT_EQ(errno, EIO);

    // With fail_after=0 the very first operation fails, and a mark that failed must not leave the
    // block bad.
    auto gone = platform::MtdDevice::open("/dev/mtd4", O_RDWR);
    errno = 0;
    EXPECT_EQ(gone.mark_bad_block(0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(gone.get_bad_block(0), 0);
    auto nor = platform::MtdDevice::open("/dev/mtd5", O_RDWR);
    errno = 0;
    EXPECT_EQ(nor.mark_bad_block(0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST(SimMtd, MissingGeometryFailsLikeANonMtdDevice)
{
    SimUnit unit;
    // An ordinary file without geometry: it opens, but asking for its geometry gives ENOTTY, as an
    // ioctl does on a file that is no such device. A path with no file, like mtd9 below, does not
    // open at all.
    unit.write_file("/dev/mtd7", std::string(4096, '\xFF'));
    auto dev = platform::MtdDevice::open("/dev/mtd7", O_RDWR);
    ASSERT_TRUE(dev.valid());
    platform::MtdGeometry g;
    errno = 0;
    EXPECT_EQ(dev.get_info(g), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_FALSE(platform::MtdDevice::open("/dev/mtd9", O_RDONLY).valid());
}

TEST(SimMtd, WritesProgramBitsAndEraseRestoresOnes)
{
    SimUnit unit;
    unit.add_nand(1, 2 * kBlock, kBlock);
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    ASSERT_EQ(dev.pwrite(bytes(kPage, 0xF0).data(), kPage, kPage), ssize_t(kPage));
    // Programming can only clear bits, so the second write leaves 0xF0 & 0x3C = 0x30. Only an
    // erase sets bits back to one.
    ASSERT_EQ(dev.pwrite(bytes(kPage, 0x3C).data(), kPage, kPage), ssize_t(kPage));
    std::vector<unsigned char> got(kPage);
    ASSERT_EQ(dev.pread(got.data(), kPage, kPage), ssize_t(kPage));
    EXPECT_EQ(got, bytes(kPage, 0x30)); // written without an erase: old AND new
    ASSERT_EQ(dev.erase(0, kBlock), 0);
    ASSERT_EQ(dev.pread(got.data(), kPage, kPage), ssize_t(kPage));
    EXPECT_EQ(got, bytes(kPage, 0xFF));
    // A trace line gives the operation, the device, the offset and the length. The reads in
    // between leave no line.
    EXPECT_EQ(unit.read_file("/flash.log"), "write /dev/mtd1 0x800 0x800\n"
                                             "write /dev/mtd1 0x800 0x800\n"
                                             "erase /dev/mtd1 0x0 0x20000\n");
}

TEST(SimMtd, RefusesWhatTheKernelRefuses)
{
    SimUnit unit;
    // bad and erase_fail take block numbers, write_fail takes a page number; the failing page is
    // therefore at 3 * kPage, inside the good block 0.
    unit.add_nand(1, 4 * kBlock, kBlock, kPage, 64, "bad=1\nerase_fail=2\nwrite_fail=3\n");
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    // A second descriptor on the same device, opened without write access, shows that the erase is
    // refused because of how it was opened.
    auto ro = platform::MtdDevice::open("/dev/mtd1", O_RDONLY);
    auto page = bytes(kPage, 0);
    // The calls are kept as functions so that each runs inside the loop, right after errno is
    // cleared; a value left by an earlier row could otherwise pass for the expected one.
    struct Case {
        const char* what;
        std::function<long()> call;
        int error;
    } cases[] = {
        {"unaligned offset", [&] { return dev.pwrite(page.data(), kPage, 100); }, EINVAL},
        {"partial page", [&] { return dev.pwrite(page.data(), 100, 0); }, EINVAL},
        {"failing page", [&] { return dev.pwrite(page.data(), kPage, 3 * kPage); }, EIO},
        {"erase bad block", [&] { return dev.erase(kBlock, kBlock); }, EIO},
        {"erase failing block", [&] { return dev.erase(2 * kBlock, kBlock); }, EIO},
        {"erase unaligned", [&] { return dev.erase(100, kBlock); }, EINVAL},
        {"erase past the end", [&] { return dev.erase(3 * kBlock, 2 * kBlock); }, EINVAL},
        {"erase read-only", [&] { return ro.erase(0, kBlock); }, EPERM},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
}

TEST(SimMtd, DeviceGivesOutAfterItsCount)
{
    SimUnit unit;
    // Erases and writes share one count: the erase and the first write use up the 2, and each
    // change tried after that fails with EIO. Reads go on working, which lets the test look at the
    // page afterwards.
    unit.add_nand(1, 2 * kBlock, kBlock, kPage, 64, "fail_after=2\n");
    unit.add_nand(2, 2 * kBlock, kBlock);
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    auto other = platform::MtdDevice::open("/dev/mtd2", O_RDWR);
    auto page = bytes(kPage, 0x5A);
    EXPECT_EQ(other.erase(0, kBlock), 0); // another device's operations do not count
    EXPECT_EQ(dev.erase(0, kBlock), 0);
    EXPECT_EQ(dev.pwrite(page.data(), kPage, 0), ssize_t(kPage));
    errno = 0;
    EXPECT_EQ(dev.pwrite(page.data(), kPage, kPage), -1);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(dev.erase(kBlock, kBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(other.erase(kBlock, kBlock), 0);
    std::vector<unsigned char> got(kPage);
    ASSERT_EQ(dev.pread(got.data(), kPage, kPage), ssize_t(kPage));
    EXPECT_EQ(got, bytes(kPage, 0xFF)); // not performed
}

TEST(SimMtd, WritesIntoABadBlockAreNotRefusedLikeOnTheKernel)
{
    SimUnit unit;
    unit.add_nand(1, 2 * kBlock, kBlock, kPage, 64, "bad=1\n");
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    auto page = bytes(kPage, 0x5A);
    // Block 1 is marked bad, yet the write reports a full page. Code that must keep out of bad
    // blocks has to ask get_bad_block first, as the write will not tell it.
    EXPECT_EQ(dev.pwrite(page.data(), kPage, kBlock), ssize_t(kPage));
    errno = 0;
    EXPECT_EQ(dev.unlock(0, kBlock), -1);
    EXPECT_EQ(errno, 524);
}

// flip: the page's first byte reads back with its lowest bit inverted,
// whatever the read's size; the stored data and writes are not affected.
TEST(SimMtd, FlippedPagesReadBackOneBitWrong)
{
    SimUnit unit;
    // The numbers are pages: 1 and 3 read back wrong, 0 and 2 do not.
    unit.add_nand(1, 2 * kBlock, kBlock, kPage, 64, "flip=1,3\n");
    auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
    ASSERT_EQ(dev.pwrite(bytes(kPage, 0x5A).data(), kPage, kPage), ssize_t(kPage));
    std::vector<unsigned char> got(kPage);
    ASSERT_EQ(dev.pread(got.data(), kPage, kPage), ssize_t(kPage));
    std::vector<unsigned char> want = bytes(kPage, 0x5A);
    // 0x5A ends in a zero bit, so the flip gives 0x5B. The erased page 3 goes the other way below,
    // from 0xFF to 0xFE.
    want[0] = 0x5B;
    EXPECT_EQ(got, want);

    // One read over four pages shows that the flip belongs to the page and not to the start of the
    // read.
    std::vector<unsigned char> span(4 * kPage);
    ASSERT_EQ(dev.pread(span.data(), span.size(), 0), ssize_t(span.size()));
    EXPECT_EQ(span[0], 0xFF);
    EXPECT_EQ(span[kPage], 0x5B);
    EXPECT_EQ(span[kPage + 1], 0x5A);
    EXPECT_EQ(span[3 * kPage], 0xFE);
    EXPECT_EQ(std::count(span.begin(), span.end(), 0xFE), 1);
    // A read that starts inside a flipped page does not hold its first byte.
    ASSERT_EQ(dev.pread(got.data(), 100, kPage + 1), 100);
    EXPECT_EQ(got[0], 0x5A);
    // Reading the unit's file directly goes around the flip and shows the byte as it was written.
    EXPECT_EQ(unit.read_bytes("/dev/mtd1")[kPage], 0x5A);
}

// Each read of an injected page adds to the counters, from their start;
// the data comes back as stored.
TEST(SimMtd, EccCountersGrowWithReadsOfInjectedPages)
{
    SimUnit unit;
    // ecc_corrected=5 is where the corrected counter starts; the lists after corrected= and
    // uncorrectable= are pages, and the bad block is reported in badblocks.
    unit.add_nand(3, 2 * kBlock, kBlock, kPage, 64, "bad=1\ncorrected=1,2\nuncorrectable=3\necc_corrected=5\n");
    unit.write_bytes("/dev/mtd3", bytes(2 * kBlock, 0x5A));
    auto dev = platform::MtdDevice::open("/dev/mtd3", O_RDONLY);
    ASSERT_TRUE(dev.valid());
    platform::MtdEccStats s;
    ASSERT_EQ(dev.get_ecc_stats(s), 0);
    EXPECT_EQ(s.corrected, 5u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.badblocks, 1u);
    std::vector<unsigned char> buf(4 * kPage);
    // Even with the uncorrectable page 3 in its range the read returns its full length, so only
    // the counters tell that something was wrong.
    ASSERT_EQ(dev.pread(buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    EXPECT_EQ(buf, bytes(4 * kPage, 0x5A));
    ASSERT_EQ(dev.pread(buf.data(), kPage, 2 * kPage), static_cast<ssize_t>(kPage));
    ASSERT_EQ(dev.get_ecc_stats(s), 0);
    // The read of pages 0 to 3 adds 2 for pages 1 and 2, and reading page 2 again adds 1. Page 3
    // was read once, hence one failure.
    EXPECT_EQ(s.corrected, 5u + 3u);
    EXPECT_EQ(s.failed, 1u);
}

TEST(SimMtd, NorTakesAnyAlignment)
{
    SimUnit unit;
    unit.add_nor(2, kBlock, kBlock);
    auto dev = platform::MtdDevice::open("/dev/mtd2", O_RDWR);
    platform::MtdGeometry g;
    ASSERT_EQ(dev.get_info(g), 0);
    EXPECT_EQ(g.type, platform::mtd_type_nor);
    unsigned char zero = 0;
    // A single byte at offset 4 would be refused on NAND, which wants whole aligned pages. The
    // write goes to the position set by seek, while pread brings its own offset.
    ASSERT_EQ(dev.seek(4), 4);
    EXPECT_EQ(dev.write(&zero, 1), 1);
    unsigned char got = 1;
    EXPECT_EQ(dev.pread(&got, 1, 4), 1);
    EXPECT_EQ(got, 0);
}

TEST(SimMtd, PowerCutEndsTheProcessBeforeTheKthOperation)
{
    SimUnit unit;
    unit.add_nand(1, 2 * kBlock, kBlock);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child alone, so the parent's environment and its later tests are not touched.
        setenv("SIM_POWER_CUT", "3", 1);
        auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
        auto page = bytes(kPage, 0);
        dev.erase(0, kBlock);
        dev.pwrite(page.data(), kPage, 0);
        dev.pwrite(page.data(), kPage, kPage); // not performed
        // Reached only if the cut did not come; status 0 then differs from the 137 the parent
        // expects. _exit also keeps the child from running the parent's exit handlers and
        // destructors.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 137);
    // The operation that was cut off is missing from the trace as well as from the data: page 0 is
    // programmed, page 1 still erased.
    EXPECT_EQ(unit.read_file("/flash.log"), "erase /dev/mtd1 0x0 0x20000\nwrite /dev/mtd1 0x0 0x800\n");
    auto data = unit.read_bytes("/dev/mtd1");
    EXPECT_EQ(data[0], 0x00);
    EXPECT_EQ(data[kPage], 0xFF);
}

TEST(SimMtd, APageRunIsTracedFailedAndCutPageByPage)
{
    SimUnit unit;
    unit.add_nand(1, kBlock, kBlock, kPage, 64, "write_fail=3\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
        auto pages = bytes(4 * kPage, 0);
        // The fourth page fails; the first three are in.
        if (dev.write_pages(pages.data(), pages.size(), 0) != -1 || errno != EIO)
            _exit(1);
        // The cut comes before the second page of the next run.
        setenv("SIM_POWER_CUT", "2", 1);
        // The pages written before the variable was set do not count towards its 2. Page 4 is
        // therefore operation 1 and gets written, and the cut comes ahead of page 5.
        dev.write_pages(pages.data(), 2 * kPage, 4 * kPage);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 137);
    // Five lines for two calls, since each page is traced by itself. The failed page at 0x1800 has
    // its line too, unlike the page that was cut off.
    EXPECT_EQ(unit.read_file("/flash.log"), "write /dev/mtd1 0x0 0x800\nwrite /dev/mtd1 0x800 0x800\n"
                                            "write /dev/mtd1 0x1000 0x800\nwrite /dev/mtd1 0x1800 0x800\n"
                                            "write /dev/mtd1 0x2000 0x800\n");
    auto data = unit.read_bytes("/dev/mtd1");
    EXPECT_EQ(std::count(data.begin(), data.begin() + 3 * kPage, 0x00), 3 * kPage);
    EXPECT_EQ(data[3 * kPage], 0xFF);
    EXPECT_EQ(data[4 * kPage], 0x00);
    EXPECT_EQ(data[5 * kPage], 0xFF);
}

namespace {

// In both modes the caller sees the same EIO; they differ in whether the flash was changed, which
// a caller cannot tell from the error.
struct InjectedFault {
    const char* variable;
    bool performed; // the failing operation still changes the flash
};

class SimMtdFault : public testing::TestWithParam<InjectedFault> {};

} // namespace

TEST_P(SimMtdFault, TheKthOperationFailsWithEio)
{
    const InjectedFault& f = GetParam();
    SimUnit unit;
    unit.add_nand(1, 2 * kBlock, kBlock);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Operations 1 and 3 fail; the exit status tells which calls did.
        auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
        auto page = bytes(kPage, 0);
        // One bit for each call that failed: 1 for the first write, 2 for the second, 4 for the
        // erase. The parent expects 1 | 4, so a failure of the second write would show.
        int failed = 0;
        setenv(f.variable, "1", 1);
        if (dev.pwrite(page.data(), kPage, 0) < 0 && errno == EIO)
            failed |= 1;
        unsetenv(f.variable);
        // The new value does not restart the count, which already stands at 1: the next write is
        // operation 2 and passes, the erase is operation 3 and fails.
        setenv(f.variable, "3", 1);
        if (dev.pwrite(page.data(), kPage, kBlock) < 0)
            failed |= 2;
        // The block was just programmed to zero, so its first byte later tells whether the failed
        // erase took place: 0xFF if it did, 0x00 if not.
        if (dev.erase(kBlock, kBlock) != 0 && errno == EIO)
            failed |= 4;
        _exit(failed);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1 | 4);
    // The trace is the same in both modes, so a line in it does not prove that the flash changed.
    EXPECT_EQ(unit.read_file("/flash.log"),
              "write /dev/mtd1 0x0 0x800\nwrite /dev/mtd1 0x20000 0x800\nerase /dev/mtd1 0x20000 0x20000\n");
    auto data = unit.read_bytes("/dev/mtd1");
    EXPECT_EQ(data[0], f.performed ? 0x00 : 0xFF);      // the failed write
    EXPECT_EQ(data[kBlock], f.performed ? 0xFF : 0x00); // the failed erase
}

INSTANTIATE_TEST_SUITE_P(Modes, SimMtdFault,
                         testing::Values(InjectedFault{"SIM_FAIL_OP", false}, InjectedFault{"SIM_FAIL_OP_DONE", true}),
                         [](const testing::TestParamInfo<InjectedFault>& info) {
                             // The suffix becomes part of the test's name, so it has to be unique
                             // and free of spaces or punctuation.
                             return std::string(info.param.performed ? "Done" : "NotDone");
                         });

namespace {

struct SignalName {
    const char* text; // SIM_SIGNAL_AT_OP after "1:"
    int signal;       // what the first operation raises; 0: nothing
};

// Numbers past the real-time range or of no signal, unknown names and a
// real-time offset that leaves the range arm nothing.
std::vector<SignalName> signal_names()
{
    // SIGRTMIN and SIGRTMAX need not be compile-time constants, so the table is built at run time.
    // POLL and IO are two names for one signal on Linux.
    return {
        {"TERM", SIGTERM},       {"SIGTERM", SIGTERM},      {"USR1", SIGUSR1},   {"PIPE", SIGPIPE},
        {"ALRM", SIGALRM},       {"XFSZ", SIGXFSZ},         {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
        {"XCPU", SIGXCPU},       {"POLL", SIGPOLL},         {"IO", SIGIO},       {"PWR", SIGPWR},
        {"SYS", SIGSYS},         {"STKFLT", SIGSTKFLT},     {"KILL", SIGKILL},   {"15", SIGTERM},
        {"RTMIN", SIGRTMIN},     {"RTMIN+3", SIGRTMIN + 3}, {"RTMAX", SIGRTMAX}, {"RTMAX-2", SIGRTMAX - 2},
        {"SIGRTMIN+1", SIGRTMIN + 1},
        {"RTMIN+99", 0},         {"RTMAX+1", 0},            {"NOPE", 0},         {"0", 0},
        {"65", 0},               {"", 0},
    };
}

} // namespace

// The signal hook takes signals by name as well as by number; the process
// raises it in itself before the operation, with that signal's default
// action.
TEST(SimMtd, SignalAtOperationTakesAnySignalByName)
{
    SimUnit unit;
    unit.add_nand(1, kBlock, kBlock);
    for (const SignalName& c : signal_names()) {
        SCOPED_TRACE(std::string("SIM_SIGNAL_AT_OP=1:") + c.text);
        if (c.signal != 0 && !signal_deliverable(c.signal))
            continue; // an emulator's own signal
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child inherits ignored signals from whoever started the tests, and an ignored one
            // would not end it. For KILL the call fails without harm, as its action cannot be
            // changed.
            if (c.signal != 0)
                signal(c.signal, SIG_DFL);
            // Some of these signals, such as XCPU, XFSZ and SYS, dump core by default; the zero
            // limit keeps core files from being left behind.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            setenv("SIM_SIGNAL_AT_OP", (std::string("1:") + c.text).c_str(), 1);
            auto dev = platform::MtdDevice::open("/dev/mtd1", O_RDWR);
            auto page = bytes(kPage, 0);
            dev.pwrite(page.data(), kPage, 0);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // With nothing armed the write goes through and the child reaches its _exit(0).
        if (c.signal == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
            // WTERMSIG means something only for a child that a signal ended, so 0 stands in
            // otherwise and the comparison fails.
            EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.signal);
        }
    }
}
