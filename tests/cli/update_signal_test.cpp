// A termination signal that arrives while the boot loader's partition is
// erased, written and read back, or while the environment is saved, waits
// until that is over; update then ends as the signal says. The signal is
// raised by the simulated unit just before the K-th flash operation.

#include "tests/support/deliverable_signal.h"
#include "tests/support/background_process.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Signal {
    const char* name;
    int number;
};

constexpr std::array<Signal, 4> termination_signals = {
    {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}}};

struct SignalUnit : testing::Test {
    SimUnit unit{"/dev/shm"};
    CameraSetup setup;
    UpgradeImage image;

    SignalUnit()
    {
        setup.uboot_size = setup.ker_size = setup.fs_size = 2 * camera_block;
        // A boot loader of three pages that qualifies over the installed 43.7.2.10.
        UpgradeImageContents release;
        release.with(ImageKind::bld, pattern_bytes(6000, 1), make_version(43, 7, 2, 12))
            .with(ImageKind::ker, pattern_bytes(4096, 2), camera_release_version)
            .with(ImageKind::fs, pattern_bytes(6000, 3), camera_release_version);
        image = make_upgrade_image(release);
    }

    void fresh_camera() const
    {
        unit.reset();
        add_camera(unit, setup);
        unit.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    }

    // update-sim, with `signal` raised just before flash operation `at` (0: none).
    RunResult update(std::vector<std::string> args, int at = 0, const char* signal = "") const
    {
        args.insert(args.begin(), UPDATE_SIM);
        std::vector<std::string> env = {"SIM_ROOT=" + unit.root(), "SIM_TIME_SCALE=1000"};
        if (at != 0)
            env.push_back("SIM_SIGNAL_AT_OP=" + std::to_string(at) + ":" + signal);
        return run_program(args, env);
    }
};

} // namespace

TEST_F(SignalUnit, BootLoaderIsNeverLeftHalfWritten)
{
    fresh_camera();
    const std::vector<std::uint8_t> old_ker = unit.read_bytes("/dev/mtd3");
    const std::vector<std::uint8_t> old_fs = unit.read_bytes("/dev/mtd5");
    const std::vector<std::uint8_t> new_uboot =
        written_boot_loader(image_component(image, ImageKind::bld), setup.uboot_size);
    const std::string image_path = unit.path("/dev/shm/updateFM.bin");
    ASSERT_EQ(update({"-u", image_path}).status, 0);
    const auto [first, last] = operations_on(flash_operations(unit), "/dev/mtd0");
    ASSERT_GE(last - first, 3) << "two erases and three pages";

    for (const Signal& s : termination_signals) {
        for (int k = first; k <= last; ++k) {
            SCOPED_TRACE(std::string("SIG") + s.name + " before operation " + std::to_string(k));
            fresh_camera();
            const RunResult r = update({"-u", image_path}, k, s.name);
            EXPECT_EQ(r.status, 128 + s.number) << r.err;
            // Held until the read-back was over: the new boot loader in full.
            EXPECT_EQ(unit.read_bytes("/dev/mtd0"), new_uboot);
            // The run ended before the switch: the settings name the old
            // bank, which is complete.
            auto env = next_env_variables(unit);
            EXPECT_EQ(env["bootargs"], camera_bootargs(1));
            EXPECT_EQ(env["bootcmd"], camera_bootcmd(1));
            EXPECT_EQ(unit.read_bytes("/dev/mtd3"), old_ker);
            EXPECT_EQ(unit.read_bytes("/dev/mtd5"), old_fs);
        }
    }
}

TEST_F(SignalUnit, EnvironmentSaveIsFinishedFirst)
{
    fresh_camera();
    ASSERT_EQ(update({"-N", "SN-NEW"}).status, 0);
    const int operations = static_cast<int>(flash_operations(unit).size());
    ASSERT_EQ(operations, 4) << "each copy erased and written";

    for (const Signal& s : termination_signals) {
        for (int k = 1; k <= operations; ++k) {
            SCOPED_TRACE(std::string("SIG") + s.name + " before operation " + std::to_string(k));
            fresh_camera();
            const RunResult r = update({"-N", "SN-NEW"}, k, s.name);
            EXPECT_EQ(r.status, 128 + s.number) << r.err;
            EXPECT_EQ(flash_operations(unit).size(), 4u);
            const EnvCopyView copies[2] = {read_env_copy(unit, 1), read_env_copy(unit, 2)};
            EXPECT_TRUE(copies[0].crc_ok && copies[1].crc_ok);
            EXPECT_EQ(copies[0].entries, copies[1].entries);
            auto env = next_env_variables(unit);
            EXPECT_EQ(env["sn"], "SN-NEW");
        }
    }
}

