#pragma once

#include "tests/support/sim_unit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// A program started in the background so that a test can signal it while it
// runs. Its standard output and error are captured as they come; standard
// input is /dev/null, closed when asked, or the file stdin_path names (a
// FIFO the test feeds). A process still running when the object goes is
// killed.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      bool close_stdin = false, const std::string& stdin_path = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Stays known after the process has ended.
    pid_t pid() const { return pid_; }

    // Sends a signal; false when the process is gone.
    bool signal(int signo) const;

    // Whether the process is stopped (SIGSTOP and the like), from the state
    // /proc/<pid>/stat gives it.
    bool stopped() const;

    // Standard output captured so far.
    const std::string& out();

    // Waits until standard output holds `text` at least `count` times.
    bool wait_for_output(std::string_view text, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits for the end (killing the process after `timeout`) and gives its
    // status and everything it wrote.
    RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    // Reads what is there, waiting at most `timeout_ms`; false at the end of both streams.
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    bool running_ = false; // started and not yet reaped
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// Runs argv as run_program does, with `input` on its standard input
// through a FIFO: a stream, which cannot seek. Defined with
// BackgroundProcess.
RunResult run_program_fed(const std::vector<std::string>& argv, const std::vector<std::uint8_t>& input,
                          const std::vector<std::string>& env = {});

// The command line that starts program `argv[0]` on this machine: as it is,
// or through the emulator of a cross build (PROGRAM_EMULATOR, words
// separated by blanks), which then runs the program in its own process.
std::vector<std::string> program_command(const std::vector<std::string>& argv);

// Polls `done` until it holds or `timeout` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How often `text` occurs in `haystack`.
int count_of(std::string_view haystack, std::string_view text);
