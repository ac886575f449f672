#include "platform/watchdog.h"
#include "platform/sim/sim_root.h"
#include "platform/unit_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The simulated watchdog: $SIM_ROOT/dev/watchdog must exist to be opened,
// every operation is traced in dev/watchdog.log, and an operation named on a
// line of dev/watchdog.fail (keepalive, settimeout, gettimeout) fails.
namespace platform {

namespace {

// What the simulated driver runs with: set by the last successful set.
int sim_timeout = 60;

bool fails(const char* operation)
{
    char text[256];
    if (sim::read_unit_file("/dev/watchdog.fail", text, sizeof text) < 0)
        return false;
    for (char* line = std::strtok(text, "\r\n"); line; line = std::strtok(nullptr, "\r\n")) {
        if (std::strcmp(line, operation) == 0)
            return true;
    }
    return false;
}

// Checks the descriptor as the kernel would, then the injected failure.
int operation(int fd, const char* name)
{
    if (::fcntl(fd, F_GETFD) < 0)
        return -1;
    if (fails(name)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace

int watchdog_open()
{
    sim::append_unit_line("/dev/watchdog.log", "open");
    return ::open(unit_path("/dev/watchdog").c_str(), O_RDWR | O_CLOEXEC);
}

int watchdog_set_timeout(int fd, int& seconds)
{
    char line[64];
    std::snprintf(line, sizeof line, "settimeout %d", seconds);
    sim::append_unit_line("/dev/watchdog.log", line);
    if (operation(fd, "settimeout") < 0)
        return -1;
    sim_timeout = seconds;
    return 0;
}

int watchdog_get_timeout(int fd, int& seconds)
{
    sim::append_unit_line("/dev/watchdog.log", "gettimeout");
    if (operation(fd, "gettimeout") < 0)
        return -1;
    seconds = sim_timeout;
    return 0;
}

int watchdog_keepalive(int fd)
{
    sim::append_unit_line("/dev/watchdog.log", "keepalive");
    return operation(fd, "keepalive");
}

int watchdog_close(int fd)
{
    sim::append_unit_line("/dev/watchdog.log", "close");
    return ::close(fd);
}

} // namespace platform
