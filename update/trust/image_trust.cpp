/*
 * Checks an image by the trailer at its end, and signs one by adding a manifest and that trailer.
 * For a check, the trailer is read and its covered size tied to the image size, then check_image
 * verifies the key and signature before it hashes the covered bytes and compares digests. Signing
 * works on the file behind an fd in the opposite order: place_manifest moves the entries to make
 * room and writes the signed manifest, then append_trailer hashes the finished layout and writes
 * the trailer after it. Checks report a reason through the caller's span, signing prints its
 * messages.
 */
#include "update/trust/image_trust.h"

#include "common/little_endian.h"
#include "update/image/image_format.h"
#include "update/trust/signed_manifest.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace trust {

namespace {

// How far before the end a trailer is looked for when the file does not end
// in one, to tell "data after the trailer" from "not signed".
constexpr std::size_t trailer_search = 4096;

// Whether a trailer starts somewhere in the last bytes before the final
// trailer-sized window, i.e. something was appended after one.
bool trailer_before_end(const ImageSource& image)
{
    // In an image longer than the search window, 100 bytes appended after a trailer put its magic
    // at i = 4096 - 100 = 3996. More than 4096 appended bytes push it out of the window.
    if (image.size() <= trailer_size)
        return false;
    const std::uint64_t from = image.size() > trailer_search + trailer_size ? image.size() - trailer_search - trailer_size : 0;
    std::array<std::uint8_t, trailer_search + trailer_size> buf;
    const std::span<std::uint8_t> window(buf.data(), static_cast<std::size_t>(image.size() - from));
    if (!image.read_exact(window, from))
        return false;
    // Steps byte by byte, since what was appended can have any length. The bound leaves room for a
    // whole trailer at each i.
    for (std::size_t i = 0; i + trailer_size <= window.size(); ++i) {
        if (has_trailer_magic(window.subspan(i)))
            return true;
    }
    return false;
}

// Reads the trailer from the end of the image. 0, or -1 with the reason.
int read_trailer(const ImageSource& image, RawTrailer& raw, Trailer& trailer, std::span<char> reason)
{
    if (!image.opened()) {
        std::snprintf(reason.data(), reason.size(), "cannot read it: %s", std::strerror(image.open_error()));
        return -1;
    }
    // The size is tested first: for a shorter image the subtraction in the read offset could wrap.
    if (image.size() < image_header_size + trailer_size ||
        !image.read_exact(raw, image.size() - trailer_size)) {
        std::snprintf(reason.data(), reason.size(), "not signed");
        return -1;
    }
    if (decode_image_trailer(raw, image.size(), trailer, reason) != 0) {
        // Only a missing magic is looked into further. A trailer that is there but has an unknown
        // version or a wrong size keeps the reason it was given.
        if (!has_trailer_magic(raw) && trailer_before_end(image))
            std::snprintf(reason.data(), reason.size(), "data follows the signature");
        return -1;
    }
    return 0;
}

// The digests of the file against the signed ones. 0, or -1 with the reason.
int check_digests(const ImageSource& image, const Manifest& signed_manifest, std::span<char> reason,
                  PassObserver* observer = nullptr)
{
    Manifest found;
    const char* problem = "";
    // Hashes as many bytes as the trailer claims to cover; decode_image_trailer has already held
    // that number against the image size for a trailer that was read from the image.
    if (compute_manifest(image, signed_manifest.covered_size, found, problem, observer) != 0) {
        std::snprintf(reason.data(), reason.size(), "%s", problem);
        return -1;
    }
    return compare_manifests(found, signed_manifest, reason);
}

} // namespace

int decode_image_trailer(const RawTrailer& raw, std::uint64_t image_size, Trailer& trailer, std::span<char> reason)
{
    std::uint32_t version = 0;
    switch (decode_trailer(raw, trailer, version)) {
    case TrailerRead::ok:
        break;
    case TrailerRead::unknown_version:
        std::snprintf(reason.data(), reason.size(), "signature format %u unknown", version);
        return -1;
    case TrailerRead::no_magic:
        std::snprintf(reason.data(), reason.size(), "not signed");
        return -1;
    }
    // The trailer must directly follow what it covers. image_size must be at least trailer_size,
    // or the unsigned subtraction wraps; read_trailer sees to that.
    if (trailer.manifest.covered_size != image_size - trailer_size) {
        std::snprintf(reason.data(), reason.size(), "signature does not match the image size");
        return -1;
    }
    return 0;
}

