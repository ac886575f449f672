#include "tests/unit/bootenv_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// A save cut short by SIM_POWER_CUT ends its process, and one whose flash
// operation fails by SIM_FAIL_OP is judged by a fresh load, so it runs in a
// fresh process: this test program started again with BOOTENV_SAVE set to lines of
// "name=value". Such a process loads the unit's environment, saves the
// assignments with one env_set_all and ends before any test runs; a fresh
// process also counts the flash operations from zero.
namespace {

[[maybe_unused]] const bool save_process = [] {
    const char* text = std::getenv("BOOTENV_SAVE");
    if (!text)
        return false;
    std::vector<std::string> lines;
    std::string all(text);
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    std::vector<EnvAssignment> assignments;
    for (std::string& line : lines) {
        std::size_t eq = line.find('=');
        line[eq] = '\0';
        assignments.push_back({line.c_str(), line.c_str() + eq + 1});
    }
    OwnEnv own;
    BootEnv& env = own.env;
    int status = env_load(env) == 0 && env_set_all(env, assignments) == 0 ? 0 : 1;
    std::fflush(nullptr);
    _exit(status);
}();

std::string self_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct PowerCutCase {
    const char* kind;
    std::uint8_t flag0, flag1;
    int operations; // erases and writes of one save
};

std::ostream& operator<<(std::ostream& os, const PowerCutCase& c)
{
    return os << c.kind << " flags " << int{c.flag0} << "/" << int{c.flag1};
}

class BootEnvPowerCut : public BootEnvTest, public testing::WithParamInterface<PowerCutCase> {};

const std::vector<std::string> old_env = {"bootargs=root=/dev/mtdblock5", "bootcmd=nboot ker1", "sn=A1"};
const std::vector<std::string> new_env = {"sn=A1", "bootargs=root=/dev/mtdblock6", "bootcmd=nboot ker2"};

} // namespace

TEST_P(BootEnvPowerCut, EveryCutLeavesTheOldOrTheNewEnvironment)
{
    const PowerCutCase& c = GetParam();
    const std::string program = self_path();
    ASSERT_FALSE(program.empty());
    for (int k = 1; k <= c.operations + 1; ++k) {
        SCOPED_TRACE("SIM_POWER_CUT=" + std::to_string(k));
        add_env_devices(unit, c.kind);
        put_env_copy(unit, 1, make_env_copy(old_env, c.flag0));
        put_env_copy(unit, 2, make_env_copy(old_env, c.flag1));
        unit.remove("/flash.log");

        RunResult r = run_program({program}, {"SIM_POWER_CUT=" + std::to_string(k),
                                              "BOOTENV_SAVE=bootargs=root=/dev/mtdblock6\nbootcmd=nboot ker2"});
        EXPECT_EQ(r.status, k <= c.operations ? 137 : 0) << r.err;
        std::string log = flash_log();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), k - 1) << log;

        EXPECT_TRUE(read_env_copy(unit, 1).crc_ok || read_env_copy(unit, 2).crc_ok);
        renew_env();
        auto printed = capture([&] { EXPECT_EQ(env_load(env), 0); });
        EXPECT_EQ(printed.err, "");
        printed = capture([&] { EXPECT_EQ(hs_printenv(env), 0); });
        std::string old_text, new_text;
        for (const auto& e : old_env)
            old_text += e + "\n";
        for (const auto& e : new_env)
            new_text += e + "\n";
        if (k <= 2) // the first copy is not complete yet
            EXPECT_EQ(printed.out, old_text);
        else if (k > c.operations)
            EXPECT_EQ(printed.out, new_text);
        else
            EXPECT_TRUE(printed.out == old_text || printed.out == new_text) << printed.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Saves, BootEnvPowerCut,
                         testing::Values(PowerCutCase{"nand", 10, 9, 4}, PowerCutCase{"nand", 5, 6, 4},
                                         PowerCutCase{"nand", 254, 253, 4}, PowerCutCase{"nand", 255, 254, 4},
                                         PowerCutCase{"nand", 0, 255, 4}, PowerCutCase{"nand", 253, 254, 4},
                                         PowerCutCase{"nand", 254, 255, 4}, PowerCutCase{"nand", 255, 0, 4},
                                         PowerCutCase{"nor", 1, 0, 6}, PowerCutCase{"nor", 0, 1, 6},
                                         PowerCutCase{"nor", 1, 1, 6}, PowerCutCase{"nor", 255, 255, 6}));

