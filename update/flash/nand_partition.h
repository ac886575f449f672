#pragma once

#include "platform/mtd.h"

#include <cstdint>

// What the writer and the read-back check share: opening a raw NAND
// partition with an accepted geometry, and walking it page by page past its
// bad erase blocks, so both find the image's pages in the same places.

// The largest accepted page.
inline constexpr std::uint32_t nand_max_page = 2048;

// Opens node for reading and writing and reads its geometry. 0, or after a
// message: 2 (open failed), 3 (MEMGETINFO failed), 4 (geometry not accepted).
int open_nand_partition(const char* node, platform::MtdDevice& dev, platform::MtdGeometry& geo);

// Where a page walk stands: the next page's offset in the partition and the
// erase block last asked about.
struct PageWalk {
    std::uint64_t offset = 0;
    std::int64_t current_block = -1;
};

enum class PageStep {
    page,   // walk.offset is a page on a good block
    end,    // the partition has no page left
    failed, // a bad-block query failed; reported, code 8
};

// Moves walk.offset past every bad erase block it enters for the first time,
// reporting each one.
PageStep next_good_page(platform::MtdDevice& dev, const platform::MtdGeometry& geo, PageWalk& walk);
