// The signal holder, in child processes: which signals a critical section
// holds to the end of the run, which it lets go, and what a signal that
// ends the run removes first.

#include "common/held_signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit statuses of the children for what they saw before their end.
constexpr int went_on = 0;   // nothing held, the child went on to its end
constexpr int wrong = 3;     // the holder said otherwise than expected
constexpr int reported = 4;  // end_run() returned although a signal was held

struct HoldCase {
    const char* name;
    void (*child)(); // ends with _exit or by a signal
    int signal;      // the signal that ends the child, 0: it exits
    int status;      // its exit status otherwise
    bool reports;    // it got to report before the signal ended it
};

std::string report_name(pid_t pid)
{
    return "/tmp/held-signals-test." + std::to_string(pid) + ".reported";
}

// What the run does at its end: reports (a file here), then lets the held
// signal take effect.
[[noreturn]] void report_and_end()
{
    std::FILE* f = std::fopen(report_name(::getpid()).c_str(), "w");
    if (f)
        std::fclose(f);
    held_signals::end_run();
    _exit(reported);
}

void hold(int signo)
{
    const held_signals::CriticalSection section;
    std::raise(signo);
}

// A signal that ends the process waits for the run's report.
void ending_signal_is_held()
{
    hold(SIGUSR1);
    if (!held_signals::interrupted())
        _exit(wrong);
    report_and_end();
}

// One whose default is to be ignored does not stop the run (a child's end).
void ignored_by_default_goes_on()
{
    hold(SIGCHLD);
    _exit(held_signals::interrupted() ? wrong : went_on);
}

// Nor does one the caller ignores.
void ignored_by_the_caller_goes_on()
{
    std::signal(SIGUSR2, SIG_IGN);
    hold(SIGUSR2);
    _exit(held_signals::interrupted() ? wrong : went_on);
}

// Inside another section the inner one's end changes nothing; the outer
// one's holds the signal.
void nested_sections_hold_to_the_outer_end()
{
    {
        const held_signals::CriticalSection outer;
        hold(SIGTERM);
        if (held_signals::interrupted())
            _exit(wrong);
    }
    if (!held_signals::interrupted())
        _exit(wrong);
    report_and_end();
}

// A signal the caller blocked before the run stays its own.
void blocked_before_stays_blocked()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    hold(SIGALRM);
    _exit(held_signals::interrupted() ? wrong : went_on);
}

// A run ignores SIGPIPE: writing to a pipe without reader fails with EPIPE.
void broken_pipe_is_an_error()
{
    held_signals::begin_run();
    int fds[2];
    if (::pipe(fds) != 0)
        _exit(wrong);
    ::close(fds[0]);
    _exit(::write(fds[1], "x", 1) < 0 && errno == EPIPE ? went_on : wrong);
}

std::string temp_name()
{
    return "/tmp/held-signals-test." + std::to_string(::getpid());
}

// A signal that ends the run where nothing is held removes the names first.
void ending_signal_removes_temp_names()
{
    held_signals::begin_run();
    const std::string name = temp_name();
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (!f || held_signals::add_temp_name(name.c_str()) < 0)
        _exit(wrong);
    std::fclose(f);
    std::raise(SIGHUP);
    _exit(went_on);
}

// One the caller ignores stays ignored (nohup).
void ignored_signal_stays_ignored()
{
    std::signal(SIGHUP, SIG_IGN);
    held_signals::begin_run();
    std::raise(SIGHUP);
    _exit(went_on);
}

const HoldCase hold_cases[] = {
    {"EndingSignalIsHeld", ending_signal_is_held, SIGUSR1, 0, true},
    {"IgnoredByDefaultGoesOn", ignored_by_default_goes_on, 0, went_on, false},
    {"IgnoredByTheCallerGoesOn", ignored_by_the_caller_goes_on, 0, went_on, false},
    {"NestedSectionsHoldToTheOuterEnd", nested_sections_hold_to_the_outer_end, SIGTERM, 0, true},
    {"BlockedBeforeStaysBlocked", blocked_before_stays_blocked, 0, went_on, false},
    {"BrokenPipeIsAnError", broken_pipe_is_an_error, 0, went_on, false},
    {"EndingSignalRemovesTempNames", ending_signal_removes_temp_names, SIGHUP, 0, false},
    {"IgnoredSignalStaysIgnored", ignored_signal_stays_ignored, 0, went_on, false},
};

class HeldSignals : public testing::TestWithParam<HoldCase> {};

} // namespace

TEST_P(HeldSignals, EndAsExpected)
{
    const HoldCase& c = GetParam();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGHUP, SIGALRM, SIGPIPE})
            std::signal(s, SIG_DFL);
        c.child();
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status;
    }
    EXPECT_EQ(::access(report_name(pid).c_str(), F_OK) == 0, c.reports) << "reported before the signal took effect";
    ::unlink(report_name(pid).c_str());
    const std::string left = "/tmp/held-signals-test." + std::to_string(pid);
    EXPECT_NE(::access(left.c_str(), F_OK), 0) << left << " left behind";
    ::unlink(left.c_str());
}

INSTANTIATE_TEST_SUITE_P(Run, HeldSignals, testing::ValuesIn(hold_cases),
                         [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });
