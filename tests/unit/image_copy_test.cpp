#include "common/unique_fd.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/capture_output.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/image/image_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

struct CopyFixture {
    SimUnit unit;
    std::vector<std::uint8_t> image = pattern_bytes(10000, 5);
    ImageSource source;

    CopyFixture()
    {
        unit.write_bytes("/image.bin", image);
        source = ImageSource(unit.path("/image.bin").c_str());
    }
    Captured copy(const char* out, std::uint32_t offset, std::uint32_t size)
    {
        return capture_output([&] { return image_copy_slice(source, out, offset, size, test_stream_buffer()); });
    }
    std::vector<std::uint8_t> slice(std::size_t offset, std::size_t size) const
    {
        return {image.begin() + static_cast<long>(offset), image.begin() + static_cast<long>(offset + size)};
    }
};

} // namespace

TEST(ImageCopy, CopiesTheEntryBytes)
{
    CopyFixture f;
    const std::string out = f.unit.path("/out.bin");
    Captured r = f.copy(out.c_str(), 2048, 2500);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(f.unit.read_bytes("/out.bin"), f.slice(2048, 2500));
    // The descriptor stays the caller's and open.
    EXPECT_EQ(fcntl(f.source.fd(), F_GETFD), FD_CLOEXEC);
}

TEST(ImageCopy, ImageEndingEarlyGivesAShorterFile)
{
    CopyFixture f;
    const std::string out = f.unit.path("/out.bin");
    // The range would end at 12288, but the image ends at 10000: 1808 bytes are copied and the
    // result is still 0, so a short copy is not reported.
    Captured r = f.copy(out.c_str(), 8192, 4096);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(f.unit.read_bytes("/out.bin"), f.slice(8192, 10000 - 8192));
}

TEST(ImageCopy, LongerExistingOutputIsCut)
{
    CopyFixture f;
    f.unit.write_bytes("/out.bin", std::vector<std::uint8_t>(50000, 0xAA));
    const std::string out = f.unit.path("/out.bin");
    // Without truncation, 49997 bytes of the old file would remain behind the 3 new ones.
    EXPECT_EQ(f.copy(out.c_str(), 100, 3).result, 0);
    EXPECT_EQ(f.unit.read_bytes("/out.bin"), f.slice(100, 3));
}

TEST(ImageCopy, NewFileTakesMode0644WhateverTheUmask)
{
    CopyFixture f;
    const std::string out = f.unit.path("/out.bin");
    for (mode_t mask : {022, 000, 077}) {
        const mode_t old = umask(mask);
        EXPECT_EQ(f.copy(out.c_str(), 0, 10).result, 0);
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
    }
}

TEST(ImageCopy, Errors)
{
    CopyFixture f;
    Captured r = f.copy(nullptr, 0, 10);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "Please check outfile\n");

    const std::string nowhere = f.unit.path("/no/such/dir/out.bin");
    r = f.copy(nowhere.c_str(), 0, 10);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "open output imager: No such file or directory\n");

    const std::string out = f.unit.path("/out.bin");
    const std::string missing = f.unit.path("/missing.bin");
    r = capture_output([&] {
        return image_copy_slice(ImageSource(missing.c_str()), out.c_str(), 0, 10, test_stream_buffer());
    });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "read input imager: Bad file descriptor\n");

    // A directory by its path is not opened; its descriptor opens but does
    // not read.
    const std::string folder = f.unit.path("/dev");
    r = capture_output([&] {
        return image_copy_slice(ImageSource(folder.c_str()), out.c_str(), 0, 10, test_stream_buffer());
    });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "read input imager: Bad file descriptor\n");
    const ImageSource opened(UniqueFd(::open(folder.c_str(), O_RDONLY | O_CLOEXEC)), folder.c_str());
    r = capture_output([&] { return image_copy_slice(opened, out.c_str(), 0, 10, test_stream_buffer()); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "read input imager: Is a directory\n");
    // Nothing of a failed copy is left behind.
    EXPECT_FALSE(f.unit.exists("/out.bin"));
}
