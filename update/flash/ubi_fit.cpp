#include "update/flash/ubi_fit.h"

#include "update/flash/nand_partition.h"
#include "update/image/ubi_image.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr std::uint32_t ubi_header_size = 64;

constexpr std::uint32_t align_up(std::uint32_t v, std::uint32_t unit) { return (v + unit - 1) / unit * unit; }

void print_misfit(const FlashTarget& target, const UbiLayout& image, const platform::MtdGeometry& geo,
                  std::uint32_t subpage, const UbiPlaces& wanted)
{
    std::fprintf(stderr,
                 "UBI image for %s made for erase blocks of %u bytes, VID header at %u, data at %u; %s has erase "
                 "blocks of %u bytes, pages of %u bytes, sub-pages of %u bytes: VID header at %u, data at %u\n",
                 target.name.data(), image.peb_size, image.vid_hdr_offset, image.data_offset, target.dev.data(),
                 geo.erasesize, geo.writesize, subpage, wanted.vid_hdr_offset, wanted.data_offset);
}

// A UBI image the kernel would not attach whatever the flash. ubi_misfit.
int print_faulty(const FlashTarget& target, const UbiScan& scan)
{
    const UbiLayout& a = scan.layout;
    const UbiLayout& b = scan.other;
    if (scan.kind == UbiImage::mixed)
        std::fprintf(stderr,
                     "UBI image for %s is not one image: image sequence 0x%08x, VID header at %u, data at %u at "
                     "its start; image sequence 0x%08x, VID header at %u, data at %u at 0x%llx\n",
                     target.name.data(), a.image_seq, a.vid_hdr_offset, a.data_offset, b.image_seq,
                     b.vid_hdr_offset, b.data_offset, static_cast<unsigned long long>(scan.at));
    else if (scan.at != 0)
        std::fprintf(stderr, "UBI image for %s is damaged: no valid erase-counter header at 0x%llx\n",
                     target.name.data(), static_cast<unsigned long long>(scan.at));
    else if (a.peb_size == 0 && a.data_offset >= a.vid_hdr_offset + ubi_header_size)
        std::fprintf(stderr, "UBI image for %s is damaged: no second erase-counter header tells its erase-block size\n",
                     target.name.data());
    else
        std::fprintf(stderr, "UBI image for %s is damaged: its first erase-counter header is not valid\n",
                     target.name.data());
    return ubi_misfit;
}

} // namespace

UbiPlaces ubi_places(std::uint32_t writesize, std::uint32_t subpage)
{
    UbiPlaces p{};
    p.vid_hdr_offset = align_up(ubi_header_size, subpage);
    p.data_offset = align_up(p.vid_hdr_offset + ubi_header_size, writesize);
    return p;
}

namespace {

// The partition's geometry and where the kernel wants the headers in it.
// 0, or the writer's code for a partition it cannot use (2, 3, 4).
struct PartitionPlaces {
    platform::MtdGeometry geo;
    std::uint32_t subpage = 0;
    UbiPlaces wanted{};
};

int partition_places(const FlashTarget& target, PartitionPlaces& p)
{
    platform::MtdDevice dev;
    if (int code = open_nand_partition(target.dev.data(), dev, p.geo); code != 0)
        return code;
    // Without a sub-page size the kernel programs whole pages.
    p.subpage = dev.subpage_size();
    if (p.subpage == 0 || p.subpage > p.geo.writesize)
        p.subpage = p.geo.writesize;
    p.wanted = ubi_places(p.geo.writesize, p.subpage);
    return 0;
}

// Whether an image of layout l attaches on the partition; ubi_misfit after
// the message when it does not.
int check_layout(const FlashTarget& target, const UbiLayout& l, const PartitionPlaces& p)
{
    if (l.peb_size != p.geo.erasesize || l.vid_hdr_offset != p.wanted.vid_hdr_offset ||
        l.data_offset != p.wanted.data_offset) {
        print_misfit(target, l, p.geo, p.subpage, p.wanted);
        return ubi_misfit;
    }
    return 0;
}

} // namespace

int check_ubi_fit(const ImageSource& image, const FlashTarget& target)
{
    const UbiScan scan = scan_ubi_image(image, target.offset, target.size);
    switch (scan.kind) {
    case UbiImage::not_ubi:
        return 0;
    case UbiImage::unreadable:
        std::fprintf(stderr, "File I/O error on input file.\n");
        return 9;
    case UbiImage::damaged:
    case UbiImage::mixed:
        return print_faulty(target, scan);
    case UbiImage::ubi:
        break;
    }
    PartitionPlaces places;
    if (int code = partition_places(target, places); code != 0)
        return code;
    return check_layout(target, scan.layout, places);
}

