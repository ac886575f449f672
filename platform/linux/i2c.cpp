/*
 * Turns each I2C call into one system call, leaving results and errno untouched.
 */
#include "platform/i2c.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

int i2c_open(const char* node)
{
    return ::open(node, O_RDWR | O_CLOEXEC);
}

void i2c_close(int fd)
{
    // Lets a caller pass on the result of a failed open.
    if (fd >= 0)
        ::close(fd);
}

int i2c_ioctl(int fd, unsigned long request, unsigned long arg)
{
    return ::ioctl(fd, request, arg);
}

ssize_t i2c_read(int fd, void* buf, std::size_t count)
{
    return ::read(fd, buf, count);
}

} // namespace platform
