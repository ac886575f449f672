#pragma once

#include <csignal>

// The signals of one run of a program that writes flash, in one place.
//
// A run starts with begin_run(): SIGPIPE is ignored from then on (a write to
// a reader that has gone fails with EPIPE and changes nothing else), and a
// signal that ends the process by default removes the run's temporary files
// first. A CriticalSection holds every signal that can be blocked while it
// lives. One that would end the process and arrived meanwhile stays held
// when the section ends: the run is then interrupted(), stops at its next
// step and reports what was done, and end_run() lets the signal take its
// usual effect.
namespace held_signals {

void begin_run();

// A signal that ends the process waits until the run has reported.
bool interrupted();

// Flushes stdio and gives back the signal mask the run started with: a
// held signal ends the process here, as its default action does.
void end_run();

// begin_run() and end_run() around the scope of one run.
class Run {
public:
    Run() { begin_run(); }
    ~Run() { end_run(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
};

// Work that must not be left half done: the boot loader's erase to its
// read-back, an environment save. Sections nest.
class CriticalSection {
public:
    explicit CriticalSection(bool hold = true);
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    bool active_;
    sigset_t before_{};
};

// Every blockable signal held around work that is short and may not be
// split, such as making a file and naming it for removal; one that arrived
// takes effect at once afterwards (unless a section holds it).
template <class Work>
auto with_all_held(Work work)
{
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    struct Restore {
        const sigset_t& mask;
        ~Restore() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    return work();
}

// The names a terminating signal removes, at most temp_name_slots at once.
// Add a name as its file is made and drop it as the file is removed or
// renamed, both inside with_all_held, so that no signal falls in between.
inline constexpr int temp_name_slots = 8;
// The slot, or -1 when the name is too long or every slot is taken.
int add_temp_name(const char* name);
void drop_temp_name(int slot);

} // namespace held_signals
