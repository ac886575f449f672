#include "update/cli/status.h"

#include "common/firmware_version.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/outside_file.h"
#include "platform/unit_path.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/result_log.h"
#include "update/flash/bank_name.h"
#include "update/flash/partition_table.h"
#include "update/flash/trial_boot.h"
#include "update/trust/unit_trust.h"
#include "update/trust/version_floor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// The bank a setting names (through find, on a copy), 0 for none.
int named_bank(const char* value, char* (*find)(std::span<char>))
{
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

void write_record(std::FILE* out, const BootEnv& env, const char* partition)
{
    FirmwareRecord record;
    const char* text = env_get(env, partition);
    if (!text || parse_firmware_record(text, record) != 4) {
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
void write_last_result(std::FILE* out)
{
    std::array<char, 512> log{};
    const platform::OutsideFile file = platform::open_outside_file(platform::unit_path(result_log_path).c_str());
    if (file.kind)
        std::fprintf(stderr, "update --status: %s is %s, not a regular file: not read\n", result_log_path, file.kind);
    if (!file.fd.valid() || ::read(file.fd.get(), log.data(), log.size()) != static_cast<ssize_t>(log.size())) {
        std::fputs("null", out);
        return;
    }
    std::array<char, 257> code_text{};
    std::copy_n(log.begin(), 256, code_text.begin());
    long code = 0;
    if (std::sscanf(code_text.data(), "%ld", &code) != 1) {
        std::fputs("null", out);
        return;
    }
    std::string_view message(log.data() + 256, strnlen(log.data() + 256, 256));
    if (message.ends_with('\n'))
        message.remove_suffix(1);
    std::fprintf(out, "{\"code\":%ld,\"message\":", code);
    json_write_string(out, message);
    std::fputs("}", out);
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

    std::fprintf(out, "{\"format\":1,\"running_bank\":");
    write_bank(out, get_current_fs());
    std::fputs(",\"next_bank\":", out);
    write_bank(out, next_bank);
    std::fputs(",\"trial\":", out);
    write_trial(out, env, next_bank);
    std::fputs(",\"partitions\":{", out);
    constexpr std::array<const char*, 5> partitions = {"uboot", "ker1", "ker2", "fs1", "fs2"};
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        std::fprintf(out, "%s\"%s\":", i ? "," : "", partitions[i]);
        write_record(out, env, partitions[i]);
    }
    std::fputs("},\"keys\":", out);
    write_keys(out);
    std::fputs(",\"min_version\":", out);
    write_floor(out);
    std::fputs(",\"last_result\":", out);
    write_last_result(out);
    std::fputs("}\n", out);
    return 0;
}
