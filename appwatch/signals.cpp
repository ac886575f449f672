#include "appwatch/signals.h"

#include <array>
#include <csignal>

namespace {

constexpr std::array<int, 4> handled_signals{SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

volatile std::sig_atomic_t stop_flag = 0;

// Signals in order of arrival, for the loop to log and act on. Only the
// handler moves the head and only the loop the tail; the handler masks the
// other handled signals, so it never interrupts itself. Should more arrive
// within one tick than the queue holds, the extra ones are dropped (a stop
// still takes effect through stop_flag).
constexpr int queue_size = 16;
volatile std::sig_atomic_t queue[queue_size];
volatile std::sig_atomic_t queue_head = 0;
volatile std::sig_atomic_t queue_tail = 0;

} // namespace

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    for (int signo : handled_signals)
        sigaddset(&action.sa_mask, signo);
    action.sa_flags = 0;
    for (int signo : handled_signals)
        sigaction(signo, &action, nullptr);
}

void signal_handler(int signo)
{
    if (signo == SIGINT || signo == SIGTERM)
        stop_flag = 1;
    int head = queue_head;
    int next = (head + 1) % queue_size;
    if (next == queue_tail)
        return;
    queue[head] = signo;
    queue_head = next;
}

bool stop_requested()
{
    return stop_flag != 0;
}

int take_signal()
{
    int tail = queue_tail;
    if (tail == queue_head)
        return 0;
    int signo = queue[tail];
    queue_tail = (tail + 1) % queue_size;
    return signo;
}
