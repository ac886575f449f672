#pragma once

#include <array>

// Time stamp of a plain log line: time_to_string of now.
std::array<char, 32> log_time();

// An error line, in two independent parts, each only while the debug mask is
// above 0: a red console line with a millisecond time stamp, and the same
// text handed to the system log at level "ERR:". func, file and line name
// the reporting statement.
void error_line(const char* func, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
