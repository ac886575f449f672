// The order and interplay of update's actions on a camera that accepts the
// release: acceptance once, then analysis, then the update run.
#include "tests/support/background_process.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>

namespace {

// Sets up a simulated camera and leaves an image its acceptance check agrees to, for every test
// here. image_path is initialised from unit, so unit has to stay declared first.
struct UpdateActions : ::testing::Test {
    SimUnit unit;
    std::string image_path = unit.path("/dev/shm/updateFM.bin");
    std::vector<std::uint8_t> program = pattern_bytes(5000, 9);

    void SetUp() override
    {
        add_camera(unit);
        auto release = camera_release();
        release.with(ImageKind::cmd, program, make_version(0, 1, 0, 1));
        unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(release).bytes);
    }

    std::string log_message() const
    {
        std::string log = unit.read_file("/mnt/nand/upfw.log");
        // The result log is two 256-byte blocks, and the message starts the second; building the
        // string from a char pointer drops the NUL padding after it. A log of any other size comes
        // back as its size, so a failed comparison shows what was found.
        return log.size() == 512 ? std::string(log.c_str() + 256) : "(size " + std::to_string(log.size()) + ")";
    }
};

} // namespace

TEST_F(UpdateActions, AnalysisAndUpdateShareOneAcceptanceCheck)
{
    RunResult r = run_program({UPDATE_SIM, "-u", "-a", image_path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Both -u and -a need an accepted image, yet the product line may appear only once.
    EXPECT_EQ(count_of(r.out, "$$$$$$ product="), 1);
    auto checked = r.out.find("$$$$$$ product=");
    auto analysed = r.out.find("Analysis image " + image_path + " \n");
    auto begun = r.out.find("Begin update " + image_path + " \n");
    ASSERT_NE(analysed, std::string::npos);
    ASSERT_NE(begun, std::string::npos);
    EXPECT_LT(checked, analysed);
    EXPECT_LT(analysed, begun);
    // Components are filled to whole pages; the program file holds the entry.
    auto placed = unit.read_bytes("/dev/shm/update");
    // Checked first so that std::equal cannot read past the end of a shorter file.
    ASSERT_GE(placed.size(), program.size());
    EXPECT_TRUE(std::equal(program.begin(), program.end(), placed.begin()));
    struct stat st {};
    ASSERT_EQ(stat(unit.path("/dev/shm/update").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(log_message(), "update success!\n");
}

TEST_F(UpdateActions, HelpDoesNotStopTheUpdate)
{
    RunResult r = run_program({UPDATE_SIM, "--help", "-u", image_path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Trevisk update version: 0.1.0.1\nUsage:\n", 0), 0u);
    EXPECT_NE(r.out.find("\n\n end UPFW_run_update \n"), std::string::npos);
}

TEST_F(UpdateActions, LeftOverResultLogIsReplaced)
{
    // Filled to the full 512 bytes, so any part the run leaves unwritten still reads as x.
    unit.write_file("/mnt/nand/upfw.log", std::string(512, 'x'));
    RunResult r = run_program({UPDATE_SIM, "-u", image_path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Has update, update again!"), std::string::npos);
    EXPECT_EQ(log_message(), "update success!\n");
    // The explicit length of 3 keeps the NUL in the expected text: code 0, newline, then a
    // terminator in place of the old x.
    EXPECT_EQ(unit.read_file("/mnt/nand/upfw.log").substr(0, 3), std::string("0\n\0", 3));
}
