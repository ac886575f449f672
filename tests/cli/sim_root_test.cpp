#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <cstdlib>

// The simulated programs refuse to run anywhere but on a simulated unit.
TEST(SimRoot, ProgramsRefuseToStartWithoutIt)
{
    for (const char* program : {UPDATE_SIM, APPWATCH_SIM}) {
        unsetenv("SIM_ROOT");
        RunResult r = run_program({program});
        EXPECT_EQ(r.status, 2) << program;
        EXPECT_EQ(r.err, "SIM_ROOT is not set\n") << program;
    }
}
