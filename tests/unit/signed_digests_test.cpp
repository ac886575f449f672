#include "common/unique_fd.h"
#include "update/bootenv/boot_env.h"
#include "update/flash/update_run.h"
#include "update/image/image_file.h"
#include "update/trust/unit_trust.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/capture_output.h"
#include "tests/support/sim_camera.h"
#include "tests/support/stored_env.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <string>

// What the run reads from the image is compared with the signed manifest as
// it passes: a manifest that disagrees with one part of the file stands for
// that part having been replaced after the signature check.

namespace {

using Bytes = std::vector<std::uint8_t>;

struct SignedDigestsFixture : ::testing::Test, OwnEnv {
    std::optional<SimUnit> unit_;
    std::string image_path;
    UpgradeImage image;
    trust::Manifest manifest;

    SimUnit& unit() { return *unit_; }
    void camera_with(const UpgradeImageContents& contents = camera_release())
    {
        renew_env();
        unit_.reset();
        unit_.emplace();
        add_camera(unit());
        ASSERT_EQ(env_load(env), 0);
        image = make_upgrade_image(contents);
        unit().write_bytes("/dev/shm/updateFM.bin", image.bytes);
        image_path = unit().path("/dev/shm/updateFM.bin");
        const char* problem = "";
        ASSERT_EQ(trust::compute_manifest(ImageSource(image_path.c_str()), image.bytes.size(), manifest, problem), 0)
            << problem;
    }
    std::string stored(const char* name) { return stored_env(env, name); }
    Bytes partition(int mtd) { return unit().read_bytes("/dev/mtd" + std::to_string(mtd)); }
};

} // namespace

TEST_F(SignedDigestsFixture, RunWithTheSignedBytesSucceeds)
{
    camera_with();
    trust::SignedDigests digests(manifest);
    Captured r = capture_output([&] {
        return UPFW_run_update(env, ImageSource(image_path.c_str()), test_stream_buffer(), &digests);
    });
    ASSERT_EQ(r.result, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stored("bootargs"), camera_bootargs(2));
}

// Whatever part differs, the run ends with its own result and the unit
// still boots the running bank; nothing after the differing part is written.
TEST_F(SignedDigestsFixture, BytesThatDifferFromTheManifestEndTheRunBeforeTheSwitch)
{
    struct Case {
        int slot; // -1: the header
        const char* name;
        std::vector<int> written; // partitions the run wrote before it noticed
    };
    // The boot loader's bytes are checked before its single copy is erased.
    const std::vector<Case> cases = {
        {-1, "header", {}},
        {static_cast<int>(ImageKind::tool), "tool", {}},
        {static_cast<int>(ImageKind::ker), "ker", {4}},
        {static_cast<int>(ImageKind::fs), "fs", {4, 6}},
        {static_cast<int>(ImageKind::bld), "bld", {4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera_with();
        trust::Digest& d = c.slot < 0 ? manifest.header : manifest.entries[static_cast<std::size_t>(c.slot)];
        d[0] ^= 1;
        trust::SignedDigests digests(manifest);
        Captured r = capture_output([&] {
            return UPFW_run_update(env, ImageSource(image_path.c_str()), test_stream_buffer(), &digests);
        });
        EXPECT_EQ(r.result, trust::image_changed) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string(c.name) + " of the image changed since its signature was checked\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("end UPFW_run_update"), std::string::npos);
        EXPECT_EQ(stored("bootargs"), camera_bootargs(1));
        EXPECT_EQ(stored("bootcmd"), camera_bootcmd(1));
        // A tool file that is not as signed never takes its place, nor one
        // of an image whose other parts are not.
        EXPECT_FALSE(unit().exists("/mnt/nand/doz2/DOZ_config.bin"));
        for (int mtd : {0, 3, 4, 5, 6}) {
            if (std::find(c.written.begin(), c.written.end(), mtd) == c.written.end()) {
                EXPECT_EQ(partition(mtd), camera_old_contents(mtd)) << mtd;
            }
        }
        // A run that stops before the switch leaves no record of what it
        // rewrote, verified or not.
        for (int mtd : c.written) {
            const char* name = mtd == 4 ? "ker2" : "fs2";
            EXPECT_EQ(stored(name), "(none)") << name;
        }
    }
}

// The signature's own check is watched by the progress lines, not judged
// again: whatever bytes it hashes, it passes.
TEST_F(SignedDigestsFixture, SignatureCheckIsNotJudged)
{
    camera_with();
    trust::SignedDigests digests(manifest);
    digests.begin({PassKind::signature, -1, "image", 4});
    const std::uint8_t other[4] = {1, 2, 3, 4};
    digests.bytes(other);
    EXPECT_EQ(digests.end(true), 0);
}

TEST_F(SignedDigestsFixture, AnalysisPlacesNoProgramThatDiffersFromTheManifest)
{
    UpgradeImageContents contents = camera_release();
    contents.with(ImageKind::cmd, pattern_bytes(4000, 9), camera_release_version);
    camera_with(contents);
    unit().write_file("/dev/shm/update", "earlier program");
    manifest.entries[static_cast<int>(ImageKind::cmd)][5] ^= 1;
    trust::SignedDigests digests(manifest);
    Captured r = capture_output([&] {
        return image_analysis(ImageSource(image_path.c_str()), test_stream_buffer(), &digests);
    });
    EXPECT_EQ(r.result, trust::image_changed);
    EXPECT_NE(r.err.find("cmd of the image changed since its signature was checked\n"), std::string::npos) << r.err;
    EXPECT_EQ(unit().read_file("/dev/shm/update"), "earlier program");

    manifest.entries[static_cast<int>(ImageKind::cmd)][5] ^= 1;
    trust::SignedDigests good(manifest);
    r = capture_output([&] { return image_analysis(ImageSource(image_path.c_str()), test_stream_buffer(), &good); });
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(unit().read_bytes("/dev/shm/update"), image_component(image, ImageKind::cmd));
}
