/*
 * Runs the update simulator as a child process on a simulated camera and judges it by exit status,
 * output and the files it leaves behind. One test breaks an update into bank 2 part-way, checks
 * that switching there is refused with flash and environment unchanged, then completes the update
 * and switches. The other arms a trial and ends it with a switch. State passes between runs
 * through the unit's file tree, so the order of runs matters.
 */
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A bank that an update began to write and did not switch to is marked; the
// operator's -S refuses it until an update completes it, and -S always ends
// an armed trial.

namespace {

using Bytes = std::vector<std::uint8_t>;

// A process exit status keeps eight bits, so a result of -37 arrives as 219, while the log file
// holds the number as -37.
constexpr int refused_status = 256 - 37;

struct IncompleteBank : ::testing::Test {
    SimUnit unit;
    // Members are initialised in declaration order, so unit has to stay declared above this one.
    std::string image = unit.path("/dev/shm/updateFM.bin");

    RunResult update(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), UPDATE_SIM);
        env.push_back("SIM_TIME_SCALE=1000");
        return run_program(args, env);
    }
    std::string log_code()
    {
        const std::string log = unit.read_file_or_empty("/mnt/nand/upfw.log");
        // Going through c_str() ends the text at the first NUL byte, so whatever follows one in
        // the log does not reach the comparison.
        return log.c_str();
    }
};

} // namespace

TEST_F(IncompleteBank, SwitchToABankAnUpdateLeftHalfWrittenIsRefused)
{
    struct Case {
        const char* what;
        std::string fs2_geometry;
        std::vector<std::string> env;
        int status;
    };
    for (const Case& c : {
             // fs2 gives out at its third page (after its 16 erases), the
             // block's mark included.
             Case{"a write error in fs2", "fail_after=18\n", {}, 10 | 0x800 | 0x400},
             Case{"a power cut inside ker2", "", {"SIM_POWER_CUT=12"}, 137},
         }) {
        SCOPED_TRACE(c.what);
        // Both cases share the fixture's unit; without the reset the second would start from the
        // first one's flash.
        unit.reset();
        CameraSetup setup;
        setup.fs2_geometry = c.fs2_geometry;
        add_camera(unit, setup);
        unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
        // The failed write's 0xC0A is seen as 10 after the mask; 137 fits in eight bits and stays
        // as it is.
        ASSERT_EQ(update({"-u", image}, c.env).status, c.status & 0xFF);

        EXPECT_NE(update({"-v"}).out.find("bank 2 incomplete: an update into it did not finish\n"),
                  std::string::npos);
        EXPECT_NE(update({"--show"}).out.find("bank 2 incomplete: an update into it did not finish\n"),
                  std::string::npos);
        const std::string flash_before = unit.read_file_or_empty("/flash.log");
        const Bytes env1 = unit.read_bytes("/dev/mtd1"), env2 = unit.read_bytes("/dev/mtd2");
        // With the log of the earlier runs gone, the empty read further down means that the
        // refused switch itself logged no command.
        unit.remove("/commands.log");

        RunResult s = update({"-S", "2"});
        EXPECT_EQ(s.status, refused_status) << s.out << s.err;
        EXPECT_NE(s.err.find("Bank 2 is incomplete: an update into it did not finish. Install an image again "
                             "(update -u) to use it.\n"),
                  std::string::npos)
            << s.err;
        EXPECT_EQ(log_code(), "-37\n");
        EXPECT_EQ(unit.read_file_or_empty("/flash.log"), flash_before);
        EXPECT_EQ(unit.read_bytes("/dev/mtd1"), env1);
        EXPECT_EQ(unit.read_bytes("/dev/mtd2"), env2);
        EXPECT_EQ(unit.read_file_or_empty("/commands.log"), "");

        // The running bank stays available, and a complete update clears the mark.
        EXPECT_EQ(update({"-S", "1"}).status, 0);
        // This geometry has no fail_after line, so the write error set up for the first case no
        // longer stops the update.
        unit.write_file("/dev/mtd6.geometry", "type=nand\nwritesize=2048\noobsize=64\nerasesize=131072\n");
        ASSERT_EQ(update({"-u", image}).status, 0);
        EXPECT_EQ(update({"-v"}).out.find("incomplete"), std::string::npos);
        EXPECT_EQ(update({"-S", "2"}).status, 0);
    }
}

TEST_F(IncompleteBank, SwitchEndsAnArmedTrial)
{
    CameraSetup setup;
    setup.extra_env = {"bootlimit=3"};
    add_camera(unit, setup);
    unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
    ASSERT_EQ(update({"-u", image}).status, 0);
    // The trial has to be seen armed here, or the 0 expected after the switch would prove nothing.
    ASSERT_NE(update({"--show"}).out.find("\nupgrade_available=1\n"), std::string::npos);

    RunResult s = update({"-S", "1"});
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string shown = update({"--show"}).out;
    EXPECT_NE(shown.find("\nupgrade_available=0\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ubi.mtd=fs1"), std::string::npos);
    EXPECT_EQ(shown.find("trial boot"), std::string::npos) << shown;
}
