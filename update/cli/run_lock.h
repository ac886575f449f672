#pragma once

#include "common/unique_fd.h"

// One writer at a time. A run that may write the flash or the boot
// environment holds an exclusive flock on the lock file from before it loads
// the environment until the process ends; a second such run never waits for
// it and ends at once, having read and written nothing (README, "One update
// run at a time"). Read-only runs take no lock.

// On the unit: /run is a tmpfs that the start-up mounts before any of the
// unit's software runs (it holds /run/rebooting as well), writable by root
// only, in RAM and empty after every boot. On the simulated unit it lies
// below $SIM_ROOT, as every path of the unit does.
inline constexpr const char* run_lock_path = "/run/upfw.lock";

// The lock is held by another run, or cannot be taken at all. Exit status
// 221; no result log (it belongs to the run in progress).
inline constexpr int run_locked = -35;

// Whether the command line asks for anything that may write: every option
// except --help, -v, --show and -l, up to the first option error (the parser
// applies nothing after it). Scans a copy of argv with the parser's option
// table; getopt_long is left to start afresh.
bool run_may_write(int argc, char* argv[]);

// When the command line may write, takes the lock into `lock` without
// waiting and returns 0; a run that cannot take it gets run_locked, after a
// line on stderr that says why (naming the holder's process id when it can)
// and the code's text. A read-only command line returns 0 and leaves `lock`
// empty. The holder's pid goes into the file once the lock is taken.
int lock_if_writing(int argc, char* argv[], UniqueFd& lock);
