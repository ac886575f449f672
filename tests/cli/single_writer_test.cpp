// One writer at a time: while an update run is held in the middle of its
// flash writes (stopped, as a run that is preempted), every other run that
// may write ends at once and changes nothing; read-only runs go on as usual;
// the held run then completes as if it had been alone. A run killed while
// it holds the lock never blocks the next one.

#include "tests/support/background_process.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/cli/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every file of a unit by its unit path, with its content.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const SimUnit& unit)
{
    Tree tree;
    for (const auto& e : fs::recursive_directory_iterator(unit.root())) {
        if (!e.is_regular_file())
            continue;
        const std::string unit_path = e.path().string().substr(unit.root().size());
        tree[unit_path] = unit.read_file(unit_path);
    }
    return tree;
}

// The names of the files whose content differs, or that only one tree has.
std::string differences(const Tree& a, const Tree& b)
{
    std::string names;
    for (const auto& [name, content] : a) {
        auto other = b.find(name);
        if (other == b.end() || other->second != content)
            names += name + " ";
    }
    for (const auto& [name, content] : b) {
        if (!a.contains(name))
            names += name + " ";
    }
    return names;
}

// `unit` as `from` is now.
void copy_unit(const SimUnit& from, const SimUnit& unit)
{
    fs::remove_all(unit.root());
    fs::copy(from.root(), unit.root(), fs::copy_options::recursive);
}

// Output with the unit's temporary directory written as <root>.
std::string with_root_hidden(std::string text, const std::string& root)
{
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
        text.replace(at, root.size(), "<root>");
    return text;
}

std::string refusal(pid_t holder)
{
    return "Another update run (pid " + std::to_string(holder) +
           ") holds /dev/mtd1: try again when it has ended\n"
           "update lock not taken, refused!\n";
}

// update -S waits 3 s before its reboot; the tests need not.
const std::string time_scale = "SIM_TIME_SCALE=1000";

struct SingleWriter : testing::Test {
    SimUnit unit;

    void SetUp() override
    {
        add_camera(unit);
        unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(camera_release()).bytes);
    }

    std::unique_ptr<BackgroundProcess> start(std::vector<std::string> args, const SimUnit& on,
                                             std::vector<std::string> env = {}) const
    {
        args.insert(args.begin(), UPDATE_SIM);
        env.push_back("SIM_ROOT=" + on.root());
        env.push_back(time_scale);
        return std::make_unique<BackgroundProcess>(args, env);
    }
    RunResult run(const std::vector<std::string>& args, const SimUnit& on) const
    {
        // A run that waited for the lock would be killed and fail the test.
        return start(args, on)->wait(20s);
    }

    // update -u started on `unit`, stopped just before flash operation
    // `hold`: the middle of its writes into fs2 (/dev/mtd6) as an
    // undisturbed run on `alone` made them.
    std::unique_ptr<BackgroundProcess> held_update(const SimUnit& alone)
    {
        const auto [first, last] = operations_on(flash_operations(alone), "/dev/mtd6");
        EXPECT_LT(first, last);
        const int hold = (first + last) / 2;
        auto first_run = start({"-u"}, unit, {"SIM_HOLD_OP=" + std::to_string(hold)});
        EXPECT_TRUE(first_run->started());
        EXPECT_TRUE(wait_until([&] { return first_run->stopped(); }, 20s)) << "the run never reached its hold";
        // Stopped inside fs2's writes, before the settings switch banks.
        const std::vector<std::string> ops = flash_operations(unit);
        EXPECT_EQ(ops.size(), static_cast<std::size_t>(hold - 1));
        EXPECT_EQ(operations_on(ops, "/dev/mtd6").first, first);
        return first_run;
    }
};

// Second runs of every writing kind while the first is held.
std::vector<std::vector<std::string>> writing_runs()
{
    std::vector<std::vector<std::string>> runs = {
        {"-u"},
        {"-u", "/dev/null"},
        {"-a"},
        {"-S", "2"},
        {"-S", "1"},
        {"--confirm"},
        {"-N", "SN-OF-THE-SECOND-RUN"},
        {"-C", "console=ttyS0"},
        {"-D", "7"},
        {"-E", "02:00:00:00:00:02"},
        {"-W", "02:00:00:00:00:03"},
        {"-v", "--show", "-l", "-N", "x"}, // read-only options first
        {"-N", "x", "--bogus"},            // applied before the option error
        {"--help", "-u"},
    };
    // Every option of the table that may write, by its long name.
    for (const OptionEntry& o : option_table) {
        const std::string name = o.name;
        if (name == "help" || name == "version" || name == "show" || name == "list" || name == "status")
            continue;
        std::vector<std::string> args = {"--" + name};
        if (o.has_arg == required_argument)
            args.push_back(name == "system" ? "2" : "1");
        runs.push_back(args);
    }
    return runs;
}

} // namespace

