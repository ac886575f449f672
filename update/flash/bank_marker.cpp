#include "update/flash/bank_marker.h"

#include <cstdio>
#include <cstring>

int incomplete_bank(const BootEnv& env)
{
    const char* value = env_get(env, incomplete_bank_variable);
    if (!value)
        return 0;
    // Anything but a bank number still says an update did not finish.
    if (std::strcmp(value, "1") == 0)
        return 1;
    if (std::strcmp(value, "2") == 0)
        return 2;
    return -1;
}

int mark_bank_incomplete(BootEnv& env, int bank)
{
    if (incomplete_bank(env) == bank)
        return 0;
    const char value[] = {static_cast<char>('0' + bank), '\0'};
    if (env_set(env, incomplete_bank_variable, value) != 0) {
        std::fprintf(stderr, "Cannot mark bank %d as being written\n", bank);
        return -1;
    }
    return 0;
}
