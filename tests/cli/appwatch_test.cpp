/*
 * Runs the watchdog program against a simulated unit whose files stand for the device, the uptime
 * and the server process. The program feeds the device every 50 ticks and checks tkserver every
 * 600 ticks, and a dead server leads to a reboot command. The tests read the results from the
 * program's output and from the unit's device, command and message logs. Time is scaled down, so
 * tests that send signals first wait for a trace entry or an output line proving that the program
 * has reached the wanted state.
 */
#include "tests/support/background_process.h"
#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

using namespace std::chrono_literals;

namespace {

// The first line appears only when there is no watchdog.conf, which is how SetUp leaves the unit.
const std::string start_lines =
    "\n =======open watchdog conf failed ===== \n\n ===== watchdog start 1111111 =========== \n";
// The uptime follows from the 90061 seconds in SetUp: 86400 + 3600 + 60 + 1 is one day, one hour,
// one minute and one second.
const std::string death_lines =
    "[ERR:T P] \033[0;31mtkserver die.\033[0;39m ==func:main file:main line:N\n"
    "[ERR:T P] \033[0;31mtkserver die! reboot now...\033[0;39m ==func:main file:main line:N\n"
    "[ERR:T P] \033[0;31m#########System up time :1day 1hour 1 minute 1 second##########\033[0;39m "
    "==func:printf_sys_up_time file:main line:N\n";
// The same three messages as in death_lines, but the log file gets them without time stamp,
// process id and colour codes.
const std::string death_log_entries =
    "ERR:tkserver die.==func:main file:main line:N\n"
    "ERR:tkserver die! reboot now...==func:main file:main line:N\n"
    "ERR:#########System up time :1day 1hour 1 minute 1 second##########==func:printf_sys_up_time file:main "
    "line:N\n";
// What the device records while it is being opened and set up, before the first keepalive.
const std::string armed = "open\nsettimeout 45\ngettimeout\n";

// Time stamps, the process id (any, when pid is 0) and source line numbers
// replaced by T, P and N.
std::string normalised(const std::string& text, pid_t pid = 0)
{
    // Has to come first: the process id is found by the "T " this leaves in front of it.
    // Milliseconds are optional.
    std::string s = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3})?)"), "T");
    // With a pid given, only that number is replaced, so a line printed under another process id
    // stays different and fails the comparison.
    s = std::regex_replace(s, std::regex("T " + (pid ? std::to_string(pid) : std::string(R"(\d+)")) + "\\]"), "T P]");
    return std::regex_replace(s, std::regex(R"(line:\d+)"), "line:N");
}

std::string repeated(const std::string& text, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += text;
    return s;
}

std::string signal_lines(int signo)
{
    std::string s = "[T P] recv signal " + std::to_string(signo) + "==func:signal_handler file:main line:N\n";
    if (signo == SIGUSR1)
        s += "[T P] user1 signal.==func:signal_handler file:main line:N\n";
    if (signo == SIGUSR2)
        s += "[T P] user2 signal.==func:signal_handler file:main line:N\n";
    return s;
}

class AppwatchCli : public testing::Test {
protected:
    // The device exists but there is no /tmp/tkserver, so the server counts as dead unless a test
    // calls server_alive.
    void SetUp() override
    {
        unit.write_file("/dev/watchdog", "");
        unit.write_file("/proc/uptime", "90061.52 170000.10\n");
    }

    // The server is alive when the pid in its file has a directory under /proc; both are needed.
    void server_alive()
    {
        unit.write_file("/tmp/tkserver", "77\n");
        unit.make_dir("/proc/77");
    }

    // 100 ms ticks last 1/scale of that.
    static std::vector<std::string> scaled(int scale) { return {"SIM_TIME_SCALE=" + std::to_string(scale)}; }

    int keepalives() const { return count_of(unit.read_file("/dev/watchdog.log"), "keepalive\n"); }
    int forwardings() const { return count_of(unit.read_file("/commands.log"), "killall -USR1 tkserver\n"); }
    // True once the whole opening sequence is in the trace, so a signal sent after it arrives with
    // the watchdog running.
    bool armed_now() const { return unit.read_file("/dev/watchdog.log").starts_with(armed); }

    SimUnit unit;
};

