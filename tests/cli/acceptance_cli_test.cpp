/*
 * Runs the update program on a simulated unit and checks how it accepts or refuses a release image
 * by version, date and hardware. make_unit describes the hardware, write_image leaves an image
 * with the chosen version and date in /dev/shm, and update runs the program on it. A refusal has
 * to agree in the exit status, on stderr and in the result log. An accepted image has its command
 * part written to /dev/shm/update.
 */
#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// A unit of platform 43 with the new 8211 PHY and an imx334 sensor.
void make_unit(const SimUnit& unit, const std::vector<std::string>& extra_env = {})
{
    std::vector<std::string> env = {"chipinfo=TKC64H2701SA100E0110N00040000009",
                                    "fs1=name:fs1\tver:0x2b07004f\tsize:4194304\tdate:0x07e5091b "};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    add_env(unit, env);
    unit.write_file("/dev/mem", "phy2=0x1C");
    unit.write_file("/dev/i2c-3", "TKC64H2701SA100E0110N00040000000");
    unit.write_file("/tmp/sensor_type", "imx334\n");
}

// Returns unit.path() because the image is named on the command line, and such paths are not
// mapped to the unit by the program.
std::string write_image(const SimUnit& unit, FirmwareVersion fs_version, PackedDate date = make_date(2021, 9, 27))
{
    UpgradeImageContents contents;
    contents.with(ImageKind::cmd, {'#', '!'}, 0x2B070001).with(ImageKind::fs, pattern_bytes(4096), fs_version);
    contents.date = date;
    unit.write_bytes("/dev/shm/release.bin", make_upgrade_image(contents).bytes);
    return unit.path("/dev/shm/release.bin");
}

RunResult update(std::vector<std::string> args)
{
    args.insert(args.begin(), UPDATE_SIM);
    return run_program(args);
}

} // namespace

TEST(AcceptanceCli, RefusedImageIsNeitherAnalysedNorInstalled)
{
    SimUnit unit;
    make_unit(unit);
    // One below the limit of 66 for this sensor; AcceptedImageIsAnalysed takes 66 itself.
    std::string image = write_image(unit, make_version(43, 7, 0, 65));
    for (const char* action : {"-a", "-u"}) {
        SCOPED_TRACE(action);
        // Drops the previous round's log, so that result_log below can only find what this run
        // wrote.
        unit.remove("/mnt/nand/upfw.log");
        RunResult r = update({action, image});
        // The exit status keeps the low byte of the result: -16 becomes 256 - 16 = 240.
        EXPECT_EQ(r.status, 240);
        const std::string message = "imx334 Sensor version must >= 66 \n\n";
        EXPECT_EQ(r.out, "\n$$$$$$ ai_val=0 \n\n"
                         "version = 43.7.0.65\n"
                         "\n$$$$$$ product=TKC64H2701SA100E0110N00040000009 \n\n"
                         "====ai_upfw_val=0======\n"
                         "====update=chipinfo=TKC64H2701SA100E0110N00040000009======\n");
        // perror's line, then the driver's copy of the message.
        EXPECT_EQ(r.err.substr(0, message.size() + 2), message + ": ");
        EXPECT_TRUE(r.err.ends_with("\n" + message)) << r.err;
        const auto [log_code, log_message] = result_log(unit);
        EXPECT_EQ(log_code, "-16\n");
        EXPECT_EQ(log_message, message);
        EXPECT_FALSE(unit.exists("/dev/shm/update"));
        // Flash saw the chipinfo being stored and nothing else.
        std::istringstream flash_log(unit.read_file("/flash.log"));
        // An empty log would let the loop below pass without checking a line.
        EXPECT_NE(flash_log.str(), "");
        for (std::string line; std::getline(flash_log, line);)
            EXPECT_TRUE(line.find(" /dev/mtd1 ") != std::string::npos || line.find(" /dev/mtd2 ") != std::string::npos)
                << line;
    }
}

TEST(AcceptanceCli, NewFlashRefusalKeepsItsMessageWithoutLineEnd)
{
    SimUnit unit;
    make_unit(unit, {"flashtype=MX35LF1G24AD"});
    std::string image = write_image(unit, make_version(43, 7, 0, 77), make_date(2021, 3, 31));
    RunResult r = update({"-a", image});
    // Result -15 as a status byte: 256 - 15 = 241.
    EXPECT_EQ(r.status, 241);
    EXPECT_NE(r.out.find("==date:2021, 3, 31==\n"), std::string::npos) << r.out;
    const auto [log_code, log_message] = result_log(unit);
    EXPECT_EQ(log_code, "-15\n");
    EXPECT_EQ(log_message, "new flash, date[2021, 3, 31], version must >= XX.7.0.77-r7");
}

TEST(AcceptanceCli, AcceptedImageIsAnalysed)
{
    SimUnit unit;
    make_unit(unit);
    std::string image = write_image(unit, make_version(43, 7, 0, 66));
    RunResult r = update({"-a", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("=========== new phy 8211 ======= \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Analysis image " + image + " \n"), std::string::npos) << r.out;
    // The two bytes of the command part are padded with 0xFF to 2048 bytes.
    EXPECT_EQ(unit.read_file("/dev/shm/update"), std::string("#!") + std::string(2046, '\xFF'));
}
