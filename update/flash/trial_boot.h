#pragma once

#include "update/bootenv/boot_env.h"
#include "update/flash/partition_table.h"

#include <array>
#include <cstddef>
#include <span>

// Trial boots through the boot loader's boot counting. A unit takes part
// when its environment defines bootlimit. While upgrade_available is not 0
// the boot loader adds one to bootcount at every start and, once bootcount
// exceeds bootlimit, runs altbootcmd instead of bootcmd. An update arms the
// trial in the save that switches the bank; --confirm ends it.

inline constexpr int trial_not_confirmed = -32; // -u while a trial is armed
inline constexpr int trial_fell_back = -33;     // --confirm found the unit back on the other bank
inline constexpr int trial_cannot_arm = -34;    // no altbootcmd can bring back the old bank

// What a save of the boot settings stores beside them, in the same save.
struct TrialSave {
    enum class Change { none, arm, end };
    Change change = Change::none;
    std::array<char, boot_setting_max + 1> altbootcmd{}; // for arm
    // The last update's trial had not started: its bank is written again,
    // the settings keep naming it, altbootcmd keeps the running bank.
    bool replaces_pending = false;
};

// The trial variables a save stores for `trial` (none, three or two);
// they point into trial. Returns how many were put into `out`.
std::size_t trial_assignments(const TrialSave& trial, std::span<EnvAssignment, 3> out);

struct TrialState {
    bool enabled = false; // bootlimit is defined
    bool armed = false;   // enabled and upgrade_available is not 0
    unsigned long bootcount = 0;
    unsigned long bootlimit = 0;
};
// Read from the loaded environment; numbers as the boot loader reads them
// (leading decimal digits, none: 0).
TrialState trial_state(const BootEnv& env);

// The old bank's way back: "setenv bootargs '<bootargs>'; <bootcmd>". -1
// after a message when bootargs cannot be quoted for the boot loader's
// shell (a quote or a control character in them) or the command would be
// longer than a boot command may be.
int make_altbootcmd(const char* bootargs, const char* bootcmd, std::span<char, boot_setting_max + 1> out);

// For an update from bank `running` whose boot settings are still
// `before`: no change when the unit takes no part, else the arming. An
// armed trial that has not started (bootcount 0, the settings name the
// other bank) is armed again for the new image. 0, or trial_not_confirmed
// or trial_cannot_arm after a message.
int prepare_trial(const BootEnv& env, const FirmwareRecordTable& before, int running, TrialSave& save);
// The same verdict on the loaded environment, for the driver to refuse -u
// before anything is written.
int check_trial_before_update(const BootEnv& env);

// Ends the trial on its own bank: upgrade_available=0, bootcount=0, one
// save. 0 or -1.
int end_trial(BootEnv& env);
