/*
 * Converts the signature trailer between its struct and its fixed 352-byte form, using one set of
 * offsets for both directions. Decoding only unpacks: the digests and the signature are what the
 * bytes claim until a caller checks them.
 */
#include "update/trust/trailer.h"

#include "common/little_endian.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace trust {

namespace {

constexpr std::size_t at_version = 8;
constexpr std::size_t at_key_id = 16;
constexpr std::size_t at_covered = 24;
constexpr std::size_t at_all = 32;
constexpr std::size_t at_header = 64;
constexpr std::size_t at_entries = 96;
// Ties the offsets to the sizes: 96 + 6 * 32 = 288 signed bytes, and 64 more for the signature
// make 352.
static_assert(at_entries + image_kind_count * digest_size == trailer_signed_size);
static_assert(trailer_signed_size + signature_size == trailer_size);

} // namespace

void encode_trailer(const Trailer& t, std::span<std::uint8_t, trailer_size> raw)
{
    // Sets the reserved bytes 12 to 15 to zero, and keeps old buffer contents out of the bytes
    // that get signed.
    std::fill(raw.begin(), raw.end(), 0);
    std::copy(trailer_magic.begin(), trailer_magic.end(), raw.begin());
    store_le(raw.data() + at_version, trailer_version, 4);
    std::copy(t.key_id.begin(), t.key_id.end(), raw.begin() + at_key_id);
    store_le(raw.data() + at_covered, t.manifest.covered_size, 8);
    std::copy(t.manifest.all.begin(), t.manifest.all.end(), raw.begin() + at_all);
    std::copy(t.manifest.header.begin(), t.manifest.header.end(), raw.begin() + at_header);
    for (int i = 0; i < image_kind_count; ++i) {
        const Digest& d = t.manifest.entries[i];
        // Slot 3, for example, lands at 96 + 3 * 32 = 192.
        std::copy(d.begin(), d.end(), raw.begin() + at_entries + i * digest_size);
    }
    // Lies outside the signed bytes, so those come out the same before and after the signature is
    // filled in.
    std::copy(t.signature.begin(), t.signature.end(), raw.begin() + trailer_signed_size);
}

bool has_trailer_magic(std::span<const std::uint8_t> raw)
{
    // The length is tested first, so a shorter span gives false without being read past its end.
    return raw.size() >= trailer_magic.size() && std::equal(trailer_magic.begin(), trailer_magic.end(), raw.begin());
}

TrailerRead decode_trailer(std::span<const std::uint8_t, trailer_size> raw, Trailer& t, std::uint32_t& version)
{
    if (!has_trailer_magic(raw))
        return TrailerRead::no_magic;
    version = static_cast<std::uint32_t>(load_le(raw.data() + at_version, 4));
    // Later fields are read only under the known layout. On a mismatch t is untouched, but version
    // is set for the caller's message.
    if (version != trailer_version)
        return TrailerRead::unknown_version;
    std::copy_n(raw.begin() + at_key_id, key_id_size, t.key_id.begin());
    t.manifest.covered_size = load_le(raw.data() + at_covered, 8);
    std::copy_n(raw.begin() + at_all, digest_size, t.manifest.all.begin());
    std::copy_n(raw.begin() + at_header, digest_size, t.manifest.header.begin());
    for (int i = 0; i < image_kind_count; ++i)
        std::copy_n(raw.begin() + at_entries + i * digest_size, digest_size, t.manifest.entries[i].begin());
    std::copy_n(raw.begin() + trailer_signed_size, signature_size, t.signature.begin());
    return TrailerRead::ok;
}

std::array<char, 2 * key_id_size + 1> key_id_text(const KeyId& id)
{
    std::array<char, 2 * key_id_size + 1> text{};
    // Byte i fills characters 2i and 2i + 1. Its NUL is overwritten by the next byte's digits, and
    // the last one ends the text at index 16.
    for (std::size_t i = 0; i < id.size(); ++i)
        std::snprintf(text.data() + 2 * i, 3, "%02x", id[i]);
    return text;
}

} // namespace trust
