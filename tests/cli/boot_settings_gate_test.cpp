#include "common/crc32.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// No boot setting, whoever makes it and in whatever order, may name a bank
// the boot loader cannot start: one an update left incomplete, or one that
// holds no system. And a unit whose environment copies are damaged is never
// written with the built-in defaults.

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Gate : ::testing::Test {
    SimUnit unit;

    RunResult update(std::vector<std::string> args)
    {
        args.insert(args.begin(), UPDATE_SIM);
        return run_program(args, {"SIM_TIME_SCALE=100000"});
    }
    std::string log_code() { return unit.read_file_or_empty("/mnt/nand/upfw.log").c_str(); }
    std::map<std::string, std::string> env() { return next_env_variables(unit); }
};

// How bank 2 (the idle one) stands.
struct BankState {
    const char* what;
    int code;                  // of a setting that names it; 0: taken
    const char* message;       // the refusal's first line
    std::vector<std::string> env;
    int erased_mtd;            // its partition left erased; 0: none
};

// A way of naming bank 2; after the refusal nothing more of the line applies.
struct Naming {
    const char* what;
    std::vector<std::string> args;
    bool sn_first; // -N SN-GATE comes before the naming option and is stored
};

} // namespace

TEST_F(Gate, NoSettingNamesABankThatCannotBoot)
{
    const std::vector<BankState> states = {
        {"incomplete", -37,
         "Bank 2 is incomplete: an update into it did not finish. Install an image again (update -u) to use it.\n",
         {"upfw_incomplete=2"}, 0},
        {"kernel erased", -38, "Bank 2 holds no system: ker2 is erased. Install an image (update -u) to use it.\n", {},
         4},
        {"root filesystem erased", -38,
         "Bank 2 holds no system: fs2 is erased. Install an image (update -u) to use it.\n", {}, 6},
        {"complete", 0, "", {}, 0},
    };
    const std::string args2 = camera_bootargs(2), cmd2 = camera_bootcmd(2);
    const std::vector<Naming> namings = {
        {"-S", {"-S", "2"}, false},
        {"--bootargs", {"--bootargs", args2}, false},
        {"-C", {"-C", args2}, false},
        {"--bootcmd", {"--bootcmd", cmd2}, false},
        {"both settings", {"--bootargs", args2, "--bootcmd", cmd2}, false},
        {"-S, then both settings", {"-S", "2", "--bootargs", args2, "--bootcmd", cmd2, "-D", "7"}, false},
        {"after another setting", {"-N", "SN-GATE", "--bootcmd", cmd2, "-D", "7"}, true},
    };
    for (const BankState& state : states) {
        for (const Naming& naming : namings) {
            SCOPED_TRACE(std::string(state.what) + ", " + naming.what);
            unit.reset();
            CameraSetup setup;
            setup.extra_env = state.env;
            add_camera(unit, setup);
            if (state.erased_mtd != 0)
                unit.write_bytes("/dev/mtd" + std::to_string(state.erased_mtd),
                                 Bytes(state.erased_mtd == 4 ? camera_ker_size : camera_fs_size, 0xFF));
            const auto before = env();

            const RunResult r = update(naming.args);
            const auto after = env();
            if (state.code == 0) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(after.at("bootcmd").find("ker2") != std::string::npos ||
                            after.at("bootargs").find("fs2") != std::string::npos);
                const bool delay_given = naming.args.back() == "7";
                EXPECT_EQ(after.at("bootdelay"), delay_given ? "7" : "1");
                continue;
            }
            EXPECT_EQ(r.status, 256 + state.code) << r.out << r.err;
            EXPECT_NE(r.err.find(state.message), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;
            EXPECT_EQ(log_code(), std::to_string(state.code) + "\n");
            EXPECT_EQ(unit.read_file_or_empty("/commands.log"), ""); // no reboot
            EXPECT_EQ(after.at("bootargs"), before.at("bootargs"));
            EXPECT_EQ(after.at("bootcmd"), before.at("bootcmd"));
            EXPECT_EQ(after.at("bootdelay"), "1"); // nothing after the refusal
            EXPECT_EQ(after.count("sn") == 1, naming.sn_first);
        }
    }
}

