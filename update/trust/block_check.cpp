/*
 * Stands between an image and the readers of its entries. open() checks the manifest against a
 * unit key, keeps its fields, digest area and decoded header, and only then installs this object
 * as the image's gate, so that read_at() can hash each block it serves against the kept area. For
 * a stream it also becomes the tap: bytes() counts what arrives after the signed range, and
 * verdict() judges that count once the stream is through. A block that differs from its digest
 * sets failed_, and read_at() refuses every call from then on.
 */
#include "update/trust/block_check.h"

#include "update/trust/manifest.h"
#include "update/trust/unit_trust.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace trust {

namespace {

// The reader's refusal of bytes that are not as signed.
ssize_t not_signed_bytes()
{
    errno = EBADMSG;
    return -1;
}

} // namespace

BlockCheck::~BlockCheck()
{
    // A refused open() leaves image_ set but nothing installed, so gate_set_ decides. The image
    // must outlive this object, which keeps only its address.
    if (image_ && gate_set_) {
        image_->set_gate(nullptr);
        image_->set_tap(nullptr);
    }
}

int BlockCheck::refuse(const ImageSource& image, const char* reason)
{
    // A long path is cut short: the message fits the result log's block.
    if (std::snprintf(message_.data(), message_.size(), "Image %s refused: %s\n", image.path(), reason) < 0)
        message_[0] = '\0';
    return image_refused;
}

int BlockCheck::read_manifest(const ImageSource& image, std::span<char> reason)
{
    SignedManifest m;
    if (read_signed_manifest(image, m, reason) != 0) {
        // A trailer comes last, after the bytes a stream would have used.
        if (image.opened() && std::strcmp(reason.data(), "not signed") == 0)
            std::snprintf(reason.data(), reason.size(),
                          "no signed manifest after the header; sign the unsigned image again with mkupfw --sign "
                          "KEY -i IMAGE -o SIGNED");
        return -1;
    }
    PublicKey key;
    if (unit_key_for(m.fields.key_id, key, reason) != 0)
        return -1;
    if (check_signed_manifest(image, m, &key, reason) != 0)
        return -1;
    // The members are filled only after the signature check, so a refused image leaves them at
    // their defaults.
    fields_ = m.fields;
    area_ = std::move(m.area);
    header_ = decode_image_header(image.raw_header());
    // Absent entries take no digests in the area. With 3 blocks, an absent entry and 2 blocks, the
    // firsts are 0, 3 and 3, and block 1 of the last has digest 4.
    std::size_t next = 0;
    for (int i = 0; i < image_kind_count; ++i) {
        first_digest_[static_cast<std::size_t>(i)] = next;
        next += header_.entries[i].present() ? block_count(header_.entries[i].size) : 0;
    }
    return 0;
}

int BlockCheck::open(const ImageSource& image)
{
    image_ = &image;
    std::array<char, 192> reason{};
    if (read_manifest(image, reason) != 0)
        return refuse(image, reason.data());
    image.set_gate(this);
    if (image.stream())
        image.set_tap(this);
    gate_set_ = true;
    return 0;
}

BlockCheck::Block BlockCheck::block_of(int slot, std::uint64_t offset) const
{
    const ImageEntry& e = header_.entries[slot];
    Block b;
    // Blocks count from the entry's start. For an entry at 1000 of 200000 bytes and 128 KiB
    // blocks, offset 140000 lies in block 1, which begins at 132072 and, being the last, is 68928
    // long.
    b.index = static_cast<std::size_t>((offset - e.offset) / manifest_block_size);
    b.at = e.offset + std::uint64_t{b.index} * manifest_block_size;
    b.length = static_cast<std::size_t>(std::min<std::uint64_t>(manifest_block_size, e.offset + std::uint64_t{e.size} - b.at));
    return b;
}

