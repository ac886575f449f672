#include "platform/system_log.h"
#include "platform/unit_path.h"

#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

// The simulated unit's system log is the file var/log/tk.log: each message
// is appended as <level><message>, exactly as handed over, in one write.
namespace platform {

void system_log(const char* level, const char* message)
{
    int fd = ::open(unit_path("/var/log/tk.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    iovec parts[2] = {{const_cast<char*>(level), std::strlen(level)},
                      {const_cast<char*>(message), std::strlen(message)}};
    (void)!::writev(fd, parts, 2);
    ::close(fd);
}

} // namespace platform
