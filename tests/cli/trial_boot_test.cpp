// Trial boots: -u arms the boot loader's boot counting on a unit that
// defines bootlimit, --confirm ends the trial or takes up the fallback.

#include "common/crc32.h"
#include "tests/support/boot_script.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs the simulated updater as a separate program against a fake camera unit and judges it by
// exit status, printed text, result log and flash content. TrialUnit sets up the camera and the
// image file and starts the runs. ArmedUnit adds views of the stored settings and plays the boot
// loader's part by changing bootcount or the kernel command line between runs. A test prepares the
// unit first, then takes its snapshot of the settings copies, then runs the updater, since a
// snapshot compared with the later state must already include the preparation. The crc_of
// overloads let long outputs and whole partitions be compared as single numbers.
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
    // The search resumes at the replaced spot, not behind it, so it ends only because "<root>"
    // does not itself contain the root. The root must not be empty: an empty string is found at
    // every position and the loop would go on inserting.
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
        text.replace(at, root.size(), "<root>");
    return text;
}

// The base for units with or without bootlimit. Members are initialised in order of declaration,
// so unit has to stay ahead of image_path, which is computed from it.
struct TrialUnit : testing::Test {
    SimUnit unit;
    // The path as the updater gets it on its command line. It is computed once and still used
    // after unit.reset(), so it relies on the unit keeping its root over a reset.
    std::string image_path = unit.path("/dev/shm/updateFM.bin");

    void camera_with_image(const CameraSetup& setup = {})
    {
        add_camera(unit, setup);
        // The same file that image_path names, here given relative to the unit's root. A test that
        // calls unit.reset() calls this method again before it updates.
        unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
    }
    RunResult update(std::vector<std::string> args) const
    {
        // args is a copy, so putting the program name in front leaves the caller's list as it was;
        // the tests still read r.args[0] as the option afterwards.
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
        {{"--show"}, 0, 0x1ba3f6fe, 0},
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
    // The same variables; the copies differ from the first release's by
    // the save that marks the bank being written, and --show with them:
    // the mark drops the records of the rewritten partitions, so the
    // switch stores them again after the boot settings.
    EXPECT_EQ(crc_of(unit.read_bytes("/dev/mtd1")), 0x4c6098cfu);
    EXPECT_EQ(crc_of(unit.read_bytes("/dev/mtd2")), 0x67cd9655u);
}

namespace {

// Stands for a variable that is not stored at all, so that a test can tell this from one stored
// with an empty value.
const std::string no_value = "(absent)";

// Reads results back from the unit's flash and files instead of relying on what the updater
// prints, and imitates restarts: running() changes the bank the unit seems to have come up on,
// boot_loader_sets() the variables.
struct ArmedUnit : TrialUnit {
    // Variables as the boot loader finds them on flash.
    std::map<std::string, std::string> stored() const { return next_env_variables(unit); }
    std::string stored(const std::string& name) const
    {
        const auto env = stored();
        auto v = env.find(name);
        return v == env.end() ? no_value : v->second;
    }
    // What the boot loader does when it counts a start: it saves bootcount.
    void boot_loader_sets(const std::string& name, const std::string& value) const
    {
        ::boot_loader_sets(unit, name, value);
    }
    // The unit restarted on `bank`.
    void running(int bank) const { unit.write_file("/proc/cmdline", camera_bootargs(bank) + "\n"); }
    // Counts erases and writes since the log was last removed; no log counts as 0. Tests that
    // update first remove /flash.log afterwards, or the update's own operations would be counted
    // too.
    std::size_t flash_writes() const { return unit.exists("/flash.log") ? flash_operations(unit).size() : 0; }
    // Joins both stored copies of the settings, mtd1 then mtd2, so one comparison shows a change
    // in either, even one that leaves the variables' values alone.
    std::vector<std::uint8_t> env_bytes() const
    {
        std::vector<std::uint8_t> bytes = unit.read_bytes("/dev/mtd1");
        const std::vector<std::uint8_t> other = unit.read_bytes("/dev/mtd2");
        bytes.insert(bytes.end(), other.begin(), other.end());
        return bytes;
    }
    // The first string is the result code, the second its message, each with its newline. The exit
    // status is the same code modulo 256: "-34\n" goes with 222, because 256 - 34 = 222. The ::
    // picks the support function; without it the name would mean this method.
    std::pair<std::string, std::string> result_log() const { return ::result_log(unit); }
    // A camera on `bank` that counts boots, updated once: the new bank is on trial.
    void updated_on_trial(int bank = 1)
    {
        // The update goes to the other bank, so with the default bank 1 the trial is of bank 2.
        // The command line is not touched: until a test calls running(), the unit still counts as
        // running the old bank.
        CameraSetup setup;
        setup.bank = bank;
        setup.extra_env = {"bootlimit=3"};
        camera_with_image(setup);
        RunResult r = update({"-u", image_path});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stored("upgrade_available"), "1");
    }
};

// The expected fallback command: it first restores the old bootargs, then runs the old bootcmd.
// The single quotes keep the spaces and semicolons of bootargs in one argument, which is why
// bootargs that contain a quote cannot be carried this way.
std::string altbootcmd_for(const std::string& bootargs, const std::string& bootcmd)
{
    return "setenv bootargs '" + bootargs + "'; " + bootcmd;
}

} // namespace

