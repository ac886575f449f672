#include "update/flash/partition_table.h"

// Placeholder until the partition table lands; nothing here succeeds.
int get_env_mtd_table(FirmwareRecordTable&) { return -1; }
int set_firmware_info(const FirmwareRecord&) { return -1; }
int set_boot_args(const FirmwareRecordTable&) { return -1; }
int get_mtd_info(MtdInfo&) { return -1; }
int get_current_fs() { return -1; }
int format_firmware_record(const FirmwareRecord&, std::span<char, 128>) { return -1; }
int parse_firmware_record(const char*, FirmwareRecord&) { return -1; }
