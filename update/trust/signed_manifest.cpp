/*
 * Encodes, reads and checks a signed record of per-block digests that sits right after the image
 * header. read_signed_manifest decodes the fixed part first, as its bounded length sizes the rest.
 * check_signed_manifest then ties the record to the key, the header and the entries' places, and
 * check_block_digests compares the entries' content. The order matters: later steps index into the
 * area by fields that earlier ones have checked. A failed check returns -1 with the cause printed
 * into the caller's reason.
 */
#include "update/trust/signed_manifest.h"

#include "common/little_endian.h"
#include "update/trust/manifest.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace trust {

namespace {

// Byte offsets from the start of the manifest, not of the image. The signature has none here,
// since it follows a varying number of digests.
constexpr std::size_t at_version = 8;
constexpr std::size_t at_length = 12;
constexpr std::size_t at_key_id = 16;
constexpr std::size_t at_block_size = 24;
constexpr std::size_t at_digest_count = 28;
constexpr std::size_t at_covered = 32;
constexpr std::size_t at_header = 40;
constexpr std::size_t at_slots = 72;
constexpr std::size_t slot_size = 8;
static_assert(at_slots + image_kind_count * slot_size == manifest_fixed_size);

// Everything before the signature. Needs a length of at least 64, which decode_manifest_fields
// ensures by matching it with manifest_length; with one digest this is 216 - 64 = 152.
std::size_t signed_length(const ManifestFields& f) { return f.length - signature_size; }

} // namespace

bool has_manifest_magic(std::span<const std::uint8_t> raw)
{
    return raw.size() >= manifest_magic.size() && std::equal(manifest_magic.begin(), manifest_magic.end(), raw.begin());
}

int decode_manifest_fields(std::span<const std::uint8_t, manifest_fixed_size> raw, ManifestFields& f,
                           std::span<char> reason)
{
    if (!has_manifest_magic(raw)) {
        std::snprintf(reason.data(), reason.size(), "not signed");
        return -1;
    }
    if (const std::uint32_t version = load_le32(raw.data() + at_version); version != manifest_version) {
        std::snprintf(reason.data(), reason.size(), "manifest format %u unknown", version);
        return -1;
    }
    // block_count and check_block_digests cut entries by this constant, so digests over blocks of
    // another size could not be matched.
    if (const std::uint32_t block = load_le32(raw.data() + at_block_size); block != manifest_block_size) {
        std::snprintf(reason.data(), reason.size(), "manifest block size %u unknown", block);
        return -1;
    }
    f = {};
    f.length = load_le32(raw.data() + at_length);
    std::copy_n(raw.begin() + at_key_id, key_id_size, f.key_id.begin());
    f.digest_count = load_le32(raw.data() + at_digest_count);
    f.covered = load_le(raw.data() + at_covered, 8);
    std::copy_n(raw.begin() + at_header, digest_size, f.header.begin());
    for (int i = 0; i < image_kind_count; ++i) {
        const std::uint8_t* s = raw.data() + at_slots + static_cast<std::size_t>(i) * slot_size;
        f.slots[static_cast<std::size_t>(i)] = {load_le32(s), load_le32(s + 4)};
    }
    // Bounds the count whatever the record claims: 512 MiB / 128 KiB + 6 = 4102 digests. With the
    // match below, length is then at most 120 + 4102 * 32 + 64 = 131448.
    if (f.digest_count > manifest_digests_max) {
        std::snprintf(reason.data(), reason.size(), "manifest of %u blocks, more than the %zu an image may have",
                      f.digest_count, manifest_digests_max);
        return -1;
    }
    if (f.length != manifest_length(f.digest_count)) {
        std::snprintf(reason.data(), reason.size(), "manifest length %u does not match its %u blocks", f.length,
                      f.digest_count);
        return -1;
    }
    return 0;
}