// bootlimit alone decides about arming; the switch to bank 2 and the logged success are expected
// in all three cases.
TEST_F(ArmedUnit, OnlyAUnitWithBootlimitIsArmed)
{
    struct Case {
        std::vector<std::string> extra_env;
        bool armed;
    };
    for (const Case& c : {Case{{}, false}, Case{{"bootlimit=3"}, true}, Case{{"bootlimit=1", "bootcount=7"}, true}}) {
        unit.reset();
        CameraSetup setup;
        setup.extra_env = c.extra_env;
        camera_with_image(setup);
        RunResult r = update({"-u", image_path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored("bootargs"), camera_bootargs(2));
        EXPECT_EQ(stored("upgrade_available"), c.armed ? "1" : no_value) << c.armed;
        // In the third case the camera starts with bootcount=7 and must end with 0: an old count
        // above bootlimit would otherwise make the new trial look used up from the start.
        EXPECT_EQ(stored("bootcount"), c.armed ? "0" : c.extra_env.size() > 1 ? "7" : no_value) << c.armed;
        EXPECT_EQ(stored("altbootcmd"), c.armed ? altbootcmd_for(camera_bootargs(1), camera_bootcmd(1)) : no_value);
        EXPECT_EQ(result_log(), std::make_pair(std::string("0\n"), std::string("update success!\n")));
    }
}

// Both directions, and old settings with a static address that the new
// bank is booted without: altbootcmd brings back the old ones exactly.
TEST_F(ArmedUnit, AltbootcmdBootsTheOldBankWithItsOldBootargs)
{
    struct Case {
        int bank;
        std::string bootargs; // old; empty: the usual ones
        std::string new_bootargs;
    };
    // The update drops the ip= part and turns fs1 into fs2 for the new bank, while altbootcmd has
    // to keep the full old text, address included.
    const std::string with_ip = "mem=256M ip=192.168.1.10::192.168.1.1:255.255.255.0::eth0:off ubi.mtd=fs1 rw";
    for (const Case& c : {Case{1, "", camera_bootargs(2)}, Case{2, "", camera_bootargs(1)},
                          Case{1, with_ip, "mem=256M ubi.mtd=fs2 rw"}}) {
        unit.reset();
        CameraSetup setup;
        setup.bank = c.bank;
        setup.bootargs = c.bootargs;
        setup.extra_env = {"bootlimit=3"};
        camera_with_image(setup);
        ASSERT_EQ(update({"-u", image_path}).status, 0);
        // Swaps the bank numbers: 3 - 1 = 2 and 3 - 2 = 1.
        const int fresh = 3 - c.bank;
        const std::string old_bootargs = c.bootargs.empty() ? camera_bootargs(c.bank) : c.bootargs;
        const auto env = stored();
        EXPECT_EQ(env.at("altbootcmd"), altbootcmd_for(old_bootargs, camera_bootcmd(c.bank)));
        EXPECT_EQ(env.at("bootcount"), "0");
        EXPECT_EQ(env.at("upgrade_available"), "1");

        // Both scripts run on the same stored variables, in which bootargs already name the new
        // bank. For bank 1, bootcmd has to boot ker2 with them, and altbootcmd has to boot ker1
        // after setting the old bootargs itself.
        const BootOutcome normal = run_boot_script(env.at("bootcmd"), env);
        EXPECT_TRUE(normal.booted) << normal.error;
        EXPECT_EQ(normal.kernel, "ker" + std::to_string(fresh));
        EXPECT_EQ(normal.bootargs, c.new_bootargs);
        const BootOutcome fallback = run_boot_script(env.at("altbootcmd"), env);
        EXPECT_TRUE(fallback.booted) << fallback.error;
        EXPECT_EQ(fallback.kernel, "ker" + std::to_string(c.bank));
        EXPECT_EQ(fallback.bootargs, old_bootargs);
    }
}

// Old settings that no altbootcmd can bring back refuse the update before
// anything is written; at the bound it goes ahead.
TEST_F(ArmedUnit, OldSettingsThatCannotComeBackRefuseTheUpdate)
{
    const std::string bootcmd = camera_bootcmd(1);
    const std::string base = camera_bootargs(1) + " x=";
    // "setenv bootargs '" + bootargs + "'; " + bootcmd: 20 characters more.
    const std::size_t fits = 511 - 20 - bootcmd.size() - base.size();
    struct Case {
        std::string bootargs;
        int status;
        std::string why;
    };
    const Case cases[] = {
        {camera_bootargs(1) + " label='cam'", 222, "Cannot arm the trial boot: bootargs hold a quote or a control character\n"},
        {camera_bootargs(1) + " a=\tb", 222, "Cannot arm the trial boot: bootargs hold a quote or a control character\n"},
        {base + std::string(fits + 1, 'y'), 222,
         "Cannot arm the trial boot: altbootcmd would be 512 characters, at most 511 fit\n"},
        {base + std::string(fits, 'y'), 0, ""},
    };
    for (const Case& c : cases) {
        unit.reset();
        CameraSetup setup;
        setup.bootargs = c.bootargs;
        setup.extra_env = {"bootlimit=3"};
        camera_with_image(setup);
        const auto before = env_bytes();
        RunResult r = update({"-u", image_path});
        EXPECT_EQ(r.status, c.status) << c.bootargs << r.err;
        // The accepted case ends here; the checks below are for refusals, which leave flash and
        // the tool file untouched and log -34.
        if (c.status == 0) {
            EXPECT_EQ(stored("altbootcmd").size(), 511u);
            EXPECT_EQ(stored("altbootcmd"), altbootcmd_for(c.bootargs, bootcmd));
            continue;
        }
        EXPECT_EQ(r.err, c.why + "trial boot cannot be armed, update refused!\n");
        EXPECT_EQ(result_log(), std::make_pair(std::string("-34\n"), std::string("trial boot cannot be armed, update refused!\n")));
        EXPECT_EQ(flash_writes(), 0u);
        EXPECT_EQ(env_bytes(), before);
        EXPECT_FALSE(unit.exists("/mnt/nand/doz2/DOZ_config.bin"));
    }
}

// The unit already runs the new bank here, so a good start alone does not lift the refusal; only
// --confirm ends the trial.
TEST_F(ArmedUnit, UpdateIsRefusedWhileATrialIsArmed)
{
    updated_on_trial();
    running(2);
    // Drops the operations of the update that armed the trial, so the count below starts at 0.
    unit.remove("/flash.log");
    const auto before = env_bytes();
    // Refused before the image is even looked at: a missing one changes nothing.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-u", image_path},
                                                 std::vector<std::string>{"-u", "-a", unit.path("/missing.bin")}}) {
        RunResult r = update(args);
        EXPECT_EQ(r.status, 224);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "The trial boot of the last update is not confirmed: run update --confirm first\n"
                         "trial boot not confirmed, update refused!\n");
        EXPECT_EQ(result_log(), std::make_pair(std::string("-32\n"), std::string("trial boot not confirmed, update refused!\n")));
        EXPECT_EQ(flash_writes(), 0u);
        EXPECT_EQ(env_bytes(), before);
    }
}

