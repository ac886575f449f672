/*
 * Runs the simulated update program against a simulated unit and compares what --status prints
 * with literal JSON text, so the order and spacing of the keys are pinned along with the values. A
 * test first sets up the unit with add_camera and any extra variables, files or keys, then may run
 * an update, and reads the status last. The fixture carries the unit and the signing key through
 * these steps. Tests that walk a table of unit states reset the unit for each row, since the rows
 * share one fixture. Several also run -v or --show on the same state, so that the listings for
 * people and the JSON cannot drift apart.
 */
#include "tests/support/background_process.h"
#include "tests/support/env_image.h"
#include "tests/support/json_check.h"
#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

// update --status: one JSON object for a fleet agent, in every state the
// unit can be in.

namespace {

// The complete partitions member as add_camera leaves it, with no comma at either end, so the test
// that uses it supplies both. A change of the simulated camera's versions, sizes or dates has to
// be made here too.
constexpr const char* fresh_partitions =
    R"("partitions":{"uboot":{"version":"43.7.2.10","size":262144,"date":"2020-05-17"},)"
    R"("ker1":{"version":"43.7.0.70","size":3080192,"date":"2020-05-17"},)"
    R"("ker2":{"version":"43.7.0.70","size":3080192,"date":"2020-05-17"},)"
    R"("fs1":{"version":"43.7.0.70","size":10092544,"date":"2020-05-17"},)"
    R"("fs2":{"version":"43.7.0.70","size":10092544,"date":"2020-05-17"}})";

// The last keys of a unit whose banks are both complete, with both
// environment copies good.
const std::string settled =
    R"("incomplete_bank":null,"interrupted":false,"boot_env":"both","readback_bitflips":0})";

// GoogleTest builds a new fixture for each test, so an update in one test leaves nothing for the
// next. Within a test the state stays from run to run until unit.reset().
struct Status : ::testing::Test {
    SimUnit unit;
    // Not trusted by the unit until a test calls key.install_on(unit). Without that call the unit
    // has no keys and takes an unsigned image, which the trial test relies on.
    TestKey key{"release"};

