#include "update/flash/trial_boot.h"

#include "update/flash/bank_name.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// As the boot loader reads a number variable: its leading decimal digits.
unsigned long env_number(const BootEnv& env, const char* name)
{
    const char* value = env_get(env, name);
    unsigned long n = 0;
    for (; value != nullptr && std::isdigit(static_cast<unsigned char>(*value)); ++value)
        n = n > (ULONG_MAX - 9) / 10 ? ULONG_MAX : n * 10 + static_cast<unsigned long>(*value - '0');
    return n;
}

// Inside single quotes the boot loader's shell takes every byte as it is,
// except the closing quote; a line end there is a syntax error.
bool quotable(std::string_view text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'' || u < 0x20 || u == 0x7F)
            return false;
    }
    return true;
}

// The way back the last update stored, kept for the update that replaces
// it. 0, or trial_cannot_arm after a message.
int keep_altbootcmd(const BootEnv& env, int running, TrialSave& save)
{
    const char* kept = env_get(env, "altbootcmd");
    const std::size_t n = kept ? std::strlen(kept) : 0;
    if (n == 0 || n > boot_setting_max) {
        std::fprintf(stderr, "Cannot arm the trial boot: no altbootcmd brings back bank %d\n", running);
        return trial_cannot_arm;
    }
    std::memcpy(save.altbootcmd.data(), kept, n + 1);
    return 0;
}

} // namespace

std::size_t trial_assignments(const TrialSave& trial, std::span<EnvAssignment, 3> out)
{
    switch (trial.change) {
    case TrialSave::Change::arm:
        out[0] = {"altbootcmd", trial.altbootcmd.data()};
        out[1] = {"bootcount", "0"};
        out[2] = {"upgrade_available", "1"};
        return 3;
    case TrialSave::Change::end:
        out[0] = {"bootcount", "0"};
        out[1] = {"upgrade_available", "0"};
        return 2;
    case TrialSave::Change::none:
        break;
    }
    return 0;
}

TrialState trial_state(const BootEnv& env)
{
    TrialState s;
    s.enabled = env_get(env, "bootlimit") != nullptr;
    if (!s.enabled)
        return s;
    s.armed = env_number(env, "upgrade_available") != 0;
    s.bootcount = env_number(env, "bootcount");
    s.bootlimit = env_number(env, "bootlimit");
    return s;
}

int make_altbootcmd(const char* bootargs, const char* bootcmd, std::span<char, boot_setting_max + 1> out)
{
    if (!quotable(bootargs)) {
        std::fprintf(stderr, "Cannot arm the trial boot: bootargs hold a quote or a control character\n");
        return -1;
    }
    // A boot command of the same bound as bootcmd itself: a longer one may
    // not fit the boot loader's command buffer, and a fallback that does
    // not run is worse than none.
    const int n = std::snprintf(out.data(), out.size(), "setenv bootargs '%s'; %s", bootargs, bootcmd);
    if (n < 0 || static_cast<std::size_t>(n) > boot_setting_max) {
        std::fprintf(stderr, "Cannot arm the trial boot: altbootcmd would be %d characters, at most %zu fit\n", n,
                     boot_setting_max);
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int prepare_trial(const BootEnv& env, const FirmwareRecordTable& before, int running, TrialSave& save)
{
    save = TrialSave{};
    const TrialState state = trial_state(env);
    if (!state.enabled)
        return 0;
    if (state.armed) {
        const int on_trial = rootfs_bank(before.bootargs.data());
        const bool known = (running == 1 || running == 2) && (on_trial == 1 || on_trial == 2);
        if (known && on_trial != running && state.bootcount == 0) {
            if (int r = keep_altbootcmd(env, running, save); r != 0)
                return r;
            save.change = TrialSave::Change::arm;
            save.replaces_pending = true;
            return 0;
        }
        if (known && on_trial != running)
            std::fprintf(stderr,
                         "The trial boot of bank %d fell back to bank %d: run update --confirm to take it up first\n",
                         on_trial, running);
        else
            std::fprintf(stderr, "The trial boot of the last update is not confirmed: run update --confirm first\n");
        return trial_not_confirmed;
    }
    if (make_altbootcmd(before.bootargs.data(), before.bootcmd.data(), save.altbootcmd) != 0)
        return trial_cannot_arm;
    save.change = TrialSave::Change::arm;
    return 0;
}

int check_trial_before_update(const BootEnv& env)
{
    if (!trial_state(env).enabled)
        return 0;
    // Settings that do not load fail the update run itself, in its words.
    FirmwareRecordTable table;
    if (get_env_mtd_table(env, table) < 0)
        return 0;
    TrialSave save;
    return prepare_trial(env, table, get_current_fs(), save);
}

int end_trial(BootEnv& env)
{
    TrialSave end;
    end.change = TrialSave::Change::end;
    std::array<EnvAssignment, 3> assignments{};
    const std::size_t count = trial_assignments(end, assignments);
    return env_set_all(env, std::span<const EnvAssignment>(assignments.data(), count)) < 0 ? -1 : 0;
}
