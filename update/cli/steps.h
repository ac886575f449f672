#pragma once

#include "update/bootenv/boot_env.h"
#include "update/cli/options.h"

#include <array>

// What running the command line's steps leaves for the actions after them.
struct RunState {
    // -N, -C, --bootargs, --bootcmd and --pri_file keep their value here,
    // cut to what the setting holds, before it is stored. -C, --bootargs
    // and --bootcmd: 512 characters, one more than a boot setting may hold,
    // so that a longer value reaches its setter and is refused.
    std::array<char, 32 + 1> sn{};
    std::array<char, 512 + 1> string_value{};
    std::array<char, 32 + 1> boot_file{};
    bool trial_fell_back = false; // --confirm took up a fallback: no action runs
};

// A step that failed, after its message; no result code is positive.
inline constexpr int step_failed = 1;

// Runs one step of the plan: stores a setting, switches, confirms a trial
// or prints what --help, -v and --show print. The actions -u, -a, -l and
// --status are the driver's and do nothing here. 0, step_failed, the boot-
// settings gate's refusal (after its message, nothing stored) or
// trial_fell_back (reported, not yet logged).
int run_step(const Step& step, RunState& state, BootEnv& env);
