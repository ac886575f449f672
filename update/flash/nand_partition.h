#pragma once

#include "platform/mtd.h"
#include "update/image/image_io.h"

#include <cstdint>
#include <span>

// What the writer and the read-back check share: opening a raw NAND
// partition with an accepted geometry, and walking it page by page past its
// bad erase blocks, so both find the image's pages in the same places.

// The largest accepted page.
inline constexpr std::uint32_t nand_max_page = 2048;

// Good pages inside one erase block go to the device in one request, up to
// this many bytes (a whole block of the camera's flash), through the
// run's stream buffer.
inline constexpr std::uint32_t nand_run_max = stream_buffer_size;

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

// Bytes of whole pages from walk.offset (a good page) that stay inside its
// erase block and the partition, no more than `wanted` bytes need and no
// more than the run buffer holds.
std::uint32_t page_run_length(const platform::MtdGeometry& geo, const PageWalk& walk, std::uint32_t wanted);
