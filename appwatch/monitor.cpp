/*
 * Drives the watchdog feed and the tkserver check from one loop. Each round of run() drains the
 * recorded signals, tests for a stop, then does one tick and sleeps. on_signal() and tick() share
 * pause_ticks_ and forward_pending_, through which a SIGUSR1 both reaches tkserver and suspends
 * the check. The pid file is turned into an answer by looking for the process's directory under
 * /proc.
 */
#include "appwatch/monitor.h"

#include "appwatch/log_line.h"
#include "appwatch/signals.h"
#include "appwatch/tk_watchdog.h"
#include "libtkstd.h"
#include "platform/clock.h"
#include "platform/unit_path.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

int process_alive(const char* pid_file)
{
    std::FILE* f = std::fopen(platform::unit_path(pid_file).c_str(), "rb");
    if (!f)
        return 0;
    char text[32] = {};
    bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read || text[0] == '\0')
        return 0;
    // Leading blanks skipped, no digits or no int gives 0, which names no process.
    errno = 0;
    long number = std::strtol(text, nullptr, 10);
    // The range is tested before the cast because long can be wider than int: 4294967297 would
    // otherwise be cut down to 1, a process that exists.
    int pid = (errno || number < INT_MIN || number > INT_MAX) ? 0 : static_cast<int>(number);
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/%d", pid);
    // For a process that is gone stat fails, so is_directory also prints a perror line before its
    // 0 comes back.
    return is_directory(proc);
}

int is_directory(const char* path)
{
    struct stat st {};
    if (::stat(platform::unit_path(path).c_str(), &st) != 0) {
        std::perror(path);
        return 0;
    }
    return (st.st_mode & S_IFMT) == S_IFDIR;
}

int printf_sys_up_time()
{
    // An unreadable /proc/uptime shows as 0 seconds.
    long s = 0;
    if (std::FILE* f = std::fopen(platform::unit_path("/proc/uptime").c_str(), "rb")) {
        char line[128] = {};
        char word[128] = {};
        if (std::fgets(line, sizeof line, f) && std::sscanf(line, "%127s ", word) == 1)
            s = std::strtol(word, nullptr, 10);
        std::fclose(f);
    }
    // Each remainder drops the larger units first: 93784 s gives 1 day, 2 hours, 3 minutes and 4
    // seconds.
    long days = s / 86400;
    long hours = s % 86400 / 3600;
    long minutes = s % 3600 / 60;
    long seconds = s % 60;
    error_line("printf_sys_up_time", "main", __LINE__,
               "#########System up time :%ldday %ldhour %ld minute %ld second##########", days, hours, minutes,
               seconds);
    return 0;
}

MonitorEnd Monitor::run()
{
    for (;;) {
        take_signals();
        if (stop_requested())
            break;
        if (!tick())
            return MonitorEnd::rebooting;
        platform::sleep_us(tick_us);
    }
    // A stop that came between taking the signals and the test gets its line.
    take_signals();
    return MonitorEnd::stopped;
}

void Monitor::take_signals()
{
    for (int signo; (signo = take_signal()) != 0;)
        on_signal(signo);
}

void Monitor::on_signal(int signo)
{
    int pid = static_cast<int>(getpid());
    std::printf("[%s %d] recv signal %d==func:%s file:%s line:%d\n", log_time().data(), pid, signo,
                "signal_handler", "main", __LINE__);
    if (signo == SIGUSR1) {
        std::printf("[%s %d] user1 signal.==func:%s file:%s line:%d\n", log_time().data(), pid, "signal_handler",
                    "main", __LINE__);
        forward_pending_ = true;
    } else if (signo == SIGUSR2) {
        std::printf("[%s %d] user2 signal.==func:%s file:%s line:%d\n", log_time().data(), pid, "signal_handler",
                    "main", __LINE__);
        // Ends the suspension early, so the forward_if_due() below passes on a waiting SIGUSR1 at
        // once.
        pause_ticks_ = 0;
    }
    forward_if_due();
}

void Monitor::forward_if_due()
{
    if (!forward_pending_ || pause_ticks_ != 0)
        return;
    tk_system("killall -USR1 tkserver");
    pause_ticks_ = suspension_ticks;
    forward_pending_ = false;
}

bool Monitor::tick()
{
    // Counting round keeps every multiple of 50 and 600 and never overflows.
    tick_ = tick_ % check_ticks + 1;
    if (tick_ % keepalive_ticks == 0)
        wdt_keepalive();
    if (tick_ % check_ticks == 0 && pause_ticks_ == 0 && !process_alive("/tmp/tkserver")) {
        error_line("main", "main", __LINE__, "tkserver die.");
        error_line("main", "main", __LINE__, "tkserver die! reboot now...");
        printf_sys_up_time();
        // The & puts the command in the background, so the shell need not wait for it; the false
        // then makes run() end as rebooting.
        tk_system("reboot &");
        return false;
    }
    // Counted down after the check, so the tick that ends a suspension does not check yet, and a
    // waiting SIGUSR1 starts the next suspension before a check can come between.
    if (pause_ticks_ > 0)
        --pause_ticks_;
    forward_if_due();
    return true;
}
