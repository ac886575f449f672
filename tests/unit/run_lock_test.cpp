// One writer at a time: which command lines take the lock, and what taking
// it does (the runs themselves are in tests/cli/single_writer_test.cpp).

#include "update/cli/run_lock.h"

#include "tests/support/capture_output.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/options.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// argv for the calls: "update" and the arguments, then a null pointer.
struct Args {
    explicit Args(std::vector<std::string> args) : text(std::move(args))
    {
        text.insert(text.begin(), "update");
        for (std::string& a : text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }

    std::vector<std::string> text;
    std::vector<char*> argv;
};

bool may_write(std::vector<std::string> args)
{
    Args a(std::move(args));
    return run_may_write(a.argc(), a.argv.data());
}

const std::string busy_with_pid = "Another update run (pid " + std::to_string(::getpid()) +
                                  ") holds /run/upfw.lock: try again when it has ended\n"
                                  "update lock not taken, refused!\n";
const std::string busy_without_pid = "Another update run holds /run/upfw.lock: try again when it has ended\n"
                                     "update lock not taken, refused!\n";

class RunLock : public testing::Test {
protected:
    Captured take(std::vector<std::string> args, UniqueFd& lock)
    {
        Args a(std::move(args));
        return capture_output([&] { return lock_if_writing(a.argc(), a.argv.data(), lock); });
    }
    // The lock as another run holds it: its own open file, locked.
    UniqueFd hold(const std::string& content) const
    {
        unit.write_file(run_lock_path, content);
        UniqueFd fd(::open(unit.path(run_lock_path).c_str(), O_RDWR | O_CLOEXEC));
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

TEST(RunMayWrite, TheParserFindsTheCommandLineAsItWas)
{
    SimUnit unit;
    add_env(unit, {"bootdelay=1"});
    ASSERT_EQ(env_load(), 0);
    Args a({"/tmp/image.bin", "-u", "-D", "3", "-v"});
    const std::vector<char*> before = a.argv;
    optind = 1; // as a new process starts
    EXPECT_TRUE(run_may_write(a.argc(), a.argv.data()));
    EXPECT_EQ(a.argv, before);
    EXPECT_EQ(opterr, 1);

    RunState state;
    const Captured got = capture_output([&] { return parse_arguments(a.argc(), a.argv.data(), state); });
    EXPECT_EQ(got.result, 0);
    EXPECT_TRUE(state.update);
    EXPECT_STREQ(state.image_path.data(), "/tmp/image.bin");
    EXPECT_STREQ(env_get("bootdelay"), "3");
    EXPECT_TRUE(got.out.starts_with("Trevisk update version: 0.1.0.1\n")) << got.out;
    env_free();
}

TEST_F(RunLock, TakenItHoldsThePidOfItsHolder)
{
    // A file left by a run that died, with a longer text than a pid.
    unit.write_file(run_lock_path, "4194303\nleft over by an older run\n");
    UniqueFd lock;
    const Captured got = take({"-u"}, lock);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    ASSERT_TRUE(lock.valid());
    EXPECT_EQ(unit.read_file(run_lock_path), std::to_string(::getpid()) + "\n");
    // Commands the run starts do not inherit it.
    EXPECT_NE(::fcntl(lock.get(), F_GETFD) & FD_CLOEXEC, 0);

    // Another run (another open file) is refused while it is held...
    UniqueFd second;
    const Captured refused = take({"-N", "x"}, second);
    EXPECT_EQ(refused.result, run_locked);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, busy_with_pid);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(unit.read_file(run_lock_path), std::to_string(::getpid()) + "\n");

    // ...and takes it once the holder's descriptor is gone.
    lock.reset();
    EXPECT_EQ(take({"-N", "x"}, second).result, 0);
    EXPECT_TRUE(second.valid());
}

TEST_F(RunLock, ReadOnlyRunsNeverLookAtIt)
{
    const UniqueFd held = hold("1\n");
    UniqueFd lock;
    for (const char* option : {"-v", "--show", "-l", "--help"}) {
        const Captured got = take({option}, lock);
        EXPECT_EQ(got.result, 0) << option;
        EXPECT_EQ(got.out + got.err, "") << option;
        EXPECT_FALSE(lock.valid()) << option;
    }
    unit.remove("/run/upfw.lock");
    unit.remove("/run");
    EXPECT_EQ(take({"-v"}, lock).result, 0);
}

TEST_F(RunLock, AHolderIsNamedOnlyByAPidOfALivingProcess)
{
    // A process that has ended and been reaped.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    const std::string own = std::to_string(::getpid());
    const struct {
        std::string content;
        const std::string& err;
    } cases[] = {
        {own + "\n", busy_with_pid},
        {"", busy_without_pid},                              // taken, its pid not yet written
        {std::to_string(child) + "\n", busy_without_pid},   // left by a run that died
        {own, busy_without_pid},                             // not a whole line
        {"12ab\n", busy_without_pid},
        {"0\n", busy_without_pid},
        {"99999999999999999999\n", busy_without_pid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const UniqueFd held = hold(c.content);
        UniqueFd lock;
        const Captured got = take({"-u"}, lock);
        EXPECT_EQ(got.result, run_locked);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(unit.read_file(run_lock_path), c.content);
    }
}

// Without /run the run cannot keep another one out: it writes nothing.
TEST_F(RunLock, ARunThatCannotLockEndsBeforeAnything)
{
    unit.remove("/run");
    ASSERT_FALSE(unit.exists("/run"));
    UniqueFd lock;
    const Captured got = take({"--confirm"}, lock);
    EXPECT_EQ(got.result, run_locked);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Cannot lock /run/upfw.lock: No such file or directory\nupdate lock not taken, refused!\n");
    EXPECT_FALSE(lock.valid());
}
