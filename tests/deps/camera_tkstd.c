/* A libtkstd written in C, as the camera's own would be: appwatch must
   build and link against it with nothing of the stand-in. */
#include "libtkstd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

int _tk_log(const char* level, const char* message)
{
    syslog(LOG_USER | LOG_ERR, "camera-tkstd %s%s", level, message);
    return 0;
}

int debug_get_mask(void)
{
    return 1;
}

void time_to_string(time_t seconds, char text[32])
{
    struct tm local;
    /* strftime returns 0 when the text does not fit in 32 bytes; then, or if the time cannot be
       converted, the plain number of seconds is written. */
    if (!localtime_r(&seconds, &local) || strftime(text, 32, "%Y-%m-%d %H:%M:%S", &local) == 0)
        snprintf(text, 32, "%lld", (long long)seconds);
}

void time_to_string_ms(char text[32])
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_to_string(now.tv_sec, text);
    size_t used = strlen(text);
    /* A usual date takes 19 characters, which leaves 13 bytes for the five of ".mmm" and its
       terminator. */
    snprintf(text + used, 32 - used, ".%03ld", (long)(now.tv_nsec / 1000000));
}

int tk_system(const char* command_line)
{
    return system(command_line);
}

int tk_is_reboot(void)
{
    return access("/run/rebooting", F_OK) == 0;
}

char* tk_string_strip(char* line, char c)
{
    /* Strips c from both ends in place. For "  ab " and a blank, end is 5, length 4 and start 2:
       two bytes move to the front and three are zeroed. A line of nothing but c becomes empty. */
    size_t end = strlen(line);
    size_t length = end;
    while (length > 0 && line[length - 1] == c)
        --length;
    size_t start = 0;
    while (start < length && line[start] == c)
        ++start;
    memmove(line, line + start, length - start);
    memset(line + (length - start), 0, end - (length - start));
    return line;
}
