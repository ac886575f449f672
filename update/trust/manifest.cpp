/*
 * Hashes an image in one pass, giving a digest of all covered bytes, one of the header and one of
 * each present entry. compute_manifest decodes the header, bounds the entries, then hands each
 * buffer to the overall hash, to PartDigests and to the observer, if there is one. PartDigests
 * cuts out what belongs to each part, so buffers must arrive in ascending order without gaps.
 */
#include "update/trust/manifest.h"

#include "update/image/image_format.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace trust {

// The plain bytes of state_ must hold libsodium's whole state, or the init below would write past
// them.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

namespace {

crypto_hash_sha256_state* as_state(std::array<std::uint8_t, 128>& raw)
{
    return reinterpret_cast<crypto_hash_sha256_state*>(raw.data());
}

// Feeds the part of [pos, pos + data.size()) that lies in [begin, end).
void feed_range(Sha256& hash, std::uint64_t begin, std::uint64_t end, std::uint64_t pos,
                std::span<const std::uint8_t> data)
{
    // A 16384-byte buffer at 16384 and an entry at [20000, 40000) give from 20000 and to 32768:
    // 12768 bytes from index 3616. Without overlap from is not below to, and the subtraction would
    // wrap.
    const std::uint64_t from = std::max(begin, pos);
    const std::uint64_t to = std::min(end, pos + data.size());
    if (from < to)
        hash.update(data.subspan(from - pos, to - from));
}

} // namespace

Sha256::Sha256() { crypto_hash_sha256_init(as_state(state_)); }

void Sha256::update(std::span<const std::uint8_t> data)
{
    crypto_hash_sha256_update(as_state(state_), data.data(), data.size());
}

Digest Sha256::finish()
{
    Digest d;
    crypto_hash_sha256_final(as_state(state_), d.data());
    return d;
}

int compute_manifest(const ImageSource& image, std::uint64_t covered_size, Manifest& manifest, const char*& problem,
                     PassObserver* observer)
{
    problem = "cannot read the image";
    RawImageHeader raw;
    if (covered_size < raw.size() || !image.read_exact(raw, 0))
        return -1;
    const ImageHeader header = decode_image_header(raw);
    for (const ImageEntry& e : header.entries) {
        // Summed in 64 bits: in 32, offset 0xFFFFFF00 with size 0x200 would wrap to 0x100 and
        // pass.
        if (e.present() && std::uint64_t{e.offset} + e.size > covered_size) {
            problem = "an entry reaches past the signed bytes";
            return -1;
        }
    }

    Sha256 all;
    PartDigests parts(header);
    std::array<std::uint8_t, 16384> buf;
    for (std::uint64_t pos = 0; pos < covered_size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), covered_size - pos));
        if (!image.read_exact({buf.data(), n}, pos))
            return -1;
        const std::span<const std::uint8_t> chunk(buf.data(), n);
        all.update(chunk);
        parts.feed(pos, chunk);
        if (observer)
            observer->bytes(chunk);
        pos += n;
    }

    // Written only after the whole pass, so a failed read leaves the caller's manifest alone. The
    // reset gives absent entries zero digests, since finish skips them.
    manifest = {};
    manifest.covered_size = covered_size;
    manifest.all = all.finish();
    parts.finish(manifest);
    problem = "";
    return 0;
}

void PartDigests::feed(std::uint64_t position, std::span<const std::uint8_t> data)
{
    feed_range(head_, 0, image_header_size, position, data);
    for (int i = 0; i < image_kind_count; ++i) {
        const ImageEntry& e = header_.entries[i];
        if (e.present())
            feed_range(entries_[i], e.offset, std::uint64_t{e.offset} + e.size, position, data);
    }
}

void PartDigests::finish(Manifest& manifest)
{
    manifest.header = head_.finish();
    for (int i = 0; i < image_kind_count; ++i) {
        if (header_.entries[i].present())
            manifest.entries[i] = entries_[i].finish();
    }
}

} // namespace trust
