#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/trust/trailer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// `update` opens the image once: a file put in its place at any later open
// the program could make (a preloaded wrapper swaps it just before the N-th
// open of the path) changes nothing, so what was checked is what is used.

namespace {

using Bytes = std::vector<std::uint8_t>;

// The image behind a signature trailer of a key nobody has, with true
// digests and a zero signature.
Bytes forged_trailer(const Bytes& image)
{
    TestKey stranger("stranger");
    Bytes forged = stranger.sign(image);
    std::fill(forged.end() - trust::signature_size, forged.end(), 0);
    return forged;
}

// Everything a run leaves behind.
struct Outcome {
    RunResult run;
    std::string log;
    std::string flash_log;
    std::vector<Bytes> partitions;
    std::string settings;
};

struct ImageOpenedOnce : ::testing::Test {
    TestKey key{"release"};

    // A camera trusting `key`, `first` in place, and `second` ready to take
    // its place before the swap_at-th open (0: never).
    Outcome install(const Bytes& first, const Bytes& second, int swap_at, std::string* opens = nullptr)
    {
        SimUnit unit;
        add_camera(unit);
        key.install_on(unit);
        unit.write_bytes("/dev/shm/updateFM.bin", first);
        unit.write_bytes("/other.bin", second);
        const std::string image = unit.path("/dev/shm/updateFM.bin");
        std::vector<std::string> env = {"LD_PRELOAD=" OPEN_SWAP_LIBRARY, "OPEN_SWAP_PATH=" + image,
                                        "OPEN_SWAP_WITH=" + unit.path("/other.bin"),
                                        "OPEN_SWAP_AT=" + std::to_string(swap_at),
                                        "OPEN_SWAP_LOG=" + unit.path("/opens.log"),
                                        // The sanitizer runtime need not be first when a test preloads.
                                        "ASAN_OPTIONS=verify_asan_link_order=0"};
        // Each run has a unit of its own; messages name it alike.
        auto same_root = [&](std::string text) {
            for (std::size_t at; (at = text.find(unit.root())) != std::string::npos;)
                text.replace(at, unit.root().size(), "ROOT");
            return text;
        };
        Outcome o;
        o.run = run_program({UPDATE_SIM, "-u", image}, env);
        o.run.out = same_root(o.run.out);
        o.run.err = same_root(o.run.err);
        if (opens)
            *opens = unit.exists("/opens.log") ? unit.read_file("/opens.log") : "";
        o.log = same_root(unit.exists("/mnt/nand/upfw.log") ? unit.read_file("/mnt/nand/upfw.log") : "");
        o.flash_log = unit.exists("/flash.log") ? unit.read_file("/flash.log") : "";
        for (int mtd : {0, 3, 4, 5, 6})
            o.partitions.push_back(unit.read_bytes("/dev/mtd" + std::to_string(mtd)));
        o.settings = same_root(run_program({UPDATE_SIM, "--show"}).out);
        return o;
    }
};

} // namespace

TEST_F(ImageOpenedOnce, AFileSwappedInAtAnyLaterOpenChangesNothing)
{
    const Bytes release = make_upgrade_image(camera_release()).bytes;
    UpgradeImageContents foreign = camera_release();
    for (FirmwareVersion& v : foreign.versions)
        v = v ? make_version(44, 7, 0, 80) : 0;
    UpgradeImageContents other = camera_release();
    other.with(ImageKind::fs, pattern_bytes(90 * 1024, 77), camera_release_version);

    struct Case {
        const char* what;
        Bytes first;
        Bytes second;
        int status; // of the run on `first` alone
    };
    for (const Case& c : {
             Case{"unsigned, then the same bytes behind a forged trailer", release, forged_trailer(release), 256 - 30},
             Case{"signed for another platform, then one this unit takes",
                  key.sign(make_upgrade_image(foreign).bytes), key.sign(release), 256 - 15},
             Case{"signed, then another signed release", key.sign(release),
                  key.sign(make_upgrade_image(other).bytes), 0},
         }) {
        SCOPED_TRACE(c.what);
        std::string opens;
        const Outcome alone = install(c.first, c.second, 0, &opens);
        ASSERT_EQ(alone.run.status, c.status) << alone.run.out << alone.run.err;
        EXPECT_EQ(opens, "open\n");
        for (int at = 2; at <= 10; ++at) {
            SCOPED_TRACE("swapped before open " + std::to_string(at));
            const Outcome swapped = install(c.first, c.second, at);
            EXPECT_EQ(swapped.run.status, alone.run.status) << swapped.run.err;
            EXPECT_EQ(swapped.run.out, alone.run.out);
            EXPECT_EQ(swapped.run.err, alone.run.err);
            EXPECT_EQ(swapped.log, alone.log);
            EXPECT_EQ(swapped.flash_log, alone.flash_log);
            EXPECT_EQ(swapped.partitions, alone.partitions);
            EXPECT_EQ(swapped.settings, alone.settings);
        }
    }
}
