#pragma once

#include <cstddef>
#include <sys/types.h>

// An I2C bus character device as this board's I2C driver offers it. The
// calls return what the kernel calls would (-1 with errno on failure).
namespace platform {

// Opens the bus node ("/dev/i2c-3") read-write; a descriptor or -1.
int i2c_open(const char* node);
// Closes a descriptor from i2c_open; a negative one is ignored.
void i2c_close(int fd);
// Passes a driver request with its argument through.
int i2c_ioctl(int fd, unsigned long request, unsigned long arg);
// The board driver's read: the first byte of buf holds the register address
// on entry; it is sent to the chip, then count bytes are read back into buf.
ssize_t i2c_read(int fd, void* buf, std::size_t count);

} // namespace platform
