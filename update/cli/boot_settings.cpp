/*
 * Shows and changes the settings a unit boots with, as kept in its boot environment. Listings take
 * a FirmwareRecordTable from the environment, print its records, then add lines on the version
 * floor, a trial boot, an incomplete bank and the CRC state of the two copies. Plain settings go
 * straight to env_set, while bootargs and bootcmd first pass a length limit and the gate. A bank
 * change works on a table in memory: point_boot_settings puts the bank's digit into both settings,
 * and set_boot_args then takes the table together with any change to the trial. Both switch_system
 * and confirm_trial_boot take that path and turn failures other than the refusal codes into -1.
 */
#include "update/cli/boot_settings.h"

#include "common/firmware_version.h"
#include "common/held_signals.h"
#include "common/text.h"
#include "common/unique_file.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/unit_path.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/last_result.h"
#include "update/cli/result_log.h"
#include "update/flash/bank_marker.h"
#include "update/flash/bank_name.h"
#include "update/flash/boot_settings_gate.h"
#include "update/flash/partition_table.h"
#include "update/flash/trial_boot.h"
#include "update/trust/version_floor.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Stands in when the bootargs carry no rootfs bank digit. The text must itself hold a digit that
// rootfs_bank_digit finds, because point_boot_settings writes through the result of that second
// lookup.
constexpr const char* default_bootargs =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";

// In microseconds, so three seconds between the switch message and the reboot command.
constexpr unsigned long reboot_delay_us = 3'000'000;

// Plain substring search, case-sensitive and not bound to whole words; an empty part counts as
// contained.
bool contains(const char* text, const char* part)
{
    return std::strstr(text, part) != nullptr;
}

// The current mark wins over the nfs one. With default_bootargs, a record named fs1 is found in
// "ubi.mtd=fs1" and prints as current, while fs2 gets no mark unless bootcmd names it.
void print_name_line(const FirmwareRecordTable& table, const FirmwareRecord& record)
{
    const char* name = record.name.data();
    if (contains(table.bootargs.data(), name) || contains(table.bootcmd.data(), name))
        std::printf("%s:(current)\n", name);
    else if (contains(table.bootargs.data(), "nfs") && contains(name, "fs"))
        std::printf("%s:(nfs)\n", name);
    else
        std::printf("%s:\n", name);
}

void print_version_line(FirmwareVersion version)
{
    std::printf("\tversion = %s\n", version_text(version).c_str());
}

void print_date_line(PackedDate date)
{
    DateParts d = split_date(date);
    std::printf("\tdate    = %d/%d/%d\n", static_cast<int>(d.year), static_cast<int>(d.month),
                static_cast<int>(d.day));
}

// Rounds down: 1536 bytes show as 1 K, and anything below 1024 bytes as 0 K.
int size_in_k(const FirmwareRecord& record)
{
    return static_cast<int>(record.size / 1024);
}

// Copies the kernel's partition list to standard output, after everything
// printed so far.
void print_proc_mtd()
{
    UniqueFile mtd(std::fopen(platform::unit_path("/proc/mtd").c_str(), "r"));
    if (!mtd) {
        std::perror("open /proc/mtd");
        return;
    }
    std::array<char, 1024> buf{};
    std::size_t n;
    // Files under /proc do not report their length up front, so the list is read in pieces until
    // nothing more comes. A read error ends the loop just as the end of the file does.
    while ((n = std::fread(buf.data(), 1, buf.size(), mtd.get())) > 0)
        std::fwrite(buf.data(), 1, n, stdout);
    // The list went through the same stdout buffer as the earlier text, which keeps the two in
    // order.
    std::fflush(stdout);
}

// The bank bootargs name, or 0.
int bootargs_bank(FirmwareRecordTable& table)
{
    const char* digit = rootfs_bank_digit(table.bootargs);
    // The character '2' becomes the number 2. Banks count from 1, which leaves 0 free to mean that
    // no bank is named.
    return digit ? *digit - '0' : 0;
}

// One line when the unit has a version floor, or a file meant to be one;
// nothing otherwise.
void print_version_floor()
{
    const trust::VersionFloor floor = trust::unit_version_floor();
    if (floor.state == trust::VersionFloor::State::unusable) {
        std::printf("version floor = %s cannot be used (%s): every image is refused\n", trust::version_floor_path,
                    floor.problem.data());
    } else if (floor.state == trust::VersionFloor::State::set) {
        std::printf("version floor = %s\n", version_text(floor.version).c_str());
    }
}

