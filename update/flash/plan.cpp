#include "update/flash/plan.h"

#include "common/text.h"

#include <cstring>

namespace {

constexpr std::array<ImageKind, 4> write_order = {ImageKind::ker, ImageKind::fs, ImageKind::bld, ImageKind::bld2};

// Whether a boot-loader entry suits the boot loader installed: the same
// platform (first number) and build (third number), and not older.
bool boot_loader_qualifies(const ImageEntry& entry, FirmwareVersion installed)
{
    const VersionParts e = split_version(entry.version);
    const VersionParts i = split_version(installed);
    return entry.checked() && e.a == i.a && e.c == i.c && entry.version >= installed;
}

// Whether the run writes this entry: a boot loader that qualifies, the
// kernel and the root filesystem when present.
bool entry_planned(const ImageHeader& header, ImageKind kind, FirmwareVersion installed)
{
    const ImageEntry& e = header.entry(kind);
    // Both builds would go to the one partition, the later over the
    // earlier: only the one that ends there is written.
    if (kind == ImageKind::bld)
        return boot_loader_qualifies(e, installed) && !boot_loader_qualifies(header.entry(ImageKind::bld2), installed);
    if (kind == ImageKind::bld2)
        return boot_loader_qualifies(e, installed);
    return (kind == ImageKind::ker || kind == ImageKind::fs) && e.checked();
}


// The partition an entry goes to: the idle bank's, or the boot loader's,
// under its own name so the read-back records it there.
PlannedWrite planned_write(ImageKind kind, const ImageEntry& entry, int running, const MtdInfo& mtd)
{
    PlannedWrite w;
    w.kind = kind;
    w.bit = partition_bit(kind);
    const bool first = running == 1;
    const int part = kind == ImageKind::ker ? (first ? part_ker2 : part_ker1)
                     : kind == ImageKind::fs ? (first ? part_fs2 : part_fs1)
                                             : part_uboot;
    const MtdInfoEntry& dest = mtd.entries[part];
    w.target.dev = dest.dev;
    copy_text(w.target.name, part == part_uboot ? PartitionNameTable[part_uboot] : dest.name.data());
    w.target.offset = entry.offset;
    w.target.size = entry.size;
    w.target.flag = entry.flag;
    w.target.addr = entry.addr;
    w.target.version = entry.version;
    w.target.date = entry.date;
    return w;
}

EntryUse entry_use(const ImageHeader& header, int slot, FirmwareVersion installed)
{
    const auto kind = static_cast<ImageKind>(slot);
    const ImageEntry& e = header.entries[slot];
    if (entry_planned(header, kind, installed))
        return is_boot_loader(kind) ? EntryUse::boot_loader : EntryUse::write;
    if (e.present() && std::strcmp(e.name.data(), "tool") == 0)
        return EntryUse::tool;
    return e.checked() ? EntryUse::check : EntryUse::skip;
}

} // namespace

int partition_bit(ImageKind kind)
{
    switch (kind) {
    case ImageKind::ker:
        return 0x200;
    case ImageKind::fs:
        return 0x400;
    default:
        return 0x100;
    }
}

bool is_boot_loader(ImageKind kind) { return kind == ImageKind::bld || kind == ImageKind::bld2; }

const PlannedWrite* FlashPlan::write_of(ImageKind kind) const
{
    for (const PlannedWrite& w : written()) {
        if (w.kind == kind)
            return &w;
    }
    return nullptr;
}

bool FlashPlan::stages_boot_loader() const
{
    return write_of(ImageKind::bld) || write_of(ImageKind::bld2);
}

StreamOrder stream_order(const ImageHeader& header)
{
    // Present entries by offset: an insertion sort of at most six.
    StreamOrder order;
    for (int slot = 0; slot < image_kind_count; ++slot) {
        if (!header.entries[slot].present())
            continue;
        std::size_t at = order.count++;
        for (; at > 0 && header.entries[order.slots[at - 1]].offset > header.entries[slot].offset; --at)
            order.slots[at] = order.slots[at - 1];
        order.slots[at] = slot;
    }
    std::uint64_t end = image_header_size;
    for (const int slot : order.entries()) {
        const ImageEntry& e = header.entries[slot];
        if (e.offset < end) {
            order.out_of_order = slot;
            break;
        }
        end = std::uint64_t{e.offset} + e.size;
    }
    return order;
}

FlashPlan make_plan(const PlanInput& in)
{
    FlashPlan plan;
    for (int slot = 0; slot < image_kind_count; ++slot) {
        plan.use[slot] = entry_use(in.header, slot, in.installed_boot_loader);
        const ImageEntry& e = in.header.entries[slot];
        if (e.checked() && !in.stream)
            plan.bytes.verify += e.size;
        if (plan.use[slot] == EntryUse::write || plan.use[slot] == EntryUse::boot_loader)
            plan.bytes.flash += e.size;
    }
    for (ImageKind kind : write_order) {
        const int slot = static_cast<int>(kind);
        if (plan.use[slot] == EntryUse::write || plan.use[slot] == EntryUse::boot_loader)
            plan.writes[plan.write_count++] = planned_write(kind, in.header.entries[slot], in.running, in.mtd);
    }
    if (plan.use[static_cast<int>(ImageKind::fs)] != EntryUse::write)
        plan.refusal = -10;
    else if (plan.use[static_cast<int>(ImageKind::ker)] != EntryUse::write)
        plan.refusal = -9;
    plan.order = stream_order(in.header);
    return plan;
}
