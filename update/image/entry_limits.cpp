#include "update/image/entry_limits.h"

#include <cstdio>
#include <cstring>

int check_entry_limits(const ImageHeader& header)
{
    for (const ImageEntry& e : header.entries) {
        if (!e.present())
            continue;
        const bool tool = std::strcmp(e.name.data(), "tool") == 0;
        const bool cmd = std::strcmp(e.name.data(), "cmd") == 0;
        const std::uint32_t limit = tool ? tool_entry_max : cmd_entry_max;
        if ((tool || cmd) && e.size > limit) {
            std::fprintf(stderr, "Entry %s is %u bytes: at most %u are taken\n", e.name.data(), e.size, limit);
            return -1;
        }
    }
    return 0;
}
