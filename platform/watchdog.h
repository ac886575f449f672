#pragma once

namespace platform {

// The hardware watchdog "/dev/watchdog". Every call returns what the kernel
// call would: -1 with errno on failure. The descriptor is the caller's to
// close with watchdog_close.

// Opens the device read-write; the descriptor, or -1.
int watchdog_open();

// WDIOC_SETTIMEOUT: asks for `seconds`; the driver may store what it chose.
int watchdog_set_timeout(int fd, int& seconds);

// WDIOC_GETTIMEOUT: the timeout the device runs with.
int watchdog_get_timeout(int fd, int& seconds);

// WDIOC_KEEPALIVE.
int watchdog_keepalive(int fd);

// Closes without the magic character, so the timer stays armed.
int watchdog_close(int fd);

} // namespace platform