// With a trial armed for bank 2, the running bank decides: on 2 the settings stay, on 1 they are
// switched back to bank 1 and the run returns 223 (256 - 33). Either way the trial flags are
// cleared and altbootcmd is kept.
TEST_F(ArmedUnit, ConfirmEndsTheTrialOrTakesUpTheFallback)
{
    struct Case {
        const char* what;
        int running;
        int status;
        std::string out, err;
        int boots; // bank the settings name afterwards
        std::pair<std::string, std::string> log;
    };
    const std::pair<std::string, std::string> success{"0\n", "update success!\n"};
    const Case cases[] = {
        {"came up on the new bank", 2, 0, "Trial boot of bank 2 confirmed\n", "", 2, success},
        {"the fallback ran", 1, 223, "Trial boot of bank 2 failed: the unit came up on bank 1, which boots from now on\n",
         "trial boot failed, unit fell back to the old bank!\n", 1,
         {"-33\n", "trial boot failed, unit fell back to the old bank!\n"}},
    };
    for (const Case& c : cases) {
        unit.reset();
        updated_on_trial();
        const std::string altbootcmd = stored("altbootcmd");
        running(c.running);
        // Above the bootlimit of 3 and the same in both cases, so the count cannot be what
        // separates success from fallback.
        boot_loader_sets("bootcount", "4");
        unit.remove("/flash.log");
        RunResult r = update({"--confirm"});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(stored("upgrade_available"), "0") << c.what;
        EXPECT_EQ(stored("bootcount"), "0") << c.what;
        EXPECT_EQ(stored("altbootcmd"), altbootcmd) << c.what;
        EXPECT_EQ(stored("bootargs"), camera_bootargs(c.boots)) << c.what;
        EXPECT_EQ(stored("bootcmd"), camera_bootcmd(c.boots)) << c.what;
        EXPECT_EQ(result_log(), c.log) << c.what;
        // One save: each copy erased and written once.
        const auto ops = flash_operations(unit);
        EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const std::string& op) { return op.starts_with("erase"); }), 2)
            << c.what;

        // Once confirmed there is nothing left to do.
        const auto after = env_bytes();
        // Also after a fallback the second run returns 0 and prints nothing: upgrade_available is
        // 0 by then, so the failure is reported once.
        RunResult again = update({"--confirm"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out + again.err, "");
        EXPECT_EQ(env_bytes(), after);
    }
}

