#include "tests/support/background_process.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

// Power may fail before any flash operation of an update. At every such cut
// the unit must still boot: one environment copy with a good CRC, boot
// settings that name one complete, verified bank, the running bank as it
// was, and a boot loader that is either the old one or the new one in full.
// A run that gets to report its result must report what the next load picks.

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class BootLoader {
    newer,       // the image's boot loader qualifies and is written
    other_build, // it is another build: never written
    installed,   // the partition holds it already, with its record
};

struct SweepCase {
    const char* name;
    const char* env_kind;
    std::array<std::uint8_t, 2> env_flags;
    BootLoader boot_loader;
    const char* bootcmd = ""; // "": the usual one
    std::array<const char*, 2> env_faults = {"", ""}; // geometry lines of mtd1 and mtd2
    int bank = 1;           // running bank
    bool bootlimit = false; // the unit counts boots: -u arms a trial
    std::array<const char*, 2> block_faults = {"", ""}; // geometry lines of uboot and fs2
};

void PrintTo(const SweepCase& c, std::ostream* os)
{
    *os << c.name;
}

const SweepCase sweep_cases[] = {
    {"NandBootLoaderWritten", "nand", {1, 0}, BootLoader::newer},
    {"NandNoBootLoaderQualifies", "nand", {1, 0}, BootLoader::other_build},
    {"NorBootLoaderWritten", "nor", {1, 0}, BootLoader::newer},
    {"NorNoBootLoaderQualifies", "nor", {1, 0}, BootLoader::other_build},
    {"NandCountersAtTheWrap", "nand", {254, 253}, BootLoader::other_build},
    {"NorCopy1Current", "nor", {0, 1}, BootLoader::other_build},
    {"NandBootLoaderAlreadyInstalled", "nand", {1, 0}, BootLoader::installed},
    {"NandKernelAddressVariable", "nand", {1, 0}, BootLoader::other_build,
     "setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker1 0x400000; bootm ${kerneladdr}"},
    // A copy that cannot be erased: every save writes only the other one.
    {"NandCountersAtTheWrapCopy1EraseFails", "nand", {254, 253}, BootLoader::other_build, "", {"", "erase_fail=0\n"}},
    {"NorCopy1CurrentCopy0EraseFails", "nor", {0, 1}, BootLoader::other_build, "", {"erase_fail=0\n", ""}},
    {"NandBank2To1", "nand", {1, 0}, BootLoader::newer, "", {"", ""}, 2},
    {"NandTrialBank1To2", "nand", {1, 0}, BootLoader::newer, "", {"", ""}, 1, true},
    {"NandTrialBank2To1", "nand", {254, 253}, BootLoader::other_build, "", {"", ""}, 2, true},
    {"NorTrialBank1To2", "nor", {0, 1}, BootLoader::other_build, "", {"", ""}, 1, true},
    {"NorTrialBank2To1", "nor", {1, 0}, BootLoader::newer, "", {"", ""}, 2, true},
    // A block that fails during the write is marked bad and written around.
    {"NandBootLoaderPageFails", "nand", {1, 0}, BootLoader::newer, "", {"", ""}, 1, false, {"write_fail=1\n", ""}},
    {"NandFilesystemEraseFails", "nand", {1, 0}, BootLoader::newer, "", {"", ""}, 1, false, {"", "erase_fail=0\n"}},
};

constexpr FirmwareVersion installed_boot_loader = make_version(43, 7, 2, 10);
constexpr FirmwareVersion release_boot_loader = make_version(43, 7, 2, 12);

// A release small enough that a sweep takes seconds: a few pages each.
UpgradeImageContents small_release(BootLoader boot_loader)
{
    UpgradeImageContents release;
    const FirmwareVersion bld = boot_loader == BootLoader::other_build ? make_version(43, 7, 5, 12) : release_boot_loader;
    release.with(ImageKind::bld, pattern_bytes(3000, 1), bld)
        .with(ImageKind::ker, pattern_bytes(4096, 2), camera_release_version)
        .with(ImageKind::fs, pattern_bytes(6000, 3), camera_release_version)
        .with(ImageKind::tool, pattern_bytes(300, 4), camera_release_version);
    return release;
}