// One line while a trial is armed; nothing otherwise.
void print_trial_state(const BootEnv& env, FirmwareRecordTable& table)
{
    const TrialState trial = trial_state(env);
    if (!trial.armed)
        return;
    // While a trial is armed, bootargs already name the bank being tried, so no separate record of
    // it is needed here.
    if (const int bank = bootargs_bank(table); bank != 0)
        std::printf("trial boot of bank %d not confirmed: bootcount %lu, bootlimit %lu\n", bank, trial.bootcount,
                    trial.bootlimit);
    else
        std::printf("trial boot not confirmed: bootcount %lu, bootlimit %lu\n", trial.bootcount, trial.bootlimit);
}

// One line while an update left a bank incomplete, one more when that
// update ended without a result, and one when the values shown are the
// built-in defaults over copies that fail their CRC; --status tells the same.
void print_incomplete_bank(const BootEnv& env)
{
    if (env_copies_damaged(env))
        std::printf("no valid boot environment: the values shown are the built-in defaults\n");
    // Positive is the bank's number, negative means a bank is incomplete but which one is not
    // known, and 0 means none is.
    const int bank = incomplete_bank(env);
    if (bank > 0)
        std::printf("bank %d incomplete: an update into it did not finish\n", bank);
    else if (bank < 0)
        std::printf("a bank is incomplete: an update did not finish\n");
    // The result log matters only for an unfinished update, so it is not read when no bank is
    // incomplete.
    if (bank == 0)
        return;
    const LastResult log = read_last_result();
    if (log.not_regular)
        std::fprintf(stderr, "%s is %s, not a regular file: not read\n", result_log_path, log.not_regular);
    // Still asked when the log was not a regular file, so the message above does not replace this
    // verdict.
    if (update_interrupted(bank, log)) {
        if (bank > 0)
            std::printf("update into bank %d interrupted: no result log tells how it ended\n", bank);
        else
            std::printf("update interrupted: no result log tells how it ended\n");
    }
}

// One line when fewer than both copies of the boot environment pass their
// CRC check, unless they are damaged (said above); nothing otherwise.
void print_boot_env_health(const BootEnv& env)
{
    // A count of 0 good copies is reported only once the environment has been loaded.
    const EnvCopyHealth health = env_copy_health(env);
    if (health.good == 1)
        std::printf("boot environment: one copy passes its CRC check, the one on %s does not\n",
                    health.failed_device);
    else if (health.loaded && health.good == 0 && !env_copies_damaged(env))
        std::printf("boot environment: both copies erased: the values shown are the built-in defaults\n");
}

// Points the working copies at the bank, as the switch does; -1 after a
// message.
int point_boot_settings(FirmwareRecordTable& table, std::uint32_t bank)
{
    // Makes a single character, so the bank must be one digit; the callers let only 1 and 2
    // through.
    const char digit = static_cast<char>('0' + bank);
    // There is no default for bootcmd, so a missing kernel digit ends the switch. Only the table
    // in memory is touched here, and the callers save nothing after a failure.
    char* ker = kernel_bank_digit(table.bootcmd);
    if (ker == nullptr) {
        std::fprintf(stderr, "Can't find kernel partition!\n");
        return -1;
    }
    *ker = digit;
    char* fs = rootfs_bank_digit(table.bootargs);
    if (fs == nullptr) {
        // Replaces the whole text, so other arguments in the old bootargs are dropped. The digit
        // is looked up again because the first search gave no place to write to.
        copy_text(table.bootargs, default_bootargs);
        fs = rootfs_bank_digit(table.bootargs);
    }
    *fs = digit;
    return 0;
}

} // namespace

