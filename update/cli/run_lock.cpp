#include "update/cli/run_lock.h"

#include "platform/lock_holder.h"
#include "platform/unit_path.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/options.h"
#include "update/cli/result_log.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The options that only read. Everything else may write (a new option takes
// the lock unless it is added here).
bool read_only(int code)
{
    return code == opt_help || code == 'v' || code == opt_show || code == 'l' || code == opt_status;
}

constexpr const char* device_folder = "/dev";

int refuse()
{
    std::array<char, 256> message{};
    result_message(run_locked, message);
    std::fputs(message.data(), stderr);
    return run_locked;
}

} // namespace

CommandLineKind command_line_kind(int argc, char* argv[])
{
    // getopt_long permutes the array it scans: the parser gets argv untouched.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    const int reporting = opterr;
    opterr = 0; // the parser reports option errors, once
    optind = 0;
    CommandLineKind kind;
    int code;
    while ((code = getopt_long(argc, args.data(), short_options, long_options.data(), nullptr)) != -1) {
        if (code == '?')
            break; // the parser leaves its loop here too: nothing after it is applied
        kind.writes = kind.writes || !read_only(code);
        kind.status = kind.status || code == opt_status;
    }
    opterr = reporting;
    optind = 0; // the parser's scan starts afresh
    return kind;
}

int lock_if_writing(int argc, char* argv[], UniqueFd& lock)
{
    if (!run_may_write(argc, argv))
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
