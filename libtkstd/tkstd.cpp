/*
 * Backs a small C interface with the platform layer: logging and shell commands are handed on, and
 * files are found through unit_path. No state is kept between calls, so the mask and the reboot
 * marker are looked up afresh each time.
 */
#include "libtkstd/tkstd.h"

#include "platform/command.h"
#include "platform/system_log.h"
#include "platform/unit_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

int _tk_log(const char* level, const char* message)
{
    platform::system_log(level, message);
    return 0;
}

int debug_get_mask()
{
    constexpr int default_mask = 1;
    std::FILE* f = std::fopen(platform::unit_path("/etc/tk_debug_mask").c_str(), "r");
    if (!f)
        return default_mask;
    char text[32] = {};
    bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read)
        return default_mask;
    char* end = nullptr;
    errno = 0;
    long mask = std::strtol(text, &end, 10);
    // Skips the newline that fgets keeps, so "3\n" gives 3 while "3x" falls back to the default.
    end += std::strspn(end, " \t\r\n");
    if (end == text || *end || errno || mask < INT_MIN || mask > INT_MAX)
        return default_mask;
    return static_cast<int>(mask);
}

void time_to_string(time_t seconds, char text[32])
{
    constexpr std::size_t size = 32;
    std::tm local{};
    // A time that cannot be converted or formatted is written as its plain count of seconds.
    if (!localtime_r(&seconds, &local) || std::strftime(text, size, "%Y-%m-%d %H:%M:%S", &local) == 0)
        std::snprintf(text, size, "%lld", static_cast<long long>(seconds));
}

void time_to_string_ms(char text[32])
{
    constexpr std::size_t size = 32;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_to_string(now.tv_sec, text);
    std::size_t used = std::strlen(text);
    // Cuts to whole milliseconds without rounding, so 999999999 ns gives ".999" and never four
    // digits.
    std::snprintf(text + used, size - used, ".%03ld", static_cast<long>(now.tv_nsec / 1000000));
}

int tk_system(const char* command_line)
{
    return platform::run_command(command_line);
}

int tk_is_reboot()
{
    return ::access(platform::unit_path("/run/rebooting").c_str(), F_OK) == 0;
}

char* tk_string_strip(char* line, char c)
{
    std::size_t end = std::strlen(line);
    std::size_t length = end;
    while (length > 0 && line[length - 1] == c)
        --length;
    std::size_t start = 0;
    while (start < length && line[start] == c)
        ++start;
    // Source and target may overlap, hence memmove. For "--a--" and '-', length is 3 and start is
    // 2: one byte moves to the front and the other four become zero.
    std::memmove(line, line + start, length - start);
    std::memset(line + (length - start), 0, end - (length - start));
    return line;
}
