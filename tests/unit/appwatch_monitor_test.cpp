/*
 * Drives the server monitor one tick at a time on a simulated unit and counts what it leaves
 * behind: keepalives in the watchdog log, commands in the command log, and lines on the output
 * streams. Monitor is fed signals directly through on_signal, so most tests need no real signal
 * and no waiting. The last tests cover the way before that: signal_handler queues what arrives,
 * take_signal hands it out in order, and a stop request is kept apart from the queue. The expected
 * numbers rest on a keepalive every 50 ticks, a server check every 600 and a suspension of 1800.
 */
#include "appwatch/monitor.h"
#include "appwatch/signals.h"
#include "appwatch/tk_watchdog.h"
#include "tests/support/background_process.h"
#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class MonitorTest : public testing::Test {
protected:
    void SetUp() override
    {
        unit.write_file("/dev/watchdog", "");
        // 90061 seconds are 86400 + 3600 + 60 + 1, one of each unit, so a mix-up of the divisors
        // would show in the reboot message.
        unit.write_file("/proc/uptime", "90061.52 170000.10\n");
        // The start message is caught and dropped, so that it can't end up among the output that a
        // test compares.
        CaptureStdout();
        ASSERT_EQ(wdt_start(), 0);
        GetCapturedStdout();
    }
    void TearDown() override { wdt_stop(); }

    // Alive takes two things: a number in the pid file and a directory of that number under /proc.
    void server_alive()
    {
        unit.write_file("/tmp/tkserver", "77\n");
        unit.make_dir("/proc/77");
    }
    // Leaves the pid file in place, as after a crash: the number is still there but points to no
    // process.
    void server_dead() { unit.remove("/proc/77"); }

    // Ticks until the monitor starts a reboot or `limit` ticks have passed;
    // the number of the last tick run.
    int run_ticks(int limit)
    {
        // A return value equal to the limit is ambiguous: either all ticks passed, or the very
        // last one started a reboot. Tests that stop exactly on a check have to ask reboots() as
        // well.
        for (int n = 1; n <= limit; ++n) {
            if (!monitor.tick())
                return n;
        }
        return limit;
    }
    // The counts cover the whole test so far and not just the latest step, since the logs grow
    // until a test removes them.
    int forwardings() const { return count_of(unit.read_file("/commands.log"), "killall -USR1 tkserver\n"); }
    int reboots() const { return count_of(unit.read_file("/commands.log"), "reboot &\n"); }
    int keepalives() const { return count_of(unit.read_file("/dev/watchdog.log"), "keepalive\n"); }

    // Declared before the monitor, so the simulated unit exists before the monitor is built and
    // outlives it.
    SimUnit unit;
    Monitor monitor;
};

TEST_F(MonitorTest, LiveServerIsFedAndLeftAlone)
{
    server_alive();
    CaptureStdout();
    // 3000 ticks hold five checks, at 600, 1200 and so on, and 3000 / 50 = 60 keepalives.
    EXPECT_EQ(run_ticks(3000), 3000);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(keepalives(), 60);
    EXPECT_FALSE(unit.exists("/commands.log"));
    EXPECT_FALSE(unit.exists("/var/log/tk.log"));
}

