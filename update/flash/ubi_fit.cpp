#include "update/flash/ubi_fit.h"

#include "update/flash/nand_partition.h"
#include "update/image/ubi_image.h"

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

    platform::MtdDevice dev;
    platform::MtdGeometry geo;
    if (int code = open_nand_partition(target.dev.data(), dev, geo); code != 0)
        return code;
    // Without a sub-page size the kernel programs whole pages.
    std::uint32_t subpage = dev.subpage_size();
    if (subpage == 0 || subpage > geo.writesize)
        subpage = geo.writesize;
    const UbiPlaces wanted = ubi_places(geo.writesize, subpage);
    const UbiLayout& l = scan.layout;
    if (l.peb_size != geo.erasesize || l.vid_hdr_offset != wanted.vid_hdr_offset ||
        l.data_offset != wanted.data_offset) {
        print_misfit(target, l, geo, subpage, wanted);
        return ubi_misfit;
    }
    return 0;
}
