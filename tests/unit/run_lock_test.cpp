// One writer at a time: which command lines take the lock, and what taking
// it does (the runs themselves are in tests/cli/single_writer_test.cpp).

#include "update/cli/run_lock.h"

#include "tests/support/own_env.h"
#include "tests/support/capture_output.h"
#include "tests/support/command_line.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/options.h"
#include "update/cli/steps.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

RunPlan plan_of(CommandLine& a)
{
    RunPlan plan;
    parse_command_line(a.argc(), a.argv.data(), plan);
    return plan;
}

bool may_write(std::vector<std::string> args)
{
    CommandLine a(std::move(args));
    return plan_of(a).writes();
}

std::string busy_with_pid(pid_t holder)
{
    return "Another update run (pid " + std::to_string(holder) +
           ") holds /dev/mtd1: try again when it has ended\n"
           "update lock not taken, refused!\n";
}
const std::string busy_without_pid = "Another update run holds /dev/mtd1: try again when it has ended\n"
                                     "update lock not taken, refused!\n";

// A process that holds the lock as another run would, until the test lets
// it go (closes `release`): a child; or a grandchild that inherited the
// lock of a child that took it and ended (the kernel's lock table still
// names the child); or a child that waits behind this process's own lock.
class OtherHolder {
public:
    enum class Kind { child, orphaned, waiter };

    OtherHolder(const std::string& device, Kind kind) : kind_(kind)
    {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(device.c_str(), O_RDONLY);
            if (kind == Kind::waiter) {
                (void)!::write(ready[1], "w", 1);
                if (::flock(fd, LOCK_EX) != 0)
                    ::_exit(1);
            } else if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::_exit(1);
            }
            if (kind == Kind::orphaned && ::fork() != 0)
                ::_exit(0); // the grandchild keeps the descriptor and its lock
            if (kind != Kind::waiter)
                (void)!::write(ready[1], "h", 1);
            char c;
            (void)!::read(release[0], &c, 1);
            // Let go of the lock before the pipe tells the test so.
            ::close(fd);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        ended_ = ready[0];
        char c = 0;
        EXPECT_EQ(::read(ended_, &c, 1), 1);
        if (kind == Kind::orphaned) {
            EXPECT_EQ(::waitpid(pid_, nullptr, 0), pid_);
            reaped_ = true;
        }
        if (kind == Kind::waiter)
            wait_for_waiter();
    }
    // Once the holder has let go; a waiter, which waits for a lock that its
    // own copy of the test's descriptor keeps, is killed.
    ~OtherHolder()
    {
        if (kind_ == Kind::waiter)
            ::kill(pid_, SIGKILL);
        ::close(release_);
        char c;
        while (::read(ended_, &c, 1) > 0) {
        }
        ::close(ended_);
        if (!reaped_)
            ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    // Until the kernel's lock table shows a waiter.
    static void wait_for_waiter()
    {
        for (int i = 0; i < 200; ++i) {
            std::string table;
            if (std::FILE* f = std::fopen("/proc/locks", "r")) {
                std::array<char, 256> line{};
                while (std::fgets(line.data(), static_cast<int>(line.size()), f))
                    table += line.data();
                std::fclose(f);
            }
            if (table.find("-> FLOCK") != std::string::npos)
                return;
            ::usleep(10000);
        }
        ADD_FAILURE() << "the waiter never waited";
    }

    Kind kind_;
    pid_t pid_ = -1;
    int release_ = -1;
    int ended_ = -1; // the end of the pipe the holder keeps open while it lives
    bool reaped_ = false;
};

class RunLock : public testing::Test, protected OwnEnv {
protected:
    void SetUp() override { add_env(unit, {"bootdelay=1"}); }

