#pragma once

#include "update/flash/nand_writer.h"
#include "update/image/image_source.h"
#include "update/image/ubi_image.h"

#include <cstdint>
#include <span>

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

// The same check for a stream's entry, which cannot be read ahead: made
// run by run as the writer is about to write them. The first block of the
// partition (its first run before the partition is erased) gives the
// offsets, and the image's block size when it is smaller than the
// partition's (a second header inside the block); a larger one shows as a
// block of the partition that begins with no header, refused before it is
// written. Results as check_ubi_fit's.
class UbiStreamFit final : public RunCheck {
public:
    UbiStreamFit(const ImageSource& image, const FlashTarget& target) : image_(image), target_(target) {}
    int bytes(std::span<const std::uint8_t> bytes, std::uint64_t at) override;

private:
    int first_run(std::span<const std::uint8_t> bytes);
    // A run of the first block past its first: a header in it at a size
    // NAND erases is where the image's second block begins.
    int later_run_of_first_block(std::span<const std::uint8_t> bytes, std::uint64_t at);
    int block_start(std::span<const std::uint8_t> bytes, std::uint64_t at);
    // The image's block size, larger than the partition's, from the headers
    // ahead of at; 0 when none is found.
    std::uint32_t larger_block_size(std::uint64_t at) const;
    // ubi_misfit after the message when an image of blocks of peb bytes
    // does not attach on the partition.
    int check_block_size(std::uint32_t peb) const;

    const ImageSource& image_;
    const FlashTarget& target_;
    bool ubi_ = false;     // the entry began with a header that fits
    UbiLayout first_;      // as its first header says
    std::uint32_t seq_ = 0;
    std::uint32_t erasesize_ = 0;
};
