#include "libtkstd/tkstd.h"

#include "platform/command.h"
#include "platform/system_log.h"
#include "platform/unit_path.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    end += std::strspn(end, " \t\r\n");
    if (end == text || *end || errno || mask < INT_MIN || mask > INT_MAX)
        return default_mask;
    return static_cast<int>(mask);
}

void time_to_string(std::time_t seconds, std::span<char, 32> text)
{
    std::tm local{};
    if (!localtime_r(&seconds, &local) || std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local) == 0)
        std::snprintf(text.data(), text.size(), "%lld", static_cast<long long>(seconds));
}

void time_to_string_ms(std::span<char, 32> text)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_to_string(now.tv_sec, text);
    std::size_t used = std::strlen(text.data());
    std::snprintf(text.data() + used, text.size() - used, ".%03ld", now.tv_nsec / 1000000);
}

int tk_system(const char* command_line)
{
    return platform::run_command(command_line);
}

int tk_is_reboot()
{
    return ::access(platform::unit_path("/run/rebooting").c_str(), F_OK) == 0;
}

char* tk_string_strip(std::span<char> line, char c)
{
    if (line.empty())
        return line.data();
    std::size_t end = strnlen(line.data(), line.size());
    if (end == line.size())
        line[--end] = '\0';
    std::size_t length = end;
    while (length > 0 && line[length - 1] == c)
        --length;
    std::size_t start = 0;
    while (start < length && line[start] == c)
        ++start;
    std::memmove(line.data(), line.data() + start, length - start);
    std::fill(line.begin() + static_cast<std::ptrdiff_t>(length - start), line.begin() + static_cast<std::ptrdiff_t>(end), '\0');
    return line.data();
}