int compare_manifests(const Manifest& found, const Manifest& signed_manifest, std::span<char> reason)
{
    if (found.header != signed_manifest.header) {
        std::snprintf(reason.data(), reason.size(), "header not as signed");
        return -1;
    }
    for (int i = 0; i < image_kind_count; ++i) {
        if (found.entries[i] != signed_manifest.entries[i]) {
            std::snprintf(reason.data(), reason.size(), "entry %s not as signed", image_kind_names[static_cast<std::size_t>(i)]);
            return -1;
        }
    }
    // Compared last, because this reason is true only once the header and the entries are known to
    // match: what still differs must lie elsewhere.
    if (found.all != signed_manifest.all) {
        std::snprintf(reason.data(), reason.size(), "bytes outside the entries not as signed");
        return -1;
    }
    return 0;
}

namespace {

bool signature_valid(const RawTrailer& raw, const Trailer& trailer, const PublicKey& key)
{
    // sodium_init returns 1 when it has already run, so calling it each time is fine. The
    // signature is verified over the bytes as they were read, not over a new encoding of the
    // decoded fields, which is why SignedTrailer keeps raw beside trailer.
    return sodium_init() >= 0 &&
           crypto_sign_ed25519_verify_detached(trailer.signature.data(), raw.data(), trailer_signed_size, key.data()) == 0;
}

} // namespace

int read_image_trailer(const ImageSource& image, SignedTrailer& signed_trailer, std::span<char> reason)
{
    return read_trailer(image, signed_trailer.raw, signed_trailer.trailer, reason);
}

int check_signature(const SignedTrailer& signed_trailer, const PublicKey& key, std::span<char> reason)
{
    const Trailer& trailer = signed_trailer.trailer;
    // The id only picks a clearer reason for a wrong key; the signature below is the proof.
    if (key_id_of(key) != trailer.key_id) {
        std::snprintf(reason.data(), reason.size(), "signed by key %s, not by key %s",
                      key_id_text(trailer.key_id).data(), key_id_text(key_id_of(key)).data());
        return -1;
    }
    if (!signature_valid(signed_trailer.raw, trailer, key)) {
        std::snprintf(reason.data(), reason.size(), "bad signature");
        return -1;
    }
    return 0;
}

int check_image(const ImageSource& image, const SignedTrailer& signed_trailer, const PublicKey& key,
                std::span<char> reason)
{
    // The signature comes first: until it holds, the digests in the trailer vouch for nothing, and
    // a bad one spares the pass over the whole image.
    if (check_signature(signed_trailer, key, reason) != 0)
        return -1;
    return check_digests(image, signed_trailer.trailer.manifest, reason);
}

int check_image_digests(const ImageSource& image, const Trailer& trailer, std::span<char> reason,
                        PassObserver* observer)
{
    return check_digests(image, trailer.manifest, reason, observer);
}

std::uint32_t signed_byte_count(const ImageSource& image)
{
    // Without this test the subtraction below would wrap for a short image.
    if (image.size() <= trailer_size)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(image.size() - trailer_size, UINT32_MAX));
}

namespace {

// Moves length bytes of fd from one offset to another, through buf; the
// ranges may overlap.
bool move_bytes(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t length, std::span<std::uint8_t> buf)
{
    // Moving 5 bytes from 10 to 12 through a 2-byte buf copies 13-14 to 15-16, then 11-12 to
    // 13-14, then 10 to 12. buf must not be empty, or the loop makes no progress. A short read or
    // write counts as failure and leaves the range partly moved.
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t n = std::min<std::uint64_t>(buf.size(), length - done);
        // Back to front when moving up, so that nothing is overwritten before it is read.
        const std::uint64_t at = to > from ? length - done - n : done;
        if (::pread(fd, buf.data(), n, static_cast<off_t>(from + at)) != static_cast<ssize_t>(n) ||
            ::pwrite(fd, buf.data(), n, static_cast<off_t>(to + at)) != static_cast<ssize_t>(n))
            return false;
        done += n;
    }
    return true;
}

