/*
 * Reads the mark of a half-written bank, and gathers a new mark and the record removals into one
 * list for a single env_set_all call.
 */
#include "update/flash/bank_marker.h"

#include <array>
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

int mark_bank_incomplete(BootEnv& env, int bank, std::span<const char* const> rewritten)
{
    std::array<EnvAssignment, 1 + max_rewritten> changes{};
    std::size_t count = 0;
    const char value[] = {static_cast<char>('0' + bank), '\0'};
    // With bank 2 and a stored "x", incomplete_bank gives -1, so the mark is replaced by "2".
    if (incomplete_bank(env) != bank)
        changes[count++] = {incomplete_bank_variable, value};
    // The array has room for the mark and max_rewritten removals; a longer list would run past its
    // end.
    if (rewritten.size() > max_rewritten)
        return -1;
    for (const char* name : rewritten) {
        if (env_get(env, name))
            changes[count++] = {name, nullptr};
    }
    if (count == 0)
        return 0;
    if (env_set_all(env, std::span<const EnvAssignment>(changes.data(), count)) != 0) {
        std::fprintf(stderr, "Cannot mark bank %d as being written\n", bank);
        return -1;
    }
    return 0;
}