TEST_F(AppwatchCli, DisabledWatchdogEndsAtOnceWithoutWatching)
{
    // The setting appears twice, but the message is expected once: reading stops at the first
    // match.
    unit.write_file("/mnt/nand/watchdog.conf", "# camera settings\nwatchdog=no\nwatchdog=no\n");
    RunResult r = run_program({APPWATCH_SIM}, scaled(1000));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(normalised(r.out),
              "[T P] ======== watchdog=no watch dog closed! ============func:read_watchdog_conf file:tk_watchdog "
              "line:N\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(unit.exists("/dev/watchdog.log"));
    EXPECT_FALSE(unit.exists("/commands.log"));
}

TEST_F(AppwatchCli, MissingDeviceEndsAtOnceWithoutWatching)
{
    unit.remove("/dev/watchdog");
    RunResult r = run_program({APPWATCH_SIM}, scaled(1000));
    EXPECT_EQ(r.status, 255);
    // No line end follows the last message, and nothing was armed, so no reboot is asked for.
    EXPECT_EQ(r.out, start_lines + "watchdog open failed");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(unit.exists("/commands.log"));
}

TEST_F(AppwatchCli, DeadServerAtTheFirstCheckRebootsTheUnit)
{
    struct Case {
        const char* pid_file; // nullptr: none
        const char* err;
    };
    // The case without a pid file must come first, because the later ones leave theirs on the
    // unit.
    for (const Case& c : {Case{nullptr, ""}, Case{"4242\n", "/proc/4242: No such file or directory\n"},
                          Case{"", ""}}) {
        SCOPED_TRACE(c.pid_file ? c.pid_file : "(no pid file)");
        if (c.pid_file)
            unit.write_file("/tmp/tkserver", c.pid_file);
        // A directory for the neighbouring pid must not make 4242 look alive.
        unit.make_dir("/proc/4243");
        RunResult r = run_program({APPWATCH_SIM}, scaled(1000));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(normalised(r.out), start_lines + death_lines);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(unit.read_file("/commands.log"), "reboot &\n");
        EXPECT_EQ(normalised(unit.read_file("/var/log/tk.log")), death_log_entries);
        // Fed every 50 ticks up to the check at 600, and left open.
        EXPECT_EQ(unit.read_file("/dev/watchdog.log"), armed + repeated("keepalive\n", 12));
        // The next round compares these files as a whole, so entries of this one must not remain.
        for (const char* f : {"/commands.log", "/var/log/tk.log", "/dev/watchdog.log"})
            unit.remove(f);
    }
}

TEST_F(AppwatchCli, DebugMaskZeroSilencesErrorLinesButNotTheReboot)
{
    // Mask 0 removes the death lines from both the output and the log file, while the reboot
    // command is still given.
    unit.write_file("/etc/tk_debug_mask", "0\n");
    RunResult r = run_program({APPWATCH_SIM}, scaled(1000));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, start_lines);
    EXPECT_EQ(unit.read_file("/commands.log"), "reboot &\n");
    EXPECT_FALSE(unit.exists("/var/log/tk.log"));
}

TEST_F(AppwatchCli, FailedKeepalivesAreReportedEachTime)
{
    unit.write_file("/mnt/nand/watchdog.conf", "watchdog=yes\n");
    // Makes each keepalive fail. The program reports it and carries on, so all 12 feeds before the
    // check at tick 600 leave a line.
    unit.write_file("/dev/watchdog.fail", "keepalive\n");
    RunResult r = run_program({APPWATCH_SIM}, scaled(1000));
    EXPECT_EQ(r.status, 0);
    // The descriptor number depends on what the test's own parent left open.
    std::string out = std::regex_replace(normalised(r.out), std::regex(R"(fd:\[\d+\])"), "fd:[F]");
    EXPECT_EQ(out, "\n ===== watchdog start 1111111 =========== \n" +
                       repeated("\n ===== watchdog keep alive faield, fd:[F], ret:[-1] ======== \n", 12) +
                       death_lines);
}

TEST_F(AppwatchCli, StopSignalsCloseTheWatchdogAndEndWithStatusZero)
{
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        server_alive();
        BackgroundProcess appwatch({APPWATCH_SIM}, scaled(1000));
        // ASSERT rather than EXPECT, since the waits and signals below make no sense without a
        // running process.
        ASSERT_TRUE(appwatch.started());
        // Past the checks at ticks 600 and 1200, which find tkserver alive.
        ASSERT_TRUE(wait_until([&] { return keepalives() >= 26; }));
        ASSERT_TRUE(appwatch.signal(signo));
        RunResult r = appwatch.wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(normalised(r.out, appwatch.pid()), start_lines + signal_lines(signo));
        EXPECT_EQ(r.err, "");
        std::string trace = unit.read_file("/dev/watchdog.log");
        EXPECT_TRUE(trace.starts_with(armed + "keepalive\n")) << trace;
        // Here the device is closed, unlike after a dead server, where the trace ends with a
        // keepalive.
        EXPECT_TRUE(trace.ends_with("keepalive\nclose\n")) << trace;
        EXPECT_FALSE(unit.exists("/commands.log")) << "no reboot, nothing forwarded";
        EXPECT_FALSE(unit.exists("/var/log/tk.log"));
        // Otherwise the second round would count the old keepalives and send its signal too early.
        unit.remove("/dev/watchdog.log");
    }
}