ssize_t BlockCheck::read_block(const ImageSource& image, int slot, const Block& b, std::uint8_t* into)
{
    const ssize_t n = image.read_through(into, b.length, b.at);
    // An image that ends inside a block gives none of it: the reader
    // meets the end there.
    if (n < 0 || static_cast<std::size_t>(n) < b.length)
        return n < 0 ? -1 : 0;
    Sha256 hash;
    hash.update({into, b.length});
    if (hash.finish() == manifest_digest(area_, first_digest_[static_cast<std::size_t>(slot)] + b.index))
        return n;
    failed_ = true;
    std::fflush(stdout);
    std::fprintf(stderr, "Block %zu of entry %s of the image changed after its signature was checked: not used\n",
                 b.index, image_kind_names[static_cast<std::size_t>(slot)]);
    // Comes after the output above, which could change errno.
    return not_signed_bytes();
}

ssize_t BlockCheck::read_at(const ImageSource& image, void* buf, std::size_t count, std::uint64_t offset)
{
    if (failed_)
        return not_signed_bytes();
    int slot = -1;
    for (int i = 0; i < image_kind_count; ++i) {
        const ImageEntry& e = header_.entries[i];
        if (e.present() && offset >= e.offset && offset < std::uint64_t{e.offset} + e.size)
            slot = i;
    }
    // Only the entries are read for use; the header was read at open.
    if (slot < 0)
        return count == 0 ? 0 : not_signed_bytes();
    const ImageEntry& e = header_.entries[slot];
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    const std::uint64_t end = std::min<std::uint64_t>(offset + count, std::uint64_t{e.offset} + e.size);
    for (std::uint64_t pos = offset; pos < end;) {
        const Block b = block_of(slot, pos);
        const bool whole = pos == b.at && end - pos >= b.length;
        const bool held = held_slot_ == slot && held_.at == b.at;
        if (!whole && !held) {
            // Forgotten before the read overwrites held_bytes_: were the read to fail, held_ would
            // still describe the old block over new bytes.
            held_slot_ = -1;
            // Only a reader of part of a block needs a block of its own.
            held_bytes_.resize(manifest_block_size);
            // A digest mismatch gives up the bytes already copied too; a failed read or an early
            // end still returns those, as a short read.
            if (const ssize_t n = read_block(image, slot, b, held_bytes_.data()); n <= 0)
                return failed_ ? -1 : done > 0 ? static_cast<ssize_t>(done) : n;
            held_slot_ = slot;
            held_ = b;
        }
        if (whole) {
            // Straight into the reader's buffer, handed out once checked.
            if (const ssize_t n = read_block(image, slot, b, out + done); n <= 0)
                return failed_ ? -1 : done > 0 ? static_cast<ssize_t>(done) : n;
            done += b.length;
            pos += b.length;
            continue;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end, b.at + b.length) - pos);
        std::memcpy(out + done, held_bytes_.data() + (pos - b.at), n);
        done += n;
        pos += n;
    }
    return static_cast<ssize_t>(done);
}

void BlockCheck::bytes(std::uint64_t position, std::span<const std::uint8_t> data)
{
    // A piece may straddle the end of the signed range. With covered 1000, 30 bytes at 990 add 20
    // to tail_, and bytes 10 to 17 of the piece go to tail_start_. Indexing by position lets a
    // magic split over two pieces come together.
    const std::uint64_t end = position + data.size();
    if (end <= fields_.covered)
        return;
    const std::uint64_t from = std::max(position, fields_.covered);
    for (std::uint64_t p = from; p < end && p - fields_.covered < tail_start_.size(); ++p)
        tail_start_[static_cast<std::size_t>(p - fields_.covered)] = data[static_cast<std::size_t>(p - position)];
    tail_ += end - from;
}

int BlockCheck::verdict()
{
    // Only the length and the first bytes of a trailer are looked at here.
    if (tail_ == 0 || (tail_ == trailer_size && has_trailer_magic(tail_start_)))
        return 0;
    return refuse(*image_, "data follows the signed bytes");
}

} // namespace trust