// Right after -u the unit still runs the old bank and the boot loader has
// not counted a start of the new one: nothing is ended or switched. Once it
// has counted one, the old bank running means the fallback ran.
TEST_F(ArmedUnit, ConfirmBeforeTheRestartLeavesTheTrialArmed)
{
    struct Case {
        const char* bootcount; // as the boot loader left it; nullptr: as the update stored it
        int status;
        std::string out;
        int boots;
    };
    const Case cases[] = {
        {nullptr, 0, "Trial boot of bank 2 has not started yet: restart to try it\n", 2},
        {"0", 0, "Trial boot of bank 2 has not started yet: restart to try it\n", 2},
        {"1", 223, "Trial boot of bank 2 failed: the unit came up on bank 1, which boots from now on\n", 1},
    };
    for (const Case& c : cases) {
        unit.reset();
        updated_on_trial();
        // running() is not called, so the unit is still on bank 1 and only the count differs: 0
        // means bank 2 has not been tried, 1 means it was started and the unit came back.
        if (c.bootcount)
            boot_loader_sets("bootcount", c.bootcount);
        unit.remove("/flash.log");
        const auto before = env_bytes();
        const auto log_before = result_log();
        RunResult r = update({"--confirm"});
        EXPECT_EQ(r.status, c.status) << c.bootcount;
        EXPECT_EQ(r.out, c.out) << c.bootcount;
        EXPECT_EQ(stored("bootargs"), camera_bootargs(c.boots)) << c.bootcount;
        if (c.status != 0)
            continue;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(flash_writes(), 0u);
        EXPECT_EQ(env_bytes(), before);
        EXPECT_EQ(result_log(), log_before);
        EXPECT_EQ(stored("upgrade_available"), "1");
    }
}

