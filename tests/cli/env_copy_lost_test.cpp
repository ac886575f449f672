#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

// A save that reached one environment copy only is still a save (the next
// load takes that copy), but the unit is down to a single good copy: the
// save says so.
TEST(EnvCopyLost, ASaveThatMissedOneCopyNamesIt)
{
    struct Case {
        const char* what;
        std::array<std::string, 2> geometry;
        std::string err;
    };
    for (const Case& c : {
             Case{"both copies written", {"", ""}, ""},
             Case{"the current copy cannot be erased", {"erase_fail=0\n", ""},
                  "MTD erase error on /dev/mtd1: Input/output error\n"
                  "Warning: the environment copy on /dev/mtd1 does not hold the new data\n"},
         }) {
        SCOPED_TRACE(c.what);
        SimUnit unit;
        CameraSetup setup;
        setup.env_flags = {254, 253}; // the copy on mtd1 is the current one
        setup.env_geometry = c.geometry;
        add_camera(unit, setup);
        RunResult r = run_program({UPDATE_SIM, "-D", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(run_program({UPDATE_SIM, "--show"}).out.find("\nbootdelay=3\n"), std::string::npos);
    }
}
