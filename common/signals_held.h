#pragma once

#include <csignal>

// Holds back the termination signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT)
// while it lives: one that arrives stays pending and takes its usual effect
// when the holder goes out of scope. A holder inside another keeps them held
// until the outer one ends. For work that must not be left half done.
class TerminationSignalsHeld {
public:
    explicit TerminationSignalsHeld(bool hold = true) : active_(hold)
    {
        if (!active_)
            return;
        sigset_t held;
        sigemptyset(&held);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            sigaddset(&held, s);
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~TerminationSignalsHeld()
    {
        if (active_)
            sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    bool active_;
    sigset_t before_{};
};
