#include "update/image/ubi_image.h"

#include "common/crc32.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::size_t ec_header_size = 64;
constexpr std::uint32_t ec_magic = 0x55424923; // "UBI#"
// A block is at least a few pages; and at most what any NAND erases at once.
constexpr std::uint32_t smallest_block = 4096;
constexpr std::uint32_t largest_block = ubi_largest_block;

using Header = std::array<std::uint8_t, ec_header_size>;

std::uint32_t be32(const Header& h, std::size_t at)
{
    return std::uint32_t{h[at]} << 24 | std::uint32_t{h[at + 1]} << 16 | std::uint32_t{h[at + 2]} << 8 |
           std::uint32_t{h[at + 3]};
}

using HeaderState = UbiHeaderState;

// The header's CRC is the kernel's crc32 preset to all ones, not
// complemented at the end: the complement of zlib's.
HeaderState header_state(const Header& h)
{
    if (be32(h, 0) != ec_magic)
        return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0xFF; }) ? HeaderState::erased
                                                                                          : HeaderState::absent;
    return ~crc32_update(0, h.data(), 60) == be32(h, 60) ? HeaderState::valid : HeaderState::damaged;
}

UbiLayout layout_of(const Header& h)
{
    UbiLayout l;
    l.vid_hdr_offset = be32(h, 16);
    l.data_offset = be32(h, 20);
    l.image_seq = be32(h, 24);
    return l;
}

bool same_offsets(const UbiLayout& a, const UbiLayout& b)
{
    return a.vid_hdr_offset == b.vid_hdr_offset && a.data_offset == b.data_offset;
}

// The block size: the first distance past the data offset, among the sizes
// NAND erases (powers of two), at which read(at, header) finds a valid
// header within size bytes. An image begins with the two blocks of its
// layout volume, so that is the second block's. 0 without one, -1 when a
// read failed.
template <class Read>
std::int64_t find_block_size(Read read, std::uint64_t size, std::uint32_t data_offset)
{
    Header h{};
    for (std::uint32_t peb = smallest_block; peb <= largest_block && std::uint64_t{peb} + ec_header_size <= size;
         peb *= 2) {
        if (peb <= data_offset)
            continue;
        if (!read(peb, h))
            return -1;
        if (header_state(h) == HeaderState::valid)
            return peb;
    }
    return 0;
}

// Every block after the first: its header names the same offsets and the
// same image, or the block is left erased. As on attach, a header without
// an image sequence number (0, older tools) goes with any. Sets the kind.
void scan_blocks(const ImageSource& image, std::uint64_t offset, std::uint32_t size, UbiScan& scan)
{
    const UbiLayout first = scan.layout;
    Header h{};
    std::uint32_t seq = first.image_seq;
    for (std::uint64_t at = scan.layout.peb_size; at + ec_header_size <= size; at += scan.layout.peb_size) {
        if (!image.read_exact(h, offset + at)) {
            scan.kind = UbiImage::unreadable;
            return;
        }
        const HeaderState state = header_state(h);
        if (state == HeaderState::erased)
            continue;
        scan.at = at;
        if (state != HeaderState::valid) {
            scan.kind = UbiImage::damaged;
            return;
        }
        const UbiLayout here = layout_of(h);
        if (seq == 0)
            seq = here.image_seq;
        if (!same_offsets(here, first) || (here.image_seq != 0 && here.image_seq != seq)) {
            scan.kind = UbiImage::mixed;
            scan.other = here;
            scan.other.peb_size = scan.layout.peb_size;
            scan.layout.image_seq = seq;
            return;
        }
    }
    scan.kind = UbiImage::ubi;
    scan.at = 0;
}

} // namespace

UbiHeader ubi_header(std::span<const std::uint8_t> bytes)
{
    UbiHeader out;
    if (bytes.size() < ec_header_size)
        return out;
    Header h{};
    std::copy_n(bytes.begin(), ec_header_size, h.begin());
    out.state = header_state(h);
    if (out.state == HeaderState::valid)
        out.layout = layout_of(h);
    return out;
}

bool ubi_offsets_possible(const UbiLayout& l)
{
    // The volume header follows the erase-counter header, the data follows
    // the volume header (64 bytes too).
    return l.vid_hdr_offset >= ec_header_size && l.data_offset >= l.vid_hdr_offset + ec_header_size;
}

std::uint32_t ubi_block_size(std::span<const std::uint8_t> bytes, std::uint32_t data_offset)
{
    const auto read = [&](std::uint64_t at, Header& h) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), ec_header_size, h.begin());
        return true;
    };
    return static_cast<std::uint32_t>(find_block_size(read, bytes.size(), data_offset));
}

bool ubi_block_size_candidate(std::uint32_t peb, std::uint32_t data_offset)
{
    return peb >= smallest_block && peb <= largest_block && (peb & (peb - 1)) == 0 && peb > data_offset;
}

UbiScan scan_ubi_image(const ImageSource& image, std::uint64_t offset, std::uint32_t size)
{
    UbiScan scan;
    Header h{};
    if (size < ec_header_size)
        return scan;
    if (!image.read_exact(h, offset)) {
        scan.kind = UbiImage::unreadable;
        return scan;
    }
    switch (header_state(h)) {
    case HeaderState::valid:
        break;
    case HeaderState::damaged:
        scan.kind = UbiImage::damaged;
        return scan;
    default:
        return scan; // not UBI: written as it stands
    }
    scan.layout = layout_of(h);
    const UbiLayout& first = scan.layout;
    if (!ubi_offsets_possible(first)) {
        scan.kind = UbiImage::damaged;
        return scan;
    }
    const std::int64_t peb = find_block_size(
        [&](std::uint64_t at, Header& into) { return image.read_exact(into, offset + at); }, size, first.data_offset);
    if (peb < 0) {
        scan.kind = UbiImage::unreadable;
        return scan;
    }
    scan.layout.peb_size = static_cast<std::uint32_t>(peb);
    if (scan.layout.peb_size == 0) {
        // One block, or headers nowhere a block could end.
        scan.kind = UbiImage::damaged;
        return scan;
    }

    scan_blocks(image, offset, size, scan);
    return scan;
}