TEST_F(MonitorTest, DeadServerRebootsAtTheFirstCheck)
{
    const std::string red = "\033\\[0;31m", plain = "\033\\[0;39m"; // as regular expressions
    // The empty text stands for no pid file at all and has to come first: the later rounds leave
    // their file behind, and it is overwritten but not removed.
    for (const char* pid_file : {"", "4242\n", "junk\n"}) {
        SCOPED_TRACE(pid_file);
        if (*pid_file)
            unit.write_file("/tmp/tkserver", pid_file);
        // A new monitor starts counting at zero, so each round reaches its first check at tick
        // 600.
        Monitor fresh;
        CaptureStdout();
        CaptureStderr();
        int last = 0;
        // The variable takes just the ticks that returned true. It stops at 599 because tick 600
        // starts the reboot and returns false.
        for (int n = 1; n <= 700 && fresh.tick(); ++n)
            last = n;
        std::string out = GetCapturedStdout();
        std::string err = GetCapturedStderr();
        EXPECT_EQ(last, 599) << "the tick of the first check starts the reboot";

        std::string pid = std::to_string(getpid());
        std::string stamp = R"(\[ERR:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + pid + R"(\] )";
        // regex_match has to cover the whole text, so an extra line fails too. The source line
        // numbers are left open, as they shift with each edit of the monitor.
        std::regex expected(stamp + red + "tkserver die\\." + plain + " ==func:main file:main line:\\d+\n" +
                            stamp + red + "tkserver die! reboot now\\.\\.\\." + plain +
                            " ==func:main file:main line:\\d+\n" + stamp + red +
                            "#########System up time :1day 1hour 1 minute 1 second##########" + plain +
                            " ==func:printf_sys_up_time file:main line:\\d+\n");
        EXPECT_TRUE(std::regex_match(out, expected)) << out;
        // A text that is no number counts as pid 0, hence /proc/0. Without a pid file no directory
        // is looked up, so standard error stays empty.
        EXPECT_EQ(err, std::string(pid_file) == "4242\n"   ? "/proc/4242: No such file or directory\n"
                       : std::string(pid_file) == "junk\n" ? "/proc/0: No such file or directory\n"
                                                           : "");
        EXPECT_EQ(unit.read_file("/commands.log"), "reboot &\n");
        // The log file holds the same three messages as the output, but without time stamp, colour
        // codes and the blank before ==func.
        std::regex log_entries("ERR:tkserver die\\.==func:main file:main line:\\d+\n"
                               "ERR:tkserver die! reboot now\\.\\.\\.==func:main file:main line:\\d+\n"
                               "ERR:#########System up time :1day 1hour 1 minute 1 second##########"
                               "==func:printf_sys_up_time file:main line:\\d+\n");
        EXPECT_TRUE(std::regex_match(unit.read_file("/var/log/tk.log"), log_entries));
        // Both logs are compared as a whole, so they must be gone before the next round.
        unit.remove("/commands.log");
        unit.remove("/var/log/tk.log");
    }
}

TEST_F(MonitorTest, DebugMaskZeroSilencesErrorLinesButNotTheReboot)
{
    unit.write_file("/etc/tk_debug_mask", "0\n");
    CaptureStdout();
    // Returns 600 whether or not the last tick rebooted; the count of reboots below is what
    // decides.
    EXPECT_EQ(run_ticks(600), 600);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(reboots(), 1);
    EXPECT_FALSE(unit.exists("/var/log/tk.log"));
}

TEST_F(MonitorTest, UpTimeLine)
{
    struct Case {
        const char* uptime;
        const char* shown;
    };
    // Fractions are cut off and not rounded: 59.99 shows as 59 seconds. 3599 and 86400 lie at the
    // edges of an hour and a day. An empty or missing file gives zeros, and the line is printed
    // all the same.
    for (const Case& c : {Case{"90061.52 170000.10\n", "1day 1hour 1 minute 1 second"},
                          Case{"59.99 1.00\n", "0day 0hour 0 minute 59 second"},
                          Case{"86400.00 1.00\n", "1day 0hour 0 minute 0 second"},
                          Case{"3599.00\n", "0day 0hour 59 minute 59 second"},
                          Case{"", "0day 0hour 0 minute 0 second"},
                          Case{nullptr, "0day 0hour 0 minute 0 second"}}) {
        if (c.uptime)
            unit.write_file("/proc/uptime", c.uptime);
        else
            unit.remove("/proc/uptime");
        CaptureStdout();
        EXPECT_EQ(printf_sys_up_time(), 0);
        std::string out = GetCapturedStdout();
        std::string expected = std::string("#########System up time :") + c.shown + "##########";
        EXPECT_NE(out.find("\033[0;31m" + expected + "\033[0;39m ==func:printf_sys_up_time file:main line:"),
                  std::string::npos)
            << out;
        // Position 0 means that the entry opens the file, which holds only while the log is
        // removed after each case.
        EXPECT_EQ(unit.read_file("/var/log/tk.log").find("ERR:" + expected + "==func:printf_sys_up_time"), 0u);
        unit.remove("/var/log/tk.log");
    }
}

