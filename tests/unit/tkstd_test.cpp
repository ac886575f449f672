/*
 * Checks small helper functions against a simulated unit whose files stand in for the device's
 * own. Tests that touch files build their own SimUnit, plant or remove a file, call the helper and
 * compare its result or the log it leaves. The string and time tests work on local buffers alone.
 * The time test changes the process-wide TZ variable, so it puts the old value back before it
 * ends.
 */
#include "libtkstd/tkstd.h"
#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

TEST(TkDebugMask, ReadFromTheUnitAtEveryCall)
{
    SimUnit unit;
    EXPECT_EQ(debug_get_mask(), 1) << "no file";
    struct Case {
        const char* text;
        int mask;
    };
    // All cases share one unit and only the file's text changes, so a cached mask would fail. Text
    // that is empty, has trailing letters or overflows an int gives 1, as a missing file does.
    for (const Case& c : {Case{"0\n", 0}, Case{"5", 5}, Case{" 12 \n", 12}, Case{"-1\n", -1}, Case{"", 1},
                          Case{"junk\n", 1}, Case{"3x\n", 1}, Case{"99999999999\n", 1}}) {
        unit.write_file("/etc/tk_debug_mask", c.text);
        EXPECT_EQ(debug_get_mask(), c.mask) << '"' << c.text << '"';
    }
}

TEST(TkIsReboot, TrueWhileTheMarkerExists)
{
    SimUnit unit;
    EXPECT_EQ(tk_is_reboot(), 0);
    unit.write_file("/run/rebooting", "");
    EXPECT_NE(tk_is_reboot(), 0);
    unit.remove("/run/rebooting");
    EXPECT_EQ(tk_is_reboot(), 0);
}

TEST(TkStringStrip, StripsBothEndsInPlaceAndZeroesTheRest)
{
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"  watchdog=no  ", "watchdog=no"}, Case{"watchdog=no\n", "watchdog=no\n"},
                          Case{"   ", ""}, Case{"", ""}, Case{"a b", "a b"}, Case{" \tx", "\tx"}}) {
        std::array<char, 64> line{};
        std::strcpy(line.data(), c.in);
        EXPECT_EQ(tk_string_strip(line.data(), ' '), line.data());
        EXPECT_STREQ(line.data(), c.out) << '"' << c.in << '"';
        for (std::size_t i = std::strlen(c.out); i < line.size(); ++i)
            ASSERT_EQ(line[i], '\0') << '"' << c.in << "\" at " << i;
    }
}

TEST(TkStringStrip, TouchesNothingPastTheTerminator)
{
    std::array<char, 16> line;
    line.fill('#');
    std::strcpy(line.data(), "  x  ");
    tk_string_strip(line.data(), ' ');
    // "  x  " and its terminator fill 6 bytes: these become x and five zeros, and the ten # behind
    // them must survive. The explicit length 16 keeps the zeros in the expected string.
    EXPECT_EQ(std::string(line.data(), line.size()), std::string("x\0\0\0\0\0##########", 16));
}

TEST(TkTime, TextsOfSecondsAndOfNow)
{
    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();

    std::array<char, 32> text{};
    // 90061 is 86400 + 3600 + 60 + 1: one day, one hour, one minute and one second after the
    // epoch.
    time_to_string(90061, text.data());
    EXPECT_STREQ(text.data(), "1970-01-02 01:01:01");

    std::array<char, 32> now{};
    time_to_string_ms(now.data());
    EXPECT_TRUE(std::regex_match(now.data(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << now.data();

    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(TkLog, AppendsLevelAndMessageToTheSystemLog)
{
    SimUnit unit;
    _tk_log("ERR:", "first==func:main file:main line:1\n");
    _tk_log("ERR:", "second\n");
    EXPECT_EQ(unit.read_file("/var/log/tk.log"), "ERR:first==func:main file:main line:1\nERR:second\n");
}

TEST(TkSystem, RunsTheLineThroughTheUnitsShell)
{
    SimUnit unit;
    unit.write_file("/commands.fail", "killall\n");
    EXPECT_EQ(tk_system("reboot &"), 0);
    EXPECT_NE(tk_system("killall -USR1 tkserver"), 0);
    EXPECT_EQ(unit.read_file("/commands.log"), "reboot &\nkillall -USR1 tkserver\n");
}
