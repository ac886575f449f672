#pragma once

#include "update/image/pass_observer.h"

#include <cstdint>

// Progress of update -u for its caller. When UPFW_PROGRESS_FD names a
// descriptor open for writing, each step of the run is written to it as
// lines "PHASE TARGET DONE TOTAL PERCENT\n" (README, "Progress for the
// caller"), each with one write. The descriptor stays the caller's: it is
// never closed and its file status flags are left alone.

inline constexpr const char* progress_fd_variable = "UPFW_PROGRESS_FD";

// The caller's descriptor as the process found it.
struct ProgressFd {
    int fd = -1;                   // -1: no progress lines
    const char* value = nullptr;   // the variable's text when it is not used,
    const char* refused = nullptr; // and why
};

// Reads UPFW_PROGRESS_FD; unset or empty gives no descriptor and no reason.
// Runs before the process opens anything, so that a number the caller left
// free is never mistaken for its descriptor. The descriptor is marked
// close-on-exec in this process: commands the tool runs do not inherit it.
ProgressFd progress_fd_from_env();

// Writes the lines of one update run. total: the bytes the run moves when
// all goes well: those of the signature's check when it runs, then every
// checked entry once and every written one twice, written and read back
// (plan_totals).
class Progress final : public PassObserver {
public:
    Progress(int fd, std::uint64_t total) : fd_(fd), total_(total) {}

    void begin(const Pass& pass) override;
    void bytes(std::span<const std::uint8_t> data) override;
    int end(bool complete) override;
    bool judges() const override { return false; }

private:
    int percent() const;
    void report();

    int fd_;               // -1 once the reader is gone
    std::uint64_t total_;
    std::uint64_t finished_ = 0; // bytes of the steps that ended
    PassKind kind_ = PassKind::read;
    const char* phase_ = nullptr; // the step under way, nullptr when none
    const char* target_ = "";
    std::uint32_t done_ = 0;
    std::uint32_t size_ = 0;
    std::uint64_t reported_done_ = 0; // of the step's last line
    bool reported_ = false;           // the step has a line
    int reported_percent_ = -1;       // of the run's last line
};
