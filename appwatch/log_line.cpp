/*
 * Builds appwatch's log lines: time stamps come from libtkstd's converters, and an error is
 * formatted once, then sent to the console and the system log.
 */
#include "appwatch/log_line.h"

#include "libtkstd/tkstd.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

std::array<char, 32> log_time()
{
    std::array<char, 32> text{};
    time_to_string(std::time(nullptr), text.data());
    return text;
}

void error_line(const char* func, const char* file, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the message at 1023 characters and still terminates it, so both parts below
    // can print text as a plain string.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    // The mask is asked again for each part: it may change at any time.
    if (debug_get_mask() > 0) {
        std::array<char, 32> now{};
        time_to_string_ms(now.data());
        std::printf("[%s%s %d] \033[0;31m%s\033[0;39m ==func:%s file:%s line:%d\n", "ERR:", now.data(),
                    static_cast<int>(getpid()), text, func, file, line);
    }
    if (debug_get_mask() > 0) {
        char entry[4096] = {};
        std::snprintf(entry, sizeof entry, "%s==func:%s file:%s line:%d\n", text, func, file, line);
        _tk_log("ERR:", entry);
    }
}