TEST_F(AppwatchCli, DescriptorZeroIsAnOpenDevice)
{
    // The failure message is the only output that shows the descriptor number.
    unit.write_file("/dev/watchdog.fail", "keepalive\n");
    server_alive();
    // With stdin closed, 0 is the lowest free descriptor and open returns it. A test for "greater
    // than 0" would take the device for closed.
    BackgroundProcess appwatch({APPWATCH_SIM}, scaled(1000), /*close_stdin=*/true);
    ASSERT_TRUE(appwatch.wait_for_output("keep alive faield"));
    ASSERT_TRUE(appwatch.signal(SIGTERM));
    RunResult r = appwatch.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n ===== watchdog keep alive faield, fd:[0], ret:[-1] ======== \n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(unit.read_file("/dev/watchdog.log").ends_with("keepalive\nclose\n"));
}

TEST_F(AppwatchCli, SignalUser1SuspendsTheChecks)
{
    // tkserver is down from the start, but the signal comes before the first
    // check: the checks at 600, 1200 and 1800 are skipped, 2400 reboots.
    BackgroundProcess appwatch({APPWATCH_SIM}, scaled(200));
    ASSERT_TRUE(wait_until([&] { return armed_now(); }));
    ASSERT_TRUE(appwatch.signal(SIGUSR1));
    RunResult r = appwatch.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(normalised(r.out, appwatch.pid()), start_lines + signal_lines(SIGUSR1) + death_lines);
    EXPECT_EQ(unit.read_file("/commands.log"), "killall -USR1 tkserver\nreboot &\n");
    // 2400 ticks at one keepalive per 50 make 48: the suspension stops the checks but not the
    // feeding.
    EXPECT_EQ(keepalives(), 48);
}

TEST_F(AppwatchCli, SignalUser1DuringASuspensionWaitsWhileKeepalivesGoOn)
{
    // Keeps a check that falls after the end of the suspension from rebooting the unit.
    server_alive();
    // A tick lasts 1 ms here, so the suspension of 1800 ticks is long enough to act within it.
    BackgroundProcess appwatch({APPWATCH_SIM}, scaled(100));
    ASSERT_TRUE(wait_until([&] { return armed_now(); }));

    ASSERT_TRUE(appwatch.signal(SIGUSR1));
    // The first signal must be handled before the second is sent, since two pending signals of the
    // same kind merge into one.
    ASSERT_TRUE(wait_until([&] { return forwardings() == 1; })) << "forwarded at once";
    int fed = keepalives();
    ASSERT_TRUE(appwatch.signal(SIGUSR1));
    // Waits for the second occurrence of the text, which shows that the second signal has been
    // received and not just sent.
    ASSERT_TRUE(appwatch.wait_for_output("user1 signal.", 2));
    ASSERT_TRUE(wait_until([&] { return keepalives() >= fed + 3; })) << "keepalives go on";
    EXPECT_EQ(forwardings(), 1) << "waits for the suspension (1800 ticks) to end";

    // SIGUSR2 ends the suspension: the waiting signal goes through.
    ASSERT_TRUE(appwatch.signal(SIGUSR2));
    ASSERT_TRUE(wait_until([&] { return forwardings() == 2; }));
    ASSERT_TRUE(appwatch.signal(SIGTERM));
    RunResult r = appwatch.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(normalised(r.out, appwatch.pid()), start_lines + signal_lines(SIGUSR1) + signal_lines(SIGUSR1) +
                                                     signal_lines(SIGUSR2) + signal_lines(SIGTERM));
    // Exactly two forwardings and no reboot: the delayed signal is neither lost nor repeated.
    EXPECT_EQ(unit.read_file("/commands.log"), "killall -USR1 tkserver\nkillall -USR1 tkserver\n");
    EXPECT_TRUE(unit.read_file("/dev/watchdog.log").ends_with("close\n"));
}

} // namespace