TEST_F(MonitorTest, ProcessAliveFollowsThePidFile)
{
    struct Case {
        const char* pid_file;
        int alive;
    };
    unit.make_dir("/proc/321");
    unit.write_file("/proc/55", "not a directory");
    // Leading blanks and text after the number are ignored, and the newline may be missing. 55
    // exists under /proc but as a plain file, so it doesn't count as a process.
    for (const Case& c : {Case{"321\n", 1}, Case{"  321 tkserver\n", 1}, Case{"321", 1}, Case{"55\n", 0},
                          Case{"322\n", 0}, Case{"\n", 0}, Case{"", 0}, Case{nullptr, 0}}) {
        if (c.pid_file)
            unit.write_file("/tmp/tkserver", c.pid_file);
        else
            unit.remove("/tmp/tkserver");
        CaptureStderr();
        EXPECT_EQ(process_alive("/tmp/tkserver"), c.alive) << (c.pid_file ? c.pid_file : "(none)");
        GetCapturedStderr();
    }
    CaptureStderr();
    EXPECT_EQ(is_directory("/proc/9"), 0);
    EXPECT_EQ(GetCapturedStderr(), "/proc/9: No such file or directory\n");
    EXPECT_EQ(is_directory("/proc/321"), 1);
}

// With no suspension running, the signal is passed to the server within on_signal, before any
// tick, and the suspension starts at 1800.
TEST_F(MonitorTest, FirstSignalUser1IsForwardedAtOnceAndSuspendsChecks)
{
    server_alive();
    CaptureStdout();
    monitor.on_signal(SIGUSR1);
    std::string out = GetCapturedStdout();
    std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + std::to_string(getpid()) + R"(\] )";
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + "recv signal 10==func:signal_handler file:main line:\\d+\n" +
                                                 stamp + "user1 signal\\.==func:signal_handler file:main line:\\d+\n")))
        << out;
    EXPECT_EQ(forwardings(), 1);
    EXPECT_EQ(monitor.pause_ticks(), 1800);

    // Down during the suspension: the checks at 600, 1200 and 1800 are
    // skipped; the first one after the suspension reboots.
    server_dead();
    CaptureStdout();
    CaptureStderr();
    // The suspension still covers the check at tick 1800, so the next one, at 2400, finds the
    // server dead. By then 2400 / 50 = 48 keepalives have been sent.
    EXPECT_EQ(run_ticks(3000), 2400);
    GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(reboots(), 1);
    EXPECT_EQ(keepalives(), 48) << "keepalives go on during the suspension";
}

TEST_F(MonitorTest, SignalUser1DuringASuspensionWaitsForItsEnd)
{
    server_alive();
    CaptureStdout();
    monitor.on_signal(SIGUSR1);
    EXPECT_EQ(run_ticks(100), 100);
    monitor.on_signal(SIGUSR1);
    monitor.on_signal(SIGUSR1);
    EXPECT_EQ(forwardings(), 1) << "the later ones wait";
    // With the 100 ticks before, this makes 1799, one short of the end. The single tick that
    // follows brings the change, which pins it to tick 1800.
    EXPECT_EQ(run_ticks(1699), 1699);
    EXPECT_EQ(forwardings(), 1);
    EXPECT_EQ(monitor.pause_ticks(), 1);
    EXPECT_EQ(run_ticks(1), 1);
    EXPECT_EQ(forwardings(), 2) << "forwarded as the suspension ends, once for both";
    // The forwarded signal opens a full suspension of its own, counted from the tick on which it
    // was forwarded.
    EXPECT_EQ(monitor.pause_ticks(), 1800);
    // Runs well past the second suspension. Both waiting signals were settled by one command, so
    // no third one may follow.
    EXPECT_EQ(run_ticks(3600), 3600);
    EXPECT_EQ(forwardings(), 2);
    GetCapturedStdout();
    // 100 + 1699 + 1 + 3600 = 5400 ticks, and 5400 / 50 = 108.
    EXPECT_EQ(keepalives(), 108);
}