int check_manifest_layout(std::span<const std::uint8_t> area, const ManifestFields& f, const ImageHeader& header,
                          std::span<char> reason)
{
    const std::uint64_t entries_at = manifest_entries_at(f.length);
    // The size is compared first, which keeps area.begin() + length inside the area. Length 216
    // puts the entries at 4096, so the area is 2048 bytes and its last 1832 must be zero.
    if (area.size() != entries_at - image_header_size ||
        std::any_of(area.begin() + f.length, area.end(), [](std::uint8_t b) { return b != 0; })) {
        std::snprintf(reason.data(), reason.size(), "manifest longer than it says");
        return -1;
    }
    std::size_t blocks = 0;
    std::uint64_t first = UINT64_MAX;
    std::uint64_t end = 0;
    for (int i = 0; i < image_kind_count; ++i) {
        const ImageEntry& e = header.entries[i];
        // An absent entry must have a 0, 0 slot, so the manifest can neither leave out an entry of
        // the header nor name one it lacks.
        const ManifestSlot found = e.present() ? ManifestSlot{e.offset, e.size} : ManifestSlot{};
        if (found != f.slots[static_cast<std::size_t>(i)]) {
            std::snprintf(reason.data(), reason.size(), "entry %s not where the manifest puts it",
                          image_kind_names[static_cast<std::size_t>(i)]);
            return -1;
        }
        if (!e.present())
            continue;
        blocks += block_count(e.size);
        first = std::min<std::uint64_t>(first, e.offset);
        end = std::max(end, std::uint64_t{e.offset} + e.size);
    }
    if (blocks != f.digest_count) {
        std::snprintf(reason.data(), reason.size(), "manifest of %u blocks, its entries have %zu", f.digest_count,
                      blocks);
        return -1;
    }
    // With no blocks, first is still UINT64_MAX and there is no entry to place.
    if (blocks > 0 && first != entries_at) {
        std::snprintf(reason.data(), reason.size(), "first entry at 0x%08llX, not right after the manifest",
                      static_cast<unsigned long long>(first));
        return -1;
    }
    // Without entries end is 0, and the signed bytes then stop where the fill does.
    if (f.covered != std::max(end, entries_at)) {
        std::snprintf(reason.data(), reason.size(), "an entry reaches past the signed bytes");
        return -1;
    }
    return 0;
}

int check_manifest_signature(std::span<const std::uint8_t> area, const ManifestFields& f, const PublicKey& key,
                             std::span<char> reason)
{
    if (key_id_of(key) != f.key_id) {
        std::snprintf(reason.data(), reason.size(), "signed by key %s, not by key %s", key_id_text(f.key_id).data(),
                      key_id_text(key_id_of(key)).data());
        return -1;
    }
    // The size test comes first because both pointers below depend on length. sodium_init returns
    // 1 when the library is already set up, so only a negative result is a failure.
    if (area.size() < f.length || sodium_init() < 0 ||
        crypto_sign_ed25519_verify_detached(area.data() + signed_length(f), area.data(), signed_length(f),
                                            key.data()) != 0) {
        std::snprintf(reason.data(), reason.size(), "bad signature");
        return -1;
    }
    return 0;
}

// Digests lie back to back, so index 1 starts at 120 + 32 = 152. The index is not checked: it must
// be below the decoded digest_count, and area must hold the whole manifest.
Digest manifest_digest(std::span<const std::uint8_t> area, std::size_t index)
{
    Digest d;
    std::copy_n(area.begin() + static_cast<std::ptrdiff_t>(manifest_fixed_size + index * digest_size), digest_size,
                d.begin());
    return d;
}

// Writes the fields as given: length, digest_count and covered must already agree with digests,
// and area must hold at least length bytes, as nothing is checked here.
int encode_manifest(const ManifestFields& f, std::span<const Digest> digests, const SecretKey& key,
                    std::span<std::uint8_t> area)
{
    std::fill(area.begin(), area.end(), 0);
    std::uint8_t* p = area.data();
    std::copy(manifest_magic.begin(), manifest_magic.end(), p);
    store_le32(p + at_version, manifest_version);
    store_le32(p + at_length, f.length);
    std::copy(f.key_id.begin(), f.key_id.end(), p + at_key_id);
    store_le32(p + at_block_size, manifest_block_size);
    store_le32(p + at_digest_count, f.digest_count);
    store_le(p + at_covered, f.covered, 8);
    std::copy(f.header.begin(), f.header.end(), p + at_header);
    for (std::size_t i = 0; i < f.slots.size(); ++i) {
        store_le32(p + at_slots + i * slot_size, f.slots[i].offset);
        store_le32(p + at_slots + i * slot_size + 4, f.slots[i].size);
    }
    for (std::size_t i = 0; i < digests.size(); ++i)
        std::copy(digests[i].begin(), digests[i].end(), p + manifest_fixed_size + i * digest_size);
    // Signing comes last, since it covers the fields and digests written above.
    if (sodium_init() < 0 ||
        crypto_sign_ed25519_detached(p + signed_length(f), nullptr, p, signed_length(f), key.bytes.data()) != 0)
        return -1;
    return 0;
}

