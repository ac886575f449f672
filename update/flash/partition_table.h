#pragma once

#include "common/firmware_version.h"
#include "update/bootenv/boot_env.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The unit's partitions, in a fixed order that also indexes the record and
// device tables.
inline constexpr int partition_count = 11;
inline constexpr std::array<const char*, partition_count> PartitionNameTable = {
    "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd", "lorawanns"};

enum PartitionIndex : int {
    part_uboot = 0,
    part_env1 = 1,
    part_env2 = 2,
    part_ker1 = 3,
    part_ker2 = 4,
    part_fs1 = 5,
    part_fs2 = 6,
};

// What was last installed in a partition; stored as a boot-environment
// variable named after the partition.
struct FirmwareRecord {
    std::array<char, 32> name{};
    std::uint32_t size = 0;
    FirmwareVersion version = 0;
    PackedDate date = 0;
};

// The longest bootargs or bootcmd the working copies hold.
inline constexpr std::size_t boot_setting_max = 511;

struct FirmwareRecordTable {
    std::array<FirmwareRecord, partition_count> records{};
    std::array<char, boot_setting_max + 1> bootargs{}; // working copies, edited in place
    std::array<char, boot_setting_max + 1> bootcmd{};
};

struct MtdInfoEntry {
    std::array<char, 32> dev{};  // "/dev/mtdN", or "/dev/" when not listed
    std::array<char, 32> name{};
};

struct MtdInfo {
    std::array<MtdInfoEntry, partition_count> entries{};
};

struct TrialSave;

// Loads every record and the working copies. -1 when something does not
// fit: a record whose name is too long stays all zero, the others load; a
// boot setting too long leaves both copies empty, as they are only used as
// a pair.
int get_env_mtd_table(const BootEnv& env, FirmwareRecordTable& table);
int set_firmware_info(BootEnv& env, const FirmwareRecord& record);
// The record of partition `index` as an assignment for a save of several
// variables, its text formatted into `text`. -1 when it does not fit.
int record_assignment(int index, const FirmwareRecord& record, std::span<char, 128> text, EnvAssignment& out);
// Stores both working copies, the trial variables of `trial` when given
// and the extra assignments (at most max_extra_assignments), in one save,
// once the boot-settings gate has passed them. 0, -1, or the gate's refusal
// (nothing stored).
inline constexpr std::size_t max_extra_assignments = 2 + partition_count;
int set_boot_args(BootEnv& env, const FirmwareRecordTable& table, const TrialSave* trial = nullptr,
                  std::span<const EnvAssignment> extra = {});
int get_mtd_info(MtdInfo& info);
// 1 or 2: the bank the system was booted from; -1 when it cannot be told.
int get_current_fs();

// The record's text form "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ".
// Formatting returns the length of the text, or -1 when it does not fit
// the 128-byte buffer.
int format_firmware_record(const FirmwareRecord& record, std::span<char, 128> text);
// Parses as far as the pieces match, leaving the rest zero; the number of
// fields filled (0 to 4). -1 when the name does not fit the record.
int parse_firmware_record(const char* text, FirmwareRecord& record);