namespace {

struct SaveFaultCase {
    const char* kind;
    std::uint8_t flag0, flag1;
    int current;    // the copy a load takes before the save
    int operations; // erases and writes of one save
};

std::ostream& operator<<(std::ostream& os, const SaveFaultCase& c)
{
    return os << c.kind << " flags " << int{c.flag0} << "/" << int{c.flag1};
}

class BootEnvSaveFault : public BootEnvTest, public testing::WithParamInterface<SaveFaultCase> {
protected:
    // What a fresh load of the unit prints.
    std::string reloaded()
    {
        renew_env();
        auto printed = capture([&] { EXPECT_EQ(env_load(env), 0); });
        EXPECT_EQ(printed.err, "");
        return capture([&] { EXPECT_EQ(hs_printenv(env), 0); }).out;
    }
};

std::string listing(const std::vector<std::string>& entries)
{
    std::string text;
    for (const auto& e : entries)
        text += e + "\n";
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

} // namespace

// Each erase and write of one save fails in turn, undone or done: the save
// succeeds exactly when a fresh load takes the new environment, and while
// the other copy is not written the current one is left alone.
TEST_P(BootEnvSaveFault, ResultIsWhatTheNextLoadTakes)
{
    const SaveFaultCase& c = GetParam();
    const std::string program = self_path();
    ASSERT_FALSE(program.empty());
    const std::string current_dev = "/dev/mtd" + std::to_string(c.current + 1);
    const std::string other_dev = "/dev/mtd" + std::to_string(2 - c.current);
    for (const char* mode : {"SIM_FAIL_OP", "SIM_FAIL_OP_DONE"}) {
        for (int k = 1; k <= c.operations; ++k) {
            SCOPED_TRACE(std::string(mode) + "=" + std::to_string(k));
            add_env_devices(unit, c.kind);
            put_env_copy(unit, 1, make_env_copy(old_env, c.flag0));
            put_env_copy(unit, 2, make_env_copy(old_env, c.flag1));
            unit.remove("/flash.log");
            const std::vector<std::uint8_t> current_before = unit.read_bytes(current_dev);

            RunResult r = run_program({program}, {std::string(mode) + "=" + std::to_string(k),
                                                  "BOOTENV_SAVE=bootargs=root=/dev/mtdblock6\nbootcmd=nboot ker2"});
            ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
            const bool saved = r.status == 0;
            const std::vector<std::string> log = lines_of(flash_log());
            ASSERT_GE(log.size(), static_cast<std::size_t>(k));
            const bool other_failed = log[k - 1].find(other_dev) != std::string::npos;

            EXPECT_TRUE(read_env_copy(unit, 1).crc_ok || read_env_copy(unit, 2).crc_ok);
            const std::string after = reloaded();
            EXPECT_EQ(after, listing(saved ? new_env : old_env)) << r.err;
            const std::string refusal = "Error: can't write fw_env to flash\n";
            EXPECT_EQ(r.err.ends_with(refusal), !saved) << r.err;
            if (other_failed) {
                EXPECT_EQ(unit.read_bytes(current_dev), current_before);
                for (const std::string& line : log)
                    EXPECT_EQ(line.find(current_dev), std::string::npos) << line;
                if (std::string(mode) == "SIM_FAIL_OP") {
                    EXPECT_FALSE(saved);
                }
            } else {
                EXPECT_TRUE(saved) << r.err; // the other copy already holds it, and is newer
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Saves, BootEnvSaveFault,
    testing::Values(SaveFaultCase{"nand", 10, 9, 0, 4}, SaveFaultCase{"nand", 5, 6, 1, 4},
                    SaveFaultCase{"nand", 254, 253, 0, 4}, SaveFaultCase{"nand", 253, 254, 1, 4},
                    SaveFaultCase{"nand", 255, 254, 0, 4}, SaveFaultCase{"nand", 254, 255, 1, 4},
                    SaveFaultCase{"nand", 255, 0, 1, 4}, SaveFaultCase{"nand", 0, 255, 0, 4},
                    SaveFaultCase{"nor", 1, 0, 0, 6}, SaveFaultCase{"nor", 0, 1, 1, 6},
                    SaveFaultCase{"nor", 1, 1, 0, 6}, SaveFaultCase{"nor", 255, 255, 0, 6},
                    SaveFaultCase{"nor", 7, 255, 1, 6}));
