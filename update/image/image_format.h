#pragma once

#include "common/firmware_version.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The upgrade image: a 2048-byte header of six 80-byte entry slots and the
// AI capability mask, then the components. Numbers are little-endian.

enum class ImageKind : int { cmd = 0, bld = 1, ker = 2, fs = 3, tool = 4, bld2 = 5 };

inline constexpr int image_kind_count = 6;
inline constexpr std::size_t image_header_size = 2048;
inline constexpr std::size_t image_entry_size = 80;
inline constexpr std::size_t image_ai_offset = 480;
inline constexpr std::array<const char*, image_kind_count> image_kind_names = {"cmd", "bld", "ker", "fs", "tool", "bld2"};

struct ImageEntry {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    FirmwareVersion version = 0;
    std::uint32_t addr = 0;
    std::uint32_t flag = 0;
    PackedDate date = 0;
    std::array<char, 52> name{}; // zero-terminated, at most 51 characters
    std::uint32_t crc32 = 0;

    bool present() const { return offset != 0 && size != 0; }
    bool named() const { return name[0] != '\0'; }
    // Whether verification checks the entry's bytes; nothing unchecked may
    // be installed.
    bool checked() const { return present() && named(); }
};

struct ImageHeader {
    std::array<ImageEntry, image_kind_count> entries{};
    std::uint64_t ai_upfw_val = 0;

    const ImageEntry& entry(ImageKind kind) const { return entries[static_cast<int>(kind)]; }
    ImageEntry& entry(ImageKind kind) { return entries[static_cast<int>(kind)]; }
};

using RawImageHeader = std::array<std::uint8_t, image_header_size>;

ImageHeader decode_image_header(std::span<const std::uint8_t, image_header_size> raw);
// Zero-fills raw, then sets every field: the producer's rule.
void encode_image_header(const ImageHeader& header, std::span<std::uint8_t, image_header_size> raw);