    // Takes the list by value because the program path is inserted in front of it; callers pass
    // the options alone.
    RunResult update(std::vector<std::string> args)
    {
        args.insert(args.begin(), UPDATE_SIM);
        return run_program(args, {"SIM_TIME_SCALE=1000"});
    }
    // The status, checked to be one valid JSON object on its own line.
    std::string status()
    {
        // The checks are EXPECT, since ASSERT cannot be used in a function that returns a value;
        // after a failure the text still goes back to the caller. Standard error must be empty, so
        // a state that prints a warning has to call update() directly, as the test of erased
        // environment copies does.
        const RunResult r = update({"--status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
        EXPECT_TRUE(json_valid(r.out)) << r.out;
        return r.out;
    }
    // Places the image where a -u without a file name reads it. The ASSERT leaves only this
    // helper: after a failed install the calling test goes on and its later checks fail as well.
    void install(const std::vector<std::uint8_t>& image)
    {
        unit.write_bytes("/dev/shm/updateFM.bin", image);
        const RunResult r = update({"-u"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

} // namespace

TEST_F(Status, FreshUnit)
{
    add_camera(unit);
    // The one comparison of the whole output: a key added, dropped or moved anywhere fails here,
    // while the other tests search for fragments.
    EXPECT_EQ(status(), std::string(R"({"format":1,"running_bank":1,"next_bank":1,"trial":null,)") + fresh_partitions +
                            R"(,"keys":[],"min_version":null,"last_result":null,)" + settled + "\n");
}

TEST_F(Status, AfterASignedUpdateWithKeysAndAFloor)
{
    add_camera(unit);
    key.install_on(unit);
    // The floor equals the version of the release installed below, so this also shows that an
    // update exactly at the floor is accepted.
    unit.write_file("/etc/upfw/min-version", "43.7.0.80\n");
    const UpgradeImage release = make_upgrade_image(camera_release());
    install(key.sign(release.bytes));
    const std::string s = status();
    // Nothing has restarted the unit, so it still runs bank 1 while the next start takes bank 2.
    // The trial is null because no bootlimit is defined.
    EXPECT_NE(s.find(R"({"format":1,"running_bank":1,"next_bank":2,"trial":null,)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("ker2":{"version":"43.7.0.80","size":36864,"date":"2021-09-27"})"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("keys":[")" + key.id_text() + R"("],"min_version":"43.7.0.80",)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("last_result":{"code":0,"message":"update success!"},)" + settled), std::string::npos) << s;
}

TEST_F(Status, TrialArmedThenFallenBack)
{
    CameraSetup setup;
    // Defining bootlimit is what makes the update arm a trial; the signed update above, without
    // it, reports null.
    setup.extra_env = {"bootlimit=3"};
    add_camera(unit, setup);
    install(make_upgrade_image(camera_release()).bytes);
    EXPECT_NE(status().find(R"("next_bank":2,"trial":{"bank":2,"bootcount":0,"bootlimit":3},)"), std::string::npos);

    // The boot loader counted a start of the trial, then fell back to bank 1.
    boot_loader_sets(unit, "bootcount", "4");
    // An exit status holds 8 bits, so -33 arrives as 256 - 33 = 223. The count of 4 is past the
    // limit of 3, and this run is what records the fallback: the status read afterwards shows the
    // trial gone and the result -33.
    ASSERT_EQ(update({"--confirm"}).status, 256 - 33);
    const std::string s = status();
    EXPECT_NE(s.find(R"("running_bank":1,"next_bank":1,"trial":null,)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("last_result":{"code":-33,"message":"trial boot failed, unit fell back to the old bank!"},)" +
                     settled),
              std::string::npos)
        << s;
}

TEST_F(Status, AfterAFailedUpdate)
{
    add_camera(unit);
    key.install_on(unit);
    unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
    // The unit has a key and the image is unsigned, so it is refused with -30, seen as 226. The
    // refusal comes before any bank is marked, which is why the status can still end with the
    // settled keys.
    ASSERT_EQ(update({"-u"}).status, 256 - 30);
    const std::string s = status();
    // The message is matched in two parts, leaving open how it names the image between them.
    EXPECT_NE(s.find(R"("last_result":{"code":-30,"message":"Image )"), std::string::npos) << s;
    EXPECT_NE(s.find(R"( refused: not signed"},)" + settled), std::string::npos) << s;
}

// Whatever the files hold comes out as valid JSON: quotes, backslashes,
// control characters and bytes that are not UTF-8 escaped.
TEST_F(Status, OddTextIsEscaped)
{
    CameraSetup setup;
    setup.extra_env = {"upgrade_available=1", "bootcount=x1", "bootlimit=3"};
    // No bank can be told from this command, so next_bank and the trial's bank are both null,
    // while the trial itself still counts as armed.
    setup.bootcmd = "nand read 0x82000000 ker2 0x400000; bootm 0x82000000";
    add_camera(unit, setup);
    unit.write_file("/etc/upfw/min-version", "not a version\n");
    // The result log is 512 bytes padded with zeros: the code as a text line at offset 0, the
    // message as a text line at offset 256.
    std::string log(512, '\0');
    log.replace(0, 4, "-10\n");
    const std::string message = "a\"b\\c\td\x01\xff\xc3\xa9\n";
    log.replace(256, message.size(), message);
    unit.write_file("/mnt/nand/upfw.log", log);
    const std::string s = status();
    EXPECT_NE(s.find(R"("running_bank":1,"next_bank":null,"trial":{"bank":null,"bootcount":null,"bootlimit":3},)"),
              std::string::npos)
        << s;
    // A floor file that cannot be read as a version gives "invalid", kept apart from the null of a
    // unit that has no such file.
    EXPECT_NE(s.find(R"("min_version":"invalid",)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("last_result":{"code":-10,"message":"a\"b\\c\td\u0001\u00ff)"
                     "\xc3\xa9"
                     R"("},)" +
                         settled),
              std::string::npos)
        << s;
}

// The trial as -v and -u read it (armed while bootlimit is defined and
// upgrade_available's leading digits are not 0), its numbers in canonical
// form, or null where the text is not a decimal number.
TEST_F(Status, TrialVariablesAsNumbers)
{
    // JSON allows no leading zeros, so 007 must come out as 7. Leading zeros do not count towards
    // the length: a long row of them before 12 still gives 12, while too long a run of nines gives
    // null. Trailing text is judged differently by variable: 2x arms the trial, but a bootcount of
    // 1x is null.
    const struct {
        std::vector<std::string> env;
        std::string trial;
        bool armed; // -v prints a trial line
    } cases[] = {
        {{"upgrade_available=1", "bootcount=007", "bootlimit=3"}, R"({"bank":1,"bootcount":7,"bootlimit":3})", true},
        {{"upgrade_available=01", "bootcount=000", "bootlimit=0003"}, R"({"bank":1,"bootcount":0,"bootlimit":3})",
         true},
        {{"upgrade_available=2x", "bootcount=0", "bootlimit=10"}, R"({"bank":1,"bootcount":0,"bootlimit":10})", true},
        {{"upgrade_available=1", "bootcount=000000000000000000000012", "bootlimit=999999999999999999"},
         R"({"bank":1,"bootcount":12,"bootlimit":999999999999999999})", true},
        {{"upgrade_available=1", "bootcount=9999999999999999999", "bootlimit=3"},
         R"({"bank":1,"bootcount":null,"bootlimit":3})", true},
        {{"upgrade_available=1", "bootcount=-1", "bootlimit=+3"}, R"({"bank":1,"bootcount":null,"bootlimit":null})",
         true},
        {{"upgrade_available=1", "bootcount=", "bootlimit= 3"}, R"({"bank":1,"bootcount":null,"bootlimit":null})",
         true},
        {{"upgrade_available=1", "bootcount=1x", "bootlimit=0x3"}, R"({"bank":1,"bootcount":null,"bootlimit":null})",
         true},
        {{"upgrade_available=1", "bootlimit=3"}, R"({"bank":1,"bootcount":null,"bootlimit":3})", true},
        {{"upgrade_available=00", "bootcount=1", "bootlimit=3"}, "null", false},
        {{"upgrade_available=0", "bootcount=1", "bootlimit=3"}, "null", false},
        {{"upgrade_available=", "bootcount=1", "bootlimit=3"}, "null", false},
        {{"upgrade_available=yes", "bootcount=1", "bootlimit=3"}, "null", false},
        {{"bootcount=1", "bootlimit=3"}, "null", false},
        {{"upgrade_available=1", "bootcount=1"}, "null", false}, // no bootlimit: the unit takes no part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env[0]);
        unit.reset();
        CameraSetup setup;
        setup.extra_env = c.env;
        add_camera(unit, setup);
        const std::string s = status();
        // The fragment reaches from next_bank to partitions, so the trial must match in full and
        // nothing may stand beside it.
        EXPECT_NE(s.find(R"("next_bank":1,"trial":)" + c.trial + R"(,"partitions")"), std::string::npos) << s;
        const RunResult v = update({"-v"});
        EXPECT_EQ(v.out.find("trial boot") != std::string::npos, c.armed) << v.out;
    }
}

// --status only reads: beside an option that writes it is a usage error,
// and nothing is done.
TEST_F(Status, WithAWritingOptionNothingIsDone)
{
    add_camera(unit);
    // The usage text is taken from the program itself, so rewording it does not break this test.
    // It must not be empty, or the comparisons below would prove nothing.
    const std::string usage = update({"--bogus-option"}).out;
    ASSERT_NE(usage, "");
    // Gives -u and -a a real image to work on, so that a run which wrongly went ahead would leave
    // traces.
    unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
    const std::vector<std::uint8_t> env = unit.read_bytes("/dev/mtd1");
    // The writing option stands before --status in some rows and after it in others: the refusal
    // must come before any option is carried out, whatever the order.
    const std::vector<std::vector<std::string>> lines = {
        {"--status", "-S", "1"},     {"-S", "2", "--status"},        {"--status", "-u"},
        {"--status", "-a"},          {"--status", "--confirm"},      {"-N", "x", "--status"},
        {"--status", "--bootargs", "x"}, {"--status", "-D", "3"},   {"--status", "--auto_boot", "0"},
        {"-v", "--status", "-E", "02:00:00:00:00:02"},
    };
    for (const std::vector<std::string>& args : lines) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = update(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "--status cannot be combined with an option that writes\n");
        EXPECT_EQ(unit.read_bytes("/dev/mtd1"), env);
        EXPECT_FALSE(unit.exists("/flash.log"));
        EXPECT_FALSE(unit.exists("/commands.log")); // no reboot
        EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));
    }
    // With options that only read, it is the status.
    EXPECT_TRUE(json_valid(update({"--status", "-l"}).out));
}

// With options that only read, the status is all there is: nothing they
// would print comes before or after it.
TEST_F(Status, ReadOnlyOptionsBesideItPrintNothing)
{
    add_camera(unit);
    unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
    // Taken once the image is in place, as the reference that every combination below must
    // reproduce byte for byte.
    const std::string alone = status();
    const std::vector<std::vector<std::string>> lines = {
        {"--status", "-v"}, {"--help", "--status"}, {"--show", "--status"}, {"-l", "--status", "-v"},
    };
    for (const std::vector<std::string>& args : lines) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = update(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, alone);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Status, UnloadableEnvironmentPrintsNothing)
{
    add_camera(unit);
    // With both devices gone there is nothing to read, unlike erased copies, for which the
    // built-in defaults are shown. Standard output must then stay empty, so an agent never gets a
    // partial object.
    unit.remove("/dev/mtd1");
    unit.remove("/dev/mtd2");
    const RunResult r = update({"--status"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("update --status: the boot environment cannot be loaded\n"), std::string::npos) << r.err;
}

// interrupted: the bank is marked and no result log tells another outcome.
// A run removes the log before it marks and logs how it ended; a success
// removes the mark before it logs, so a success beside a mark is an older
// run's.
TEST_F(Status, InterruptedWhenTheMarkHasNoOutcomeOfItsOwn)
{
    const std::string success = "0\n", refused = "-37\n", written = "3082\n";
    const struct {
        const char* what;
        const char* mark; // nullptr: none
        // Points at one of the strings above, so that nullptr can mean no log at all.
        const std::string* code; // result log; nullptr: none
        const char* last_keys;
        const char* lines; // of -v
    } cases[] = {
        {"cut: no log", "2", nullptr, R"("last_result":null,"incomplete_bank":2,"interrupted":true,)",
         "bank 2 incomplete: an update into it did not finish\n"
         "update into bank 2 interrupted: no result log tells how it ended\n"},
        {"cut: an older success survived", "2", &success,
         R"("last_result":{"code":0,"message":"m"},"incomplete_bank":2,"interrupted":true,)",
         "bank 2 incomplete: an update into it did not finish\n"
         "update into bank 2 interrupted: no result log tells how it ended\n"},
        {"the update failed", "1", &written,
         R"("last_result":{"code":3082,"message":"m"},"incomplete_bank":1,"interrupted":false,)",
         "bank 1 incomplete: an update into it did not finish\n"},
        {"a later refusal", "2", &refused,
         R"("last_result":{"code":-37,"message":"m"},"incomplete_bank":2,"interrupted":false,)",
         "bank 2 incomplete: an update into it did not finish\n"},
        {"a mark that names no bank", "x", nullptr, R"("last_result":null,"incomplete_bank":null,"interrupted":true,)",
         "a bank is incomplete: an update did not finish\n"
         "update interrupted: no result log tells how it ended\n"},
        {"no mark, no log", nullptr, nullptr, R"("last_result":null,"incomplete_bank":null,"interrupted":false,)", ""},
        {"no mark, a success", nullptr, &success,
         R"("last_result":{"code":0,"message":"m"},"incomplete_bank":null,"interrupted":false,)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit.reset();
        CameraSetup setup;
        if (c.mark)
            setup.extra_env = {std::string("upfw_incomplete=") + c.mark};
        add_camera(unit, setup);
        if (c.code) {
            std::string log(512, '\0');
            log.replace(0, c.code->size(), *c.code);
            log.replace(256, 2, "m\n");
            unit.write_file("/mnt/nand/upfw.log", log);
        }
        const std::string s = status();
        EXPECT_NE(s.find(c.last_keys), std::string::npos) << s;
        // A marked bank has lost its records, so ker2 and fs2 read null only when the mark is 2. A
        // mark of 1 or x must leave them in place.
        const bool bank2_marked = c.mark && *c.mark == '2';
        EXPECT_EQ(s.find(R"("ker2":null,"fs1":)") != std::string::npos, bank2_marked) << s;
        EXPECT_EQ(s.find(R"("fs2":null})") != std::string::npos, bank2_marked) << s;
        const std::string v = update({"-v"}).out;
        EXPECT_TRUE(v.ends_with(c.lines)) << v;
        // An empty expectation passes ends_with on any text, so the words are counted too. Each
        // expected line holds exactly one of them: the cut rows have two lines and need a count of
        // 2, the rows without a mark need 0.
        EXPECT_EQ(count_of(v, "incomplete") + count_of(v, "interrupted"),
                  count_of(c.lines, "\n"));
    }
}

// boot_env: how many environment copies pass their CRC check; -v and
// --show add a line when it is not both.
TEST_F(Status, BootEnvironmentCopies)
{
    const struct {
        const char* what;
        // Index 0 is the copy on /dev/mtd1, index 1 the one on /dev/mtd2.
        std::array<bool, 2> damaged;
        bool erased;
        const char* state;
        const char* line;
    } cases[] = {
        {"both good", {false, false}, false, "both", ""},
        {"the first damaged", {true, false}, false, "one",
         "boot environment: one copy passes its CRC check, the one on /dev/mtd1 does not\n"},
        {"the second damaged", {false, true}, false, "one",
         "boot environment: one copy passes its CRC check, the one on /dev/mtd2 does not\n"},
        {"both erased", {false, false}, true, "defaults",
         "boot environment: both copies erased: the values shown are the built-in defaults\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit.reset();
        add_camera(unit);
        // Runs after add_camera, so that the erased devices take the place of the good copies it
        // made.
        if (c.erased)
            add_env_devices(unit);
        for (int copy : {0, 1}) {
            // The table counts copies from 0 and put_env_copy from 1, so {true, false} replaces
            // copy 1 with one that fails its CRC check.
            if (c.damaged[copy])
                put_env_copy(unit, copy + 1, make_env_copy({"bootdelay=1"}, 2, 0x12345678));
        }
        // Erased copies: the loader's own warning, and the status.
        const RunResult r = update({"--status"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.erased ? "Warning: Bad CRC, using default environment\n" : "");
        EXPECT_TRUE(json_valid(r.out)) << r.out;
        EXPECT_TRUE(r.out.ends_with(std::string(R"(,"boot_env":")") + c.state + R"(","readback_bitflips":0})" "\n")) << r.out;
        for (const char* option : {"-v", "--show"}) {
            const std::string out = update({option}).out;
            // The count does the work for a row with an empty line, since searching for an empty
            // string succeeds in any output.
            EXPECT_EQ(count_of(out, "boot environment:"), *c.line ? 1 : 0) << out;
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        // A save writes both copies: a listing after it in the same run
        // tells what the save found.
        const RunResult saved = update({"-D", "3", "-v"});
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_EQ(count_of(saved.out, "boot environment:"), 0) << saved.out;
    }
}
