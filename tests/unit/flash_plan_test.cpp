#include "update/flash/plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

constexpr FirmwareVersion installed = make_version(43, 7, 2, 10);

void set_entry(ImageHeader& h, ImageKind kind, std::uint32_t offset, std::uint32_t size, FirmwareVersion version,
               const char* name)
{
    ImageEntry& e = h.entry(kind);
    e.offset = offset;
    e.size = size;
    e.version = version;
    e.crc32 = 0x1234u + size;
    std::snprintf(e.name.data(), e.name.size(), "%s", name);
}

// A release in the order mkupfw lays it out: boot loader, kernel, root
// filesystem, tool file.
ImageHeader release()
{
    ImageHeader h;
    set_entry(h, ImageKind::bld, 0x800, 0x1000, make_version(43, 7, 2, 11), "bld");
    set_entry(h, ImageKind::ker, 0x1800, 0x2000, make_version(43, 7, 0, 80), "ker");
    set_entry(h, ImageKind::fs, 0x3800, 0x4000, make_version(43, 7, 0, 80), "fs");
    set_entry(h, ImageKind::tool, 0x7800, 0x800, make_version(1, 0, 0, 0), "tool");
    return h;
}

MtdInfo camera_mtd()
{
    MtdInfo mtd;
    for (int i = 0; i < partition_count; ++i) {
        std::snprintf(mtd.entries[i].dev.data(), mtd.entries[i].dev.size(), "/dev/mtd%d", i);
        std::snprintf(mtd.entries[i].name.data(), mtd.entries[i].name.size(), "%s", PartitionNameTable[i]);
    }
    return mtd;
}

const char* use_name(EntryUse use)
{
    switch (use) {
    case EntryUse::skip:
        return "skip";
    case EntryUse::check:
        return "check";
    case EntryUse::write:
        return "write";
    case EntryUse::boot_loader:
        return "boot_loader";
    case EntryUse::tool:
        return "tool";
    }
    return "?";
}

// "cmd:skip bld:boot_loader ..." for every slot.
std::string uses(const FlashPlan& plan)
{
    std::string text;
    for (int slot = 0; slot < image_kind_count; ++slot)
        text += std::string(slot ? " " : "") + image_kind_names[slot] + ":" + use_name(plan.use[slot]);
    return text;
}

// "ker2@/dev/mtd4#200 ..." in the order written.
std::string writes(const FlashPlan& plan)
{
    std::string text;
    for (const PlannedWrite& w : plan.written()) {
        char one[96];
        std::snprintf(one, sizeof one, "%s%s@%s#%x", text.empty() ? "" : " ", w.target.name.data(),
                      w.target.dev.data(), static_cast<unsigned>(w.bit));
        text += one;
    }
    return text;
}

} // namespace

