// Firmware records and the bootargs/bootcmd working copies read from a
// fuzzed boot environment, the information listings, and both bank
// switches: the boot-setting command's and the update run's.
// Input fields: control, the environment's data area (entries "name=value",
// each ending in a zero byte; both copies carry it with a good CRC).
// Control bits: 0/1 the bank /proc/cmdline names (0: fs1, 1: fs2, else
// none), 2 the bank the command switches to (1 or 2), 3 run the switch
// command, 4 run an update with a small good image, 5 print the listings.

#include "fuzz/fuzz_unit.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/env_image.h"
#include "tests/support/upgrade_image.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/boot_settings.h"
#include "update/flash/bank_name.h"
#include "update/flash/partition_table.h"
#include "update/flash/update_run.h"

#include <array>
#include <cstring>

namespace {

constexpr std::uint32_t block = 0x4000;
constexpr std::uint32_t partition_size = 2 * block;

constexpr const char* proc_mtd = "dev:    size   erasesize  name\n"
                                 "mtd0: 00008000 00004000 \"uboot\"\n"
                                 "mtd1: 00080000 00080000 \"env1\"\n"
                                 "mtd2: 00080000 00080000 \"env2\"\n"
                                 "mtd3: 00008000 00004000 \"ker1\"\n"
                                 "mtd4: 00008000 00004000 \"ker2\"\n"
                                 "mtd5: 00008000 00004000 \"fs1\"\n"
                                 "mtd6: 00008000 00004000 \"fs2\"\n";

const std::vector<std::uint8_t>& small_image()
{
    static const std::vector<std::uint8_t> bytes = [] {
        UpgradeImageContents contents;
        contents.with(ImageKind::ker, pattern_bytes(1000, 2), make_version(43, 7, 0, 80))
            .with(ImageKind::fs, pattern_bytes(3000, 3), make_version(43, 7, 0, 80))
            .with(ImageKind::tool, pattern_bytes(100, 4), make_version(43, 7, 0, 80));
        return make_upgrade_image(contents).bytes;
    }();
    return bytes;
}

void check_record_round_trip(const char* text)
{
    FirmwareRecord record;
    if (parse_firmware_record(text, record) != 4)
        return;
    std::array<char, 128> formatted{};
    if (format_firmware_record(record, formatted) < 0)
        return;
    FirmwareRecord back;
    fuzz_check(parse_firmware_record(formatted.data(), back) == 4 && std::strcmp(back.name.data(), record.name.data()) == 0 &&
                   back.size == record.size && back.version == record.version && back.date == record.date,
               "a formatted record parses back to itself");
}

// The digit a working copy's bank name carries, or 0 when it names none.
char bank_digit(char* found, std::span<char> text)
{
    if (!found)
        return 0;
    fuzz_check(found >= text.data() && found < text.data() + text.size() && (*found == '1' || *found == '2'),
               "a bank digit lies in its text and is 1 or 2");
    return *found;
}

// The banks the stored boot settings name, after loading them again.
std::array<char, 2> stored_banks(BootEnv& env)
{
    fuzz_check(env_load(env) == 0, "stored boot settings load again");
    FirmwareRecordTable table;
    get_env_mtd_table(env, table);
    return {bank_digit(kernel_bank_digit(table.bootcmd), table.bootcmd),
            bank_digit(rootfs_bank_digit(table.bootargs), table.bootargs)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The run's environment, kept for every input (it is about 1 MiB); each
    // load starts it afresh.
    static BootEnv env;
    SimUnit& unit = fuzz_unit();
    const auto fields = fuzz_fields(data, size, 2);
    const std::uint8_t flags = fuzz_flags(fields[0]);

    add_env_devices(unit);
    fuzz_put_env(unit, 1, fields[1], 1);
    fuzz_put_env(unit, 2, fields[1], 0);
    unit.write_file("/proc/mtd", proc_mtd);
    const int running = (flags & 3) < 2 ? (flags & 3) + 1 : 0;
    unit.write_file("/proc/cmdline", running ? "console=ttyAMA0 ubi.mtd=fs" + std::to_string(running) + "\n"
                                             : std::string("root=/dev/nfs\n"));
    fuzz_check(env_load(env) == 0, "an environment with a good CRC loads");

    FirmwareRecordTable table;
    (void)get_env_mtd_table(env, table);
    for (const char* name : PartitionNameTable) {
        if (const char* text = env_get(env, name))
            check_record_round_trip(text);
    }
    (void)bank_digit(kernel_bank_digit(table.bootcmd), table.bootcmd);
    (void)bank_digit(rootfs_bank_digit(table.bootargs), table.bootargs);

    if (flags & 0x20) {
        show_versions(env);
        show_firmware_records(env);
    }
    if (flags & 0x08) {
        const char bank = flags & 0x04 ? '2' : '1';
        if (rebuild_boot_settings(env, static_cast<std::uint32_t>(bank - '0')) == 0) {
            const auto banks = stored_banks(env);
            fuzz_check(banks[0] == bank && banks[1] == bank, "the switch command names its bank in both settings");
        }
    } else if (flags & 0x10) {
        for (int mtd : {0, 3, 4, 5, 6})
            unit.add_nand(mtd, partition_size, block);
        unit.write_bytes("/dev/shm/updateFM.bin", small_image());
        const ImageSource update_image(unit.path("/dev/shm/updateFM.bin").c_str());
        if (UPFW_run_update(env, update_image, test_stream_buffer()) == 0) {
            const char other = running == 1 ? '2' : '1';
            const auto banks = stored_banks(env);
            fuzz_check(banks[0] == other && banks[1] == other, "an update names the other bank in both settings");
        }
    }
    return 0;
}
