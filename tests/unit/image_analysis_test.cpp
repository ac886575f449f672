#include "tests/support/stream_buffer.h"
#include "tests/support/capture_output.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/image/image_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

struct AnalysisFixture {
    SimUnit unit;

    Captured analyse(const std::vector<std::uint8_t>& image)
    {
        unit.write_bytes("/image.bin", image);
        return capture_output([&] { return image_analysis(ImageSource(path().c_str()), test_stream_buffer()); });
    }
    std::string path() const { return unit.path("/image.bin"); }
    std::string name_line() const { return "==============name " + path() + "=\n"; }
    // Files in /dev/shm other than the image: nothing half-written stays.
    std::vector<std::string> shm_files() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(unit.path("/dev/shm")))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

void set_name(ImageEntry& e, const char* name)
{
    // snprintf cuts a long name to the array and keeps the closing zero.
    std::snprintf(e.name.data(), e.name.size(), "%s", name);
}

std::vector<std::uint8_t> bytes_of(const UpgradeImage& image, const ImageEntry& e)
{
    // Entry offsets count from the start of the image, header included.
    return {image.bytes.begin() + e.offset, image.bytes.begin() + e.offset + e.size};
}

// An image whose slots 0 and 4 are both present "cmd" entries; the second
// one's bytes corrupted when asked.
struct TwoCmdImage {
    // The second entry starts out as a tool, so its bytes differ in length and pattern from the
    // first, and a test can tell which of the two was placed.
    UpgradeImage image = make_upgrade_image(UpgradeImageContents()
                                                .with(ImageKind::cmd, pattern_bytes(500, 1))
                                                .with(ImageKind::tool, pattern_bytes(700, 2)));
    std::vector<std::uint8_t> bytes(bool corrupt_second) const
    {
        ImageHeader h = image.header;
        set_name(h.entries[4], "cmd");
        // The body starts behind the header, so image_header_size is taken off the entry's offset
        // below. The flip touches only the data, which then no longer matches the entry's check.
        std::vector<std::uint8_t> body(image.bytes.begin() + image_header_size, image.bytes.end());
        if (corrupt_second)
            body[h.entries[4].offset - image_header_size + 10] ^= 0x01;
        return raw_upgrade_image(h, body);
    }
};

} // namespace

// Only the cmd entry is written out; the fs entry beside it leaves no trace in the output or the
// directory.
TEST(ImageAnalysis, PlacesTheCmdEntryAsAProgram)
{
    AnalysisFixture f;
    UpgradeImage image = make_upgrade_image(UpgradeImageContents()
                                                .with(ImageKind::cmd, pattern_bytes(3000, 1))
                                                .with(ImageKind::fs, pattern_bytes(100, 2)));
    Captured r = f.analyse(image.bytes);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, f.name_line() + "Create file: /dev/shm/update \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(f.unit.read_bytes("/dev/shm/update"), bytes_of(image, image.entry(ImageKind::cmd)));
    struct stat st;
    ASSERT_EQ(stat(f.unit.path("/dev/shm/update").c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0755u); // never writable by others: root runs it
    EXPECT_EQ(f.shm_files(), std::vector<std::string>{"update"});
}

// An image without a program to place is not an error: the result is 0 and only the name line is
// printed.
TEST(ImageAnalysis, ImageWithoutCmdCreatesNothing)
{
    AnalysisFixture f;
    Captured r = f.analyse(make_upgrade_image(UpgradeImageContents().with(ImageKind::fs, pattern_bytes(100))).bytes);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, f.name_line());
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(f.shm_files().empty());
}

// Both are placed in slot order; the later slot's bytes stay.
TEST(ImageAnalysis, TwoCmdEntriesLaterSlotWins)
{
    AnalysisFixture f;
    TwoCmdImage two;
    Captured r = f.analyse(two.bytes(false));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, f.name_line() + "Create file: /dev/shm/update \nCreate file: /dev/shm/update \n");
    // Slot 4 still holds the bytes built for the tool entry, so finding them in the file proves
    // that the second write replaced the first.
    EXPECT_EQ(f.unit.read_bytes("/dev/shm/update"), bytes_of(two.image, two.image.entry(ImageKind::tool)));
}

// A corrupt or cut program is never placed, and nothing half-written stays;
// a program placed by an earlier run is left as it was. Every "cmd" entry
// is checked first: a good one followed by a bad one places nothing either.
TEST(ImageAnalysis, BadCmdIsNotPlaced)
{
    UpgradeImage image = make_upgrade_image(UpgradeImageContents().with(ImageKind::cmd, pattern_bytes(3000, 1)));
    const ImageEntry& cmd = image.entry(ImageKind::cmd);
    std::vector<std::uint8_t> flipped = image.bytes;
    // The flipped byte lies inside the 3000-byte program. The cut image below ends after 1000 of
    // those bytes, so the entry claims more than the file has.
    flipped[cmd.offset + 2000] ^= 0x80;
    std::vector<std::uint8_t> cut(image.bytes.begin(), image.bytes.begin() + cmd.offset + 1000);

    const std::vector<std::uint8_t> good_then_bad = TwoCmdImage().bytes(true);

    struct Case {
        const char* what;
        // A reference, so the vectors above must outlive the loop.
        const std::vector<std::uint8_t>& bytes;
        int entries;
    };
    for (const Case& c : {Case{"flipped", flipped, 1}, Case{"cut", cut, 1}, Case{"good, then bad", good_then_bad, 2}}) {
        for (bool earlier : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.what << (earlier ? ", earlier program" : ""));
            AnalysisFixture f;
            if (earlier)
                f.unit.write_file("/dev/shm/update", "earlier");
            Captured r = f.analyse(c.bytes);
            EXPECT_EQ(r.result, -1);
            // The "Create file" line is printed even for a program that is then refused, once for
            // each cmd entry: two for the good, then bad image. The error lines come just once.
            std::string creates;
            for (int i = 0; i < c.entries; ++i)
                creates += "Create file: /dev/shm/update \n";
            EXPECT_EQ(r.out, f.name_line() + creates);
            EXPECT_EQ(r.err, "check_img_crc cmd failed\nwrite /dev/shm/update faild\n");
            if (earlier) {
                EXPECT_EQ(f.unit.read_file("/dev/shm/update"), "earlier");
                // The old program must be the only file left, so a temporary file beside it would
                // fail the test too.
                EXPECT_EQ(f.shm_files(), std::vector<std::string>{"update"});
            } else {
                EXPECT_TRUE(f.shm_files().empty());
            }
        }
    }
}

TEST(ImageAnalysis, CannotCreateTheProgram)
{
    AnalysisFixture f;
    std::filesystem::remove_all(f.unit.path("/dev/shm"));
    f.unit.write_bytes("/image.bin", make_upgrade_image(UpgradeImageContents().with(ImageKind::cmd, {1, 2})).bytes);
    Captured r = capture_output([&] { return image_analysis(ImageSource(f.path().c_str()), test_stream_buffer()); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "open output imager: No such file or directory\nwrite /dev/shm/update faild\n");
}

TEST(ImageAnalysis, HeaderErrors)
{
    AnalysisFixture f;
    Captured r = capture_output([] { return image_analysis(ImageSource(nullptr), test_stream_buffer()); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Please input datafile\n");

    r = f.analyse(std::vector<std::uint8_t>(100));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, f.name_line());
    EXPECT_EQ(r.err, "Bad size: \"" + f.path() + "\" is no valid image\n");
}
