#include "common/crc32.h"
#include "tests/support/sim_unit.h"
#include "update/flash/ubi_fit.h"
#include "update/image/ubi_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// The erase-counter headers of UBI images as the scan reads them, and the
// places the kernel gives the headers on a partition.

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t block = 0x20000;

void put_be32(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

struct Header {
    std::uint32_t vid = 2048;
    std::uint32_t data = 4096;
    std::uint32_t seq = 0x1234;
    bool good_crc = true;
};

// A block that begins with the header (0xFF elsewhere, data aside).
Bytes ubi_block(const Header& h)
{
    Bytes b(block, 0xFF);
    std::fill(b.begin(), b.begin() + 64, 0);
    put_be32(b, 0, 0x55424923);
    b[4] = 1;
    put_be32(b, 16, h.vid);
    put_be32(b, 20, h.data);
    put_be32(b, 24, h.seq);
    put_be32(b, 60, ~crc32_update(0, b.data(), 60) ^ (h.good_crc ? 0 : 1));
    std::fill(b.begin() + h.data, b.begin() + h.data + 100, 0x5A);
    return b;
}

Bytes blocks(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(UbiImageScan, ReadsTheHeadersOfEveryBlock)
{
    const Bytes good = ubi_block({});
    const Bytes erased(block, 0xFF);
    Bytes not_header = good;
    not_header[0] = 0;
    struct Case {
        const char* what;
        Bytes bytes;
        UbiImage kind;
        std::uint32_t peb = 0;
        std::uint64_t at = 0;
        std::uint32_t other_seq = 0;
    };
    const Case cases[] = {
        {"three blocks", blocks({good, good, good}), UbiImage::ubi, block},
        {"a block left erased", blocks({good, good, erased, good}), UbiImage::ubi, block},
        {"a block without an image sequence number", blocks({good, ubi_block({.seq = 0}), good}), UbiImage::ubi, block},
        {"random bytes", Bytes(3 * block, 0x5A), UbiImage::not_ubi},
        {"all empty", blocks({erased, erased}), UbiImage::not_ubi},
        {"shorter than a header", Bytes(good.begin(), good.begin() + 63), UbiImage::not_ubi},
        {"a first header whose CRC is wrong", blocks({ubi_block({.good_crc = false}), good}), UbiImage::damaged},
        {"a later header whose CRC is wrong", blocks({good, good, ubi_block({.good_crc = false})}), UbiImage::damaged,
         block, 2 * block},
        {"a block without a header", blocks({good, good, not_header, good}), UbiImage::damaged, block, 2 * block},
        {"one block", good, UbiImage::damaged},
        {"a VID header inside the erase-counter header", blocks({ubi_block({.vid = 32}), good}), UbiImage::damaged},
        {"data inside the VID header", blocks({ubi_block({.data = 2048}), good}), UbiImage::damaged},
        {"another image sequence number", blocks({good, good, ubi_block({.seq = 0x99})}), UbiImage::mixed, block,
         2 * block, 0x99},
        {"other offsets", blocks({good, ubi_block({.vid = 512, .data = 2048})}), UbiImage::mixed, block, block, 0x1234},
    };
    SimUnit unit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unit.write_bytes("/fs.bin", blocks({Bytes(100, 0), c.bytes, Bytes(10, 0)}));
        const ImageSource image(unit.path("/fs.bin").c_str());
        const UbiScan scan = scan_ubi_image(image, 100, static_cast<std::uint32_t>(c.bytes.size()));
        EXPECT_EQ(scan.kind, c.kind);
        EXPECT_EQ(scan.layout.peb_size, c.peb);
        EXPECT_EQ(scan.at, c.at);
        if (c.kind == UbiImage::ubi || c.kind == UbiImage::mixed) {
            EXPECT_EQ(scan.layout.vid_hdr_offset, 2048u);
            EXPECT_EQ(scan.layout.data_offset, 4096u);
            EXPECT_EQ(scan.layout.image_seq, 0x1234u);
        }
        if (c.kind == UbiImage::mixed) {
            EXPECT_EQ(scan.other.image_seq, c.other_seq);
        }
    }
}

TEST(UbiImageScan, FindsBlocksOfEverySizeNandErases)
{
    for (std::uint32_t peb : {0x4000u, 0x10000u, 0x40000u, 0x200000u}) {
        SCOPED_TRACE(peb);
        Bytes first = ubi_block({});
        first.resize(peb, 0xFF);
        // A header's magic inside the data of the first block, where no
        // block ends, is data.
        std::copy_n(first.begin(), 4, first.begin() + 8192 + 100);
        SimUnit unit;
        unit.write_bytes("/fs.bin", blocks({first, first}));
        const ImageSource image(unit.path("/fs.bin").c_str());
        const UbiScan scan = scan_ubi_image(image, 0, 2 * peb);
        EXPECT_EQ(scan.kind, UbiImage::ubi);
        EXPECT_EQ(scan.layout.peb_size, peb);
    }
}

TEST(UbiPlaces, AreWhereTheKernelPutsTheHeaders)
{
    struct Case {
        std::uint32_t page, subpage, vid, data;
    };
    for (const Case& c : {Case{2048, 2048, 2048, 4096}, Case{2048, 512, 512, 2048}, Case{2048, 1024, 1024, 2048},
                          Case{512, 512, 512, 1024}, Case{512, 256, 256, 512}, Case{256, 256, 256, 512}}) {
        SCOPED_TRACE(testing::Message() << c.page << "/" << c.subpage);
        const UbiPlaces p = ubi_places(c.page, c.subpage);
        EXPECT_EQ(p.vid_hdr_offset, c.vid);
        EXPECT_EQ(p.data_offset, c.data);
    }
}
