#include "common/held_signals.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace held_signals {

namespace {

// The signals whose default action ends the process and that a handler may
// catch; the real-time ones come on top.
constexpr std::array ending_signals = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
    SIGSYS,
};

bool ends_process(int signo)
{
    if (signo >= SIGRTMIN && signo <= SIGRTMAX)
        return true;
    for (const int s : ending_signals) {
        if (s == signo)
            return true;
    }
    return false;
}

// Set when a section ended with such a signal pending: every signal stays
// held until end_run() gives back the mask from before that section.
bool holding = false;
sigset_t mask_at_end;

struct TempName {
    bool used = false;
    std::array<char, PATH_MAX> path{};
};
// Edited only with every signal held, so the handler never sees half a name.
std::array<TempName, temp_name_slots> temp_names;

// Whether a signal that ends the process is pending and would be delivered
// under `mask`. One that is ignored is dropped on delivery.
bool ending_signal_pending(const sigset_t& mask)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&pending, s) != 1 || sigismember(&mask, s) == 1 || !ends_process(s))
            continue;
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN)
            continue;
        return true;
    }
    return false;
}

// Removes the run's temporary files, then lets the signal end the process
// as its default action would (SA_RESETHAND has restored that already).
extern "C" void remove_temp_files_and_end(int signo)
{
    for (const TempName& n : temp_names) {
        if (n.used)
            (void)::unlink(n.path.data());
    }
    (void)::raise(signo);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signo);
    (void)sigprocmask(SIG_UNBLOCK, &just, nullptr);
}

} // namespace

void begin_run()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction remove {};
    remove.sa_handler = remove_temp_files_and_end;
    sigfillset(&remove.sa_mask);
    remove.sa_flags = SA_RESETHAND;
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGPIPE || !ends_process(s))
            continue;
        // A signal the caller ignores stays ignored (nohup); a handler set
        // up before the run, a sanitizer's for instance, stays in place.
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL)
            continue;
        (void)sigaction(s, &remove, nullptr);
    }
}

bool interrupted()
{
    return holding;
}

void end_run()
{
    // Nothing printed is lost to the signal.
    (void)std::fflush(nullptr);
    if (holding) {
        holding = false;
        (void)sigprocmask(SIG_SETMASK, &mask_at_end, nullptr);
    }
}

CriticalSection::CriticalSection(bool hold) : active_(hold)
{
    if (!active_)
        return;
    sigset_t all;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &before_);
}

CriticalSection::~CriticalSection()
{
    if (!active_)
        return;
    // Inside another section, or with a signal held already, before_ holds
    // everything: nothing is pending that it would let through.
    if (ending_signal_pending(before_)) {
        holding = true;
        mask_at_end = before_;
        return;
    }
    (void)sigprocmask(SIG_SETMASK, &before_, nullptr);
}

int add_temp_name(const char* name)
{
    const std::size_t length = std::strlen(name);
    for (int slot = 0; slot < temp_name_slots; ++slot) {
        TempName& n = temp_names[static_cast<std::size_t>(slot)];
        if (n.used)
            continue;
        if (length >= n.path.size())
            return -1;
        std::memcpy(n.path.data(), name, length + 1);
        n.used = true;
        return slot;
    }
    return -1;
}

void drop_temp_name(int slot)
{
    if (slot >= 0 && slot < temp_name_slots)
        temp_names[static_cast<std::size_t>(slot)].used = false;
}

} // namespace held_signals
