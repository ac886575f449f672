#pragma once

#include "update/image/image_source.h"

#include <cstdint>
#include <span>

// A UBI image as its erase-counter headers describe it: every erase block
// the image fills begins with one (64 bytes, big-endian fields, magic
// "UBI#", the layout of the kernel's ubi-media.h), which fixes where the
// volume header and the data sit in each block. They are fixed when the
// image is made, for one flash.

struct UbiLayout {
    std::uint32_t peb_size = 0;       // distance between consecutive headers
    std::uint32_t vid_hdr_offset = 0; // of the volume header in each block
    std::uint32_t data_offset = 0;    // of the data in each block
    std::uint32_t image_seq = 0;
};

enum class UbiImage {
    not_ubi,    // the bytes do not begin with an erase-counter header
    ubi,        // every header agrees: layout describes the image
    damaged,    // a header's CRC is wrong or its offsets impossible, a block
                // holds none (at), or no second header gives the block size
    mixed,      // a header names other offsets or another image (at, other)
    unreadable, // the bytes could not be read
};

struct UbiScan {
    UbiImage kind = UbiImage::not_ubi;
    UbiLayout layout;      // as the first header (and the block size) say
    std::uint64_t at = 0;  // where in the image the fault is
    UbiLayout other;       // what the header there says, for mixed
};

// Reads the headers of the size bytes at offset of image. A stream cannot
// be read ahead: a file is scanned whole, a stream block by block with the
// two below.
UbiScan scan_ubi_image(const ImageSource& image, std::uint64_t offset, std::uint32_t size);

// One erase-counter header.
enum class UbiHeaderState {
    valid,   // magic and CRC right
    erased,  // all 0xFF: a block left empty
    damaged, // the magic, with a wrong CRC
    absent,  // anything else
};
struct UbiHeader {
    UbiHeaderState state = UbiHeaderState::absent;
    UbiLayout layout; // its offsets and image sequence (no block size), when valid
};
// The header at the start of bytes; absent when they are fewer than one.
UbiHeader ubi_header(std::span<const std::uint8_t> bytes);
// Whether a valid header's offsets are possible at all.
bool ubi_offsets_possible(const UbiLayout& layout);
// The block size as the file scan finds it: the first distance past
// data_offset among the sizes NAND erases at which a valid header is,
// within bytes (which begin with a header); 0 when there is none.
std::uint32_t ubi_block_size(std::span<const std::uint8_t> bytes, std::uint32_t data_offset);
// The same, one distance at a time: whether `peb` is a size the search
// tries past data_offset, and the largest it tries.
bool ubi_block_size_candidate(std::uint32_t peb, std::uint32_t data_offset);
inline constexpr std::uint32_t ubi_largest_block = 16u << 20;