// Every signal that ends a process by default and can be caught, at every
// flash operation of a boot-loader install, of its saves and of the option
// loop's saves, run side by side on copies of one unit. SIGPIPE is ignored
// for the whole run; every other one ends it with 128 plus its number, once
// what was done is logged and printed when it came inside a critical
// section.

namespace {

struct Ending {
    std::string name;
    int number;
};

// Which real-time signals: all of them, or the first and the last (the
// costly sweeps, as the range is held and caught as one).
enum class RealTime { all, ends };

std::vector<Ending> ending_signals(RealTime real_time = RealTime::all)
{
    std::vector<Ending> all = {
        {"HUP", SIGHUP},   {"INT", SIGINT},       {"QUIT", SIGQUIT},   {"ILL", SIGILL},    {"TRAP", SIGTRAP},
        {"ABRT", SIGABRT}, {"BUS", SIGBUS},       {"FPE", SIGFPE},     {"USR1", SIGUSR1},  {"SEGV", SIGSEGV},
        {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},     {"ALRM", SIGALRM},   {"TERM", SIGTERM},  {"STKFLT", SIGSTKFLT},
        {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"POLL", SIGPOLL},
        {"PWR", SIGPWR},   {"SYS", SIGSYS},
    };
    for (int n = 0; SIGRTMIN + n <= SIGRTMAX; ++n) {
        if (real_time == RealTime::all || n == 0 || SIGRTMIN + n == SIGRTMAX)
            all.push_back({"RTMIN+" + std::to_string(n), SIGRTMIN + n});
    }
    // Under an emulator some signals cannot be delivered or held, and qemu-user
    // ends its guest at once on a signal whose default dumps core once the
    // guest has a handler for it: those rows belong to the native run.
    std::erase_if(all, [](const Ending& s) {
        constexpr std::array core_dumping = {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};
        const bool emulator_takes_it =
            programs_emulated() && std::find(core_dumping.begin(), core_dumping.end(), s.number) != core_dumping.end();
        return emulator_takes_it || !signal_deliverable(s.number) || !signal_holdable(s.number);
    });
    return all;
}

bool ignored_by_update(const Ending& s) { return s.number == SIGPIPE; }

// In a sanitizer build the runtime's own handlers would take SIGSEGV,
// SIGBUS and SIGFPE sent from outside for faults and end with its status.
constexpr const char* asan_without_handlers = "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0";

// A signal that arrives inside a critical section and what the run left.
struct Shot {
    Ending signal;
    int at = 0; // flash operation
    RunResult run;
    const SimUnit* unit = nullptr;
};

class SignalSweep : public testing::Test {
protected:
    static constexpr int side_by_side = 16;

    SimUnit base{"/dev/shm"};
    std::vector<std::unique_ptr<SimUnit>> units;

    void SetUp() override
    {
        // No core files from the signals whose default action dumps one.
        rlimit none{0, 0};
        getrlimit(RLIMIT_CORE, &none);
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
        for (int i = 0; i < side_by_side; ++i)
            units.push_back(std::make_unique<SimUnit>("/dev/shm"));
    }

    static std::unique_ptr<BackgroundProcess> start(const SimUnit& unit, const std::vector<std::string>& args,
                                                    const std::string& signal_at = {})
    {
        std::vector<std::string> argv = {UPDATE_SIM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"SIM_ROOT=" + unit.root(), "SIM_TIME_SCALE=1000", asan_without_handlers};
        if (!signal_at.empty())
            env.push_back("SIM_SIGNAL_AT_OP=" + signal_at);
        return std::make_unique<BackgroundProcess>(argv, env);
    }

    void restore(const SimUnit& unit) const
    {
        fs::remove_all(unit.root());
        fs::copy(base.root(), unit.root(), fs::copy_options::recursive);
    }

    // The run on an untouched copy of the base unit: what it leaves without a signal.
    RunResult uncut(const std::vector<std::string>& args)
    {
        restore(*units.front());
        return start(*units.front(), args)->wait(120s);
    }

