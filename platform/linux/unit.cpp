/*
 * Implements the general platform calls directly on the system, with no setup needed.
 */
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/platform.h"
#include "platform/unit_path.h"
#include "common/text.h"

#include <cstdlib>
#include <unistd.h>

namespace platform {

void init() {}

UnitPath unit_path(const char* path)
{
    UnitPath p;
    // A path that copy_text cannot copy becomes empty, so no partial path is used.
    if (!copy_text(p.text, path))
        p.text[0] = '\0';
    return p;
}

int run_command(const char* command_line)
{
    return std::system(command_line);
}

void sleep_us(unsigned long microseconds)
{
    usleep(static_cast<useconds_t>(microseconds));
}

} // namespace platform
