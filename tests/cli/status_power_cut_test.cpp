#include "tests/support/background_process.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// After a power cut at any flash operation of an install, from a file or a
// stream, --status tells what the flash holds: the bank's mark, no record
// for a marked bank's partitions, an update that ended without a result,
// how many environment copies are good; -v and --show say it in words.

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CutCase {
    const char* name;
    bool stream;
    bool after_failure; // a failed update left bank 2 marked and its result logged
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

const CutCase cut_cases[] = {
    {"File", false, false},
    {"Stream", true, false},
    {"FileRetryAfterAFailure", false, true},
    {"StreamRetryAfterAFailure", true, true},
};

// The bank whose digit follows `prefix` in the setting, 0 for none.
int bank_after(const std::string& text, const std::string& prefix)
{
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos || at + prefix.size() >= text.size())
        return 0;
    const char digit = text[at + prefix.size()];
    return digit == '1' || digit == '2' ? digit - '0' : 0;
}

std::string bank_json(int bank)
{
    return bank == 1 || bank == 2 ? std::to_string(bank) : "null";
}

// A firmware record's text as --status shows it; null for none.
std::string record_json(const std::map<std::string, std::string>& env, const std::string& name)
{
    const auto found = env.find(name);
    if (found == env.end())
        return "null";
    char read_name[32];
    unsigned version = 0, size = 0, date = 0;
    if (std::sscanf(found->second.c_str(), "name:%31s ver:0x%x size:%u date:0x%x", read_name, &version, &size,
                    &date) != 4)
        return "null";
    char text[128];
    std::snprintf(text, sizeof text, R"({"version":"%u.%u.%u.%u","size":%u,"date":"%04u-%02u-%02u"})", version >> 24,
                  (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF, size, date >> 16, (date >> 8) & 0xFF,
                  date & 0xFF);
    return text;
}

// What --status must print for the unit's flash, worked out from the
// flash alone (the copy the boot loader takes), with `last_result` as the
// result log's JSON.
std::string status_of_flash(const SimUnit& cam, const std::string& last_result)
{
    const std::map<std::string, std::string> env = next_env_variables(cam);
    const auto value = [&](const char* name) {
        const auto found = env.find(name);
        return found == env.end() ? std::string() : found->second;
    };
    const int fs_bank = bank_after(value("bootargs"), "ubi.mtd=fs");
    const int ker_bank = bank_after(value("bootcmd"), " ker");
    const std::string mark = value("upfw_incomplete");
    const int marked = mark == "1" ? 1 : mark == "2" ? 2 : 0;
    std::string s = R"({"format":1,"running_bank":1,"next_bank":)" + bank_json(fs_bank == ker_bank ? fs_bank : 0) +
                    R"(,"trial":null,"partitions":{)";
    const char* separator = "";
    for (const char* name : {"uboot", "ker1", "ker2", "fs1", "fs2"}) {
        const char digit = name[std::string_view(name).size() - 1];
        const bool of_marked_bank = marked != 0 && digit == '0' + marked;
        s += separator + std::string("\"") + name + "\":" + (of_marked_bank ? "null" : record_json(env, name));
        separator = ",";
    }
    const int good = read_env_copy(cam, 1).crc_ok + read_env_copy(cam, 2).crc_ok;
    s += R"(},"keys":[],"min_version":null,"last_result":)" + last_result +
         R"(,"incomplete_bank":)" + bank_json(marked) + R"(,"interrupted":)" +
         (marked != 0 && last_result == "null" ? "true" : "false") + R"(,"boot_env":")" +
         (good == 2 ? "both" : good == 1 ? "one" : "defaults") + R"(","readback_bitflips":0})" "\n";
    return s;
}

