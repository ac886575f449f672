/*
 * Drives the start, keepalive and stop calls of the watchdog against a simulated unit. A case
 * prepares files in the unit (configuration, failing device requests, reboot marker), makes the
 * calls, and then compares the return value, the printed text and the device trace. The calls take
 * no handle, so whether the device is open is state outside the fixture; stopping after each case
 * keeps it from reaching the next one.
 */
#include "appwatch/tk_watchdog.h"
#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Only the time, the number after it and the source line may vary. Cases use regex_match, which
// needs the whole output to fit, so a second log line or extra text fails the test.
const std::regex closed_line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d+\] ======== watchdog=no watch dog closed! )"
                             R"(============func:read_watchdog_conf file:tk_watchdog line:\d+\n)");

class WatchdogTest : public testing::Test {
protected:
    // An empty file is enough to make the device present; the case that needs it missing removes
    // it again.
    void SetUp() override { unit.write_file("/dev/watchdog", ""); }
    // Also runs after cases that never started the watchdog, so stopping an idle one must be
    // harmless.
    void TearDown() override { wdt_stop(); }

    // wdt_start with its output swallowed.
    int start()
    {
        // Only stdout is swallowed, so a case can capture stderr around this call. GoogleTest
        // permits one stdout capture at a time: don't call this while another is active.
        CaptureStdout();
        int r = wdt_start();
        GetCapturedStdout();
        return r;
    }
    std::string trace() const { return unit.read_file("/dev/watchdog.log"); }

    SimUnit unit;
};

TEST_F(WatchdogTest, ConfigurationLinesThatDisableAndThatDoNot)
{
    struct Case {
        const char* conf;
        int allowed;
    };
    const std::string long_prefix(63, 'x');
    // The key is case-sensitive and must begin the line after optional spaces; a leading tab or
    // '#' defeats it. '=', ':' or a space may separate it from the value, of which only the first
    // two letters count, in either case: "nothing" disables, "n" does not.
    for (const Case& c : {
             Case{"watchdog=no\n", 0},
             Case{"watchdog=NO\n", 0},
             Case{"watchdog=No", 0},
             Case{"watchdog:no\n", 0},
             Case{"watchdog=nothing\n", 0},
             Case{"   watchdog=no   \n", 0},
             Case{"other=1\nwatchdog no\nlast=2\n", 0},
             Case{"watchdog=yes\n", 1},
             Case{"Watchdog=no\n", 1},
             Case{"#watchdog=no\n", 1},
             Case{"watchdog=n\n", 1},
             Case{"watchdog\n", 1},
             Case{"watchdog=\n", 1},
             Case{" \twatchdog=no\n", 1},
             Case{"", 1},
         }) {
        unit.write_file("/mnt/nand/watchdog.conf", c.conf);
        CaptureStdout();
        int allowed = read_watchdog_conf();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(allowed, c.allowed) << '"' << c.conf << '"';
        // An allowing file prints nothing even when empty, unlike a missing file, which is
        // reported.
        if (c.allowed)
            EXPECT_EQ(out, "") << '"' << c.conf << '"';
        else
            EXPECT_TRUE(std::regex_match(out, closed_line)) << '"' << c.conf << "\" printed " << out;
    }
}

TEST_F(WatchdogTest, LongLineIsTestedPieceByPiece)
{
    // The second 63-character piece of this line starts with the key.
    unit.write_file("/mnt/nand/watchdog.conf", std::string(63, 'x') + "watchdog=no\n");
    CaptureStdout();
    EXPECT_EQ(read_watchdog_conf(), 0);
    GetCapturedStdout();

    // With 62 fill characters the first piece takes the 'w' as well, so the second starts with
    // "atchdog=no" and nothing matches.
    unit.write_file("/mnt/nand/watchdog.conf", std::string(62, 'x') + "watchdog=no\n");
    EXPECT_EQ(read_watchdog_conf(), 1);
}

TEST_F(WatchdogTest, TwoDisablingLinesGiveOneLogLine)
{
    unit.write_file("/mnt/nand/watchdog.conf", "watchdog=no\nwatchdog=NO\n");
    CaptureStdout();
    EXPECT_EQ(wdt_start(), -1);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, closed_line)) << out;
    EXPECT_FALSE(unit.exists("/dev/watchdog.log")) << "the device is never opened";
}

TEST_F(WatchdogTest, MissingConfigurationAllowsAndStartArmsWith45Seconds)
{
    CaptureStdout();
    EXPECT_EQ(wdt_start(), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "\n =======open watchdog conf failed ===== \n\n ===== watchdog start 1111111 =========== \n");
    EXPECT_EQ(trace(), "open\nsettimeout 45\ngettimeout\n");
}

