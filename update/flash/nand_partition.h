#pragma once

#include "platform/mtd.h"
#include "update/image/image_io.h"

#include <cstddef>
#include <cstdint>
#include <span>

// What the writers and the read-back check share: opening a raw NAND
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

// Whole pages of a block's bytes, [first, end) from its start, that hold a
// bit to program. An all-0xFF page stays erased: programming it would store
// an ECC that is not the erased one, and a later write into that page
// (UBIFS writes into the empty pages of its blocks) would then read back as
// uncorrectable.
struct PageStretch {
    std::size_t first;
    std::size_t end;
};

// The first stretch at or after `from` (a page boundary) in run, whole pages
// of writesize, at most nand_max_page; first is run.size() when no page
// there holds a bit.
PageStretch next_filled_pages(std::span<const std::uint8_t> run, std::uint32_t writesize, std::size_t from);

// Programs the stretches of run (from offset, inside one good erased block),
// each in one request. 0, or -1 when a request did not program every page.
int program_pages(platform::MtdDevice& dev, std::uint32_t writesize, std::span<const std::uint8_t> run,
                  std::uint64_t offset);
