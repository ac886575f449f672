#pragma once

// The liveness monitor of appwatch: a 100 ms tick that feeds the watchdog,
// checks tkserver through its pid file and reboots the unit when it died.

// 1 when the process whose id starts the pid file (a unit path) exists.
int process_alive(const char* pid_file);

// 1 when the unit path names a directory; perror with the path when it
// cannot be examined.
int is_directory(const char* path);

// Reports the system's up time as an error line; 0.
int printf_sys_up_time();

enum class MonitorEnd { stopped, rebooting };

class Monitor {
public:
    static constexpr int keepalive_ticks = 50;     // about 5 s against a 45 s timeout
    static constexpr int check_ticks = 600;        // about 60 s
    static constexpr int suspension_ticks = 1800;  // about 3 minutes after a SIGUSR1
    static constexpr unsigned long tick_us = 100000;

    // Ticks until SIGINT or SIGTERM (stopped) or until tkserver was found
    // dead and the reboot is started (rebooting). Neither starts nor stops
    // the watchdog.
    MonitorEnd run();

    // Logs and carries out one received signal. A SIGUSR1 is passed on to
    // tkserver once no suspension runs; several that wait for the same
    // suspension to end are passed on once.
    void on_signal(int signo);

    // One tick without its sleep. False when tkserver was found dead and
    // the reboot has been started.
    [[nodiscard]] bool tick();

    int pause_ticks() const { return pause_ticks_; }

private:
    void take_signals();
    void forward_if_due();

    int tick_ = 0;            // 1..check_ticks, round and round
    int pause_ticks_ = 0;     // liveness checks are suspended while above 0
    bool forward_pending_ = false;
};