// The bank whose digit follows `prefix` as a whole partition name, or 0.
int named_bank(const std::string& text, const std::string& prefix)
{
    int found = 0;
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const std::size_t digit = at + prefix.size();
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '=';
        const bool ends = digit + 1 == text.size() || text[digit + 1] == ' ' || text[digit + 1] == ';';
        if (!starts || digit >= text.size() || !ends || (text[digit] != '1' && text[digit] != '2'))
            continue;
        if (found != 0)
            return 0; // two names: no single bank
        found = text[digit] - '0';
    }
    return found;
}

// "3-5, 9" from ascending cut numbers.
std::string ranges(const std::vector<int>& cuts)
{
    std::string text;
    for (std::size_t i = 0; i < cuts.size();) {
        std::size_t j = i;
        while (j + 1 < cuts.size() && cuts[j + 1] == cuts[j] + 1)
            ++j;
        text += (text.empty() ? "" : ", ") + std::to_string(cuts[i]);
        if (j > i)
            text += "-" + std::to_string(cuts[j]);
        i = j + 1;
    }
    return text;
}

// Cuts run side by side, a batch at a time, each on its own copy.
constexpr int parallel_cuts = 16;

// update-sim on `cam`, with power cut before flash operation `cut` (0: none).
std::unique_ptr<BackgroundProcess> start(const SimUnit& cam, const std::vector<std::string>& args, int cut = 0)
{
    std::vector<std::string> argv = {UPDATE_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"SIM_ROOT=" + cam.root()};
    if (cut != 0)
        env.push_back("SIM_POWER_CUT=" + std::to_string(cut));
    return std::make_unique<BackgroundProcess>(argv, env);
}

// `cam` as `base` is.
void restore(const SimUnit& base, const SimUnit& cam)
{
    fs::remove_all(cam.root());
    fs::copy(base.root(), cam.root(), fs::copy_options::recursive);
}

std::string altbootcmd_for(int bank, const char* bootcmd)
{
    return "setenv bootargs '" + camera_bootargs(bank) + "'; " + (*bootcmd ? bootcmd : camera_bootcmd(bank));
}

constexpr std::array<const char*, 3> trial_variables = {"upgrade_available", "bootcount", "altbootcmd"};

constexpr const char* went_back = "the next load goes back to the old bank after a cut that found the new one";

class PowerCutSweep : public testing::TestWithParam<SweepCase> {
protected:
    // Base and working copies in memory: every cut starts from a fresh copy.
    SimUnit base{"/dev/shm"};
    std::vector<std::unique_ptr<SimUnit>> cams;
    UpgradeImage image;
    Bytes old_uboot, new_uboot, old_ker, old_fs, new_ker, new_fs; // running bank: old_*
    Bytes idle_ker, idle_fs; // what the bank the update writes held before
    std::optional<std::string> old_uboot_record, new_uboot_record;
    int running = 1, fresh = 2; // banks: the running one, the one the update writes
    std::vector<std::string> operations; // the uncut run's flash trace
    std::map<std::string, std::vector<int>> broken; // what failed, at which cuts

