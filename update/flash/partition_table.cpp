#include "update/flash/partition_table.h"

#include "common/text.h"
#include "common/unique_file.h"
#include "platform/unit_path.h"
#include "update/bootenv/boot_env.h"
#include "update/flash/bank_marker.h"
#include "update/flash/boot_settings_gate.h"
#include "update/flash/trial_boot.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// Reader over a record text that matches pieces the way scanf matches the
// record format: a blank or tab matches any run of whitespace (also none),
// a literal must match exactly, numbers and words skip leading whitespace.
class RecordScanner {
public:
    explicit RecordScanner(const char* text) : p_(text) {}

    void skip_space()
    {
        while (std::isspace(static_cast<unsigned char>(*p_)))
            ++p_;
    }

    bool literal(const char* lit)
    {
        std::size_t n = std::strlen(lit);
        if (std::strncmp(p_, lit, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    // The next non-blank word; empty when there is none.
    std::string_view word()
    {
        skip_space();
        const char* start = p_;
        while (*p_ != '\0' && !std::isspace(static_cast<unsigned char>(*p_)))
            ++p_;
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    // Up to eight hexadecimal digits, at least one.
    bool hex8(std::uint32_t& out)
    {
        skip_space();
        std::uint32_t value = 0;
        int digits = 0;
        for (; digits < 8 && std::isxdigit(static_cast<unsigned char>(*p_)); ++digits, ++p_) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p_)));
            value = value << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits == 0)
            return false;
        out = value;
        return true;
    }

    // An unsigned decimal number, at least one digit; a number beyond 32 bits
    // does not match rather than wrap into a wrong size.
    bool decimal(std::uint32_t& out)
    {
        skip_space();
        std::uint64_t value = 0;
        const char* start = p_;
        for (; std::isdigit(static_cast<unsigned char>(*p_)); ++p_) {
            value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
            if (value > UINT32_MAX)
                return false;
        }
        if (p_ == start)
            return false;
        out = static_cast<std::uint32_t>(value);
        return true;
    }

private:
    const char* p_;
};

std::string_view terminated(std::span<const char> field)
{
    return {field.data(), strnlen(field.data(), field.size())};
}

// Reads one line; only its first line.size() - 1 characters are kept.
// What a working copy leaves in the environment once stored: itself, or the
// stored value when it is empty.
std::string_view setting_after(const BootEnv& env, std::span<const char> copy, const char* name)
{
    if (copy[0] != '\0')
        return terminated(copy);
    const char* stored = env_get(env, name);
    return stored ? stored : "";
}

bool read_line(std::FILE* f, std::span<char> line)
{
    if (std::fgets(line.data(), static_cast<int>(line.size()), f) == nullptr)
        return false;
    std::size_t len = std::strlen(line.data());
    if (len == 0 || line[len - 1] != '\n') {
        int c;
        do
            c = std::fgetc(f);
        while (c != EOF && c != '\n');
    }
    return true;
}

} // namespace

int format_firmware_record(const FirmwareRecord& record, std::span<char, 128> text)
{
    std::string_view name = terminated(record.name);
    int n = std::snprintf(text.data(), text.size(), "name:%.*s\tver:0x%08x\tsize:%u\tdate:0x%08x ",
                          static_cast<int>(name.size()), name.data(), record.version, record.size,
                          record.date);
    if (n < 0 || static_cast<std::size_t>(n) >= text.size())
        return -1;
    return n;
}

int parse_firmware_record(const char* text, FirmwareRecord& record)
{
    record = FirmwareRecord{};
    RecordScanner in(text);

    if (!in.literal("name:"))
        return 0;
    std::string_view name = in.word();
    if (name.empty())
        return 0;
    if (!copy_text(record.name, name)) {
        record = FirmwareRecord{};
        return -1;
    }

    in.skip_space();
    if (!in.literal("ver:0x") || !in.hex8(record.version))
        return 1;
    in.skip_space();
    if (!in.literal("size:") || !in.decimal(record.size))
        return 2;
    in.skip_space();
    if (!in.literal("date:0x") || !in.hex8(record.date))
        return 3;
    return 4;
}

int get_env_mtd_table(const BootEnv& env, FirmwareRecordTable& table)
{
    table = FirmwareRecordTable{};
    int result = 0;

    for (int i = 0; i < partition_count; ++i) {
        const char* value = env_get(env, PartitionNameTable[i]);
        if (value != nullptr && parse_firmware_record(value, table.records[i]) < 0)
            result = -1;
    }

    // The switch and the update run write these copies back, so a value that
    // does not fit must fail here rather than come back cut short; and the
    // listings mark partitions from both, so one alone would mislead.
    const char* bootargs = env_get(env, "bootargs");
    const char* bootcmd = env_get(env, "bootcmd");
    if ((bootargs != nullptr && !copy_text(table.bootargs, bootargs)) ||
        (bootcmd != nullptr && !copy_text(table.bootcmd, bootcmd))) {
        table.bootargs = {};
        table.bootcmd = {};
        return -1;
    }
    return result;
}

