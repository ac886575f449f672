#include "update/flash/trial_boot.h"

#include "tests/support/own_env.h"
#include "tests/support/boot_script.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TrialBoot : testing::Test, OwnEnv {
    SimUnit unit;
    void load(const std::vector<std::string>& entries)
    {
        renew_env();
        add_camera_flash(unit); // both banks hold a system: the gate passes either
        add_env(unit, entries);
        ASSERT_EQ(env_load(env), 0);
    }
};

// Returns the text built by make_altbootcmd, or an empty string when it refuses; the return code
// goes to `result` if one is given. Stderr is captured and dropped so that expected refusals don't
// clutter the test output.
std::string altbootcmd(const std::string& bootargs, const std::string& bootcmd, int* result = nullptr)
{
    std::array<char, boot_setting_max + 1> out{};
    testing::internal::CaptureStderr();
    const int r = make_altbootcmd(bootargs.c_str(), bootcmd.c_str(), out);
    (void)testing::internal::GetCapturedStderr();
    if (result)
        *result = r;
    return out.data();
}

} // namespace

// Whatever the old settings hold besides a quote or a control character
// comes back byte for byte when the boot loader runs altbootcmd: the quotes
// keep $, ; and blanks from its shell.
TEST_F(TrialBoot, AltbootcmdBringsBackTheOldSettingsAsTheyWere)
{
    struct Case {
        std::string bootargs, bootcmd, kernel;
    };
    const Case cases[] = {
        {"mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw", "nand read 0x82000000 ker1 0x400000; bootm 0x82000000", "ker1"},
        {"ubi.mtd=fs2 nfsroot=${serverip}:/srv;x  two  blanks \"q\"", "nand read ${loadaddr} ker2 0x400000; bootm ${loadaddr}", "ker2"},
        {"ubi.mtd=fs1 $ {} \\ end", "run loadk; bootm 0x82000000", "ker1"},
    };
    for (const Case& c : cases) {
        int r = -1;
        const std::string alt = altbootcmd(c.bootargs, c.bootcmd, &r);
        ASSERT_EQ(r, 0) << c.bootargs;
        EXPECT_EQ(alt, "setenv bootargs '" + c.bootargs + "'; " + c.bootcmd);
        // bootargs starts out as fs9, so the final comparison holds only if the script really sets
        // it. serverip is defined too: an unquoted ${serverip} would be replaced and show up as a
        // difference.
        const BootOutcome o = run_boot_script(alt, {{"bootargs", "ubi.mtd=fs9 new"},
                                                    {"loadaddr", "0x82000000"},
                                                    {"serverip", "10.0.0.1"},
                                                    {"loadk", "nand read 0x82000000 ker1 0x400000"}});
        EXPECT_TRUE(o.booted) << o.error;
        EXPECT_EQ(o.kernel, c.kernel);
        EXPECT_EQ(o.bootargs, c.bootargs);
    }
}

TEST_F(TrialBoot, AltbootcmdRefusesWhatItCannotQuote)
{
    for (const std::string& bootargs : std::vector<std::string>{"a='b'", "a\nb", "a\tb", "a\rb", "a\x7f", "a\x03"}) {
        // Starts at 0 so that the -1 below has to come from the call.
        int r = 0;
        EXPECT_EQ(altbootcmd(bootargs, "bootm", &r), "");
        EXPECT_EQ(r, -1) << bootargs;
    }
    // 511 characters fit, as in bootcmd itself; one more does not.
    int r = -1;
    // The fixed text around the arguments takes 20 characters, 17 for "setenv bootargs '" and 3
    // for "'; ", and bootm takes 5. So 486 letters give exactly 511, and 487 give 512, which is
    // refused with an empty result.
    EXPECT_EQ(altbootcmd(std::string(511 - 20 - 5, 'a'), "bootm", &r).size(), 511u);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(altbootcmd(std::string(511 - 20 - 4, 'a'), "bootm", &r), "");
    EXPECT_EQ(r, -1);
}

TEST_F(TrialBoot, StateReadsNumbersAsTheBootLoaderDoes)
{
    struct Case {
        std::vector<std::string> env;
        bool enabled, armed;
        unsigned long count, limit;
    };
    const Case cases[] = {
        {{"upgrade_available=1", "bootcount=2"}, false, false, 0, 0},
        {{"bootlimit=3"}, true, false, 0, 3},
        {{"bootlimit=", "upgrade_available=1"}, true, true, 0, 0},
        {{"bootlimit=5x", "upgrade_available=02", "bootcount=4 "}, true, true, 4, 5},
        {{"bootlimit=3", "upgrade_available=0x1"}, true, false, 0, 3},
        {{"bootlimit=3", "upgrade_available=yes"}, true, false, 0, 3},
    };
    for (const Case& c : cases) {
        load(c.env);
        const TrialState s = trial_state(env);
        EXPECT_EQ(s.enabled, c.enabled) << c.env[0];
        EXPECT_EQ(s.armed, c.armed) << c.env[0];
        EXPECT_EQ(s.bootcount, c.count) << c.env[0];
        EXPECT_EQ(s.bootlimit, c.limit) << c.env[0];
    }
}

// The trial variables go into the save that stores the boot settings:
// one erase and one write per copy.
TEST_F(TrialBoot, ArmingSharesTheSaveOfTheBootSettings)
{
    load({"bootlimit=3", "bootargs=ubi.mtd=fs1", "bootcmd=nand read 0x82000000 ker1 0x400000; bootm 0x82000000"});
    FirmwareRecordTable table;
    ASSERT_EQ(get_env_mtd_table(env, table), 0);
    TrialSave trial;
    ASSERT_EQ(prepare_trial(env, table, 1, trial), 0);
    ASSERT_EQ(trial.change, TrialSave::Change::arm);
    table.bootargs[10] = '2';
    unit.remove("/flash.log");
    ASSERT_EQ(set_boot_args(env, table, &trial), 0);
    EXPECT_EQ(flash_operations(unit).size(), 4u);
    EXPECT_EQ(read_env_copy(unit, 1).entries,
              (std::vector<std::string>{"bootlimit=3", "bootargs=ubi.mtd=fs2",
                                        "bootcmd=nand read 0x82000000 ker1 0x400000; bootm 0x82000000",
                                        "altbootcmd=setenv bootargs 'ubi.mtd=fs1'; nand read 0x82000000 ker1 0x400000; bootm 0x82000000",
                                        "bootcount=0", "upgrade_available=1"}));

    // Armed now, and running its trial: a second arming is refused, and says so.
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepare_trial(env, table, 2, trial), trial_not_confirmed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The trial boot of the last update is not confirmed: run update --confirm first\n");
    EXPECT_EQ(trial.change, TrialSave::Change::none);
}
