/*
 * Passes watchdog calls to the kernel driver through the descriptor from watchdog_open.
 */
#include "platform/watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

int watchdog_open()
{
    return ::open("/dev/watchdog", O_RDWR | O_CLOEXEC);
}

int watchdog_set_timeout(int fd, int& seconds)
{
    // The driver writes the timeout it really set back into seconds, which may differ from the
    // request.
    return ::ioctl(fd, WDIOC_SETTIMEOUT, &seconds);
}

int watchdog_get_timeout(int fd, int& seconds)
{
    return ::ioctl(fd, WDIOC_GETTIMEOUT, &seconds);
}

int watchdog_keepalive(int fd)
{
    return ::ioctl(fd, WDIOC_KEEPALIVE);
}

int watchdog_close(int fd)
{
    return ::close(fd);
}

} // namespace platform
