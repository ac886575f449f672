#pragma once

#include "update/image/image_format.h"

#include <array>
#include <cstdint>

// Builds upgrade images the way a release is packed: the header zero-filled,
// the components back to back from 2048 in slot order, each filled with 0xFF
// to a multiple of 2048 (boot loaders: 131072), the CRC-32 over data and
// fill, name and version in all six slots. Used by the mkupfw program and by
// tests.
namespace mkupfw {

// Bits of ai_upfw_val that belong to an AI capability code (0-3, 5, 6).
inline constexpr std::uint64_t ai_defined_bits = 0x6F;
// Every offset and size is a 32-bit number, so the image ends by 4 GiB.
inline constexpr std::uint64_t max_image_size = std::uint64_t(1) << 32;

// The multiple of bytes a component of this kind is filled up to.
constexpr std::uint32_t component_alignment(ImageKind kind)
{
    return kind == ImageKind::bld || kind == ImageKind::bld2 ? 131072 : 2048;
}

// Where one component's bytes come from: an open descriptor, read from its
// current position to its end, and a label (its file name) for messages.
struct ComponentInput {
    int fd = -1; // -1: the image has no component of this kind
    const char* label = "";
};

struct ImagePlan {
    std::array<ComponentInput, image_kind_count> inputs{}; // by ImageKind
    std::array<FirmwareVersion, image_kind_count> versions{}; // by ImageKind, for all six slots
    PackedDate date = 0;
    std::uint64_t ai_upfw_val = 0;
};

// Whether two present entries of the header share a byte; their slots into
// first and second (first < second) when they do. Every image mkupfw writes
// or signs passes this: an installer that reads entries one after another
// cannot take overlapping ones, and bytes that count twice are a trick.
bool entries_overlap(const ImageHeader& header, int& first, int& second);

// Writes the image into out_fd, a regular file, from offset 0 (a longer file
// is cut to the image). Streams every component through a fixed buffer.
// Returns 0 with the header that was written, or -1 after a message on
// stderr ("mkupfw: ...").
int build_upgrade_image(const ImagePlan& plan, int out_fd, ImageHeader& header);

} // namespace mkupfw
