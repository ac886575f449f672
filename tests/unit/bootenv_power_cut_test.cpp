#include "tests/unit/bootenv_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// A save cut short by SIM_POWER_CUT ends its process, so it runs in a fresh
// process: this test program started again with BOOTENV_SAVE set to lines of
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
    int status = env_load() == 0 && env_set_all(assignments) == 0 ? 0 : 1;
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
        env_free();
        auto printed = capture([] { EXPECT_EQ(env_load(), 0); });
        EXPECT_EQ(printed.err, "");
        printed = capture([] { EXPECT_EQ(hs_printenv(), 0); });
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
                                         PowerCutCase{"nand", 0, 255, 4}, PowerCutCase{"nor", 1, 0, 6},
                                         PowerCutCase{"nor", 0, 1, 6}));
