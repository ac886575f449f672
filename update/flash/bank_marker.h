#pragma once

#include "update/bootenv/boot_env.h"

// The bank an update is writing, marked in the boot environment before its
// first erase and unmarked by the save that switches to it: a bank that an
// update left half written is never booted by a switch.

inline constexpr const char* incomplete_bank_variable = "upfw_incomplete";

// The bank the loaded environment marks, 0 when none.
int incomplete_bank(const BootEnv& env);

// An update could not store the mark: nothing was written.
inline constexpr int bank_mark_failed = -40;

// Marks bank as being written, in a save of its own (none when it is marked
// already). 0, or -1 after a message.
int mark_bank_incomplete(BootEnv& env, int bank);

// The assignment that removes the mark, for the save that switches.
inline constexpr EnvAssignment unmark_incomplete_bank = {incomplete_bank_variable, nullptr};