TEST_F(WatchdogTest, SecondStartChangesNothingAndReadsNoConfiguration)
{
    EXPECT_EQ(start(), 0);
    // If the second start read this file, it would print the closed line and return -1 instead of
    // 1.
    unit.write_file("/mnt/nand/watchdog.conf", "watchdog=no\n");
    CaptureStdout();
    EXPECT_EQ(wdt_start(), 1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(trace(), "open\nsettimeout 45\ngettimeout\n");
}

TEST_F(WatchdogTest, NoDeviceFailsTheStart)
{
    unit.remove("/dev/watchdog");
    // A readable configuration keeps the message about a missing one out of the expected output.
    unit.write_file("/mnt/nand/watchdog.conf", "watchdog=yes\n");
    CaptureStdout();
    EXPECT_EQ(wdt_start(), -1);
    EXPECT_EQ(GetCapturedStdout(), "\n ===== watchdog start 1111111 =========== \nwatchdog open failed");
    wdt_keepalive();
    // The trace records the attempt to open, although it failed.
    EXPECT_EQ(trace(), "open\n") << "nothing is fed or closed";
}

TEST_F(WatchdogTest, TimeoutRequestsThatFailLeaveTheDeviceOpenAndFed)
{
    unit.write_file("/dev/watchdog.fail", "settimeout\ngettimeout\n");
    CaptureStderr();
    EXPECT_EQ(start(), 0);
    // One line for each refused request: the second is still made after the first fails, and the
    // start succeeds.
    EXPECT_EQ(GetCapturedStderr(), "ioctl: Input/output error\nioctl: Input/output error\n");
    wdt_keepalive();
    wdt_stop();
    EXPECT_EQ(trace(), "open\nsettimeout 45\ngettimeout\nkeepalive\nclose\n");
}

TEST_F(WatchdogTest, KeepaliveFeedsTheDevice)
{
    wdt_keepalive();
    EXPECT_FALSE(unit.exists("/dev/watchdog.log")) << "not started: nothing to feed";
    ASSERT_EQ(start(), 0);
    CaptureStdout();
    wdt_keepalive();
    wdt_keepalive();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(trace(), "open\nsettimeout 45\ngettimeout\nkeepalive\nkeepalive\n");
}

TEST_F(WatchdogTest, RebootUnderWayWithholdsKeepalives)
{
    ASSERT_EQ(start(), 0);
    unit.write_file("/run/rebooting", "");
    // With this failure armed, a keepalive that slipped through would show up twice, in the trace
    // and as a printed failure.
    unit.write_file("/dev/watchdog.fail", "keepalive\n");
    CaptureStdout();
    wdt_keepalive();
    EXPECT_EQ(GetCapturedStdout(), "") << "no failure line either";
    EXPECT_EQ(trace(), "open\nsettimeout 45\ngettimeout\n");
}

TEST_F(WatchdogTest, FailedKeepaliveIsReportedAndTriedAgainNextTime)
{
    ASSERT_EQ(start(), 0);
    unit.write_file("/dev/watchdog.fail", "keepalive\n");
    CaptureStdout();
    wdt_keepalive();
    std::string out = GetCapturedStdout();
    std::smatch m;
    // The descriptor number depends on what the process has open, so any digits are accepted.
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\n ===== watchdog keep alive faield, fd:\[(\d+)\], )"
                                                    R"(ret:\[-1\] ======== \n)")))
        << out;
    unit.remove("/dev/watchdog.fail");
    CaptureStdout();
    wdt_keepalive();
    EXPECT_EQ(GetCapturedStdout(), "");
    // No close or second open between the two keepalives: a failure leaves the device open.
    EXPECT_EQ(trace(), "open\nsettimeout 45\ngettimeout\nkeepalive\nkeepalive\n");
}

TEST_F(WatchdogTest, StopClosesOnceAndAllowsAFreshStart)
{
    ASSERT_EQ(start(), 0);
    wdt_stop();
    wdt_stop();
    EXPECT_EQ(trace(), "open\nsettimeout 45\ngettimeout\nclose\n");
    // A disabling file tells the outcomes apart: 1 would mean the stop left the watchdog marked as
    // started, -1 means the file was read.
    unit.write_file("/mnt/nand/watchdog.conf", "watchdog=no\n");
    EXPECT_EQ(start(), -1) << "the configuration is read again at each start";
}

} // namespace
