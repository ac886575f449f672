/*
 * Checks how a result code becomes message text and how that text reaches both stderr and the log
 * in a simulated unit. A code is turned into its message, the write is run with its output
 * captured, and the log is then read back as two zero-padded 256-byte blocks, the code in decimal
 * first and the message second. Further cases cover overlong messages, an existing file or link at
 * the log's path, the file mode and a failed open.
 */
#include "tests/support/capture_output.h"
#include "tests/support/sim_unit.h"
#include "update/cli/result_log.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string message_for(std::int32_t code)
{
    std::array<char, 256> m{};
    result_message(code, m);
    return m.data();
}

// Text of a 256-byte block up to its first zero byte.
std::string block_text(const std::string& log, int block)
{
    // The block must exist: callers reading block 1 first assert a size of 512, since a shorter
    // log would put the pointer past its end.
    return std::string(log.c_str() + 256 * block);
}

} // namespace

TEST(ResultLog, MessagesOfTheUpdateRun)
{
    // Codes without a text fall back to their 32-bit two's complement in eight hex digits: -5
    // gives 0xfffffffb.
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "update success!\n"},
        {-1, "update faild!\n"},
        {-2, "verify update firmware faild!\n"},
        {-3, "analysis update firmware faild!\n"},
        {-4, "update ptb partition faild!\n"},
        {-5, "ErrCode(0xfffffffb) \n"},
        {-6, "update bld partition faild!\n"},
        {-7, "update hal partition faild!\n"},
        {-8, "update dsp partition faild!\n"},
        {-9, "update kernel partition faild!\n"},
        {-10, "update filesys partition faild!\n"},
        {-11, "update cmdline faild!\n"},
        {-12, "kernel 1 version mismatch!\n"},
        {-13, "kernel 2 version mismatch!\n"},
        {-14, "ddr dismatch!\n"},
        {-15, "ErrCode(0xfffffff1) \n"},
        {0xC07, "ErrCode(0x00000c07) \n"},
        {1, "ErrCode(0x00000001) \n"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(message_for(code), text) << code;
}

TEST(ResultLog, TwoBlocksOf256Bytes)
{
    SimUnit unit;
    // The first block is decimal even where the message is hex: 0xC07 is 12 * 256 + 7 = 3079.
    const std::pair<std::int32_t, const char*> cases[] = {
        {-5, "-5\n"},
        {0xC07, "3079\n"},
        {0, "0\n"},
    };
    for (const auto& [code, first] : cases) {
        const std::string message = message_for(code);
        Captured r = capture_output([&] { return upfw_log_write(code, message.c_str()); });
        EXPECT_EQ(r.result, 256);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
        const std::string log = unit.read_file("/mnt/nand/upfw.log");
        ASSERT_EQ(log.size(), 512u);
        EXPECT_EQ(block_text(log, 0), first);
        // For "-5\n" the search starts at byte 3 and must first meet a nonzero byte at 256, where
        // the message begins.
        EXPECT_EQ(log.find_first_not_of('\0', std::string(first).size()), 256u) << "first block is zero-filled";
        EXPECT_EQ(block_text(log, 1), message);
    }
}

TEST(ResultLog, LongMessageKeeps255CharactersAndItsZero)
{
    SimUnit unit;
    const std::string message(300, 'm');
    Captured r = capture_output([&] { return upfw_log_write(-1, message.c_str()); });
    // Only the log's copy is cut; stderr gets all 300 characters.
    EXPECT_EQ(r.err, message);
    const std::string log = unit.read_file("/mnt/nand/upfw.log");
    ASSERT_EQ(log.size(), 512u);
    EXPECT_EQ(block_text(log, 1), std::string(255, 'm'));
}

TEST(ResultLog, ReplacesAnOlderLongerLog)
{
    SimUnit unit;
    unit.write_file("/mnt/nand/upfw.log", std::string(2000, 'x'));
    capture_output([] { return upfw_log_write(0, "update success!\n"); });
    EXPECT_EQ(unit.read_file("/mnt/nand/upfw.log").size(), 512u);
}

TEST(ResultLog, LogTakesMode0644WhateverTheUmask)
{
    SimUnit unit;
    for (mode_t mask : {000, 022, 077}) {
        const mode_t old = umask(mask);
        capture_output([] { return upfw_log_write(0, "update success!\n"); });
        // Restored before the assertions, so a failing one cannot leave the mask to later tests.
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(unit.path("/mnt/nand/upfw.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
    }
}

// Whatever is at the log's path is replaced, never written through: a
// symbolic link planted there leaves its target as it was.
TEST(ResultLog, SymbolicLinkAtThePathIsReplaced)
{
    SimUnit unit;
    unit.write_file("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    for (const char* target : {"/etc/passwd", "/etc/missing"}) {
        // symlink() fails on an existing path, and the first round leaves a regular file here.
        unit.remove("/mnt/nand/upfw.log");
        ASSERT_EQ(::symlink(unit.path(target).c_str(), unit.path("/mnt/nand/upfw.log").c_str()), 0);
        Captured r = capture_output([] { return upfw_log_write(0, "update success!\n"); });
        EXPECT_EQ(r.result, 256) << target;
        struct stat st;
        // lstat, because stat would follow a surviving link and report its target.
        ASSERT_EQ(lstat(unit.path("/mnt/nand/upfw.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << target;
        EXPECT_EQ(result_log(unit), std::make_pair(std::string("0\n"), std::string("update success!\n"))) << target;
    }
    EXPECT_EQ(unit.read_file("/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_FALSE(unit.exists("/etc/missing"));
}

TEST(ResultLog, CannotOpenTheLog)
{
    SimUnit unit;
    unit.remove("/mnt/nand");
    Captured r = capture_output([] { return upfw_log_write(-1, "update faild!\n"); });
    EXPECT_EQ(r.result, -1);
    // The exact match also shows that the message is not printed when the open fails.
    EXPECT_EQ(r.err, "open /mnt/nand/upfw.log: No such file or directory\n");
}
