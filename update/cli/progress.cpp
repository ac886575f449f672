#include "update/cli/progress.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Phase names by PassKind; reads of the header and the tool file are not steps.
constexpr std::array<const char*, 6> phase_names = {"signature", "verify", nullptr, "write", "read-back", "settings"};

// A decimal descriptor number, or -1.
int descriptor_number(const char* text)
{
    std::int64_t n = 0; // wide enough on 32-bit targets to see the overflow
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
        if (n > INT_MAX)
            return -1;
    }
    return static_cast<int>(n);
}

// write(2) again after a signal. A reader that went away gives EPIPE: the
// run ignores SIGPIPE.
ssize_t write_line(int fd, const char* data, std::size_t size)
{
    ssize_t n;
    do
        n = ::write(fd, data, size);
    while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

ProgressFd progress_fd_from_env()
{
    ProgressFd found;
    const char* value = std::getenv(progress_fd_variable);
    if (!value || !*value)
        return found;
    const int fd = descriptor_number(value);
    const char* refused = nullptr;
    int flags = -1;
    if (fd < 0)
        refused = "not a descriptor number";
    else if (fd <= STDERR_FILENO)
        refused = "a standard stream"; // its lines would mix with the tool's own output
    else if ((flags = ::fcntl(fd, F_GETFL)) < 0)
        refused = "not an open descriptor";
    else if ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR)
        refused = "not open for writing";
    if (refused) {
        found.value = value;
        found.refused = refused;
        return found;
    }
    // Close-on-exec is this process's own flag of the number, not the caller's.
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags >= 0)
        (void)::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
    found.fd = fd;
    return found;
}

void Progress::begin(const Pass& pass)
{
    phase_ = phase_names[static_cast<std::size_t>(pass.kind)];
    if (!phase_)
        return;
    kind_ = pass.kind;
    target_ = pass.target;
    size_ = pass.size;
    done_ = 0;
    reported_ = false;
    report();
}

void Progress::bytes(std::span<const std::uint8_t> data)
{
    if (!phase_)
        return;
    done_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{done_} + data.size(), size_));
    // The line at the step's size is the step's end, written once it succeeded.
    if (done_ < size_ && percent() > reported_percent_)
        report();
}

int Progress::end(bool complete)
{
    if (!phase_)
        return 0;
    // A step that failed ends the run short of its end; no line claims more.
    if (complete) {
        done_ = size_;
        if (!reported_ || reported_done_ != done_)
            report();
        if (kind_ != PassKind::settings)
            finished_ += size_;
    }
    phase_ = nullptr;
    return 0;
}

int Progress::percent() const
{
    // 100 only once the boot settings are stored: the run is over then.
    if (kind_ == PassKind::settings)
        return done_ == size_ ? 100 : 99;
    if (total_ == 0)
        return 0;
    return static_cast<int>(std::min<std::uint64_t>(99, (finished_ + done_) * 100 / total_));
}

void Progress::report()
{
    const int p = std::max(percent(), reported_percent_);
    reported_ = true;
    reported_done_ = done_;
    reported_percent_ = p;
    if (fd_ < 0)
        return;

    // One word, printable, bounded: names come from the unit's tables.
    std::array<char, 32> target{};
    std::size_t n = 0;
    for (const char* t = target_; *t && n + 1 < target.size(); ++t, ++n)
        target[n] = (*t > ' ' && *t < 0x7F) ? *t : '?';
    if (n == 0)
        target[n++] = '-';

    std::array<char, 96> line;
    const int len = std::snprintf(line.data(), line.size(), "%s %s %u %u %d\n", phase_, target.data(), done_, size_, p);
    if (len <= 0 || static_cast<std::size_t>(len) >= line.size())
        return;

    // A reader that does not keep up loses this line rather than holding
    // the flash work; one that went away gets no more.
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1)
        return;
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        fd_ = -1;
        return;
    }
    if ((ready.revents & POLLOUT) == 0)
        return;
    if (write_line(fd_, line.data(), static_cast<std::size_t>(len)) != len)
        fd_ = -1;
}