    Captured take(std::vector<std::string> args, UniqueFd& lock)
    {
        CommandLine a(std::move(args));
        const bool writes = plan_of(a).writes();
        return capture_output([&] { return lock_if_writing(writes, lock); });
    }
    // The lock as another run of this process holds it: its own open file
    // of the device, locked.
    UniqueFd hold() const
    {
        UniqueFd fd(::open(unit.path("/dev/mtd1").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        return fd;
    }

    SimUnit unit;
};

} // namespace

TEST(RunMayWrite, ReadOnlyOptionsAloneTakeNoLock)
{
    EXPECT_FALSE(may_write({}));
    EXPECT_FALSE(may_write({"/tmp/image.bin"}));
    EXPECT_FALSE(may_write({"a.bin", "b.bin"}));
    EXPECT_FALSE(may_write({"-v"}));
    EXPECT_FALSE(may_write({"--version"}));
    EXPECT_FALSE(may_write({"--show"}));
    EXPECT_FALSE(may_write({"--help"}));
    EXPECT_FALSE(may_write({"-l"}));
    EXPECT_FALSE(may_write({"--list", "/tmp/image.bin"}));
    EXPECT_FALSE(may_write({"-lv", "--show", "--help", "--vers"}));
}

TEST(RunMayWrite, EveryOptionThatMayWriteTakesIt)
{
    EXPECT_TRUE(may_write({"-u"}));
    EXPECT_TRUE(may_write({"--upfw", "/tmp/image.bin"}));
    EXPECT_TRUE(may_write({"/tmp/image.bin", "-u"})); // getopt_long permutes
    EXPECT_TRUE(may_write({"-a"}));
    EXPECT_TRUE(may_write({"-S", "2"}));
    EXPECT_TRUE(may_write({"-S2"}));
    EXPECT_TRUE(may_write({"--confirm"}));
    EXPECT_TRUE(may_write({"--conf"})); // abbreviated, as getopt_long takes it
    EXPECT_TRUE(may_write({"-N", "x"}));
    EXPECT_TRUE(may_write({"-D", "3"}));
    EXPECT_TRUE(may_write({"-vu"}));
    EXPECT_TRUE(may_write({"-l", "-v", "--bootargs", "x"}));
    // Setting options that store nothing today are settings all the same.
    EXPECT_TRUE(may_write({"--auto_boot", "0"}));
    EXPECT_TRUE(may_write({"--pri_addr", "0x10"}));

    // Every row of the option table by its long name: only the five that
    // read go without the lock.
    for (const OptionEntry& o : option_table) {
        const std::string name = o.name;
        const bool reads =
            name == "help" || name == "version" || name == "show" || name == "list" || name == "status";
        std::vector<std::string> args = {"--" + name};
        if (o.has_arg == required_argument)
            args.push_back("1");
        EXPECT_EQ(may_write(args), !reads) << name;
    }
}

// The parser applies nothing after an option error, so what comes after it
// decides nothing either; what came before it was applied.
TEST(RunMayWrite, OptionErrorsEndTheScanAsTheyEndTheParser)
{
    EXPECT_FALSE(may_write({"--bogus"}));
    EXPECT_FALSE(may_write({"--bogus", "-u"}));
    EXPECT_FALSE(may_write({"-N"})); // its argument is missing
    EXPECT_FALSE(may_write({"-v", "-?", "-u"}));
    EXPECT_FALSE(may_write({"--", "-u"})); // a positional argument
    EXPECT_TRUE(may_write({"-N", "x", "--bogus"}));
}

// The lock's decision and the steps come from one scan of the command line.
TEST(RunMayWrite, TheStepsAreTheCommandLineTheLockWasTakenFor)
{
    SimUnit unit;
    OwnEnv own;
    BootEnv& env = own.env;
    add_env(unit, {"bootdelay=1"});
    ASSERT_EQ(env_load(env), 0);
    CommandLine a({"/tmp/image.bin", "-u", "-D", "3", "-v"});
    optind = 1; // as a new process starts
    const RunPlan plan = plan_of(a);
    EXPECT_TRUE(plan.writes());
    EXPECT_EQ(opterr, 1);

    RunState state;
    const Captured got = capture_output([&] {
        for (const Step& step : plan.list())
            EXPECT_EQ(run_step(step, state, env), 0);
        return 0;
    });
    EXPECT_TRUE(plan.has('u'));
    EXPECT_STREQ(plan.image_path, "/tmp/image.bin");
    EXPECT_STREQ(env_get(env, "bootdelay"), "3");
    EXPECT_TRUE(got.out.starts_with("Trevisk update version: 0.1.0.1\n")) << got.out;
}

TEST_F(RunLock, ItIsTheEnvironmentDeviceItself)
{
    const std::vector<std::uint8_t> env = unit.read_bytes("/dev/mtd1");
    UniqueFd lock;
    const Captured got = take({"-u"}, lock);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    ASSERT_TRUE(lock.valid());
    struct stat held {}, device {};
    ASSERT_EQ(::fstat(lock.get(), &held), 0);
    ASSERT_EQ(::stat(unit.path("/dev/mtd1").c_str(), &device), 0);
    EXPECT_EQ(held.st_dev, device.st_dev);
    EXPECT_EQ(held.st_ino, device.st_ino);
    // Commands the run starts do not inherit it.
    EXPECT_NE(::fcntl(lock.get(), F_GETFD) & FD_CLOEXEC, 0);

    // Another run (another open file) is refused while it is held...
    UniqueFd second;
    const Captured refused = take({"-N", "x"}, second);
    EXPECT_EQ(refused.result, run_locked);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, busy_with_pid(::getpid()));
    EXPECT_FALSE(second.valid());