int set_firmware_info(BootEnv& env, const FirmwareRecord& record)
{
    std::array<char, sizeof record.name + 1> name{};
    if (!copy_text(name, terminated(record.name)) || name[0] == '\0')
        return -1;

    std::array<char, 128> text{};
    if (format_firmware_record(record, text) < 0)
        return -1;
    return env_set(env, name.data(), text.data());
}

int record_assignment(int index, const FirmwareRecord& record, std::span<char, 128> text, EnvAssignment& out)
{
    if (index < 0 || index >= partition_count || format_firmware_record(record, text) < 0)
        return -1;
    out = {PartitionNameTable[static_cast<std::size_t>(index)], text.data()};
    return 0;
}

int set_boot_args(BootEnv& env, const FirmwareRecordTable& table, const TrialSave* trial,
                  std::span<const EnvAssignment> extra)
{
    // A copy without its terminating zero was overrun by its editor; storing
    // it would write garbage into the boot settings.
    if (terminated(table.bootargs).size() == table.bootargs.size() ||
        terminated(table.bootcmd).size() == table.bootcmd.size())
        return -1;

    // Both in one save, so a power cut never leaves them naming different
    // banks, and a trial armed or ended with them. An empty copy keeps the
    // variable's stored value.
    std::array<EnvAssignment, 5 + max_extra_assignments> assignments{};
    std::size_t count = 0;
    if (table.bootargs[0] != '\0')
        assignments[count++] = {"bootargs", table.bootargs.data()};
    if (table.bootcmd[0] != '\0')
        assignments[count++] = {"bootcmd", table.bootcmd.data()};
    if (trial)
        count += trial_assignments(*trial, std::span(assignments).subspan(count).first<3>());
    if (extra.size() > max_extra_assignments)
        return -1;
    for (const EnvAssignment& a : extra)
        assignments[count++] = a;
    if (count == 0)
        return 0;
    // A save that ends an install takes the bank's mark away with it.
    const bool unmarks = std::any_of(extra.begin(), extra.end(), [](const EnvAssignment& a) {
        return std::strcmp(a.name, incomplete_bank_variable) == 0 && a.value == nullptr;
    });
    if (const int refused = check_boot_settings(env, setting_after(env, table.bootargs, "bootargs"),
                                                setting_after(env, table.bootcmd, "bootcmd"), unmarks))
        return refused;
    return env_set_all(env, std::span<const EnvAssignment>(assignments.data(), count)) < 0 ? -1 : 0;
}

int get_mtd_info(MtdInfo& info)
{
    info = MtdInfo{};
    for (int i = 0; i < partition_count; ++i)
        copy_text(info.entries[i].name, PartitionNameTable[i]);

    UniqueFile mtd(std::fopen(platform::unit_path("/proc/mtd").c_str(), "r"));
    if (!mtd) {
        std::perror("popen /proc/mtd");
        return -1;
    }

    for (int i = 0; i < partition_count; ++i) {
        const char* name = PartitionNameTable[i];
        // Room for the name after "/dev/" in the node.
        std::array<char, sizeof(MtdInfoEntry::dev) - 5> device{};
        std::array<char, 1024> line{};
        std::rewind(mtd.get());
        while (read_line(mtd.get(), line)) {
            if (std::strstr(line.data(), name) == nullptr)
                continue;
            std::string_view text(line.data(), std::strcspn(line.data(), ":\n"));
            // A device name too long for the node is no device of ours;
            // cutting it short could name another one.
            if (!copy_text(device, text))
                device[0] = '\0';
            break;
        }
        std::snprintf(info.entries[i].dev.data(), info.entries[i].dev.size(), "/dev/%s", device.data());
    }
    return 0;
}

int get_current_fs()
{
    UniqueFile cmdline(std::fopen(platform::unit_path("/proc/cmdline").c_str(), "r"));
    if (!cmdline) {
        std::perror("open /proc/cmdline");
        return -1;
    }
    std::array<char, 1025> text{};
    std::size_t got = std::fread(text.data(), 1, text.size() - 1, cmdline.get());
    text[got] = '\0';

    if (std::strstr(text.data(), "ubi.mtd=fs1") != nullptr)
        return 1;
    if (std::strstr(text.data(), "ubi.mtd=fs2") != nullptr)
        return 2;
    return -1;
}