TEST_F(MonitorTest, SignalUser2EndsASuspension)
{
    server_alive();
    CaptureStdout();
    monitor.on_signal(SIGUSR1);
    server_dead();
    EXPECT_EQ(run_ticks(300), 300);
    monitor.on_signal(SIGUSR2);
    EXPECT_EQ(monitor.pause_ticks(), 0);
    CaptureStderr();
    // 300 ticks have passed before the signal, and 300 more reach tick 600. Ending the suspension
    // does not restart the count towards the next check.
    EXPECT_EQ(run_ticks(1000), 300) << "the next due check runs";
    GetCapturedStderr();
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("] recv signal 12==func:signal_handler file:main line:"), std::string::npos) << out;
    EXPECT_NE(out.find("] user2 signal.==func:signal_handler file:main line:"), std::string::npos) << out;
    EXPECT_EQ(forwardings(), 1);
    EXPECT_EQ(reboots(), 1);
}

TEST_F(MonitorTest, SignalUser2LetsAWaitingSignalUser1Through)
{
    server_alive();
    CaptureStdout();
    monitor.on_signal(SIGUSR1);
    EXPECT_EQ(run_ticks(10), 10);
    monitor.on_signal(SIGUSR1);
    EXPECT_EQ(forwardings(), 1);
    // The waiting signal goes out within this call; no tick is needed between the end of one
    // suspension and the start of the next.
    monitor.on_signal(SIGUSR2);
    GetCapturedStdout();
    EXPECT_EQ(forwardings(), 2);
    EXPECT_EQ(monitor.pause_ticks(), 1800) << "a new suspension for the forwarded signal";
}

