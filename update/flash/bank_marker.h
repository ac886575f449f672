#pragma once

#include "update/bootenv/boot_env.h"

#include <cstddef>
#include <span>

// The bank an update is writing, marked in the boot environment before its
// first erase and unmarked by the save that switches to it: a bank that an
// update left half written is never booted by a switch.

inline constexpr const char* incomplete_bank_variable = "upfw_incomplete";

// The bank the loaded environment marks, 0 when none.
int incomplete_bank(const BootEnv& env);

// An update could not store the mark: nothing was written.
inline constexpr int bank_mark_failed = -40;

// The most records one mark removes: a plan's partitions.
inline constexpr std::size_t max_rewritten = 4;

// Marks bank as being written and removes the records of the partitions
// named in `rewritten` (at most max_rewritten), whose contents are about to
// change, in one save: a cut install leaves no record naming what is gone.
// No save when the bank is marked already and none of those records is
// left. 0, or -1 after a message.
int mark_bank_incomplete(BootEnv& env, int bank, std::span<const char* const> rewritten);

// The assignment that removes the mark, for the save that switches.
inline constexpr EnvAssignment unmark_incomplete_bank = {incomplete_bank_variable, nullptr};