namespace {

// Gives the gate an empty text instead of a null pointer for a variable that is not set.
const char* stored(const BootEnv& env, const char* name)
{
    const char* value = env_get(env, name);
    return value ? value : "";
}

// The switch and the update run edit these in copies of boot_setting_max
// characters: a longer value would be stored and then block both. The
// gate sees the pair as it would be after the save.
int set_boot_setting(BootEnv& env, const char* name, const char* value, const char* bootargs, const char* bootcmd)
{
    // The limit is inclusive: a value of exactly boot_setting_max characters is accepted.
    if (std::strlen(value) > boot_setting_max) {
        std::fprintf(stderr, "%s is too long (at most %zu characters)\n", name, boot_setting_max);
        return -1;
    }
    // The gate's code goes back unchanged, so that a caller can tell a refusal from a failure with
    // is_setting_refusal.
    if (const int refused = check_boot_settings(env, bootargs, bootcmd, false))
        return refused;
    return env_set(env, name, value);
}

} // namespace

// The new value stands in for the stored bootargs when the gate looks at the pair; set_bootcmd
// does the same the other way round.
int set_bootargs(BootEnv& env, const char* value)
{
    return set_boot_setting(env, "bootargs", value, value, stored(env, "bootcmd"));
}

int set_bootcmd(BootEnv& env, const char* value)
{
    return set_boot_setting(env, "bootcmd", value, stored(env, "bootargs"), value);
}

// Separates a refusal over the state of a bank from an ordinary failure; the bank-changing
// functions pass these two codes on and reduce the rest to -1.
bool is_setting_refusal(int result) { return result == bank_incomplete_refused || result == bank_empty_refused; }

int set_sn(BootEnv& env, const char* value) { return env_set(env, "sn", value); }

int set_bootdelay(BootEnv& env, std::uint8_t delay)
{
    // Room for the longest value, 255, and its terminating zero.
    std::array<char, 4> text{};
    std::snprintf(text.data(), text.size(), "%d", delay);
    return env_set(env, "bootdelay", text.data());
}

// Like set_sn, these skip the length limit and the gate that set_boot_setting applies, and return
// the result of env_set as it is.
int set_bootfile(BootEnv& env, const char* value) { return env_set(env, "bootfile", value); }
int set_serverip(BootEnv& env, const char* value) { return env_set(env, "serverip", value); }
int set_ethaddr(BootEnv& env, const char* value) { return env_set(env, "ethaddr", value); }
int set_ipaddr(BootEnv& env, const char* value) { return env_set(env, "ipaddr", value); }
int set_netmask(BootEnv& env, const char* value) { return env_set(env, "netmask", value); }
int set_gateway(BootEnv& env, const char* value) { return env_set(env, "gateway", value); }
int set_wifimac(BootEnv& env, const char* value) { return env_set(env, "wifimac", value); }
int set_wifiip(BootEnv& env, const char* value) { return env_set(env, "wifiip", value); }
int set_wifinm(BootEnv& env, const char* value) { return env_set(env, "wifinm", value); }
int set_wifigw(BootEnv& env, const char* value) { return env_set(env, "wifigw", value); }

int rebuild_boot_settings(BootEnv& env, std::uint32_t bank)
{
    // Checked before anything is read, since point_boot_settings turns the number into a digit
    // without a check of its own.
    if (bank != 1 && bank != 2)
        return -1;

    FirmwareRecordTable table;
    if (get_env_mtd_table(env, table) < 0) {
        std::fprintf(stderr, "get_env_mtd_table faild!\n");
        return -1;
    }
    if (point_boot_settings(table, bank) != 0)
        return -1;
    // A trial left armed would make the boot loader fall back to the bank
    // the operator switched away from.
    TrialSave end;
    // With no trial armed, the change keeps its initial value.
    if (trial_state(env).armed)
        end.change = TrialSave::Change::end;
    // The trial's end travels with the new settings in one call instead of following as a separate
    // step.
    return set_boot_args(env, table, &end);
}