// on_signal has no part in stopping: it writes one line per signal and runs no command. The stop
// itself goes through stop_requested, as the test with the full queue shows.
TEST_F(MonitorTest, StopSignalsOnlyLogTheirArrival)
{
    server_alive();
    CaptureStdout();
    monitor.on_signal(SIGTERM);
    monitor.on_signal(SIGINT);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("] recv signal 15==func:signal_handler file:main line:"), std::string::npos) << out;
    EXPECT_NE(out.find("] recv signal 2==func:signal_handler file:main line:"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_FALSE(unit.exists("/commands.log"));
}

TEST(AppwatchSignals, HandlerRecordsSignalsInOrderForTheLoop)
{
    // 0 means that nothing is queued. Checked first, because the queue belongs to the process and
    // something left over would shift the order below.
    EXPECT_EQ(take_signal(), 0);
    for (int signo : {SIGUSR1, SIGUSR2, SIGUSR1})
        signal_handler(signo);
    EXPECT_EQ(take_signal(), SIGUSR1);
    EXPECT_EQ(take_signal(), SIGUSR2);
    EXPECT_EQ(take_signal(), SIGUSR1);
    EXPECT_EQ(take_signal(), 0);
    EXPECT_FALSE(stop_requested());
}

// The queue holds 15 signals (a ring of 16 with one slot kept free).
constexpr int signal_queue_capacity = 15;

TEST(AppwatchSignals, AFloodWithinOneTickKeepsTheFirstOnes)
{
    // The handler is called as a plain function. Nothing is taken out in between, so whatever
    // exceeds the capacity is dropped.
    for (int n = 0; n < 100; ++n)
        signal_handler(n % 2 ? SIGUSR2 : SIGUSR1);
    int taken = 0;
    // The alternation has to start with SIGUSR1 and hold throughout, which shows that the oldest
    // signals were kept and the later ones dropped.
    for (int signo; (signo = take_signal()) != 0; ++taken)
        EXPECT_EQ(signo, taken % 2 ? SIGUSR2 : SIGUSR1);
    EXPECT_EQ(taken, signal_queue_capacity);
    // Emptied, it takes as many again.
    for (int n = 0; n <= signal_queue_capacity; ++n)
        signal_handler(SIGUSR2);
    // The loop above queued 16, one more than fits. Together with the first 15 this goes past the
    // end of the ring, so the wrap-around is covered too.
    for (taken = 0; take_signal() != 0;)
        ++taken;
    EXPECT_EQ(taken, signal_queue_capacity);
}

// A stop that finds the queue full is not lost: the loop ends at its next
// tick. Run in a child, since the stop request lasts for the process.
TEST_F(MonitorTest, StopIntoAFullQueueStillStops)
{
    server_alive();
    // Empties the buffers before the fork; otherwise parent and child could each write out the
    // same pending text.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves through _exit with a code for each step, 3, 4 or 5, so the parent can
        // tell where it went wrong and the child doesn't run the rest of the test program.
        if (!std::freopen(unit.path("/child.out").c_str(), "w", stdout))
            _exit(3);
        // Takes out what earlier tests may have left, so that exactly 15 more signals fill the
        // queue.
        while (take_signal() != 0) {
        }
        install_signal_handlers();
        for (int n = 0; n < signal_queue_capacity; ++n)
            raise(SIGUSR2);
        // There is no slot left for this one, so it can be noticed only through the separate stop
        // request.
        raise(SIGTERM);
        if (!stop_requested())
            _exit(4);
        setenv("SIM_TIME_SCALE", "1000", 1);
        MonitorEnd end = monitor.run();
        // _exit does not flush the streams, so without this the log lines the parent counts could
        // be lost.
        std::fflush(stdout);
        _exit(end == MonitorEnd::stopped ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Every queued signal was logged, and the loop ended before its first
    // keepalive.
    std::string out = unit.read_file("/child.out");
    EXPECT_EQ(count_of(out, "] user2 signal.==func:signal_handler"), signal_queue_capacity) << out;
    // The child wrote to the same simulated unit on disk, so the parent can count its keepalives
    // here.
    EXPECT_EQ(keepalives(), 0);
}

TEST(AppwatchSignals, InstalledHandlerRecordsWithoutRestartingCalls)
{
    // The handlers are state of the whole process. They are saved first and put back at the end,
    // so later tests find the earlier ones.
    struct sigaction saved[2];
    const int signals[2] = {SIGUSR1, SIGUSR2};
    for (int i = 0; i < 2; ++i)
        sigaction(signals[i], nullptr, &saved[i]);
    struct sigaction old_int, old_term;
    sigaction(SIGINT, nullptr, &old_int);
    sigaction(SIGTERM, nullptr, &old_term);

    install_signal_handlers();
    for (int signo : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        struct sigaction now {};
        sigaction(signo, nullptr, &now);
        EXPECT_EQ(now.sa_handler, signal_handler) << signo;
        // Without SA_RESTART a blocking call that can be interrupted returns with EINTR, so a
        // waiting loop gets to look at the queue instead of waiting on.
        EXPECT_EQ(now.sa_flags & SA_RESTART, 0) << signo;
    }
    // raise returns after the handler has run in this thread, so both signals are queued, in this
    // order, before the first take_signal.
    raise(SIGUSR2);
    raise(SIGUSR1);
    EXPECT_EQ(take_signal(), SIGUSR2);
    EXPECT_EQ(take_signal(), SIGUSR1);
    EXPECT_EQ(take_signal(), 0);

    for (int i = 0; i < 2; ++i)
        sigaction(signals[i], &saved[i], nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

} // namespace
