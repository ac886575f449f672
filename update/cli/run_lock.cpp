#include "update/cli/run_lock.h"

#include "platform/unit_path.h"
#include "update/cli/options.h"
#include "update/cli/result_log.h"

#include <array>
#include <cerrno>
#include <csignal>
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
// the lock unless it is added here); --status belongs here once it exists.
bool read_only(int code)
{
    return code == opt_help || code == 'v' || code == opt_show || code == 'l' || code == opt_status;
}

// The holder's pid as it wrote it (digits and a line end), or 0 when the
// file holds none (the holder has not written it yet) or it names no
// living process.
long holder_pid(int fd)
{
    std::array<char, 24> text{};
    const ssize_t n = ::pread(fd, text.data(), text.size() - 1, 0);
    if (n < 2 || text[static_cast<std::size_t>(n) - 1] != '\n')
        return 0;
    long pid = 0;
    for (ssize_t i = 0; i + 1 < n; ++i) {
        if (text[static_cast<std::size_t>(i)] < '0' || text[static_cast<std::size_t>(i)] > '9' || pid > 99999999)
            return 0;
        pid = pid * 10 + (text[static_cast<std::size_t>(i)] - '0');
    }
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
        return 0;
    return pid;
}

int refuse()
{
    std::array<char, 256> message{};
    result_message(run_locked, message);
    std::fputs(message.data(), stderr);
    return run_locked;
}

} // namespace

bool run_may_write(int argc, char* argv[])
{
    // getopt_long permutes the array it scans: the parser gets argv untouched.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    const int reporting = opterr;
    opterr = 0; // the parser reports option errors, once
    optind = 0;
    bool writes = false;
    int code;
    while (!writes && (code = getopt_long(argc, args.data(), short_options, long_options.data(), nullptr)) != -1) {
        if (code == '?')
            break; // the parser leaves its loop here too: nothing after it is applied
        writes = !read_only(code);
    }
    opterr = reporting;
    optind = 0; // the parser's scan starts afresh
    return writes;
}

int lock_if_writing(int argc, char* argv[], UniqueFd& lock)
{
    if (!run_may_write(argc, argv))
        return 0;

    // A file left by a run that died is reused: the kernel let go of its
    // lock with its last descriptor. The file is never removed.
    const platform::UnitPath path = platform::unit_path(run_lock_path);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    int rc = -1;
    if (fd.valid()) {
        do
            rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
    }
    if (rc != 0 && fd.valid() && errno == EWOULDBLOCK) {
        if (const long pid = holder_pid(fd.get()); pid > 0)
            std::fprintf(stderr, "Another update run (pid %ld) holds %s: try again when it has ended\n", pid,
                         run_lock_path);
        else
            std::fprintf(stderr, "Another update run holds %s: try again when it has ended\n", run_lock_path);
        return refuse();
    }
    if (rc != 0) {
        // Failing closed: a run that cannot keep others out writes nothing.
        std::fprintf(stderr, "Cannot lock %s: %s\n", run_lock_path, std::strerror(errno));
        return refuse();
    }

    std::array<char, 24> pid{};
    const int n = std::snprintf(pid.data(), pid.size(), "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd.get(), 0) == 0 && n > 0)
        (void)!::pwrite(fd.get(), pid.data(), static_cast<std::size_t>(n), 0);
    lock = std::move(fd);
    return 0;
}
