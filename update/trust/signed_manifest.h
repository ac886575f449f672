#pragma once

#include "update/image/image_format.h"
#include "update/image/image_source.h"
#include "update/trust/keys.h"
#include "update/trust/trailer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The signed manifest: a record right after the 2048-byte header, before
// the first entry, that vouches for the header and for every block of every
// entry, so that a reader can check each block before it uses it, from a
// file or a stream alike. Older readers skip it: the header's entries point
// past it. Little-endian:
//
//     0    8  magic "UPFWMANI"
//     8    4  format version (1)
//    12    4  length L of the manifest, signature included: 184 + 32 N
//    16    8  key id
//    24    4  block size (131072)
//    28    4  N, the number of block digests
//    32    8  covered length: the image's bytes from 0 to the last entry's end
//    40   32  SHA-256 of the 2048-byte header
//    72   48  offset and size of each present entry, slot 0 to 5 (absent: 0, 0)
//   120  32N  SHA-256 of each block of each present entry, slot order
//  L-64   64  Ed25519 signature of bytes 0 to L-65
//
// Zero bytes fill it up to a multiple of 2048; the first entry follows.
namespace trust {

inline constexpr std::array<std::uint8_t, 8> manifest_magic = {'U', 'P', 'F', 'W', 'M', 'A', 'N', 'I'};
inline constexpr std::uint32_t manifest_version = 1;
inline constexpr std::uint32_t manifest_block_size = 128 * 1024;
inline constexpr std::size_t manifest_fixed_size = 120;
inline constexpr std::size_t manifest_fill_unit = 2048;
// The entries a manifest may vouch for, at most: the camera's partitions
// and placed files together stay far below this, and it bounds what a
// reader holds (at most 4102 digests, about 128 KiB).
inline constexpr std::uint64_t manifest_entries_max = 512u << 20;
inline constexpr std::size_t manifest_digests_max = manifest_entries_max / manifest_block_size + image_kind_count;
inline constexpr std::size_t manifest_size_max =
    manifest_fixed_size + manifest_digests_max * digest_size + signature_size;

struct ManifestSlot {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool operator==(const ManifestSlot&) const = default;
};

// The fixed part of a manifest.
struct ManifestFields {
    std::uint32_t length = 0;
    KeyId key_id{};
    std::uint32_t digest_count = 0;
    std::uint64_t covered = 0;
    Digest header{};
    std::array<ManifestSlot, image_kind_count> slots{};
};

// Blocks of an entry of size bytes.
constexpr std::size_t block_count(std::uint32_t size)
{
    return (std::size_t{size} + manifest_block_size - 1) / manifest_block_size;
}
constexpr std::size_t manifest_length(std::size_t digests) { return manifest_fixed_size + digests * digest_size + signature_size; }
// Where the first entry of an image with a manifest of length bytes starts.
constexpr std::uint64_t manifest_entries_at(std::size_t length)
{
    return image_header_size + (length + manifest_fill_unit - 1) / manifest_fill_unit * manifest_fill_unit;
}

// Whether raw begins with the manifest's magic.
bool has_manifest_magic(std::span<const std::uint8_t> raw);

// Decodes the fixed part. 0, or -1 with the reason: no magic ("not
// signed"), an unknown format or block size, a length that does not match
// the digests or exceeds manifest_size_max.
int decode_manifest_fields(std::span<const std::uint8_t, manifest_fixed_size> raw, ManifestFields& fields,
                           std::span<char> reason);

// A whole manifest with its fill (manifest_entries_at(length) - 2048
// bytes), checked against the image's header: the fill is zero, the slots
// are the header's entries, in ascending order from where the fill ends,
// and the covered length is the last entry's end. 0, or -1 with the
// reason. The signature is not checked here.
int check_manifest_layout(std::span<const std::uint8_t> area, const ManifestFields& fields, const ImageHeader& header,
                          std::span<char> reason);

// That key made the manifest's signature. 0, or -1 with the reason.
int check_manifest_signature(std::span<const std::uint8_t> area, const ManifestFields& fields, const PublicKey& key,
                             std::span<char> reason);

// The index'th block digest of the manifest in area.
Digest manifest_digest(std::span<const std::uint8_t> area, std::size_t index);

// Writes the manifest, its fill included, into area (of
// manifest_entries_at(length) - 2048 bytes), signed with key.
// 0, or -1 when signing failed.
int encode_manifest(const ManifestFields& fields, std::span<const Digest> digests, const SecretKey& key,
                    std::span<std::uint8_t> area);

// A manifest as read from an image: its fields and its bytes with the fill.
struct SignedManifest {
    ManifestFields fields;
    std::vector<std::uint8_t> area;
};

// Whether a regular file's image holds a manifest after its header.
bool has_signed_manifest(const ImageSource& image);

// Reads the manifest after the image's header, at most manifest_size_max
// bytes and their fill. 0, or -1 with the reason ("not signed" without the
// magic, "manifest cut short", ...).
int read_signed_manifest(const ImageSource& image, SignedManifest& manifest, std::span<char> reason);

// The manifest against the image: key (when given) made its signature, the
// header is as signed, the entries lie where it says, and a file holds
// nothing after the signed bytes but a trailer. 0, or -1 with the reason.
int check_signed_manifest(const ImageSource& image, const SignedManifest& manifest, const PublicKey* key,
                          std::span<char> reason);

// Every block of every entry against its digest, in one pass. 0, or -1
// with the reason ("block N of entry KIND not as signed").
int check_block_digests(const ImageSource& image, const SignedManifest& manifest, std::span<char> reason);

} // namespace trust
