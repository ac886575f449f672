#include "update/cli/run_lock.h"

#include "platform/lock_holder.h"
#include "platform/unit_path.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/result_log.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* device_folder = "/dev";

int refuse()
{
    std::array<char, 256> message{};
    result_message(run_locked, message);
    std::fputs(message.data(), stderr);
    return run_locked;
}

} // namespace

int lock_if_writing(bool may_write, UniqueFd& lock)
{
    if (!may_write)
        return 0;

    // A holder that died never blocks: the kernel let go of its lock with
    // its last descriptor. A unit without the device (no environment at
    // all) still has /dev, and its runs still keep each other out there.
    const char* locked = env_first_device;
    UniqueFd fd(::open(platform::unit_path(locked).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        locked = device_folder;
        fd.reset(::open(platform::unit_path(locked).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    int rc = -1;
    if (fd.valid()) {
        do
            rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
    }
    if (rc != 0 && fd.valid() && errno == EWOULDBLOCK) {
        if (const long pid = platform::lock_holder(fd.get()); pid > 0)
            std::fprintf(stderr, "Another update run (pid %ld) holds %s: try again when it has ended\n", pid,
                         locked);
        else
            std::fprintf(stderr, "Another update run holds %s: try again when it has ended\n", locked);
        return refuse();
    }
    if (rc != 0) {
        // Failing closed: a run that cannot keep others out writes nothing.
        std::fprintf(stderr, "Cannot lock %s: %s\n", locked, std::strerror(errno));
        return refuse();
    }

    lock = std::move(fd);
    return 0;
}