// The block digests of every present entry, in slot order. 0, or -1.
int block_digests(const ImageSource& image, const ImageHeader& header, std::vector<Digest>& digests,
                  std::span<std::uint8_t> buf)
{
    // Order and cutting must match what BlockCheck looks up: present entries in slot order, blocks
    // counted from each entry's start, a short last block hashed at its own length. buf must hold
    // a full block.
    for (const ImageEntry& e : header.entries) {
        if (!e.present())
            continue;
        for (std::uint64_t at = 0; at < e.size; at += manifest_block_size) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(manifest_block_size, e.size - at));
            if (!image.read_exact(buf.first(n), e.offset + at))
                return -1;
            Sha256 hash;
            hash.update(buf.first(n));
            digests.push_back(hash.finish());
        }
    }
    return 0;
}

// What the present entries hold: their 128 KiB blocks, and where the
// first begins and the last ends (first is UINT64_MAX when none is).
struct EntryExtent {
    std::size_t blocks = 0;
    // Entry offsets have 32 bits, so none can be mistaken for this mark.
    std::uint64_t first = UINT64_MAX;
    std::uint64_t end = image_header_size;
};

EntryExtent entry_extent(const ImageHeader& header)
{
    EntryExtent extent;
    for (const ImageEntry& e : header.entries) {
        if (!e.present())
            continue;
        extent.blocks += block_count(e.size);
        extent.first = std::min<std::uint64_t>(extent.first, e.offset);
        extent.end = std::max(extent.end, std::uint64_t{e.offset} + e.size);
    }
    return extent;
}

// Moves every present entry by `by` bytes (modulo 2^64, so a move back
// wraps as the offsets do), in the header, its raw bytes and the
// manifest's slots.
void shift_entries(ImageHeader& header, RawImageHeader& raw, ManifestFields& fields, std::uint64_t by)
{
    for (std::size_t i = 0; i < header.entries.size(); ++i) {
        ImageEntry& e = header.entries[i];
        if (!e.present())
            continue;
        // To move back by 512, by is 2^64 - 512, and an offset of 4096 becomes 3584 once the sum
        // has wrapped.
        e.offset = static_cast<std::uint32_t>(e.offset + by);
        fields.slots[i] = {e.offset, e.size};
        // Only the four offset bytes of the entry's record change; the rest of the raw header
        // stays as it was read. It has to agree with the header and the slots, as the raw bytes
        // are what gets hashed and written.
        store_le32(raw.data() + i * image_entry_size, e.offset);
    }
}

