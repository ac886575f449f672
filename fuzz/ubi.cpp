// A root filesystem entry's UBI headers: scan_ubi_image over the image file,
// then check_ubi_fit against a NAND partition of the simulated unit.
// Input fields: control, the entry. Control bit 0: every header magic at a
// multiple of 4 KiB gets a matching CRC, so the fuzzer gets past the CRC;
// bits 1-2: the partition's erase blocks (16, 32, 64 or 128 KiB); bits 3-4:
// its sub-pages (the page, 512, 1024 bytes, or none reported).

#include "common/crc32.h"
#include "common/text.h"
#include "fuzz/fuzz_unit.h"
#include "update/flash/ubi_fit.h"
#include "update/image/ubi_image.h"

#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t page = 2048;

void fix_header_crcs(std::vector<std::uint8_t>& bytes)
{
    // The bound keeps a whole 64-byte header inside the entry, so a magic in the last 63 bytes is
    // left alone.
    for (std::size_t at = 0; at + 64 <= bytes.size(); at += 4096) {
        std::uint8_t* h = bytes.data() + at;
        if (std::memcmp(h, "UBI#", 4) != 0)
            continue;
        // UBI keeps its CRC-32 without the usual final inversion, hence the ~ on the result. It
        // covers the first 60 bytes of the header; the last four hold the CRC itself.
        const std::uint32_t crc = ~crc32_update(0, h, 60);
        // Big-endian, as UBI headers are on flash: 0x11223344 is stored as 11 22 33 44.
        for (int i = 0; i < 4; ++i)
            h[60 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
}

// v & (v - 1) clears the lowest set bit: 0x4000 gives 0, 0x6000 leaves 0x4000. Zero would pass
// that test too, so it is ruled out first.
bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SimUnit& unit = fuzz_unit();
    const auto fields = fuzz_fields(data, size, 2);
    const std::uint8_t control = fuzz_flags(fields[0]);
    std::vector<std::uint8_t> entry(fields[1].begin(), fields[1].end());
    if (control & 1)
        fix_header_crcs(entry);
    unit.write_bytes("/image.bin", entry);
    // A control byte of 0x04 has 2 in bits 1-2, and 0x4000 << 2 makes 64 KiB blocks.
    const std::uint32_t erasesize = 0x4000u << ((control >> 1) & 3);
    const std::uint32_t subpages[] = {page, 512, 1024, 0};
    const std::uint32_t subpage = subpages[(control >> 3) & 3];
    unit.add_nand(6, 2 * erasesize, erasesize, page, 64, "subpagesize=" + std::to_string(subpage) + "\n");

    const ImageSource image(unit.path("/image.bin").c_str());
    const auto length = static_cast<std::uint32_t>(entry.size());
    const UbiScan scan = scan_ubi_image(image, 0, length);
    const UbiLayout& l = scan.layout;
    // An entry shorter than one header counts as not UBI, even if it starts with the magic.
    const bool magic = entry.size() >= 64 && std::memcmp(entry.data(), "UBI#", 4) == 0;
    fuzz_check(scan.kind != UbiImage::unreadable, "a regular file is read");
    fuzz_check((scan.kind == UbiImage::not_ubi) == !magic, "an entry is UBI exactly when it begins with the magic");
    if (scan.kind == UbiImage::ubi || scan.kind == UbiImage::mixed) {
        fuzz_check(power_of_two(l.peb_size) && l.peb_size > l.data_offset && l.peb_size <= length,
                   "the block size is a power of two past the data, inside the entry");
        fuzz_check(l.vid_hdr_offset >= 64 && l.data_offset >= l.vid_hdr_offset + 64,
                   "the headers follow one another");
    }
    // The check above has to come first: it rules out a zero peb_size before the modulo here.
    if (scan.kind == UbiImage::mixed)
        fuzz_check(scan.at != 0 && scan.at % l.peb_size == 0 && scan.at < length, "a mixed header is at a block");

    FlashTarget target;
    copy_text(target.dev, "/dev/mtd6");
    copy_text(target.name, "fs2");
    target.size = length;
    const int r = check_ubi_fit(image, target);
    if (scan.kind == UbiImage::not_ubi) {
        fuzz_check(r == 0, "an entry that is not UBI is written as it stands");
    } else if (scan.kind != UbiImage::ubi) {
        fuzz_check(r == ubi_misfit, "a damaged or mixed image is refused");
    } else {
        // A reported sub-page size of 0 stands for the whole page, so values 0 and 3 of control
        // bits 3-4 expect the same header places.
        const UbiPlaces p = ubi_places(page, subpage ? subpage : page);
        // One differing value is enough for a misfit, such as 128 KiB blocks in the image on a
        // partition with 64 KiB ones.
        const bool fits = l.peb_size == erasesize && l.vid_hdr_offset == p.vid_hdr_offset &&
                          l.data_offset == p.data_offset;
        fuzz_check(r == (fits ? 0 : ubi_misfit), "a UBI image is written exactly when it fits");
    }
    return 0;
}