    void SetUp() override
    {
        const SweepCase& c = GetParam();
        running = c.bank;
        fresh = 3 - c.bank;
        image = make_upgrade_image(small_release(c.boot_loader));
        CameraSetup setup;
        setup.bank = c.bank;
        if (c.bootlimit)
            setup.extra_env.push_back("bootlimit=3");
        setup.env_kind = c.env_kind;
        setup.env_flags = c.env_flags;
        setup.uboot_size = setup.ker_size = setup.fs_size = 2 * camera_block;
        setup.bootcmd = c.bootcmd;
        setup.env_geometry = {c.env_faults[0], c.env_faults[1]};
        setup.uboot_geometry = c.block_faults[0];
        setup.fs2_geometry = c.block_faults[1];
        setup.boot_loader = c.boot_loader == BootLoader::installed ? release_boot_loader : installed_boot_loader;
        if (c.boot_loader == BootLoader::installed)
            setup.extra_env.push_back("uboot=" + record_text("uboot", image.entry(ImageKind::bld)));
        add_camera(base, setup);
        new_uboot = written_boot_loader(image_component(image, ImageKind::bld), setup.uboot_size);
        if (c.boot_loader == BootLoader::installed)
            base.write_bytes("/dev/mtd0", new_uboot);
        old_uboot = base.read_bytes("/dev/mtd0");
        old_uboot_record = camera_entry(setup, "uboot");
        new_uboot_record = record_text("uboot", image.entry(ImageKind::bld));
        old_ker = base.read_bytes(ker_dev(running));
        old_fs = base.read_bytes(fs_dev(running));
        idle_ker = base.read_bytes(ker_dev(fresh));
        idle_fs = base.read_bytes(fs_dev(fresh));
        new_ker = written_partition(image_component(image, ImageKind::ker), setup.ker_size);
        new_fs = written_partition(image_component(image, ImageKind::fs), setup.fs_size);
        base.write_bytes("/dev/shm/updateFM.bin", image.bytes);
        for (int i = 0; i < parallel_cuts; ++i)
            cams.push_back(std::make_unique<SimUnit>("/dev/shm"));
    }

    static std::string ker_dev(int bank) { return "/dev/mtd" + std::to_string(2 + bank); }
    static std::string fs_dev(int bank) { return "/dev/mtd" + std::to_string(4 + bank); }

    void note(bool holds, const std::string& what, int cut)
    {
        if (!holds)
            broken[what].push_back(cut);
    }

    bool new_bank_written(const SimUnit& cam)
    {
        return cam.read_bytes(ker_dev(fresh)) == new_ker && cam.read_bytes(fs_dev(fresh)) == new_fs;
    }

    bool new_bank_recorded(const EnvCopyView& env)
    {
        const std::string ker = "ker" + std::to_string(fresh), fs = "fs" + std::to_string(fresh);
        return env_entry(env, ker) == record_text(ker.c_str(), image.entry(ImageKind::ker)) &&
               env_entry(env, fs) == record_text(fs.c_str(), image.entry(ImageKind::fs));
    }

    // The records are stored with the switch; before it, a bank partition
    // that no longer holds what it held has no record at all, and the boot
    // loader's record is the old one, whatever its partition holds: the
    // next install's boot loader must match that one.
    void check_records(const SimUnit& cam, const EnvCopyView& env, int bank, int cut)
    {
        const bool written = GetParam().boot_loader == BootLoader::newer;
        const std::optional<std::string> uboot = env_entry(env, "uboot");
        if (bank == fresh) {
            note(new_bank_recorded(env), "boot settings name the new bank without its records", cut);
            note(uboot == (written ? new_uboot_record : old_uboot_record),
                 "boot settings name the new bank without the boot loader's record", cut);
            return;
        }
        note(uboot == old_uboot_record, "the boot loader's record changed before the switch", cut);
        const std::pair<std::string, bool> rewritten[] = {
            {"ker" + std::to_string(fresh), cam.read_bytes(ker_dev(fresh)) != idle_ker},
            {"fs" + std::to_string(fresh), cam.read_bytes(fs_dev(fresh)) != idle_fs}};
        for (const auto& [name, changed] : rewritten)
            note(!changed || !env_entry(env, name), "a record names what " + name + " held before the update", cut);
    }