    // Every ending signal before each operation from `first` to `last`;
    // `check` sees each outcome before its unit is reused.
    void sweep(const std::vector<std::string>& args, int first, int last, const std::function<void(const Shot&)>& check,
               RealTime real_time = RealTime::all)
    {
        std::vector<Shot> shots;
        for (const Ending& s : ending_signals(real_time)) {
            for (int k = first; k <= last; ++k)
                shots.push_back({s, k, {}, nullptr});
        }
        for (std::size_t from = 0; from < shots.size(); from += side_by_side) {
            const std::size_t count = std::min<std::size_t>(side_by_side, shots.size() - from);
            std::vector<std::unique_ptr<BackgroundProcess>> runs;
            for (std::size_t i = 0; i < count; ++i) {
                Shot& shot = shots[from + i];
                restore(*units[i]);
                runs.push_back(start(*units[i], args, std::to_string(shot.at) + ":" + shot.signal.name));
            }
            for (std::size_t i = 0; i < count; ++i) {
                Shot& shot = shots[from + i];
                shot.run = runs[i]->wait(120s);
                shot.unit = units[i].get();
                SCOPED_TRACE("SIG" + shot.signal.name + " before flash operation " + std::to_string(shot.at));
                check(shot);
            }
        }
    }
};

// Both copies whole and alike: no save was left half done.
void expect_environment_whole(const SimUnit& unit)
{
    const EnvCopyView copies[2] = {read_env_copy(unit, 1), read_env_copy(unit, 2)};
    EXPECT_TRUE(copies[0].crc_ok) << "copy 0 of the environment cannot be loaded";
    EXPECT_TRUE(copies[1].crc_ok) << "copy 1 of the environment cannot be loaded";
    EXPECT_EQ(copies[0].entries, copies[1].entries);
}

std::pair<std::string, std::string> logged(int code, const char* text)
{
    return {std::to_string(code) + "\n", std::string(text) + "\n"};
}

} // namespace

