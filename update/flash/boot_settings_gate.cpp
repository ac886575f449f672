/*
 * Decides whether a bootargs and bootcmd pair may be stored, by the banks the two strings name.
 * The incomplete mark is compared first; flash is opened only when a string names a bank other
 * than the running one. That bank's kernel and root filesystem partitions are then each probed by
 * one short read through a read-only device. The first refusal ends the check and its code goes
 * back to the caller.
 */
#include "update/flash/boot_settings_gate.h"

#include "platform/mtd.h"
#include "update/flash/bank_marker.h"
#include "update/flash/bank_name.h"
#include "update/flash/nand_partition.h"
#include "update/flash/partition_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

enum class PartState { holds_data, erased, unreadable };

// The first page of the partition's first good erase block: erased when
// every byte is 0xFF. Quiet: a refusal says what was found.
PartState first_page_state(const char* node)
{
    platform::MtdDevice dev = platform::MtdDevice::open(node, O_RDONLY);
    platform::MtdGeometry geo;
    // A zero erase size would keep the loop below from ever advancing.
    if (!dev.valid() || dev.get_info(geo) != 0 || geo.erasesize == 0)
        return PartState::unreadable;
    std::array<std::uint8_t, nand_max_page> page{};
    // Bounds the read to the buffer: a 4096-byte page is judged by its first 2048 bytes, and a
    // write size of 0 or 1 reads one byte.
    const std::size_t length = std::clamp<std::size_t>(geo.writesize, 1, page.size());
    for (std::uint64_t block = 0; block < geo.size; block += geo.erasesize) {
        // Other flash types are not asked about bad blocks, so their block 0 is read directly.
        if (geo.type == platform::mtd_type_nand) {
            const int bad = dev.get_bad_block(static_cast<std::int64_t>(block));
            if (bad < 0)
                return PartState::unreadable;
            if (bad > 0)
                continue;
        }
        if (dev.pread(page.data(), length, static_cast<off_t>(block)) != static_cast<ssize_t>(length))
            return PartState::unreadable;
        const bool erased = std::all_of(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(length),
                                        [](std::uint8_t b) { return b == 0xFF; });
        return erased ? PartState::erased : PartState::holds_data;
    }
    return PartState::erased; // only bad blocks: nothing to boot
}

// The bank's partition of this kind, when it holds no system. 0, or the
// refusal after its message.
int check_partition(int bank, int index, const MtdInfo& mtd)
{
    const MtdInfoEntry& part = mtd.entries[index];
    switch (first_page_state(part.dev.data())) {
    case PartState::holds_data:
        return 0;
    case PartState::erased:
        std::fprintf(stderr, "Bank %d holds no system: %s is erased. Install an image (update -u) to use it.\n", bank,
                     part.name.data());
        break;
    case PartState::unreadable:
        std::fprintf(stderr, "Bank %d cannot be checked: %s (%s) cannot be read: %s\n", bank, part.name.data(),
                     part.dev.data(), std::strerror(errno));
        break;
    }
    // Erased and unreadable share this code; only the message tells them apart.
    return bank_empty_refused;
}

} // namespace

int check_boot_settings(const BootEnv& env, std::string_view bootargs, std::string_view bootcmd, bool save_unmarks)
{
    const int kernel = kernel_bank(bootcmd);
    const int rootfs = rootfs_bank(bootargs);
    // 0 matches no bank below, so a save that removes the mark is not refused because of it.
    const int marked = save_unmarks ? 0 : incomplete_bank(env);
    for (const int bank : {kernel, rootfs}) {
        if (bank != 0 && bank == marked) {
            std::fprintf(stderr,
                         "Bank %d is incomplete: an update into it did not finish. "
                         "Install an image again (update -u) to use it.\n",
                         bank);
            return bank_incomplete_refused;
        }
    }

    // The bank the unit runs holds its system; only the other is looked at.
    const int running = get_current_fs();
    // With bank 1 running, kernel 1 and rootfs 0 (no bank named) end here; kernel 2 and rootfs 0
    // go on to the flash.
    if ((kernel == 0 || kernel == running) && (rootfs == 0 || rootfs == running))
        return 0;
    MtdInfo mtd;
    if (get_mtd_info(mtd) != 0)
        return bank_empty_refused;
    for (const int bank : {kernel, rootfs}) {
        if (bank == 0 || bank == running)
            continue;
        // Both partitions are probed even when one string alone names the bank: kernel 2 with
        // rootfs 1, while bank 1 runs, reads part_ker2 and part_fs2.
        for (const int index : {bank == 1 ? part_ker1 : part_ker2, bank == 1 ? part_fs1 : part_fs2}) {
            if (const int r = check_partition(bank, index, mtd); r != 0)
                return r;
        }
    }
    return 0;
}