    // What the unit boots after the cut before operation `cut` (or after
    // the whole run): 1 or 2, 0 when the settings name no single bank.
    int check_unit(const SimUnit& cam, int cut, bool boot_loader_may_be_partial)
    {
        const EnvCopyView copies[2] = {read_env_copy(cam, 1), read_env_copy(cam, 2)};
        note(copies[0].crc_ok || copies[1].crc_ok, "no environment copy with a good CRC", cut);
        const int copy = next_env_copy(copies[0], copies[1], std::string_view(GetParam().env_kind) == "nor");
        const EnvCopyView env = copy >= 0 ? copies[copy] : EnvCopyView{};
        const int fs_bank = named_bank(env_entry(env, "bootargs").value_or(""), "ubi.mtd=fs");
        const int ker_bank = named_bank(env_entry(env, "bootcmd").value_or(""), "ker");
        const int bank = fs_bank == ker_bank ? fs_bank : 0;
        note(bank != 0, "boot settings name no single bank (fs and ker digits differ or are missing)", cut);

        note(cam.read_bytes(ker_dev(running)) == old_ker && cam.read_bytes(fs_dev(running)) == old_fs,
             "the running bank's partitions changed", cut);
        const Bytes uboot = cam.read_bytes("/dev/mtd0");
        const bool written = new_bank_written(cam);
        check_records(cam, env, bank, cut);
        // The trial is armed with the new settings, in full, or not at all.
        const bool armed = GetParam().bootlimit && bank == fresh;
        note(!armed || (env_entry(env, "upgrade_available") == "1" && env_entry(env, "bootcount") == "0" &&
                        env_entry(env, "altbootcmd") == altbootcmd_for(running, GetParam().bootcmd)),
             "the new settings without the trial armed exactly", cut);
        for (const char* name : trial_variables)
            note(armed || !env_entry(env, name), std::string(name) + " stored without the new settings", cut);
        if (bank == fresh) {
            note(written, "boot settings name the new bank before it is written and verified", cut);
            if (GetParam().boot_loader != BootLoader::other_build)
                note(uboot == new_uboot, "boot settings name the new bank before the boot loader is in place", cut);
        }
        if (uboot != old_uboot) {
            note(uboot == new_uboot || boot_loader_may_be_partial,
                 "boot-loader partition half-written outside the boot loader's own write", cut);
            note(written, "boot-loader partition changed before the new bank was written and verified", cut);
        }
        return bank;
    }

    // The operator's -S to the bank the update was writing: refused while
    // that bank is not what it was and not yet switched to, allowed once the
    // update switched to it.
    void check_switch_after_cut(const SimUnit& cam, int cut, int bank)
    {
        using namespace std::chrono_literals;
        const bool touched = cam.read_bytes(ker_dev(fresh)) != idle_ker || cam.read_bytes(fs_dev(fresh)) != idle_fs;
        if (bank != fresh && !touched)
            return;
        const RunResult s =
            BackgroundProcess({UPDATE_SIM, "-S", std::to_string(fresh)}, {"SIM_ROOT=" + cam.root(), "SIM_TIME_SCALE=1000"})
                .wait(120s);
        if (bank == fresh)
            note(s.status == 0, "-S to the new bank refused after the update switched to it", cut);
        else
            note(s.status == 256 - 37, "-S to a bank the update left incomplete was not refused", cut);
    }

    void report()
    {
        for (auto& [what, cuts] : broken) {
            std::sort(cuts.begin(), cuts.end());
            const int first = cuts.front();
            const std::string op = first >= 1 && first <= static_cast<int>(operations.size())
                                       ? "before \"" + operations[static_cast<std::size_t>(first - 1)] + "\""
                                       : "after the whole run";
            ADD_FAILURE() << what << ": cuts " << ranges(cuts) << " of " << operations.size() << " (first " << op
                          << ")";
        }
    }
};

} // namespace

