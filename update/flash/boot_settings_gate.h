#pragma once

#include "update/bootenv/boot_env.h"

#include <string_view>

// Every change of bootargs or bootcmd passes here before it is saved,
// whoever makes it: a setting option, -S, an install's switch, the switch
// back after a failed trial. A result that names a bank the boot loader
// cannot start is refused: one an update left incomplete, or one whose
// kernel or root filesystem partition is erased at its first page (never
// installed). Either setting counts alone, and names the whole bank: a
// kernel of one bank with the root filesystem of a half-written one does
// not boot either.

// The bank named is marked incomplete.
inline constexpr int bank_incomplete_refused = -37;
// The bank named holds no system.
inline constexpr int bank_empty_refused = -38;

// 0 when the settings may be stored, else one of the codes above after a
// line on stderr naming the bank and the reason. `save_unmarks`: the same
// save removes the incomplete mark (the switch that ends an install).
int check_boot_settings(const BootEnv& env, std::string_view bootargs, std::string_view bootcmd, bool save_unmarks);
