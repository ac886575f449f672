#pragma once

#include <ctime>
#include <span>

// The part of the camera's utility library that appwatch uses.

// Records `message` in the system log under the level text ("ERR:").
int _tk_log(const char* level, const char* message);

// The unit's debug mask; above 0 enables error lines. Read from
// /etc/tk_debug_mask (a decimal number) at every call, 1 when it is missing.
int debug_get_mask();

// "YYYY-MM-DD hh:mm:ss" of `seconds` in local time.
void time_to_string(std::time_t seconds, std::span<char, 32> text);

// "YYYY-MM-DD hh:mm:ss.mmm" of now in local time.
void time_to_string_ms(std::span<char, 32> text);

// Runs a command line through the shell; system()'s status.
int tk_system(const char* command_line);

// Non-zero while a reboot of the unit is under way (/run/rebooting exists).
int tk_is_reboot();

// Strips `c` from both ends of the zero-terminated text in `line`, in place:
// the text then starts at line[0] and the freed bytes are zero.
char* tk_string_strip(std::span<char> line, char c);
