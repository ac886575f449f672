// A termination signal that arrives while the boot loader's partition is
// erased, written and read back, or while the environment is saved, waits
// until that is over; update then ends as the signal says. The signal is
// raised by the simulated unit just before the K-th flash operation.

#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string>
#include <vector>

namespace {

struct Signal {
    const char* name;
    int number;
};

constexpr std::array<Signal, 4> termination_signals = {
    {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}}};

struct SignalUnit : testing::Test {
    SimUnit unit{"/dev/shm"};
    CameraSetup setup;
    UpgradeImage image;

    SignalUnit()
    {
        setup.uboot_size = setup.ker_size = setup.fs_size = 2 * camera_block;
        // A boot loader of three pages that qualifies over the installed 43.7.2.10.
        UpgradeImageContents release;
        release.with(ImageKind::bld, pattern_bytes(6000, 1), make_version(43, 7, 2, 12))
            .with(ImageKind::ker, pattern_bytes(4096, 2), camera_release_version)
            .with(ImageKind::fs, pattern_bytes(6000, 3), camera_release_version);
        image = make_upgrade_image(release);
    }

    void fresh_camera() const
    {
        unit.reset();
        add_camera(unit, setup);
        unit.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    }

    // update-sim, with `signal` raised just before flash operation `at` (0: none).
    RunResult update(std::vector<std::string> args, int at = 0, const char* signal = "") const
    {
        args.insert(args.begin(), UPDATE_SIM);
        std::vector<std::string> env = {"SIM_ROOT=" + unit.root(), "SIM_TIME_SCALE=1000"};
        if (at != 0)
            env.push_back("SIM_SIGNAL_AT_OP=" + std::to_string(at) + ":" + signal);
        return run_program(args, env);
    }
};

} // namespace

TEST_F(SignalUnit, BootLoaderIsNeverLeftHalfWritten)
{
    fresh_camera();
    const std::vector<std::uint8_t> old_ker = unit.read_bytes("/dev/mtd3");
    const std::vector<std::uint8_t> old_fs = unit.read_bytes("/dev/mtd5");
    const std::vector<std::uint8_t> new_uboot =
        written_partition(image_component(image, ImageKind::bld), setup.uboot_size);
    const std::string image_path = unit.path("/dev/shm/updateFM.bin");
    ASSERT_EQ(update({"-u", image_path}).status, 0);
    const auto [first, last] = operations_on(flash_operations(unit), "/dev/mtd0");
    ASSERT_GE(last - first, 3) << "two erases and three pages";

    for (const Signal& s : termination_signals) {
        for (int k = first; k <= last; ++k) {
            SCOPED_TRACE(std::string("SIG") + s.name + " before operation " + std::to_string(k));
            fresh_camera();
            const RunResult r = update({"-u", image_path}, k, s.name);
            EXPECT_EQ(r.status, 128 + s.number) << r.err;
            // Held until the read-back was over: the new boot loader in full.
            EXPECT_EQ(unit.read_bytes("/dev/mtd0"), new_uboot);
            // The run ended before the switch: the settings name the old
            // bank, which is complete.
            auto env = next_env_variables(unit);
            EXPECT_EQ(env["bootargs"], camera_bootargs(1));
            EXPECT_EQ(env["bootcmd"], camera_bootcmd(1));
            EXPECT_EQ(unit.read_bytes("/dev/mtd3"), old_ker);
            EXPECT_EQ(unit.read_bytes("/dev/mtd5"), old_fs);
        }
    }
}

TEST_F(SignalUnit, EnvironmentSaveIsFinishedFirst)
{
    fresh_camera();
    ASSERT_EQ(update({"-N", "SN-NEW"}).status, 0);
    const int operations = static_cast<int>(flash_operations(unit).size());
    ASSERT_EQ(operations, 4) << "each copy erased and written";

    for (const Signal& s : termination_signals) {
        for (int k = 1; k <= operations; ++k) {
            SCOPED_TRACE(std::string("SIG") + s.name + " before operation " + std::to_string(k));
            fresh_camera();
            const RunResult r = update({"-N", "SN-NEW"}, k, s.name);
            EXPECT_EQ(r.status, 128 + s.number) << r.err;
            EXPECT_EQ(flash_operations(unit).size(), 4u);
            const EnvCopyView copies[2] = {read_env_copy(unit, 1), read_env_copy(unit, 2)};
            EXPECT_TRUE(copies[0].crc_ok && copies[1].crc_ok);
            EXPECT_EQ(copies[0].entries, copies[1].entries);
            auto env = next_env_variables(unit);
            EXPECT_EQ(env["sn"], "SN-NEW");
        }
    }
}