TEST_F(SingleWriter, WhileARunWritesNoOtherWriterTouchesAnything)
{
    // The same update on a copy of the unit, undisturbed: what the held run
    // must end with.
    SimUnit alone("/tmp");
    copy_unit(unit, alone);
    const RunResult undisturbed = run({"-u"}, alone);
    ASSERT_EQ(undisturbed.status, 0) << undisturbed.err;

    auto first_run = held_update(alone);
    const pid_t holder = first_run->pid();
    // The held run took away the previous result log; nothing may bring one.
    const Tree held = tree_of(unit);

    for (const std::vector<std::string>& args : writing_runs()) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const auto began = std::chrono::steady_clock::now();
        const RunResult second = run(args, unit);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the run waited for the lock";
        EXPECT_EQ(second.status, 221); // -35
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, refusal(holder));
        EXPECT_EQ(differences(held, tree_of(unit)), "");
    }

    // Read-only runs print what they print on the unit as it stands,
    // without a word about the lock, and change nothing.
    SimUnit snapshot("/tmp");
    copy_unit(unit, snapshot);
    const std::vector<std::vector<std::string>> reading_runs = {
        {"-v"}, {"--show"}, {"-l"}, {"--help"}, {"--status"}, {}, {"-v", "--bogus"}, {"--bogus", "-u"},
    };
    for (const std::vector<std::string>& args : reading_runs) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        const RunResult expected = run(args, snapshot);
        const RunResult got = run(args, unit);
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, expected.err);
        EXPECT_EQ(got.err.find("Another update run"), std::string::npos);
    }
    EXPECT_TRUE(first_run->stopped());
    EXPECT_EQ(differences(held, tree_of(unit)), "");

    // The held run goes on as if it had been alone.
    ASSERT_TRUE(first_run->signal(SIGCONT));
    const RunResult first = first_run->wait(60s);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(with_root_hidden(first.out, unit.root()), with_root_hidden(undisturbed.out, alone.root()));
    EXPECT_EQ(first.err, undisturbed.err);
    EXPECT_EQ(differences(tree_of(unit), tree_of(alone)), "");
    EXPECT_EQ(unit.read_file("/mnt/nand/upfw.log").substr(256, 16), "update success!\n");

    // Now the lock is free: a setting run takes it and is done.
    const RunResult after = run({"-N", "SN-AFTERWARDS"}, unit);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.err, "");
}

TEST_F(SingleWriter, ARunKilledWhileItHoldsTheLockNeverBlocks)
{
    SimUnit alone("/tmp");
    copy_unit(unit, alone);
    ASSERT_EQ(run({"-u"}, alone).status, 0);

    auto killed_run = held_update(alone);
    const pid_t killed = killed_run->pid();
    EXPECT_EQ(run({"-N", "x"}, unit).err, refusal(killed));
    ASSERT_TRUE(killed_run->signal(SIGKILL));
    EXPECT_EQ(killed_run->wait(20s).status, 128 + SIGKILL);

    const RunResult r = run({"-u"}, unit);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "update success!\n");
    EXPECT_EQ(unit.read_bytes("/dev/mtd6"), alone.read_bytes("/dev/mtd6"));
    EXPECT_EQ(unit.read_bytes("/dev/mtd4"), alone.read_bytes("/dev/mtd4"));
}

// A minimal unit has no /run (only /tmp, /dev/shm and /mnt/nand): it is
// updated and configured as any other, and its runs still exclude each
// other.
TEST_F(SingleWriter, AUnitWithoutRunIsUpdatedAndConfigured)
{
    unit.remove("/run");
    ASSERT_FALSE(unit.exists("/run"));
    SimUnit alone("/tmp");
    copy_unit(unit, alone);
    ASSERT_EQ(run({"-u"}, alone).status, 0);

    auto held = held_update(alone);
    const RunResult refused = run({"-N", "x"}, unit);
    EXPECT_EQ(refused.status, 221);
    EXPECT_EQ(refused.err, refusal(held->pid()));
    ASSERT_TRUE(held->signal(SIGCONT));
    const RunResult first = held->wait(60s);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "update success!\n");
    EXPECT_EQ(unit.read_bytes("/dev/mtd6"), alone.read_bytes("/dev/mtd6"));
    EXPECT_EQ(unit.read_bytes("/dev/mtd4"), alone.read_bytes("/dev/mtd4"));

    const RunResult set = run({"-N", "SN-WITHOUT-RUN", "-D", "2"}, unit);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "");
    const RunResult show = run({"--show"}, unit);
    EXPECT_NE(show.out.find("\nsn=SN-WITHOUT-RUN\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("\nbootdelay=2\n"), std::string::npos) << show.out;
    EXPECT_FALSE(unit.exists("/run"));
}