TEST_P(PowerCutSweep, EveryCutLeavesABootableUnit)
{
    using namespace std::chrono_literals;
    // The uncut run: its result, and the flash operations a cut can precede.
    const SimUnit& cam = *cams.front();
    restore(base, cam);
    const RunResult uncut = start(cam, {"-u", cam.path("/dev/shm/updateFM.bin")})->wait(120s);
    operations = flash_operations(cam);
    const bool env_faults = *GetParam().env_faults[0] || *GetParam().env_faults[1];
    // Around a block that fails, the new contents are what the uncut run
    // laid out (checked on their own elsewhere); they hold the new bank.
    if (*GetParam().block_faults[0] || *GetParam().block_faults[1]) {
        ASSERT_EQ(uncut.status, 0) << uncut.err;
        ASSERT_NE(uncut.err.find(" marked bad\n"), std::string::npos) << uncut.err;
        new_uboot = cam.read_bytes("/dev/mtd0");
        new_ker = cam.read_bytes(ker_dev(fresh));
        new_fs = cam.read_bytes(fs_dev(fresh));
    }
    // An environment that cannot be saved ends the run at the first record.
    ASSERT_GT(operations.size(), env_faults ? 0u : 10u);
    ASSERT_LT(operations.size(), 200u) << "a sweep of seconds, not minutes";
    const auto [first_uboot, last_uboot] = operations_on(operations, "/dev/mtd0");
    const int total = static_cast<int>(operations.size());

    // What the run reported against what the next load picks.
    const int reported_bank = uncut.status == 0 ? fresh : running;
    const int booted = check_unit(cam, total + 1, false);
    note(booted == reported_bank, "the run's result (status " + std::to_string(uncut.status) +
                                      ") disagrees with the bank the next load picks", total + 1);
    const RunResult show = start(cam, {"--show"})->wait(120s);
    const int copy = next_env_copy(cam);
    const EnvCopyView env = copy >= 0 ? read_env_copy(cam, copy + 1) : EnvCopyView{};
    note(shown(show.out, "bootargs") == env_entry(env, "bootargs") &&
             shown(show.out, "bootcmd") == env_entry(env, "bootcmd"),
         "the program's own load shows other boot settings than the boot loader finds", total + 1);
    if (GetParam().boot_loader != BootLoader::newer)
        note(first_uboot == 0, "the boot-loader partition is erased or written although no write is due", total + 1);
    if (!env_faults) {
        EXPECT_EQ(uncut.status, 0) << uncut.err;
    }

    bool switched = false;
    for (int first = 1; first <= total; first += parallel_cuts) {
        const int count = std::min(parallel_cuts, total - first + 1);
        std::vector<std::unique_ptr<BackgroundProcess>> runs;
        for (int i = 0; i < count; ++i) {
            restore(base, *cams[i]);
            runs.push_back(start(*cams[i], {"-u", cams[i]->path("/dev/shm/updateFM.bin")}, first + i));
        }
        for (int i = 0; i < count; ++i) {
            const int k = first + i;
            const RunResult cut = runs[i]->wait(120s);
            ASSERT_EQ(cut.status, 137) << "cut " << k << " came after the run's end";
            const bool in_boot_loader_write =
                GetParam().boot_loader == BootLoader::newer && first_uboot < k && k <= last_uboot;
            const int bank = check_unit(*cams[i], k, in_boot_loader_write);
            note(!(switched && bank == running), went_back, k);
            switched = switched || bank == fresh;
            check_switch_after_cut(*cams[i], k, bank);
        }
    }
    note(!(switched && booted == running), went_back, total + 1);
    report();
}