// The last setup has bootcount=2 with upgrade_available=0: a leftover count is no trial, and it is
// not reset either.
TEST_F(ArmedUnit, ConfirmWithoutATrialChangesNothing)
{
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"bootlimit=3"},
                                                  {"bootlimit=3", "upgrade_available=0", "bootcount=2"}}) {
        unit.reset();
        CameraSetup setup;
        setup.extra_env = extra;
        camera_with_image(setup);
        const auto before = env_bytes();
        RunResult r = update({"--confirm"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(env_bytes(), before);
        // No update has run on this unit, so the logs must not exist at all; there is nothing to
        // remove beforehand.
        EXPECT_FALSE(unit.exists("/flash.log"));
        EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));
    }
}

// --confirm needs two facts, the running bank from /proc/cmdline and the bank on trial from
// bootargs. Each case takes away one of them, and the trial then stays as it was.
TEST_F(ArmedUnit, ConfirmThatCannotTellWritesNothing)
{
    struct Case {
        const char* what;
        std::string cmdline;
        std::string bootargs; // set before --confirm; empty: as the update left them
        std::string why;
    };
    const Case cases[] = {
        {"network root", "console=ttyAMA0 root=/dev/nfs\n", "", "The running bank cannot be told from /proc/cmdline\n"},
        {"bootargs name no bank", camera_bootargs(2) + "\n", "console=ttyAMA0 root=/dev/nfs",
         "bootargs name no bank: console=ttyAMA0 root=/dev/nfs\n"},
    };
    for (const Case& c : cases) {
        unit.reset();
        updated_on_trial();
        if (!c.bootargs.empty())
            boot_loader_sets("bootargs", c.bootargs);
        unit.write_file("/proc/cmdline", c.cmdline);
        unit.remove("/flash.log");
        const auto before = env_bytes();
        RunResult r = update({"--confirm"});
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.err, c.why + "confirm trial boot failed.\n") << c.what;
        EXPECT_EQ(flash_writes(), 0u) << c.what;
        EXPECT_EQ(env_bytes(), before) << c.what;
        // The failed confirm is told only by its status and on stderr; the log still holds the
        // result of the update before it.
        EXPECT_EQ(result_log(), std::make_pair(std::string("0\n"), std::string("update success!\n"))) << c.what;
    }
}

