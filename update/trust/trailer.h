#pragma once

#include "update/image/image_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The signature trailer: a fixed-size record appended after the last byte of
// a signed upgrade image. Readers that do not know it ignore trailing bytes,
// so a signed image stays an image for older units. Little-endian:
//
//     0    8  magic "UPFWSIGN"
//     8    4  format version (1)
//    12    4  reserved, 0
//    16    8  key id: the first 8 bytes of the SHA-256 of the public key
//    24    8  covered size: the number of bytes before the trailer
//    32   32  SHA-256 of all covered bytes
//    64   32  SHA-256 of the 2048-byte header
//    96  192  SHA-256 of each present entry's bytes, slot 0 to 5 (absent: 0)
//   288   64  Ed25519 signature of bytes 0 to 287
namespace trust {

inline constexpr std::size_t digest_size = 32;
inline constexpr std::size_t key_id_size = 8;
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t trailer_size = 352;
inline constexpr std::size_t trailer_signed_size = 288;
inline constexpr std::uint32_t trailer_version = 1;
inline constexpr std::array<std::uint8_t, 8> trailer_magic = {'U', 'P', 'F', 'W', 'S', 'I', 'G', 'N'};

using Digest = std::array<std::uint8_t, digest_size>;
using KeyId = std::array<std::uint8_t, key_id_size>;
using Signature = std::array<std::uint8_t, signature_size>;
using RawTrailer = std::array<std::uint8_t, trailer_size>;

// What the signature vouches for.
struct Manifest {
    std::uint64_t covered_size = 0;
    Digest all{};
    Digest header{};
    std::array<Digest, image_kind_count> entries{};
};

struct Trailer {
    KeyId key_id{};
    Manifest manifest;
    Signature signature{};
};

void encode_trailer(const Trailer& trailer, std::span<std::uint8_t, trailer_size> raw);

enum class TrailerRead { ok, no_magic, unknown_version };
// Decodes raw; version is the format version found after the magic.
TrailerRead decode_trailer(std::span<const std::uint8_t, trailer_size> raw, Trailer& trailer, std::uint32_t& version);

// Whether raw begins with the magic.
bool has_trailer_magic(std::span<const std::uint8_t> raw);

// The key id as 16 lowercase hexadecimal digits.
std::array<char, 2 * key_id_size + 1> key_id_text(const KeyId& id);

} // namespace trust