bool has_signed_manifest(const ImageSource& image)
{
    std::array<std::uint8_t, manifest_magic.size()> magic{};
    return !image.stream() && image.opened() && image.read_exact(magic, image_header_size) &&
           has_manifest_magic(magic);
}

int read_signed_manifest(const ImageSource& image, SignedManifest& m, std::span<char> reason)
{
    if (!image.opened()) {
        std::snprintf(reason.data(), reason.size(), "cannot read it: %s", std::strerror(image.open_error()));
        return -1;
    }
    std::array<std::uint8_t, manifest_fixed_size> fixed{};
    if (!image.header_whole() || !image.read_exact(fixed, image_header_size)) {
        std::snprintf(reason.data(), reason.size(), "not signed");
        return -1;
    }
    if (decode_manifest_fields(fixed, m.fields, reason) != 0)
        return -1;
    // Bounded by the decode: at most manifest_size_max and its fill.
    m.area.resize(manifest_entries_at(m.fields.length) - image_header_size);
    std::copy(fixed.begin(), fixed.end(), m.area.begin());
    // Goes on right after the fixed part, at 2048 + 120 = 2168, so no byte of the manifest is read
    // twice.
    if (!image.read_exact(std::span(m.area).subspan(fixed.size()), image_header_size + fixed.size())) {
        std::snprintf(reason.data(), reason.size(), "manifest cut short");
        return -1;
    }
    return 0;
}

int check_signed_manifest(const ImageSource& image, const SignedManifest& m, const PublicKey* key,
                          std::span<char> reason)
{
    const ManifestFields& f = m.fields;
    // A null key skips only the signature; what remains shows that the image and its manifest
    // agree, not who made them.
    if (key && check_manifest_signature(m.area, f, *key, reason) != 0)
        return -1;
    // Comes before the decode, so that the entries compared next are from a header that the
    // manifest vouches for.
    Sha256 head;
    head.update(image.raw_header());
    if (head.finish() != f.header) {
        std::snprintf(reason.data(), reason.size(), "header not as signed");
        return -1;
    }
    if (check_manifest_layout(m.area, f, decode_image_header(image.raw_header()), reason) != 0)
        return -1;
    if (image.stream())
        return 0; // what follows is seen at the stream's end
    // A trailer for units of earlier releases may follow the signed bytes.
    if (image.size() < f.covered) {
        std::snprintf(reason.data(), reason.size(), "the image ends before its signed bytes");
        return -1;
    }
    std::array<std::uint8_t, trailer_magic.size()> magic{};
    // Cannot wrap, as a shorter image was refused above. A trailer makes this exactly 352; only
    // its size and magic are looked at here, not its digests or signature.
    const std::uint64_t after = image.size() - f.covered;
    if (after != 0 && (after != trailer_size || !image.read_exact(magic, f.covered) || !has_trailer_magic(magic))) {
        std::snprintf(reason.data(), reason.size(), "data follows the signed bytes");
        return -1;
    }
    return 0;
}

// Counts on check_signed_manifest having passed: the header then yields just as many blocks as
// there are digests, so index, which runs on across entries, stays inside the area.
int check_block_digests(const ImageSource& image, const SignedManifest& m, std::span<char> reason)
{
    const ImageHeader header = decode_image_header(image.raw_header());
    std::vector<std::uint8_t> block(manifest_block_size);
    std::size_t index = 0;
    for (int slot = 0; slot < image_kind_count; ++slot) {
        const ImageEntry& e = header.entries[slot];
        if (!e.present())
            continue;
        for (std::size_t b = 0; b < block_count(e.size); ++b, ++index) {
            const std::uint64_t at = std::uint64_t{b} * manifest_block_size;
            // The last block may be short: an entry of 300000 bytes has blocks of 131072, 131072
            // and 37856.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(manifest_block_size, e.size - at));
            Sha256 hash;
            // A failed read adds nothing to the hash, so it shows up as a digest mismatch, not as
            // a read error.
            if (image.read_exact({block.data(), n}, e.offset + at))
                hash.update({block.data(), n});
            if (hash.finish() != manifest_digest(m.area, index)) {
                std::snprintf(reason.data(), reason.size(), "block %zu of entry %s not as signed", b,
                              image_kind_names[static_cast<std::size_t>(slot)]);
                return -1;
            }
        }
    }
    return 0;
}

} // namespace trust
