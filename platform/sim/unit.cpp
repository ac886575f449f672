/*
 * Maps unit paths to files below the directory named by SIM_ROOT and builds the simulated file,
 * command and sleep services on that mapping. The file helpers resolve their argument through
 * unit_path, and run_command uses them for both its log and its list of failures. The environment
 * is read again on each call, so a change made during a run takes effect at once.
 */
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/platform.h"
#include "platform/sim/sim_root.h"
#include "platform/unit_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace sim {

const char* root()
{
    const char* r = std::getenv("SIM_ROOT");
    return (r && *r) ? r : nullptr;
}

long read_unit_file(const char* path, char* buf, unsigned long size)
{
    UnitPath p = unit_path(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One byte is kept for the terminator, so size must be at least 1; a 64-byte buffer takes 63
    // bytes and the rest of a longer file is silently dropped.
    unsigned long used = 0;
    while (used + 1 < size) {
        ssize_t n = ::read(fd, buf + used, size - 1 - used);
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0)
            break;
        used += static_cast<unsigned long>(n);
    }
    ::close(fd);
    buf[used] = '\0';
    return static_cast<long>(used);
}

void append_unit_line(const char* path, const char* line)
{
    UnitPath p = unit_path(path);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char buf[1200];
    int n = std::snprintf(buf, sizeof buf, "%s\n", line);
    // snprintf returns the length it wanted, so the count is capped at the 1199 characters the
    // buffer really holds.
    if (n > 0)
        (void)!::write(fd, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    ::close(fd);
}

bool parse_number(const char* text, unsigned long long& value)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    if (!*text)
        return false;
    char* end = nullptr;
    errno = 0;
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // Stores into value before the checks below, so callers can't rely on its old content after a
    // false return.
    value = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
    if (errno || end == text)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        ++end;
    return *end == '\0';
}

} // namespace sim

void init()
{
    if (!sim::root()) {
        std::fprintf(stderr, "SIM_ROOT is not set\n");
        std::exit(2);
    }
}

UnitPath unit_path(const char* path)
{
    UnitPath p;
    const char* r = sim::root();
    int n = std::snprintf(p.text.data(), p.text.size(), "%s%s", r ? r : "", path);
    // An empty path makes a later open fail, where a missing root would otherwise reach the host's
    // own files and a truncated path a wrong one.
    if (!r || n < 0 || static_cast<size_t>(n) >= p.text.size())
        p.text[0] = '\0';
    return p;
}

// The simulated unit runs no command: it records the line, and a line of
// commands.fail that is a prefix of it makes it fail with status 1.
int run_command(const char* command_line)
{
    std::fflush(nullptr);
    sim::append_unit_line("/commands.log", command_line);
    char fails[4096];
    if (sim::read_unit_file("/commands.fail", fails, sizeof fails) < 0)
        return 0;
    // A line "reboot" also fails "reboot -f"; strtok skips blank lines, which would otherwise
    // match everything.
    for (char* line = std::strtok(fails, "\n"); line; line = std::strtok(nullptr, "\n")) {
        if (*line && std::strncmp(command_line, line, std::strlen(line)) == 0)
            return 1;
    }
    return 0;
}

void sleep_us(unsigned long microseconds)
{
    unsigned long long scale = 1;
    const char* s = std::getenv("SIM_TIME_SCALE");
    if (!s || !sim::parse_number(s, scale) || scale == 0)
        scale = 1;
    // A sleep scaled down to nothing returns at once: even a zero-length
    // sleep costs the timer slack, which adds up over long poll loops.
    if (microseconds / scale > 0)
        usleep(static_cast<useconds_t>(microseconds / scale));
}

} // namespace platform