INSTANTIATE_TEST_SUITE_P(Update, PowerCutSweep, testing::ValuesIn(sweep_cases),
                         [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

namespace {

struct ConfirmCase {
    const char* name;
    const char* env_kind;
    std::array<std::uint8_t, 2> env_flags;
    bool fell_back; // the unit came back up on the old bank
};

void PrintTo(const ConfirmCase& c, std::ostream* os)
{
    *os << c.name;
}

const ConfirmCase confirm_cases[] = {
    {"NandOnTheNewBank", "nand", {1, 0}, false},
    {"NandFellBack", "nand", {254, 253}, true},
    {"NorOnTheNewBank", "nor", {0, 1}, false},
    {"NorFellBack", "nor", {1, 0}, true},
};

class ConfirmPowerCutSweep : public testing::TestWithParam<ConfirmCase> {};

} // namespace

// --confirm's one save: at every cut the next load finds the trial still
// armed on the new settings, or ended on the settings --confirm stores;
// never a mix, and never back once the new state was seen.
TEST_P(ConfirmPowerCutSweep, EveryCutLeavesTheTrialArmedOrEnded)
{
    using namespace std::chrono_literals;
    const ConfirmCase& c = GetParam();
    SimUnit base{"/dev/shm"};
    CameraSetup setup;
    setup.env_kind = c.env_kind;
    setup.env_flags = c.env_flags;
    setup.extra_env = {"bootlimit=3"};
    setup.uboot_size = setup.ker_size = setup.fs_size = 2 * camera_block;
    add_camera(base, setup);
    base.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(small_release(BootLoader::other_build)).bytes);
    const RunResult armed = start(base, {"-u", base.path("/dev/shm/updateFM.bin")})->wait(120s);
    ASSERT_EQ(armed.status, 0) << armed.err;
    base.write_file("/proc/cmdline", camera_bootargs(c.fell_back ? 1 : 2) + "\n");
    // The boot loader counted the starts of the new bank that never came up.
    if (c.fell_back)
        boot_loader_sets(base, "bootcount", "4");
    base.remove("/flash.log");
    const auto before = next_env_variables(base);
    ASSERT_EQ(before.at("upgrade_available"), "1");

    std::vector<std::unique_ptr<SimUnit>> cams;
    for (int i = 0; i < parallel_cuts; ++i)
        cams.push_back(std::make_unique<SimUnit>("/dev/shm"));
    restore(base, *cams[0]);
    const RunResult uncut = start(*cams[0], {"--confirm"})->wait(120s);
    ASSERT_EQ(uncut.status, c.fell_back ? 223 : 0) << uncut.err;
    const auto after = next_env_variables(*cams[0]);
    ASSERT_EQ(after.at("upgrade_available"), "0");
    ASSERT_EQ(after.at("bootargs"), camera_bootargs(c.fell_back ? 1 : 2));
    const int total = static_cast<int>(flash_operations(*cams[0]).size());
    ASSERT_GT(total, 0);

    std::vector<int> mixed, went_back_cuts;
    bool confirmed = false;
    for (int first = 1; first <= total; first += parallel_cuts) {
        const int count = std::min(parallel_cuts, total - first + 1);
        std::vector<std::unique_ptr<BackgroundProcess>> runs;
        for (int i = 0; i < count; ++i) {
            restore(base, *cams[i]);
            runs.push_back(start(*cams[i], {"--confirm"}, first + i));
        }
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(runs[i]->wait(120s).status, 137) << "cut " << first + i;
            const auto env = next_env_variables(*cams[i]);
            if (env != before && env != after)
                mixed.push_back(first + i);
            if (confirmed && env == before)
                went_back_cuts.push_back(first + i);
            confirmed = confirmed || env == after;
        }
    }
    EXPECT_TRUE(mixed.empty()) << "neither the armed nor the ended state at cuts " << ranges(mixed) << " of " << total;
    EXPECT_TRUE(went_back_cuts.empty()) << "back to the armed state at cuts " << ranges(went_back_cuts);
}

INSTANTIATE_TEST_SUITE_P(Confirm, ConfirmPowerCutSweep, testing::ValuesIn(confirm_cases),
                         [](const testing::TestParamInfo<ConfirmCase>& info) { return std::string(info.param.name); });
