// Trial boots: -u arms the boot loader's boot counting on a unit that
// defines bootlimit, --confirm ends the trial or takes up the fallback.

#include "common/crc32.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::uint32_t crc_of(const std::string& text)
{
    return crc32_update(0, text.data(), text.size());
}

std::uint32_t crc_of(const std::vector<std::uint8_t>& bytes)
{
    return crc32_update(0, bytes.data(), bytes.size());
}

// Output with the unit's temporary directory written as <root>.
std::string with_root_hidden(std::string text, const std::string& root)
{
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
        text.replace(at, root.size(), "<root>");
    return text;
}

struct TrialUnit : testing::Test {
    SimUnit unit;
    std::string image_path = unit.path("/dev/shm/updateFM.bin");

    void camera_with_image(const CameraSpec& spec = {})
    {
        add_camera(unit, spec);
        unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
    }
    RunResult update(std::vector<std::string> args) const
    {
        args.insert(args.begin(), UPDATE_SIM);
        return run_program(args, {"SIM_TIME_SCALE=1000"});
    }
};

} // namespace

// Without bootlimit the unit takes no part: -u, -v and --show print, store
// and return exactly what they did before trial boots existed (figures
// taken from that code).
TEST_F(TrialUnit, WithoutBootlimitEverythingStaysAsBefore)
{
    camera_with_image();
    struct Run {
        std::vector<std::string> args;
        int status;
        std::uint32_t out, err;
    };
    const Run runs[] = {
        {{"-u", image_path}, 0, 0x60d315ce, 0x4b5be9ed},
        {{"-v"}, 0, 0xd77554eb, 0},
        {{"--show"}, 0, 0x09ecc2f2, 0},
    };
    for (const Run& r : runs) {
        RunResult got = update(r.args);
        EXPECT_EQ(got.status, r.status) << r.args[0] << got.err;
        const std::string out = with_root_hidden(got.out, unit.root());
        const std::string err = with_root_hidden(got.err, unit.root());
        EXPECT_EQ(crc_of(out), r.out) << r.args[0] << "\n" << out;
        EXPECT_EQ(crc_of(err), r.err) << r.args[0] << "\n" << err;
    }
    EXPECT_EQ(crc_of(unit.read_bytes("/mnt/nand/upfw.log")), 0x999933abu);
    EXPECT_EQ(crc_of(unit.read_bytes("/dev/mtd1")), 0x52f543abu);
    EXPECT_EQ(crc_of(unit.read_bytes("/dev/mtd2")), 0x79584d31u);
}