// The lines of -v and --show that say the same in words, in their order.
std::string state_lines(const std::string& out)
{
    std::string lines;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        const bool words = line.find('=') == std::string::npos; // not the environment --show prints
        if (words && (line.find("incomplete") != std::string::npos || line.find("interrupted") != std::string::npos ||
                      line.starts_with("boot environment:")))
            lines += line + "\n";
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// The same lines, as the flash says they must be.
std::string state_lines_of_flash(const SimUnit& cam, bool logged)
{
    const std::map<std::string, std::string> env = next_env_variables(cam);
    const auto mark = env.find("upfw_incomplete");
    std::string lines;
    if (mark != env.end()) {
        lines += "bank " + mark->second + " incomplete: an update into it did not finish\n";
        if (!logged)
            lines += "update into bank " + mark->second + " interrupted: no result log tells how it ended\n";
    }
    for (int mtd : {1, 2}) {
        if (!read_env_copy(cam, mtd).crc_ok && read_env_copy(cam, 3 - mtd).crc_ok)
            lines += "boot environment: one copy passes its CRC check, the one on /dev/mtd" + std::to_string(mtd) +
                     " does not\n";
    }
    return lines;
}

class StatusAfterACut : public testing::TestWithParam<CutCase> {
protected:
    SimUnit base{"/dev/shm"};
    SimUnit cam{"/dev/shm"};
    UpgradeImage image = make_upgrade_image(camera_release());

    void SetUp() override
    {
        add_camera(base);
        if (GetParam().after_failure) {
            // fs2 gives out at its third page (after its 16 erases), the
            // block's mark included.
            base.write_file("/dev/mtd6.geometry",
                            "type=nand\nwritesize=2048\noobsize=64\nerasesize=131072\nfail_after=18\n");
            base.write_bytes("/dev/shm/updateFM.bin", image.bytes);
            const RunResult failed = run({"-u"}, base);
            ASSERT_EQ(failed.status, (10 | 0x800 | 0x400) & 0xFF) << failed.err;
            base.write_file("/dev/mtd6.geometry", "type=nand\nwritesize=2048\noobsize=64\nerasesize=131072\n");
            base.remove("/flash.log");
        }
        base.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    }

    static RunResult run(std::vector<std::string> args, const SimUnit& unit, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), UPDATE_SIM);
        env.push_back("SIM_ROOT=" + unit.root());
        env.push_back("SIM_TIME_SCALE=1000");
        return run_program(args, env);
    }

    // The install, cut before flash operation `cut` (0: none).
    RunResult install(int cut)
    {
        fs::remove_all(cam.root());
        fs::copy(base.root(), cam.root(), fs::copy_options::recursive);
        std::vector<std::string> env = {"SIM_ROOT=" + cam.root(), "SIM_TIME_SCALE=1000"};
        if (cut != 0)
            env.push_back("SIM_POWER_CUT=" + std::to_string(cut));
        if (GetParam().stream)
            return run_program_fed({UPDATE_SIM, "-u", "-"}, image.bytes, env);
        return run_program({UPDATE_SIM, "-u", cam.path("/dev/shm/updateFM.bin")}, env);
    }

    // --status, -v and --show against the flash.
    void check(const std::string& when, const std::string& last_result)
    {
        SCOPED_TRACE(when);
        const RunResult status = run({"--status"}, cam);
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(status.out, status_of_flash(cam, last_result));
        const std::string lines = state_lines_of_flash(cam, last_result != "null");
        EXPECT_EQ(state_lines(run({"-v"}, cam).out), lines);
        EXPECT_EQ(state_lines(run({"--show"}, cam).out), lines);
    }
};

} // namespace

TEST_P(StatusAfterACut, TellsWhatTheFlashHolds)
{
    const RunResult uncut = install(0);
    ASSERT_EQ(uncut.status, 0) << uncut.err;
    const int total = static_cast<int>(flash_operations(cam).size());
    ASSERT_GT(total, 10);
    check("after the whole run", R"({"code":0,"message":"update success!"})");
    // The new records, and no mark.
    const std::string s = run({"--status"}, cam).out;
    EXPECT_NE(s.find(R"("ker2":{"version":"43.7.0.80")"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("fs2":{"version":"43.7.0.80")"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("incomplete_bank":null,"interrupted":false,"boot_env":"both","readback_bitflips":0})"),
              std::string::npos)
        << s;

    int marked_cuts = 0, one_copy_cuts = 0;
    for (int k = 1; k <= total; ++k) {
        const RunResult cut = install(k);
        ASSERT_EQ(cut.status, 137) << "cut " << k << " came after the run's end";
        check("cut before flash operation " + std::to_string(k) + " of " + std::to_string(total), "null");
        const std::string after = run({"--status"}, cam).out;
        marked_cuts += after.find(R"("incomplete_bank":2,"interrupted":true,)") != std::string::npos;
        one_copy_cuts += after.find(R"("boot_env":"one")") != std::string::npos;
    }
    // The sweep saw the bank marked and an environment save half done.
    EXPECT_GT(marked_cuts, total / 2);
    EXPECT_GT(one_copy_cuts, 0);
}

INSTANTIATE_TEST_SUITE_P(Install, StatusAfterACut, testing::ValuesIn(cut_cases),
                         [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
