#include "tests/support/deliverable_signal.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void ignore_signal(int) {}

// The status of a child that raises signo in itself: unblocked with its
// default action, or blocked with a handler, as a program that holds it.
int raised_status(int signo, bool blocked)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::signal(signo, blocked ? ignore_signal : SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        ::sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
        (void)std::raise(signo);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

} // namespace

bool signal_deliverable(int signo)
{
    const int status = raised_status(signo, false);
    return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

bool signal_holdable(int signo)
{
    const int status = raised_status(signo, true);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool programs_emulated() { return PROGRAM_EMULATOR[0] != '\0'; }
