#include "platform/i2c.h"
#include "platform/sim/sim_root.h"
#include "platform/unit_path.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// The simulated EEPROM: $SIM_ROOT/dev/i2c-3 holds its bytes from address 0;
// addresses beyond the file read as unprogrammed (0xFF). A decimal address
// in $SIM_ROOT/dev/i2c-3.fail makes the read of that byte fail with EIO.
// Every request and every byte read is appended to $SIM_ROOT/dev/i2c-3.log
// ("ioctl 0x0703 0xa0", "read 0x11") so tests can follow the exchange.
namespace platform {

namespace {

bool read_fails_at(unsigned address)
{
    char text[64];
    unsigned long long failing = 0;
    return sim::read_unit_file("/dev/i2c-3.fail", text, sizeof text) >= 0 && sim::parse_number(text, failing) &&
           failing == address;
}

} // namespace

int i2c_open(const char* node)
{
    UnitPath p = unit_path(node);
    return ::open(p.c_str(), O_RDWR | O_CLOEXEC);
}

void i2c_close(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Address and width selections always succeed on the simulated bus.
int i2c_ioctl(int fd, unsigned long request, unsigned long arg)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    char line[64];
    std::snprintf(line, sizeof line, "ioctl 0x%04lx 0x%02lx", request, arg);
    sim::append_unit_line("/dev/i2c-3.log", line);
    return 0;
}

ssize_t i2c_read(int fd, void* buf, std::size_t count)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    auto* bytes = static_cast<std::uint8_t*>(buf);
    if (count == 0)
        return 0;
    unsigned address = bytes[0];
    for (std::size_t i = 0; i < count; ++i, ++address) {
        char line[32];
        std::snprintf(line, sizeof line, "read 0x%02x", address);
        sim::append_unit_line("/dev/i2c-3.log", line);
        if (read_fails_at(address)) {
            errno = EIO;
            return -1;
        }
        ssize_t n = ::pread(fd, bytes + i, 1, address);
        if (n < 0)
            return -1;
        if (n == 0)
            bytes[i] = 0xFF;
    }
    return static_cast<ssize_t>(count);
}

} // namespace platform