// Compares the bank that bootargs name with the one running. For a trial of bank 2: running on 2
// ends the trial as confirmed; running on 1 with bootcount 0 leaves it armed and returns 0;
// running on 1 with a higher bootcount points the settings back to 1, ends the trial and returns
// trial_fell_back.
int confirm_trial_boot(BootEnv& env)
{
    const TrialState trial = trial_state(env);
    if (!trial.armed)
        return 0;
    FirmwareRecordTable table;
    if (get_env_mtd_table(env, table) < 0) {
        std::fprintf(stderr, "get_env_mtd_table faild!\n");
        return -1;
    }
    // Tells what the unit was really started with, whereas the table holds what the environment
    // asks for; a fallback shows as a difference between the two.
    const int running = get_current_fs();
    if (running != 1 && running != 2) {
        std::fprintf(stderr, "The running bank cannot be told from /proc/cmdline\n");
        return -1;
    }
    const int on_trial = bootargs_bank(table);
    if (on_trial == 0) {
        std::fprintf(stderr, "bootargs name no bank: %s\n", table.bootargs.data());
        return -1;
    }

    if (on_trial == running) {
        if (end_trial(env) != 0)
            return -1;
        std::printf("Trial boot of bank %d confirmed\n", running);
        return 0;
    }

    // Still on the old bank before the boot loader counted a start of the
    // new one: the unit has not restarted since the update, and the trial
    // is still to come.
    if (trial.bootcount == 0) {
        std::printf("Trial boot of bank %d has not started yet: restart to try it\n", on_trial);
        return 0;
    }
    TrialSave end;
    end.change = TrialSave::Change::end;
    // The running bank has just proved that it starts, so both digits are set to it before the
    // save that ends the trial.
    if (point_boot_settings(table, static_cast<std::uint32_t>(running)) != 0)
        return -1;
    if (const int r = set_boot_args(env, table, &end); r != 0)
        return is_setting_refusal(r) ? r : -1;
    std::printf("Trial boot of bank %d failed: the unit came up on bank %d, which boots from now on\n", on_trial,
                running);
    std::fflush(stdout);
    return trial_fell_back;
}

int switch_system(BootEnv& env, std::uint32_t bank)
{
    if (bank != 1 && bank != 2) {
        std::fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
        return -1;
    }
    if (const int r = rebuild_boot_settings(env, bank); r != 0)
        return is_setting_refusal(r) ? r : -1;

    std::printf("\tFilesys will switch to fs%d after reboot!\n", static_cast<int>(bank));
    // Pushes the message out before the wait, since buffered text might otherwise not appear until
    // the reboot is under way.
    std::fflush(stdout);
    // A signal held through the save ends the run here, with no restart.
    if (held_signals::interrupted())
        return 0;
    platform::sleep_us(reboot_delay_us);
    return platform::run_command("reboot");
}

void show_versions(const BootEnv& env)
{
    std::printf("Trevisk update version: %s\n", "0.1.0.1");

    FirmwareRecordTable table;
    get_env_mtd_table(env, table);
    for (const FirmwareRecord& record : table.records) {
        // Selects by version, where show_firmware_records selects by size: a record with a size
        // but version 0 is listed only there.
        if (record.version == 0)
            continue;
        print_name_line(table, record);
        print_version_line(record.version);
        std::printf("\tsize    = %d K\n", size_in_k(record));
        print_date_line(record.date);
    }
    print_version_floor();
    print_trial_state(env, table);
    // Has to come before print_boot_env_health, which stays silent about damaged copies because
    // this call reports them.
    print_incomplete_bank(env);
    print_boot_env_health(env);
}

void show_firmware_records(const BootEnv& env)
{
    std::printf("Trevisk update version: %s \n", "1.0.1");

    FirmwareRecordTable table;
    // A failure is reported but does not end the listing; the state lines below are still printed.
    if (get_env_mtd_table(env, table) < 0)
        std::fprintf(stderr, "flprog_get_part_table faild!\n");
    for (const FirmwareRecord& record : table.records) {
        if (record.size == 0)
            continue;
        print_name_line(table, record);
        print_version_line(record.version);
        // The same size in both forms: 0x00300000 is shown with 3072 K.
        std::printf("\tsize    = 0x%08X (%d K)\n", record.size, size_in_k(record));
        print_date_line(record.date);
    }
    print_version_floor();
    print_trial_state(env, table);
    print_incomplete_bank(env);
    print_boot_env_health(env);
}

int show_boot_info(const BootEnv& env)
{
    show_firmware_records(env);
    std::puts("\nMore details:\n");
    std::puts("Mtd information: ");
    print_proc_mtd();

    // Only a negative result counts as failure and is handed on; anything else becomes 0.
    int result = hs_printenv(env);
    if (result < 0) {
        std::fprintf(stderr, "hs_printenv faild!\n");
        return result;
    }
    return 0;
}
