#include "tests/support/background_process.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// An install saves the boot environment twice: the mark before the first
// erase, which also drops the records of the bank it rewrites, and the
// switch after the last read-back, which stores the new records with the
// settings.

namespace {

bool on_env(const std::string& op)
{
    return op.find(" /dev/mtd1 ") != std::string::npos || op.find(" /dev/mtd2 ") != std::string::npos;
}

// The environment operations of a run, grouped into the saves the other
// flash operations separate; 0 for a run that wrote no partition.
struct Saves {
    int before = 0; // environment operations before the first partition one
    int between = 0;
    int after = 0;
    int partitions = 0;
};

Saves saves_of(const std::vector<std::string>& ops)
{
    Saves s;
    for (const std::string& op : ops) {
        if (!on_env(op))
            ++s.partitions;
        else if (s.partitions == 0)
            ++s.before;
        else
            ++s.between;
    }
    // The operations after the last partition one are the final save's.
    for (auto it = ops.rbegin(); it != ops.rend() && on_env(*it); ++it) {
        ++s.after;
        --s.between;
    }
    return s;
}

int env_erases(const std::vector<std::string>& ops)
{
    int n = 0;
    for (const std::string& op : ops)
        n += on_env(op) && op.starts_with("erase ");
    return n;
}

struct Case {
    const char* name;
    bool stream;
    bool boot_loader_in_place;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The camera with the release in place, its boot loader installed already
// when the case says so. Returns the camera's setup.
CameraSetup prepare(const SimUnit& cam, const Case& c, const UpgradeImage& image)
{
    CameraSetup setup;
    if (c.boot_loader_in_place)
        setup.boot_loader = image.entry(ImageKind::bld).version;
    add_camera(cam, setup);
    if (c.boot_loader_in_place)
        cam.write_bytes("/dev/mtd0", written_partition(image_component(image, ImageKind::bld), camera_uboot_size));
    cam.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    return setup;
}

RunResult install(const SimUnit& cam, const Case& c, const UpgradeImage& image, std::vector<std::string> env)
{
    env.push_back("SIM_ROOT=" + cam.root());
    return c.stream ? run_program_fed({UPDATE_SIM, "-u", "-"}, image.bytes, env)
                    : run_program({UPDATE_SIM, "-u"}, env);
}

class InstallSaves : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(InstallSaves, MarkAndSwitchAreTheOnlySaves)
{
    const Case& c = GetParam();
    SimUnit cam;
    const UpgradeImage image = make_upgrade_image(camera_release());
    prepare(cam, c, image);
    const RunResult r = install(cam, c, image, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> ops = flash_operations(cam);
    const Saves s = saves_of(ops);
    EXPECT_GT(s.partitions, 0);
    EXPECT_GT(s.before, 0) << "no save before the first erase";
    EXPECT_EQ(s.between, 0) << "a save between partition writes";
    EXPECT_EQ(s.after, s.before) << "the final save is not one save";
    // Each save erases both copies once.
    EXPECT_EQ(env_erases(ops), 4);

    const int copy = next_env_copy(cam);
    ASSERT_GE(copy, 0);
    const EnvCopyView stored = read_env_copy(cam, copy + 1);
    EXPECT_EQ(env_entry(stored, "ker2"), record_text("ker2", image.entry(ImageKind::ker)));
    EXPECT_EQ(env_entry(stored, "fs2"), record_text("fs2", image.entry(ImageKind::fs)));
    EXPECT_EQ(env_entry(stored, "uboot"), record_text("uboot", image.entry(ImageKind::bld)));
    EXPECT_EQ(env_entry(stored, "upfw_incomplete"), std::nullopt);
}

// Cut right after the mark: the bank is marked and the records of its
// partitions are gone; the boot loader's record, and the running bank's,
// are as they were.
TEST_P(InstallSaves, CutAfterTheMarkLeavesNoRecordOfTheRewrittenBank)
{
    const Case& c = GetParam();
    SimUnit cam;
    const UpgradeImage image = make_upgrade_image(camera_release());
    const CameraSetup setup = prepare(cam, c, image);
    // One save: an erase and a write of each copy.
    const RunResult r = install(cam, c, image, {"SIM_POWER_CUT=5"});
    ASSERT_EQ(r.status, 137) << r.out << r.err;
    const std::vector<std::string> ops = flash_operations(cam);
    ASSERT_EQ(ops.size(), 4u);
    for (const std::string& op : ops)
        EXPECT_TRUE(on_env(op)) << op;

    const int copy = next_env_copy(cam);
    ASSERT_GE(copy, 0);
    const EnvCopyView stored = read_env_copy(cam, copy + 1);
    EXPECT_EQ(env_entry(stored, "upfw_incomplete"), "2");
    EXPECT_EQ(env_entry(stored, "ker2"), std::nullopt);
    EXPECT_EQ(env_entry(stored, "fs2"), std::nullopt);
    ASSERT_NE(camera_entry(setup, "uboot"), std::nullopt);
    for (const char* name : {"uboot", "ker1", "fs1"})
        EXPECT_EQ(env_entry(stored, name), camera_entry(setup, name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Installs, InstallSaves,
                         testing::Values(Case{"File", false, false}, Case{"Stream", true, false},
                                         Case{"FileBootLoaderInPlace", false, true},
                                         Case{"StreamBootLoaderInPlace", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