// --confirm takes its turn among the settings; a fallback it reports ends
// the run before any action.
TEST_F(ArmedUnit, ConfirmTogetherWithOtherOptions)
{
    updated_on_trial();
    running(2);
    // --confirm stands last but has to act first: with the trial still armed, -u would be refused
    // with 224.
    RunResult r = update({"-u", image_path, "--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the very start, so this checks that the confirmation
    // is printed before anything else.
    EXPECT_EQ(r.out.rfind("Trial boot of bank 2 confirmed\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nBegin update "), std::string::npos) << r.out;
    // The second update, from bank 2, armed a trial of bank 1.
    EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
    EXPECT_EQ(stored("upgrade_available"), "1");
    EXPECT_EQ(stored("altbootcmd"), altbootcmd_for(camera_bootargs(2), camera_bootcmd(2)));

    // Bank 1 never came up: the boot loader counted its starts and the unit
    // is back on bank 2.
    boot_loader_sets("bootcount", "4");
    unit.remove("/flash.log");
    // The command line still names bank 2 while the trial is of bank 1, so this is a fallback. The
    // -D setting is stored all the same, but the update that was asked for must not run.
    r = update({"--confirm", "-u", image_path, "-D", "5"});
    EXPECT_EQ(r.status, 223) << r.err;
    EXPECT_EQ(r.out, "Trial boot of bank 1 failed: the unit came up on bank 2, which boots from now on\n");
    EXPECT_EQ(stored("bootargs"), camera_bootargs(2));
    EXPECT_EQ(stored("bootdelay"), "5");
    EXPECT_EQ(stored("upgrade_available"), "0");
    const auto ops = flash_operations(unit);
    // Every operation has to be on one of the two settings copies; an update would also have
    // written other partitions. The space after the name keeps mtd1 from matching a longer number
    // such as mtd10.
    EXPECT_TRUE(std::none_of(ops.begin(), ops.end(), [](const std::string& op) {
        return op.find("/dev/mtd1 ") == std::string::npos && op.find("/dev/mtd2 ") == std::string::npos;
    })) << "the update ran";
}

TEST_F(ArmedUnit, VersionsAndShowTellAnArmedTrial)
{
    updated_on_trial();
    running(2);
    boot_loader_sets("bootcount", "2");
    const std::string line = "trial boot of bank 2 not confirmed: bootcount 2, bootlimit 3\n";
    RunResult v = update({"-v"});
    EXPECT_EQ(v.status, 0);
    ASSERT_GE(v.out.size(), line.size());
    EXPECT_EQ(v.out.substr(v.out.size() - line.size()), line);
    // The line itself begins with "trial", so the first match lying at its start proves that the
    // word appears nowhere earlier in the output.
    EXPECT_EQ(v.out.find("trial"), v.out.size() - line.size()) << "one line";
    RunResult show = update({"--show"});
    EXPECT_NE(show.out.find("\tdate    = 2021/9/27\n" + line + "\nMore details:\n"), std::string::npos) << show.out;

    // The notice follows the armed state: once the trial is confirmed, neither -v nor --show
    // prints it.
    ASSERT_EQ(update({"--confirm"}).status, 0);
    EXPECT_EQ(update({"-v"}).out.find("trial"), std::string::npos);
    EXPECT_EQ(update({"--show"}).out.find("trial boot"), std::string::npos);
}

// Installed but not restarted into: the next -u writes the same idle bank
// and arms its trial again; the way back still brings the running bank.
TEST_F(ArmedUnit, PendingUpdateIsReplacedBeforeTheRestart)
{
    for (const char* bootcount : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(bootcount ? bootcount : "as stored");
        unit.reset();
        updated_on_trial();
        if (bootcount)
            boot_loader_sets("bootcount", bootcount);
        UpgradeImageContents second = camera_release();
        const std::vector<std::uint8_t> fs = pattern_bytes(camera_fs_size / 2, 9);
        second.with(ImageKind::fs, fs, camera_release_version);
        unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(second).bytes);
        RunResult r = update({"-u", image_path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(unit.read_bytes("/dev/mtd6"), written_partition(fs, camera_fs_size));
        EXPECT_EQ(unit.read_bytes("/dev/mtd5"), camera_old_contents(5));
        EXPECT_EQ(stored("bootargs"), camera_bootargs(2));
        EXPECT_EQ(stored("bootcmd"), camera_bootcmd(2));
        EXPECT_EQ(stored("upgrade_available"), "1");
        EXPECT_EQ(stored("bootcount"), "0");
        EXPECT_EQ(stored("altbootcmd"), altbootcmd_for(camera_bootargs(1), camera_bootcmd(1)));
        EXPECT_EQ(result_log(), std::make_pair(std::string("0\n"), std::string("update success!\n")));
    }
}

// Once the trial has started, -u waits for --confirm: on the bank on trial,
// or back on the old one after the fallback.
TEST_F(ArmedUnit, StartedTrialStillRefusesTheUpdate)
{
    struct Case {
        int running;
        const char* bootcount;
        std::string why;
    };
    const Case cases[] = {
        {2, "0", "The trial boot of the last update is not confirmed: run update --confirm first\n"},
        {2, "1", "The trial boot of the last update is not confirmed: run update --confirm first\n"},
        {1, "4", "The trial boot of bank 2 fell back to bank 1: run update --confirm to take it up first\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.running);
        unit.reset();
        updated_on_trial();
        running(c.running);
        boot_loader_sets("bootcount", c.bootcount);
        unit.remove("/flash.log");
        const auto before = env_bytes();
        RunResult r = update({"-u", image_path});
        EXPECT_EQ(r.status, 224);
        EXPECT_EQ(r.err, c.why + "trial boot not confirmed, update refused!\n");
        EXPECT_EQ(flash_writes(), 0u);
        EXPECT_EQ(env_bytes(), before);
    }
}