TEST(FlashPlan, WhatIsWrittenWhereAndWhatIsCounted)
{
    struct Case {
        const char* what;
        std::function<void(ImageHeader&)> change;
        int running;
        bool stream;
        std::string uses;
        std::string writes;
        int refusal;
        std::uint64_t verify;
        std::uint64_t flash;
    };
    const std::string release_uses = "cmd:skip bld:boot_loader ker:write fs:write tool:tool bld2:skip";
    const auto none = [](ImageHeader&) {};
    for (const Case& c : {
             Case{"release from bank 1", none, 1, false, release_uses,
                  "ker2@/dev/mtd4#200 fs2@/dev/mtd6#400 uboot@/dev/mtd0#100", 0, 0x7800, 0x7000},
             Case{"release from bank 2", none, 2, false, release_uses,
                  "ker1@/dev/mtd3#200 fs1@/dev/mtd5#400 uboot@/dev/mtd0#100", 0, 0x7800, 0x7000},
             // A stream's entries are checked as they pass.
             Case{"release as a stream", none, 1, true, release_uses,
                  "ker2@/dev/mtd4#200 fs2@/dev/mtd6#400 uboot@/dev/mtd0#100", 0, 0, 0x7000},
             Case{"boot loader older than the one installed",
                  [](ImageHeader& h) { h.entry(ImageKind::bld).version = make_version(43, 7, 2, 9); }, 1, false,
                  "cmd:skip bld:check ker:write fs:write tool:tool bld2:skip", "ker2@/dev/mtd4#200 fs2@/dev/mtd6#400",
                  0, 0x7800, 0x6000},
             Case{"boot loader of another build",
                  [](ImageHeader& h) { h.entry(ImageKind::bld).version = make_version(43, 7, 3, 11); }, 1, false,
                  "cmd:skip bld:check ker:write fs:write tool:tool bld2:skip", "ker2@/dev/mtd4#200 fs2@/dev/mtd6#400",
                  0, 0x7800, 0x6000},
             Case{"both builds qualify: the later is written",
                  [](ImageHeader& h) {
                      set_entry(h, ImageKind::bld2, 0x8000, 0x1100, make_version(43, 7, 2, 12), "bld2");
                  },
                  1, false, "cmd:skip bld:check ker:write fs:write tool:tool bld2:boot_loader",
                  "ker2@/dev/mtd4#200 fs2@/dev/mtd6#400 uboot@/dev/mtd0#100", 0, 0x8900, 0x7100},
             Case{"no root filesystem", [](ImageHeader& h) { h.entry(ImageKind::fs) = {}; }, 1, false,
                  "cmd:skip bld:boot_loader ker:write fs:skip tool:tool bld2:skip",
                  "ker2@/dev/mtd4#200 uboot@/dev/mtd0#100", -10, 0x3800, 0x3000},
             Case{"no kernel", [](ImageHeader& h) { h.entry(ImageKind::ker) = {}; }, 1, false,
                  "cmd:skip bld:boot_loader ker:skip fs:write tool:tool bld2:skip",
                  "fs2@/dev/mtd6#400 uboot@/dev/mtd0#100", -9, 0x5800, 0x5000},
             Case{"neither", [](ImageHeader& h) { h.entry(ImageKind::ker) = h.entry(ImageKind::fs) = {}; }, 1, false,
                  "cmd:skip bld:boot_loader ker:skip fs:skip tool:tool bld2:skip", "uboot@/dev/mtd0#100", -10,
                  0x1800, 0x1000},
             // Nothing unchecked is installed, nor counted.
             Case{"kernel without a name", [](ImageHeader& h) { h.entry(ImageKind::ker).name = {}; }, 1, false,
                  "cmd:skip bld:boot_loader ker:skip fs:write tool:tool bld2:skip",
                  "fs2@/dev/mtd6#400 uboot@/dev/mtd0#100", -9, 0x5800, 0x5000},
             Case{"a command entry is only checked",
                  [](ImageHeader& h) { set_entry(h, ImageKind::cmd, 0x8000, 0x100, 0, "cmd"); }, 1, false,
                  "cmd:check bld:boot_loader ker:write fs:write tool:tool bld2:skip",
                  "ker2@/dev/mtd4#200 fs2@/dev/mtd6#400 uboot@/dev/mtd0#100", 0, 0x7900, 0x7000},
         }) {
        SCOPED_TRACE(c.what);
        ImageHeader header = release();
        c.change(header);
        const MtdInfo mtd = camera_mtd();
        const FlashPlan plan = make_plan({header, installed, c.running, mtd, c.stream});
        EXPECT_EQ(uses(plan), c.uses);
        EXPECT_EQ(writes(plan), c.writes);
        EXPECT_EQ(plan.refusal, c.refusal);
        EXPECT_EQ(plan.bytes.verify, c.verify);
        EXPECT_EQ(plan.bytes.flash, c.flash);
        EXPECT_EQ(plan.stages_boot_loader(), c.writes.find("uboot") != std::string::npos);
        // Each write carries its entry's place in the image and its stamp.
        for (const PlannedWrite& w : plan.written()) {
            const ImageEntry& e = header.entry(w.kind);
            EXPECT_EQ(w.target.offset, e.offset);
            EXPECT_EQ(w.target.size, e.size);
            EXPECT_EQ(w.target.version, e.version);
        }
    }
}

TEST(FlashPlan, AStreamTakesItsEntriesByOffsetAndNeedsThemApart)
{
    struct Case {
        const char* what;
        std::function<void(ImageHeader&)> change;
        std::string order;
        int out_of_order;
    };
    for (const Case& c : {
             Case{"as laid out", [](ImageHeader&) {}, "bld ker fs tool", -1},
             Case{"slots out of offset order",
                  [](ImageHeader& h) {
                      set_entry(h, ImageKind::tool, 0x800, 0x800, 0, "tool");
                      h.entry(ImageKind::bld).offset = 0x7800;
                  },
                  "tool ker fs bld", -1},
             Case{"an entry inside the one before",
                  [](ImageHeader& h) { h.entry(ImageKind::fs).offset = 0x2000; }, "bld ker fs tool",
                  static_cast<int>(ImageKind::fs)},
             Case{"an entry over the header", [](ImageHeader& h) { h.entry(ImageKind::bld).offset = 0x10; },
                  "bld ker fs tool", static_cast<int>(ImageKind::bld)},
         }) {
        SCOPED_TRACE(c.what);
        ImageHeader header = release();
        c.change(header);
        const StreamOrder order = stream_order(header);
        std::string names;
        for (int slot : order.entries())
            names += std::string(names.empty() ? "" : " ") + image_kind_names[slot];
        EXPECT_EQ(names, c.order);
        EXPECT_EQ(order.out_of_order, c.out_of_order);
        const MtdInfo mtd = camera_mtd();
        EXPECT_EQ(make_plan({header, installed, 1, mtd, true}).order.out_of_order, c.out_of_order);
    }
}
