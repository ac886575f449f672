#pragma once

// The signals that steer appwatch. The handler only records them; the main
// loop logs and acts on them, since it is the only thread and the handler
// may interrupt it anywhere.

// Installs signal_handler for SIGINT, SIGTERM, SIGUSR1 and SIGUSR2, in that
// order, without SA_RESTART so that a signal cuts the tick's sleep short.
void install_signal_handlers();

// Records one signal for the main loop (async-signal-safe).
void signal_handler(int signo);

// True once SIGINT or SIGTERM has arrived.
bool stop_requested();

// The oldest recorded signal the loop has not taken yet, or 0.
int take_signal();
