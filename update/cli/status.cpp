#include "update/cli/status.h"

#include "common/firmware_version.h"
#include "common/json.h"
#include "common/text.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/last_result.h"
#include "update/cli/result_log.h"
#include "update/flash/bank_marker.h"
#include "update/flash/bank_name.h"
#include "update/flash/partition_table.h"
#include "update/flash/trial_boot.h"
#include "update/flash/update_run.h"
#include "update/trust/unit_trust.h"
#include "update/trust/version_floor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace {

// The bank a setting names (through find, on a copy), 0 for none.
int named_bank(const char* value, char* (*find)(std::span<char>))
{
    // The finders return a pointer for editing in place; searching a copy leaves the environment's
    // own text untouched. A value that copy_text refuses counts as naming no bank.
    std::array<char, boot_setting_max + 1> copy{};
    if (!value || !copy_text(copy, value))
        return 0;
    const char* digit = find(copy);
    return digit ? *digit - '0' : 0;
}

void write_bank(std::FILE* out, int bank)
{
    if (bank == 1 || bank == 2)
        std::fprintf(out, "%d", bank);
    else
        std::fputs("null", out);
}

// A variable that holds a decimal number, as a number in canonical form
// ("007" is 7); null when it is absent, not all digits, or too long for a
// 64-bit reader.
void write_number_variable(std::FILE* out, const BootEnv& env, const char* name)
{
    const char* value = env_get(env, name);
    const std::string_view text = value ? value : "";
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::fputs("null", out);
        return;
    }
    std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
    if (digits.size() > 18) {
        std::fputs("null", out);
        return;
    }
    std::fwrite(digits.data(), 1, digits.size(), out);
}

// Armed or not as -v and -u read it.
void write_trial(std::FILE* out, const BootEnv& env, int next_bank)
{
    if (!trial_state(env).armed) {
        std::fputs("null", out);
        return;
    }
    std::fputs("{\"bank\":", out);
    write_bank(out, next_bank);
    std::fputs(",\"bootcount\":", out);
    write_number_variable(out, env, "bootcount");
    std::fputs(",\"bootlimit\":", out);
    write_number_variable(out, env, "bootlimit");
    std::fputs("}", out);
}

// A partition of a marked bank shows no record: what it holds is not the
// image its record names.
void write_record(std::FILE* out, const BootEnv& env, const char* partition, bool marked)
{
    FirmwareRecord record;
    const char* text = env_get(env, partition);
    if (marked || !text || parse_firmware_record(text, record) != 4) {
        std::fputs("null", out);
        return;
    }
    const DateParts d = split_date(record.date);
    std::fprintf(out, "{\"version\":\"%s\",\"size\":%u,\"date\":\"%04u-%02u-%02u\"}",
                 version_text(record.version).c_str(), record.size, d.year, d.month, d.day);
}

void write_keys(std::FILE* out)
{
    std::array<trust::KeyId, 64> ids{};
    const std::size_t count = trust::unit_key_ids(ids);
    // Sorted so that the output does not depend on the order the keys were found in. Only the
    // first count entries are filled; with none the result is [].
    std::sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
    std::fputs("[", out);
    for (std::size_t i = 0; i < count; ++i)
        std::fprintf(out, "%s\"%s\"", i ? "," : "", trust::key_id_text(ids[i]).data());
    std::fputs("]", out);
}

void write_floor(std::FILE* out)
{
    const trust::VersionFloor floor = trust::unit_version_floor();
    switch (floor.state) {
    case trust::VersionFloor::State::none:
        std::fputs("null", out);
        return;
    case trust::VersionFloor::State::unusable:
        std::fputs("\"invalid\"", out);
        return;
    case trust::VersionFloor::State::set:
        break;
    }
    std::fprintf(out, "\"%s\"", version_text(floor.version).c_str());
}

// The result log's code and message; null without a log that reads whole.
void write_last_result(std::FILE* out, const LastResult& log)
{
    if (log.not_regular)
        std::fprintf(stderr, "update --status: %s is %s, not a regular file: not read\n", result_log_path,
                     log.not_regular);
    if (!log.whole) {
        std::fputs("null", out);
        return;
    }
    std::fprintf(out, "{\"code\":%ld,\"message\":", log.code);
    json_write_string(out, log.message());
    std::fputs("}", out);
}

// Which copies of the boot environment passed their CRC check; copies
// that hold data but pass none give no status at all.
const char* boot_env_state(const BootEnv& env)
{
    switch (env_copy_health(env).good) {
    case 2:
        return "both";
    case 1:
        return "one";
    default:
        return "defaults"; // erased copies: the boot loader's own defaults
    }
}

} // namespace

int print_status(const BootEnv& env, std::FILE* out)
{
    if (env_copies_damaged(env)) {
        std::fputs("update --status: no valid boot environment: neither copy passes its CRC check\n", stderr);
        return -1;
    }
    if (!env.loaded) {
        std::fputs("update --status: the boot environment cannot be loaded\n", stderr);
        return -1;
    }
    const int fs_bank = named_bank(env_get(env, "bootargs"), rootfs_bank_digit);
    const int ker_bank = named_bank(env_get(env, "bootcmd"), kernel_bank_digit);
    const int next_bank = fs_bank == ker_bank ? fs_bank : 0;
    const int marked = incomplete_bank(env);

    std::fprintf(out, "{\"format\":1,\"running_bank\":");
    write_bank(out, get_current_fs());
    std::fputs(",\"next_bank\":", out);
    write_bank(out, next_bank);
    std::fputs(",\"trial\":", out);
    write_trial(out, env, next_bank);
    std::fputs(",\"partitions\":{", out);
    struct Listed {
        const char* name;
        int bank; // 0: of neither
    };
    constexpr std::array<Listed, 5> partitions = {{{"uboot", 0}, {"ker1", 1}, {"ker2", 2}, {"fs1", 1}, {"fs2", 2}}};
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        std::fprintf(out, "%s\"%s\":", i ? "," : "", partitions[i].name);
        write_record(out, env, partitions[i].name, partitions[i].bank != 0 && partitions[i].bank == marked);
    }
    std::fputs("},\"keys\":", out);
    write_keys(out);
    std::fputs(",\"min_version\":", out);
    write_floor(out);
    const LastResult log = read_last_result();
    std::fputs(",\"last_result\":", out);
    write_last_result(out, log);
    std::fputs(",\"incomplete_bank\":", out);
    write_bank(out, marked);
    std::fprintf(out, ",\"interrupted\":%s", update_interrupted(marked, log) ? "true" : "false");
    std::fprintf(out, ",\"boot_env\":\"%s\"", boot_env_state(env));
    // Without the variable the last switch found none.
    std::fputs(",\"readback_bitflips\":", out);
    if (env_get(env, bitflips_variable))
        write_number_variable(out, env, bitflips_variable);
    else
        std::fputs("0", out);
    std::fputs("}\n", out);
    return 0;
}
