// /proc/mtd and /proc/cmdline as get_mtd_info and get_current_fs read them.
// Input fields: the text of /proc/mtd, the text of /proc/cmdline.

#include "fuzz/fuzz_unit.h"
#include "update/flash/partition_table.h"

#include <cstring>

// Splits the input into two texts, stores them as the unit's two proc files and runs both readers
// on them. Whatever the texts hold, the partition table must keep its fixed shape and the bank
// must stay within its three results.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SimUnit& unit = fuzz_unit();
    const auto fields = fuzz_fields(data, size, 2);
    unit.write_bytes("/proc/mtd", std::vector<std::uint8_t>(fields[0].begin(), fields[0].end()));
    unit.write_bytes("/proc/cmdline", std::vector<std::uint8_t>(fields[1].begin(), fields[1].end()));

    MtdInfo info;
    fuzz_check(get_mtd_info(info) == 0, "a readable /proc/mtd is read");
    for (int i = 0; i < partition_count; ++i) {
        const MtdInfoEntry& e = info.entries[i];
        // A length below the array size proves that the terminator lies inside it.
        fuzz_check(strnlen(e.dev.data(), e.dev.size()) < e.dev.size() && std::strncmp(e.dev.data(), "/dev/", 5) == 0,
                   "a device node is a terminated /dev/ path");
        fuzz_check(std::strcmp(e.name.data(), PartitionNameTable[i]) == 0, "the entries keep the partition names");
    }
    const int bank = get_current_fs();
    fuzz_check(bank == 1 || bank == 2 || bank == -1, "the running bank is 1, 2 or unknown");
    return 0;
}
