#pragma once

#include "common/unique_fd.h"

// One writer at a time. A run that may write the flash or the boot
// environment holds an exclusive flock on the environment's first device
// (env_first_device) from before it loads the environment until the process
// ends; a second such run never waits for it and ends at once, having read
// and written nothing (README, "One update run at a time"). Read-only runs
// take no lock. Every unit has the device, so there is no file to create,
// to leave behind or to plant, and no directory the lock depends on; a unit
// without it (no environment) locks /dev instead.

// The lock is held by another run, or cannot be taken at all. Exit status
// 221; no result log (it belongs to the run in progress).
inline constexpr int run_locked = -35;

// When the run may write (RunPlan::writes), takes the lock into `lock`
// without waiting and returns 0; a run that cannot take it gets run_locked,
// after a line on stderr that says why (naming the holder's process id when
// the kernel's lock table does) and the code's text. A read-only run returns
// 0 and leaves `lock` empty.
int lock_if_writing(bool may_write, UniqueFd& lock);
