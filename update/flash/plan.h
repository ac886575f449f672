#pragma once

#include "common/firmware_version.h"
#include "update/flash/nand_writer.h"
#include "update/flash/partition_table.h"
#include "update/image/image_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// What an update run does with an image, decided from the header, the
// installed boot loader's version, the MTD table and the running bank
// before any of it is done. Making it reads nothing and prints nothing.

// What becomes of one entry of the image.
enum class EntryUse {
    skip,        // absent, or unnamed: passed over unread
    check,       // its CRC-32 checked, nothing kept
    write,       // written to the idle bank and read back
    boot_loader, // staged, checked, then written to the boot loader
    tool,        // placed as the tool file once everything else is written
};

// One partition the run writes.
struct PlannedWrite {
    ImageKind kind = ImageKind::cmd;
    FlashTarget target; // the entry's place in the image, its stamp, the partition
    int bit = 0;        // of the partition in the run's result
};

// The present entries in the order a stream brings them; out_of_order is
// the first that overlaps what comes before it (a stream is read once), -1
// when none does.
struct StreamOrder {
    std::array<int, image_kind_count> slots{};
    std::size_t count = 0;
    int out_of_order = -1;

    std::span<const int> entries() const { return {slots.data(), count}; }
};

// The bytes a run moves when all goes well: every checked entry once for
// its CRC (a stream's are checked as they are written or staged), every
// written entry once written and once read back.
struct PlanTotals {
    std::uint64_t verify = 0;
    std::uint64_t flash = 0;
};

struct FlashPlan {
    std::array<EntryUse, image_kind_count> use{};
    // Partitions in the order they are written: the new bank first, so a
    // boot loader is only written once the bank it will boot is complete.
    // Each was measured against its partition before any byte is staged.
    std::array<PlannedWrite, 4> writes{};
    std::size_t write_count = 0;
    // The image lacks the root filesystem (-10) or the kernel (-9).
    int refusal = 0;
    StreamOrder order;
    PlanTotals bytes;

    std::span<const PlannedWrite> written() const { return {writes.data(), write_count}; }
    const PlannedWrite* write_of(ImageKind kind) const;
    bool stages_boot_loader() const;
};

struct PlanInput {
    const ImageHeader& header;
    FirmwareVersion installed_boot_loader; // 0 without a record
    int running;                           // the bank booted: 1 or 2
    const MtdInfo& mtd;
    bool stream;
};

FlashPlan make_plan(const PlanInput& in);
StreamOrder stream_order(const ImageHeader& header);
bool is_boot_loader(ImageKind kind);
// The bit of the entry's partition in the run's result: 0x100 the boot
// loader's, 0x200 the kernel's, 0x400 the root filesystem's.
int partition_bit(ImageKind kind);
