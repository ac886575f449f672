#pragma once

#include <span>

// The boot loader's redundant environment, loaded once per process.

// The device of the first copy. Every unit has it, so writers of the flash
// and the environment lock it (update/cli/run_lock.h).
inline constexpr const char* env_first_device = "/dev/mtd1";

// Reads both copies from flash and keeps the chosen one in memory; 0 or -1.
int env_load();
// The value of a variable, or nullptr. Valid until the next env_set.
const char* env_get(const char* name);
// Replaces or adds a variable and writes both copies back; 0 or -1.
int env_set(const char* name, const char* value);
struct EnvAssignment {
    const char* name;
    const char* value; // nullptr: the variable is removed
};
// Applies every assignment in memory, then writes both copies once, so the
// variables reach flash together or not at all; 0 or -1.
int env_set_all(std::span<const EnvAssignment> assignments);
// Prints every variable as name=value, one per line; 0 or -1.
int hs_printenv();
// The environment was loaded, but neither copy passed its CRC although
// they hold data (damaged, or written by a boot loader with another
// environment size): the values are the built-in defaults, and no save
// overwrites the copies with them. Erased copies (a new unit) are not
// damaged: they take the defaults as the boot loader would.
bool env_copies_damaged();
// How the load, or the last save, found the two copies: how many pass
// their CRC check, and the device of one that does not.
struct EnvCopyHealth {
    bool loaded = false;
    int good = 0;
    const char* failed_device = nullptr;
};
EnvCopyHealth env_copy_health();
// A run that may write refused on such copies.
inline constexpr int env_not_valid = -39;
// The refusal of a write to such copies, on stderr.
void env_report_not_writable();
// Releases the environment image; 0.
int env_free();