// The boot loader goes to a partition with a bad block. A signal while it is
// erased, written and read back, or while the records and the settings are
// saved, is held: the partition holds the new boot loader whole, and the run
// reports before it ends by the signal: stopped before the switch, or, in
// the settings' save, the success it was.
TEST_F(SignalSweep, BootLoaderInstallEndsOnlyOnceReported)
{
    CameraSetup setup;
    setup.ker_size = setup.fs_size = 2 * camera_block;
    setup.uboot_size = 3 * camera_block;
    setup.uboot_geometry = "bad=0\n"; // the boot loader starts past it
    UpgradeImageContents release;
    release.with(ImageKind::bld, pattern_bytes(3 * 2048, 1), make_version(43, 7, 2, 12))
        .with(ImageKind::ker, pattern_bytes(2048, 2), camera_release_version)
        .with(ImageKind::fs, pattern_bytes(2048, 3), camera_release_version);
    const UpgradeImage image = make_upgrade_image(release);
    add_camera(base, setup);
    base.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    const std::vector<std::uint8_t> old_uboot = base.read_bytes("/dev/mtd0");
    const std::string old_record = camera_entry(setup, "uboot").value_or("");
    ASSERT_NE(old_record, "");
    const std::vector<std::string> args = {"-u", base.path("/dev/shm/updateFM.bin")};

    const RunResult whole = uncut(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_NE(whole.err.find("Bad block at"), std::string::npos);
    const std::vector<std::uint8_t> new_uboot = units.front()->read_bytes("/dev/mtd0");
    ASSERT_NE(new_uboot, old_uboot);
    const std::vector<std::string> operations = flash_operations(*units.front());
    const auto [first_uboot, last_uboot] = operations_on(operations, "/dev/mtd0");
    const int total = static_cast<int>(operations.size());
    // The boot loader is the last partition: then the one save of the
    // records and the settings.
    ASSERT_EQ(total - last_uboot, 4) << "one save of two erases and two writes";
    const int settings_save = total - 3;

    sweep(args, first_uboot, total, [&](const Shot& shot) {
        const SimUnit& unit = *shot.unit;
        const std::vector<std::uint8_t> uboot = unit.read_bytes("/dev/mtd0");
        EXPECT_TRUE(uboot == new_uboot) << (uboot == old_uboot ? "the old boot loader" : "half a boot loader");
        expect_environment_whole(unit);
        const bool switched = ignored_by_update(shot.signal) || shot.at >= settings_save;
        auto env = next_env_variables(unit);
        EXPECT_EQ(env["bootargs"], camera_bootargs(switched ? 2 : 1));
        // The old boot loader's record until the switch stores the new one.
        EXPECT_EQ(env["uboot"], switched ? record_text("uboot", image.entry(ImageKind::bld)) : old_record)
            << "the boot loader's record";
        if (ignored_by_update(shot.signal)) {
            EXPECT_EQ(shot.run.status, 0) << shot.run.err;
            EXPECT_EQ(result_log(unit), logged(0, "update success!"));
            return;
        }
        EXPECT_EQ(shot.run.status, 128 + shot.signal.number) << shot.run.err;
        if (switched) {
            EXPECT_EQ(result_log(unit), logged(0, "update success!"));
            EXPECT_NE(shot.run.out.find("end UPFW_run_update"), std::string::npos) << "printed before the end";
        } else {
            EXPECT_EQ(result_log(unit), logged(-41, "update stopped by a signal, boot settings unchanged!"));
            EXPECT_EQ(flash_operations(unit).size(), static_cast<std::size_t>(settings_save - 1))
                << "the run went on past the boot loader";
        }
        EXPECT_TRUE(shot.run.err.ends_with("update stopped by a signal, boot settings unchanged!\n") || switched)
            << shot.run.err;
    }, RealTime::ends);
}

// Setting options: a signal in one option's save lets that save finish and
// stops before the next option is applied.
TEST_F(SignalSweep, SettingSaveEndsBeforeTheNextOption)
{
    CameraSetup setup;
    setup.uboot_size = setup.ker_size = setup.fs_size = 2 * camera_block;
    add_camera(base, setup);
    const std::vector<std::string> args = {"-N", "SN-NEW", "-D", "7"};
    const RunResult whole = uncut(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(flash_operations(*units.front()).size(), 8u) << "two saves";

    sweep(args, 1, 4, [&](const Shot& shot) {
        expect_environment_whole(*shot.unit);
        auto env = next_env_variables(*shot.unit);
        EXPECT_EQ(env["sn"], "SN-NEW");
        EXPECT_FALSE(shot.unit->exists("/mnt/nand/upfw.log"));
        if (ignored_by_update(shot.signal)) {
            EXPECT_EQ(shot.run.status, 0) << shot.run.err;
            EXPECT_EQ(env["bootdelay"], "7");
            return;
        }
        EXPECT_EQ(shot.run.status, 128 + shot.signal.number) << shot.run.err;
        EXPECT_NE(env["bootdelay"], "7") << "the option after the interrupted save was applied";
        EXPECT_EQ(flash_operations(*shot.unit).size(), 4u);
    });
}

// --confirm after a fallback stores the switch back, then logs -33: a signal
// in that save does not lose the report.
TEST_F(SignalSweep, ConfirmFallbackIsLoggedBeforeTheSignalEndsIt)
{
    CameraSetup setup;
    setup.uboot_size = setup.ker_size = setup.fs_size = 2 * camera_block;
    setup.extra_env = {"bootlimit=3"};
    add_camera(base, setup);
    UpgradeImageContents release;
    release.with(ImageKind::ker, pattern_bytes(2048, 2), camera_release_version)
        .with(ImageKind::fs, pattern_bytes(2048, 3), camera_release_version);
    base.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(release).bytes);
    ASSERT_EQ(start(base, {"-u", base.path("/dev/shm/updateFM.bin")})->wait(120s).status, 0);
    // The new bank never came up: the boot loader counted its starts and fell back.
    base.write_file("/proc/cmdline", camera_bootargs(1) + "\n");
    boot_loader_sets(base, "bootcount", "4");
    base.remove("/flash.log");
    base.remove("/mnt/nand/upfw.log");

    const RunResult whole = uncut({"--confirm"});
    ASSERT_EQ(whole.status, 223) << whole.err;
    const int total = static_cast<int>(flash_operations(*units.front()).size());
    ASSERT_EQ(total, 4);

    sweep({"--confirm"}, 1, total, [&](const Shot& shot) {
        expect_environment_whole(*shot.unit);
        auto env = next_env_variables(*shot.unit);
        EXPECT_EQ(env["bootargs"], camera_bootargs(1));
        EXPECT_EQ(env["upgrade_available"], "0");
        EXPECT_EQ(result_log(*shot.unit), logged(-33, "trial boot failed, unit fell back to the old bank!"));
        EXPECT_NE(shot.run.out.find("Trial boot of bank 2 failed"), std::string::npos) << shot.run.out;
        EXPECT_EQ(shot.run.status, ignored_by_update(shot.signal) ? 223 : 128 + shot.signal.number) << shot.run.err;
    });
}

namespace {

// update-sim started as a shell starts it (every signal at its default, none
// blocked), with standard output and error in a pipe whose reader is gone:
// `update -u IMAGE 2>&1 | head -1` once head has its line. Its exit status,
// or 128 plus the signal that ended it.
int run_without_reader(const std::vector<std::string>& args)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    ::close(fds[0]);
    std::vector<std::string> command = program_command(args);
    std::vector<char*> argv;
    for (std::string& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// A caller that stops reading neither ends nor changes the run: the same
// flash and log as with a reader, status 0. The boot loader's partition has
// a bad block, so that the run writes a line to stderr in the middle of the
// boot loader's write.
TEST(SignalPipe, ReaderThatIsGoneDoesNotEndTheRun)
{
    CameraSetup setup;
    setup.uboot_geometry = "bad=0\n";
    const UpgradeImage image = make_upgrade_image(camera_release());
    SimUnit read{"/dev/shm"};
    add_camera(read, setup);
    read.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    const RunResult with_reader = run_program({UPDATE_SIM, "-u"});
    ASSERT_EQ(with_reader.status, 0) << with_reader.err;
    ASSERT_NE(with_reader.err.find("Bad block at"), std::string::npos);

    SimUnit unit{"/dev/shm"}; // SIM_ROOT of the runs below
    add_camera(unit, setup);
    unit.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    EXPECT_EQ(run_without_reader({UPDATE_SIM, "-u"}), 0);
    EXPECT_EQ(result_log(unit), result_log(read));
    for (const char* mtd : {"/dev/mtd0", "/dev/mtd4", "/dev/mtd6"})
        EXPECT_EQ(unit.read_bytes(mtd), read.read_bytes(mtd)) << mtd;
    EXPECT_EQ(next_env_variables(unit), next_env_variables(read));
}

// A signal that ends the run where nothing is held, here while a stream is
// awaited in the middle of its tool entry, removes the temporary file of that
// entry first. SIGPIPE is ignored: the run waits on and ends as a cut stream,
// removing it too.
TEST(SignalTempFile, EndingSignalRemovesTheTemporaryFile)
{
    std::signal(SIGPIPE, SIG_IGN); // the test's own writes into the stream
    rlimit cores{0, 0};
    getrlimit(RLIMIT_CORE, &cores);
    cores.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &cores);
    const UpgradeImage image = make_upgrade_image(camera_release());
    const ImageEntry& tool = image.entry(ImageKind::tool);
    ASSERT_GT(tool.size, 2u);
    const std::size_t fed = tool.offset + tool.size / 2;
    SimUnit unit{"/dev/shm"};

    for (const Ending& s : ending_signals(RealTime::ends)) {
        SCOPED_TRACE("SIG" + s.name);
        unit.reset();
        add_camera(unit);
        const std::string fifo = unit.path("/stream");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int keep = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(keep, 0);
        BackgroundProcess p({UPDATE_SIM, "-u", "-"}, {"SIM_TIME_SCALE=1000", asan_without_handlers}, false, fifo);
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ::close(keep);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, image.bytes.data(), fed), static_cast<ssize_t>(fed));
        const auto temporary = [&] {
            for (const auto& e : fs::directory_iterator(unit.path("/mnt/nand/doz2"))) {
                if (e.path().filename().string().starts_with("DOZ_config.bin."))
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(wait_until(temporary)) << "no temporary file for the tool entry";
        ASSERT_TRUE(p.signal(s.number));
        if (ignored_by_update(s)) {
            std::this_thread::sleep_for(20ms);
            ::close(writer);
            EXPECT_EQ(p.wait(120s).status, 254) << "a cut stream";
        } else {
            EXPECT_EQ(p.wait(120s).status, 128 + s.number);
            ::close(writer);
        }
        EXPECT_FALSE(temporary());
        EXPECT_FALSE(unit.exists("/mnt/nand/doz2/DOZ_config.bin"));
    }
}
