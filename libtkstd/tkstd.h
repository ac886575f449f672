#pragma once

// The part of the camera's utility library that appwatch uses. Plain C, so
// that the camera's own libtkstd links in place of this stand-in.

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records `message` in the system log under the level text ("ERR:").
int _tk_log(const char* level, const char* message);

// The unit's debug mask; above 0 enables error lines. Read from
// /etc/tk_debug_mask (a decimal number) at every call, 1 when it is missing.
int debug_get_mask(void);

// "YYYY-MM-DD hh:mm:ss" of `seconds` in local time, into a 32-byte buffer.
void time_to_string(time_t seconds, char text[32]);

// "YYYY-MM-DD hh:mm:ss.mmm" of now in local time, into a 32-byte buffer.
void time_to_string_ms(char text[32]);

// Runs a command line through the shell; system()'s status.
int tk_system(const char* command_line);

// Non-zero while a reboot of the unit is under way (/run/rebooting exists).
int tk_is_reboot(void);

// Strips `c` from both ends of the zero-terminated text `line`, in place:
// the text then starts at line[0], and the bytes it gave up, up to the old
// terminator, are zero. Gives `line`.
char* tk_string_strip(char* line, char c);

#ifdef __cplusplus
}
#endif