    // ...and takes it once the holder's descriptor is gone.
    lock.reset();
    EXPECT_EQ(take({"-N", "x"}, second).result, 0);
    EXPECT_TRUE(second.valid());
    // Nothing is written to take it, nor anything created.
    EXPECT_EQ(unit.read_bytes("/dev/mtd1"), env);
    EXPECT_FALSE(unit.exists("/run/upfw.lock"));
}

TEST_F(RunLock, ReadOnlyRunsNeverLookAtIt)
{
    const UniqueFd held = hold();
    UniqueFd lock;
    for (const char* option : {"-v", "--show", "-l", "--help", "--status"}) {
        const Captured got = take({option}, lock);
        EXPECT_EQ(got.result, 0) << option;
        EXPECT_EQ(got.out + got.err, "") << option;
        EXPECT_FALSE(lock.valid()) << option;
    }
    unit.remove("/dev/mtd1");
    EXPECT_EQ(take({"-v"}, lock).result, 0);
}

// The holder is named by the kernel's lock table, and only while it lives.
TEST_F(RunLock, AHolderIsNamedOnlyByAPidOfALivingProcess)
{
    const std::string device = unit.path("/dev/mtd1");
    {
        SCOPED_TRACE("another process");
        const OtherHolder other(device, OtherHolder::Kind::child);
        UniqueFd lock;
        const Captured got = take({"-u"}, lock);
        EXPECT_EQ(got.result, run_locked);
        EXPECT_EQ(got.err, busy_with_pid(other.pid()));
    }
    {
        SCOPED_TRACE("its taker has ended, a child of it holds it");
        const OtherHolder orphan(device, OtherHolder::Kind::orphaned);
        UniqueFd lock;
        const Captured got = take({"-u"}, lock);
        EXPECT_EQ(got.result, run_locked);
        EXPECT_EQ(got.err, busy_without_pid);
    }
    {
        SCOPED_TRACE("a waiter behind the holder");
        const UniqueFd held = hold();
        const OtherHolder waiter(device, OtherHolder::Kind::waiter);
        UniqueFd lock;
        const Captured got = take({"-u"}, lock);
        EXPECT_EQ(got.result, run_locked);
        EXPECT_EQ(got.err, busy_with_pid(::getpid()));
    }
}

// The lock needs no directory: a unit without /run takes it.
TEST_F(RunLock, NoDirectoryIsNeeded)
{
    unit.remove("/run");
    ASSERT_FALSE(unit.exists("/run"));
    UniqueFd lock;
    const Captured got = take({"--confirm"}, lock);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_TRUE(lock.valid());
    EXPECT_FALSE(unit.exists("/run"));
}

// A unit without the device (no environment at all) locks /dev, so its
// runs still keep each other out.
TEST_F(RunLock, WithoutTheDeviceItIsDev)
{
    unit.remove("/dev/mtd1");
    UniqueFd lock;
    const Captured got = take({"-u"}, lock);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    ASSERT_TRUE(lock.valid());
    UniqueFd second;
    const Captured refused = take({"-N", "x"}, second);
    EXPECT_EQ(refused.result, run_locked);
    EXPECT_EQ(refused.err, "Another update run (pid " + std::to_string(::getpid()) +
                               ") holds /dev: try again when it has ended\nupdate lock not taken, refused!\n");
    EXPECT_FALSE(second.valid());
}

// With nothing to keep another run out with, a run that may write ends
// before anything.
TEST_F(RunLock, ARunThatCannotLockEndsBeforeAnything)
{
    std::filesystem::remove_all(unit.path("/dev"));
    ASSERT_FALSE(unit.exists("/dev"));
    UniqueFd lock;
    const Captured got = take({"--confirm"}, lock);
    EXPECT_EQ(got.result, run_locked);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Cannot lock /dev: No such file or directory\nupdate lock not taken, refused!\n");
    EXPECT_FALSE(lock.valid());
}
