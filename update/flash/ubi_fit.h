#pragma once

#include "update/flash/nand_writer.h"
#include "update/image/image_source.h"

#include <cstdint>

// A root filesystem that is a UBI image attaches only on the flash it was
// made for: its erase-block size, volume-header and data offsets must be
// what the kernel computes for the partition.
inline constexpr int ubi_misfit = -42;

// Where the kernel puts the headers in a block of a partition with pages
// of writesize and sub-pages of subpage bytes: the volume header in the
// first sub-page past the erase-counter header, the data in the first page
// past the volume header.
struct UbiPlaces {
    std::uint32_t vid_hdr_offset;
    std::uint32_t data_offset;
};
UbiPlaces ubi_places(std::uint32_t writesize, std::uint32_t subpage);

// When target's entry is a UBI image, whether it fits target.dev, before
// anything is written. 0 (it fits, or it is no UBI image), ubi_misfit
// after a message naming both geometries, or the writer's code for a
// partition it cannot use (2, 3, 4) or an image it cannot read (9).
int check_ubi_fit(const ImageSource& image, const FlashTarget& target);
