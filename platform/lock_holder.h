#pragma once

namespace platform {

// The process that holds an flock on the file open as fd, as the kernel's
// lock table (/proc/locks) names it, or 0 when it names none or a process
// that has ended (a lock lives on in the descriptors of a holder's
// children). Waiters are not holders. The table is the kernel's on the
// simulated unit too: its locks are real ones on its files.
long lock_holder(int fd);

} // namespace platform