int UbiStreamFit::first_run(std::span<const std::uint8_t> bytes)
{
    ubi_ = false;
    const UbiHeader h = ubi_header(bytes);
    if (h.state == UbiHeaderState::absent || h.state == UbiHeaderState::erased)
        return 0; // not UBI: written as it stands
    UbiScan scan;
    scan.kind = UbiImage::damaged;
    scan.layout = h.layout;
    if (h.state == UbiHeaderState::damaged || !ubi_offsets_possible(h.layout))
        return print_faulty(target_, scan);
    PartitionPlaces places;
    if (int code = partition_places(target_, places); code != 0)
        return code;
    erasesize_ = places.geo.erasesize;
    first_ = h.layout;
    // A second header inside the partition's first block: the image's
    // blocks are smaller. Without one they are taken to be the partition's
    // until a block of it begins without a header.
    first_.peb_size = ubi_block_size(bytes, first_.data_offset);
    if (first_.peb_size == 0) {
        // As the scan of a file finds it: no block past the first.
        if (std::uint64_t{target_.size} < std::uint64_t{erasesize_} + 64)
            return print_faulty(target_, scan);
        first_.peb_size = erasesize_;
    }
    if (int r = check_layout(target_, first_, places); r != 0)
        return r;
    seq_ = first_.image_seq;
    ubi_ = true;
    return 0;
}

std::uint32_t UbiStreamFit::larger_block_size(std::uint64_t at) const
{
    // The smallest size whose next multiple past at begins with a header;
    // those multiples grow with the size, so the stream is read forward.
    for (std::uint64_t peb = std::uint64_t{erasesize_} * 2; peb <= ubi_largest_block; peb *= 2) {
        if (at % peb == 0)
            continue; // a header would be at `at` itself
        const std::uint64_t next = (at / peb + 1) * peb;
        if (next + 64 > target_.size)
            break;
        std::array<std::uint8_t, 64> h{};
        if (!image_.read_exact(h, target_.offset + next))
            break;
        if (ubi_header(h).state == UbiHeaderState::valid)
            return static_cast<std::uint32_t>(peb);
    }
    return 0;
}

int UbiStreamFit::check_block_size(std::uint32_t peb) const
{
    PartitionPlaces places;
    if (int code = partition_places(target_, places); code != 0)
        return code;
    UbiLayout l = first_;
    l.peb_size = peb;
    return check_layout(target_, l, places);
}

int UbiStreamFit::bytes(std::span<const std::uint8_t> bytes, std::uint64_t at)
{
    if (at == 0)
        return first_run(bytes);
    if (!ubi_)
        return 0;
    if (at < erasesize_)
        return later_run_of_first_block(bytes, at);
    return at % erasesize_ == 0 ? block_start(bytes, at) : 0;
}

int UbiStreamFit::later_run_of_first_block(std::span<const std::uint8_t> bytes, std::uint64_t at)
{
    for (std::uint64_t peb = 4096; peb < erasesize_; peb *= 2) {
        if (peb < at || peb + 64 > at + bytes.size() ||
            !ubi_block_size_candidate(static_cast<std::uint32_t>(peb), first_.data_offset))
            continue;
        if (ubi_header(bytes.subspan(static_cast<std::size_t>(peb - at))).state == UbiHeaderState::valid)
            return check_block_size(static_cast<std::uint32_t>(peb));
    }
    return 0;
}

int UbiStreamFit::block_start(std::span<const std::uint8_t> bytes, std::uint64_t at)
{
    const UbiHeader h = ubi_header(bytes);
    UbiScan scan;
    scan.layout = first_;
    scan.layout.image_seq = seq_;
    scan.at = at;
    switch (h.state) {
    case UbiHeaderState::erased:
        // A block left empty; erased where a header would be but holding
        // data is the inside of a larger block.
        if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; }))
            return 0;
        break;
    case UbiHeaderState::valid:
        // As on attach, a header without an image sequence number goes with any.
        if (seq_ == 0)
            seq_ = h.layout.image_seq;
        if (h.layout.vid_hdr_offset == first_.vid_hdr_offset && h.layout.data_offset == first_.data_offset &&
            (h.layout.image_seq == 0 || h.layout.image_seq == seq_))
            return 0;
        scan.kind = UbiImage::mixed;
        scan.layout.image_seq = seq_;
        scan.other = h.layout;
        scan.other.peb_size = first_.peb_size;
        return print_faulty(target_, scan);
    case UbiHeaderState::damaged:
        scan.kind = UbiImage::damaged;
        return print_faulty(target_, scan);
    case UbiHeaderState::absent:
        break;
    }
    // Inside one of the image's blocks: they are larger than the partition's.
    if (const std::uint32_t peb = larger_block_size(at); peb != 0)
        return check_block_size(peb);
    scan.kind = UbiImage::damaged;
    return print_faulty(target_, scan);
}
