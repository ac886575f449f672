#pragma once

#include "update/image/image_format.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Upgrade images for tests, made in memory in one call.

// What goes into an image, slot by slot (index = ImageKind). Empty data:
// the image has no component of that kind (the slot keeps its name and
// version, as a release's images do).
struct UpgradeImageContents {
    std::array<std::vector<std::uint8_t>, image_kind_count> data{};
    std::array<FirmwareVersion, image_kind_count> versions{};
    PackedDate date = make_date(2021, 9, 27);
    std::uint64_t ai_upfw_val = 0;

    // Sets one component and its version; chains.
    UpgradeImageContents& with(ImageKind kind, std::vector<std::uint8_t> bytes, FirmwareVersion version = 0);
};

struct UpgradeImage {
    std::vector<std::uint8_t> bytes; // the whole file
    ImageHeader header;              // what its header says

    const ImageEntry& entry(ImageKind kind) const { return header.entry(kind); }
};

// A well-formed image, packed by mkupfw's builder (fill, CRCs, names in all
// slots). Throws std::runtime_error when the builder refuses the contents.
UpgradeImage make_upgrade_image(const UpgradeImageContents& contents);

// A hand-made image: the encoded header followed by body (at offset 2048).
// For images that no producer would write (bad CRCs, entries past the end).
std::vector<std::uint8_t> raw_upgrade_image(const ImageHeader& header, const std::vector<std::uint8_t>& body = {});

// The line the status record keeps for an installed entry:
// "name:N\tver:0x...\tsize:S\tdate:0x... ".
std::string record_text(const char* name, const ImageEntry& e);

// n bytes of a repeatable pattern that differs with seed.
std::vector<std::uint8_t> pattern_bytes(std::size_t n, unsigned seed = 1);

// Sets the 4 bytes at `at` of the `size` bytes from `from` so that their
// CRC-32 is `crc`: bytes changed behind a header that still passes them.
void force_crc(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t size, std::size_t at,
               std::uint32_t crc);
