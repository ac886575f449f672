#include "tests/support/background_process.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The read-back asks the partition's ECC counters what the reads cost:
// corrected bit-flips are reported and counted in --status, a root
// filesystem's accepted (UBI scrubs them), a kernel's or boot loader's
// refuse the switch; a read the ECC could not correct fails as a CRC that
// differs.

namespace {

struct Case {
    const char* name;
    int mtd;              // the partition whose pages are injected
    const char* geometry; // appended to its geometry
    int status;
    const char* out;      // a line on stdout, "" for none
    const char* err;      // a line on stderr, "" for none
    const char* logged;   // the result log's message block
    int bitflips;         // --status after the run
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case cases[] = {
    {"FsCorrected", 6, "corrected=1,2\n", 0, "fs2: 2 bit-flips corrected on read-back\n", "", "update success!\n", 2},
    {"KernelCorrected", 4, "corrected=0\n", 256 - 47, "ker2: 1 bit-flips corrected on read-back\n",
     "ker2 needed bit-flips corrected right after it was written: not switched to\n",
     "bit-flips on read-back, boot settings unchanged!\n", 0},
    {"BootLoaderCorrected", 0, "corrected=0\n", 256 - 47, "uboot: 1 bit-flips corrected on read-back\n",
     "uboot needed bit-flips corrected right after it was written: not switched to\n",
     "bit-flips on read-back, boot settings unchanged!\n", 0},
    {"FsUncorrectable", 6, "uncorrectable=3\n", 0x0E, "", "fs2: 1 uncorrectable ECC errors on read-back\n",
     "ErrCode(0x0000040e) \n", 0},
    {"KernelUncorrectable", 4, "uncorrectable=1,2\n", 0x0E, "", "ker2: 2 uncorrectable ECC errors on read-back\n",
     "ErrCode(0x0000020e) \n", 0},
    // Counters that did not start at 0: only what the read-back adds counts.
    {"CountersFromBefore", 6, "ecc_corrected=7\necc_failed=3\n", 0, "", "", "update success!\n", 0},
};

class ReadBackEcc : public testing::TestWithParam<std::tuple<Case, bool>> {};

} // namespace

TEST_P(ReadBackEcc, IsReportedAndJudged)
{
    const auto& [c, stream] = GetParam();
    SimUnit cam;
    add_camera(cam);
    const std::string geometry = "/dev/mtd" + std::to_string(c.mtd) + ".geometry";
    cam.write_file(geometry, cam.read_file(geometry) + c.geometry);
    const UpgradeImage image = make_upgrade_image(camera_release());
    cam.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    const std::vector<std::string> env = {"SIM_ROOT=" + cam.root()};
    const RunResult r = stream ? run_program_fed({UPDATE_SIM, "-u", "-"}, image.bytes, env)
                               : run_program({UPDATE_SIM, "-u"}, env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (*c.out) {
        EXPECT_EQ(count_of(r.out, c.out), 1) << r.out;
    }
    EXPECT_EQ(count_of(r.out, "bit-flips corrected"), *c.out ? 1 : 0) << r.out;
    if (*c.err) {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(result_log(cam).second, c.logged);

    const int copy = next_env_copy(cam);
    ASSERT_GE(copy, 0);
    const EnvCopyView stored = read_env_copy(cam, copy + 1);
    EXPECT_EQ(env_entry(stored, "bootargs"), camera_bootargs(c.status == 0 ? 2 : 1));
    const RunResult status = run_program({UPDATE_SIM, "--status"}, env);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find(",\"readback_bitflips\":" + std::to_string(c.bitflips) + "}\n"), std::string::npos)
        << status.out;
}

INSTANTIATE_TEST_SUITE_P(Installs, ReadBackEcc, testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Stream" : "File");
                         });

// The count is the last switch's: a clean install after one with
// bit-flips shows none.
TEST(ReadBackEccCount, ACleanInstallClearsIt)
{
    SimUnit cam;
    add_camera(cam);
    cam.write_file("/dev/mtd6.geometry", cam.read_file("/dev/mtd6.geometry") + "corrected=0\n");
    const UpgradeImage image = make_upgrade_image(camera_release());
    cam.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    const std::vector<std::string> env = {"SIM_ROOT=" + cam.root()};
    ASSERT_EQ(run_program({UPDATE_SIM, "-u"}, env).status, 0);
    EXPECT_NE(run_program({UPDATE_SIM, "--status"}, env).out.find("\"readback_bitflips\":1}"), std::string::npos);

    // Back on bank 1's settings, running bank 2: the next install writes bank 1.
    cam.write_file("/proc/cmdline", cam.read_file("/proc/cmdline").replace(
                                        cam.read_file("/proc/cmdline").find("ubi.mtd=fs1"), 11, "ubi.mtd=fs2"));
    const RunResult again = run_program({UPDATE_SIM, "-u"}, env);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(run_program({UPDATE_SIM, "--status"}, env).out.find("\"readback_bitflips\":0}"), std::string::npos);
}