// An environment too full for the mark refuses the install before its first
// erase, with a code of its own; the bank it did not write stays unbootable.
TEST_F(Gate, AMarkThatCannotBeStoredWritesNothing)
{
    CameraSetup setup;
    std::size_t used = 1; // the list's closing zero
    for (const std::string& e : camera_env(setup))
        used += e.size() + 1;
    // Room for less than "upfw_incomplete=2" and its zeros.
    setup.extra_env = {"pad=" + std::string(env_copy_data_size - used - 5 - 10, 'p')};
    add_camera(unit, setup);
    unit.write_bytes("/dev/mtd4", Bytes(camera_ker_size, 0xFF)); // a bank never installed
    unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);

    const RunResult r = update({"-u"});
    EXPECT_EQ(r.status, 256 - 40) << r.err;
    EXPECT_NE(r.err.find("Cannot mark bank 2 as being written\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bank mark not stored, nothing written!\n"), std::string::npos) << r.err;
    EXPECT_EQ(log_code(), "-40\n");
    EXPECT_EQ(unit.read_file_or_empty("/flash.log"), "");

    const RunResult s = update({"-S", "2"});
    EXPECT_EQ(s.status, 256 - 38) << s.err;
    EXPECT_EQ(unit.read_file_or_empty("/flash.log"), "");
    EXPECT_EQ(unit.read_file_or_empty("/commands.log"), "");
}

namespace {

// A copy as a boot loader with a 128 KiB environment writes it: its CRC
// covers its own smaller data area, the flash after it stays erased.
Bytes small_env_copy(const std::vector<std::string>& entries, std::uint8_t flag)
{
    constexpr std::size_t small = 0x20000;
    Bytes copy(small, 0);
    std::size_t at = 5;
    for (const std::string& e : entries) {
        std::copy(e.begin(), e.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
        at += e.size() + 1;
    }
    const std::uint32_t crc = crc32_update(0, copy.data() + 5, small - 5);
    for (int i = 0; i < 4; ++i)
        copy[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    copy[4] = flag;
    copy.resize(env_copy_size, 0xFF);
    return copy;
}

} // namespace

TEST_F(Gate, DamagedEnvironmentCopiesAreNeverOverwritten)
{
    const std::vector<std::vector<std::string>> writing = {
        {"-u"}, {"-a"}, {"-S", "1"}, {"--confirm"}, {"-N", "SN-NEW"}, {"--bootargs", camera_bootargs(1)},
        {"-D", "3"}, {"-E", "00:11:22:33:44:55"}, {"--auto_boot", "1"}, {"-v", "-D", "3"},
    };
    struct Damage {
        const char* what;
        bool small_size;
    };
    for (const Damage& d : {Damage{"CRCs that do not match", false}, Damage{"another environment size", true}}) {
        for (const std::vector<std::string>& args : writing) {
            SCOPED_TRACE(std::string(d.what) + ", " + args[0]);
            unit.reset();
            add_camera(unit);
            const std::vector<std::string> entries = camera_env(CameraSetup{});
            for (int mtd : {1, 2}) {
                const std::uint8_t flag = mtd == 1 ? 1 : 0;
                put_env_copy(unit, mtd,
                             d.small_size ? small_env_copy(entries, flag) : make_env_copy(entries, flag, 0x12345678));
            }
            unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
            const Bytes env1 = unit.read_bytes("/dev/mtd1"), env2 = unit.read_bytes("/dev/mtd2");

            const RunResult r = update(args);
            EXPECT_EQ(r.status, 256 - 39) << r.out << r.err;
            EXPECT_NE(r.err.find("no valid boot environment: neither copy (/dev/mtd1, /dev/mtd2) passes its CRC "
                                 "check, and they are not erased; nothing is written to them\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(log_code(), "-39\n");
            EXPECT_EQ(unit.read_file_or_empty("/flash.log"), "");
            EXPECT_EQ(unit.read_file_or_empty("/commands.log"), "");
            EXPECT_FALSE(unit.exists("/dev/shm/update"));
            EXPECT_EQ(unit.read_bytes("/dev/mtd1"), env1);
            EXPECT_EQ(unit.read_bytes("/dev/mtd2"), env2);
        }
        // The readers say so.
        EXPECT_NE(update({"-v"}).out.find("no valid boot environment: the values shown are the built-in defaults\n"),
                  std::string::npos);
        EXPECT_NE(update({"--show"}).out.find("no valid boot environment: the values shown are the built-in defaults\n"),
                  std::string::npos);
        const RunResult s = update({"--status"});
        EXPECT_EQ(s.status, 255);
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err, "Warning: Bad CRC, using default environment\n"
                         "update --status: no valid boot environment: neither copy passes its CRC check\n");
    }
}

// Erased copies are a new unit's: its first setting stores the defaults with
// it, as the boot loader would, and nothing is lost.
TEST_F(Gate, ErasedEnvironmentCopiesTakeTheDefaults)
{
    add_camera(unit);
    for (const char* dev : {"/dev/mtd1", "/dev/mtd2"})
        unit.write_bytes(dev, Bytes(env_device_size, 0xFF));
    const RunResult r = update({"-N", "SN-FIRST"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(env().at("sn"), "SN-FIRST");
    EXPECT_EQ(env().at("bootdelay"), "5");
}