// Puts the manifest between the header and the entries of the unsigned
// image in fd: every entry moves by the same amount, to start right after
// the manifest's fill. 0, or -1 after a message.
int place_manifest(int fd, const SecretKey& key, const PublicKey& public_key)
{
    // ImageSource owns the descriptor it is given, so it gets a duplicate and the caller's fd
    // stays open.
    const ImageSource image(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
    RawImageHeader raw;
    if (!image.read_exact(raw, 0)) {
        std::fprintf(stderr, "mkupfw: sign: cannot read the header\n");
        return -1;
    }
    ImageHeader header = decode_image_header(raw);
    const EntryExtent extent = entry_extent(header);
    const std::size_t blocks = extent.blocks;
    std::uint64_t first = extent.first;
    std::uint64_t end = extent.end;
    if (blocks > manifest_digests_max) {
        std::fprintf(stderr, "mkupfw: sign: the entries hold %zu blocks of 128 KiB, a manifest at most %zu\n", blocks,
                     manifest_digests_max);
        return -1;
    }
    std::vector<std::uint8_t> buf(manifest_block_size);
    std::vector<Digest> digests;
    digests.reserve(blocks);
    // Taken before the entries move. The digests stay right afterwards, because blocks are counted
    // from the entry's start and the move changes no entry's content.
    if (block_digests(image, header, digests, buf) != 0) {
        std::fprintf(stderr, "mkupfw: sign: cannot read the entries\n");
        return -1;
    }

    ManifestFields fields;
    // The length depends only on the number of blocks, so the entries' new place is known before
    // the manifest is encoded.
    fields.length = static_cast<std::uint32_t>(manifest_length(blocks));
    fields.key_id = key_id_of(public_key);
    fields.digest_count = static_cast<std::uint32_t>(blocks);
    const std::uint64_t entries_at = manifest_entries_at(fields.length);
    // With no entry present nothing moves, and the image becomes the header and the manifest area
    // alone.
    if (first == UINT64_MAX)
        first = end = entries_at;
    // The entries move as one range, gaps included. With first 1000, end 11000 and entries_at
    // 5000, moved_end is 15000.
    const std::uint64_t moved_end = end - first + entries_at;
    if (moved_end > UINT32_MAX) {
        std::fprintf(stderr, "mkupfw: sign: with its manifest the image would pass 4 GiB\n");
        return -1;
    }
    fields.covered = moved_end;
    shift_entries(header, raw, fields, entries_at - first);
    // Hashed after the shift, so that the manifest signs the header with the new offsets.
    Sha256 head;
    head.update(raw);
    fields.header = head.finish();

    // Reaches up to the first entry, fill included, so writing it replaces whatever the move left
    // behind there.
    std::vector<std::uint8_t> area(entries_at - image_header_size);
    if (encode_manifest(fields, digests, key, area) != 0) {
        std::fprintf(stderr, "mkupfw: sign: signing failed\n");
        return -1;
    }
    // Everything that can be computed is ready by now, so the earlier failures leave the file
    // untouched. The entries must move first, since the manifest is written where they began; a
    // failure from here on leaves the file half changed. The truncation makes the file end at
    // fields.covered, and append_trailer takes the file's size as what it covers.
    if (!move_bytes(fd, first, entries_at, end - first, buf) ||
        ::pwrite(fd, raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()) ||
        ::pwrite(fd, area.data(), area.size(), image_header_size) != static_cast<ssize_t>(area.size()) ||
        ::ftruncate(fd, static_cast<off_t>(moved_end)) != 0) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

int append_trailer(int fd, const SecretKey& key, const PublicKey& public_key)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", std::strerror(errno));
        return -1;
    }
    Trailer trailer;
    trailer.key_id = key_id_of(public_key);
    const char* problem = "";
    const ImageSource image(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
    if (compute_manifest(image, static_cast<std::uint64_t>(st.st_size), trailer.manifest, problem) != 0) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", problem);
        return -1;
    }
    RawTrailer raw;
    // Encoded twice: first to lay out the bytes to be signed, then again with the signature in its
    // place. The signature is no part of the first trailer_signed_size bytes.
    encode_trailer(trailer, raw);
    if (sodium_init() < 0 ||
        crypto_sign_ed25519_detached(trailer.signature.data(), nullptr, raw.data(), trailer_signed_size,
                                     key.bytes.data()) != 0) {
        std::fprintf(stderr, "mkupfw: sign: signing failed\n");
        return -1;
    }
    encode_trailer(trailer, raw);
    // Written right at the covered size, which is where decode_image_trailer expects a trailer to
    // begin.
    if (::pwrite(fd, raw.data(), raw.size(), st.st_size) != static_cast<ssize_t>(raw.size())) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

int sign_image(int fd, const SecretKey& key, const PublicKey& public_key)
{
    // The manifest for units that check each block before use; the trailer
    // over it all for units of earlier releases.
    if (place_manifest(fd, key, public_key) != 0)
        return -1;
    // The trailer's digests take in the manifest and the moved entries, so this has to be the
    // second step. If it fails, the file already has its manifest.
    return append_trailer(fd, key, public_key);
}

} // namespace trust
