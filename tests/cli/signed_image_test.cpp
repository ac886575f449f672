/*
 * Runs the updater program against a simulated camera and checks what it makes of signed, altered
 * and unsigned images by its exit status, its messages, the result log and the simulated flash.
 * The fixture keeps one key and one release for a whole test, while the simulated unit can be
 * replaced between cases. Where the camera is to trust the key, a looping case calls fresh_unit,
 * then trusting_camera, then run, and the expectations read that same unit afterwards.
 * key.sign_trailer_only gives images whose signature sits in a trailer at the end, which lets the
 * tests compute where its fields lie.
 */
#include "common/crc32.h"
#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/trust/trailer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A process exit status holds eight bits, so a result of -30 is seen as 226 and -31 as 225. The
// result log keeps the signed number as text, which is why expect_refused looks for "-30" there.
constexpr int refused_status = 256 - 30;
constexpr int changed_status = 256 - 31;

// A release whose kernel and filesystem lie apart, with a 2048-byte gap
// between them that no entry covers.
Bytes release_with_gap()
{
    // Offsets count from the start of the image and the body follows the header: ker takes 2048 to
    // 6143, the gap 6144 to 8191 and fs 8192 to 16383. The header has to agree with the order in
    // which the body is put together below.
    ImageHeader h;
    const Bytes ker = pattern_bytes(4096, 7);
    const Bytes gap = pattern_bytes(2048, 8);
    const Bytes fs = pattern_bytes(8192, 9);
    auto entry = [&](ImageKind kind, std::uint32_t offset, const Bytes& data) {
        ImageEntry& e = h.entry(kind);
        e.offset = offset;
        e.size = static_cast<std::uint32_t>(data.size());
        e.version = camera_release_version;
        e.date = make_date(2021, 9, 27);
        // The CRC covers the entry's own bytes. The gap belongs to no entry and so has no CRC,
        // which leaves the signature as the one thing here that can notice a change in it.
        e.crc32 = crc32_update(0, data.data(), data.size());
        std::snprintf(e.name.data(), e.name.size(), "%s", image_kind_names[static_cast<int>(kind)]);
    };
    entry(ImageKind::ker, 2048, ker);
    entry(ImageKind::fs, static_cast<std::uint32_t>(2048 + ker.size() + gap.size()), fs);
    Bytes body = ker;
    body.insert(body.end(), gap.begin(), gap.end());
    body.insert(body.end(), fs.begin(), fs.end());
    return raw_upgrade_image(h, body);
}

// The unit sits in an optional so that one test can go through several units, while the key and
// the release outlive them. Images signed before a loop therefore stay valid for the units made
// inside it.
struct SignedImages : ::testing::Test {
    std::optional<SimUnit> unit_{std::in_place};
    TestKey key{"release"};
    UpgradeImage release = make_upgrade_image(camera_release());

    SimUnit& unit() { return *unit_; }
    std::string image_path() { return unit().path("/dev/shm/updateFM.bin"); }
    void fresh_unit()
    {
        // Ends the old unit before the next one is built. The new unit has no camera, key or image
        // until they are added again, and paths taken from the old one must not be reused.
        unit_.reset();
        unit_.emplace();
    }
    // A camera that trusts `key`, with `image` in place.
    void trusting_camera(const Bytes& image)
    {
        add_camera(unit());
        key.install_on(unit());
        unit().write_bytes("/dev/shm/updateFM.bin", image);
    }
    RunResult run(std::vector<std::string> args, const std::vector<std::string>& env = {})
    {
        // The program goes first and the image path last, so {"-u"} runs as UPDATE_SIM -u <image>.
        // The path is appended for --show as well.
        args.insert(args.begin(), UPDATE_SIM);
        args.push_back(image_path());
        return run_program(args, env);
    }
    // The leading :: is needed: inside the fixture the plain name finds this member, which takes
    // no argument and hides the free function.
    std::pair<std::string, std::string> result_log() { return ::result_log(unit()); }
    // Nothing reached the flash, the tool file or /dev/shm/update.
    void expect_nothing_written()
    {
        // A flash log that was never created and an empty one both read as "", so either counts as
        // no flash operation.
        EXPECT_EQ(unit().read_file_or_empty("/flash.log"), "");
        EXPECT_FALSE(unit().exists("/mnt/nand/doz2/DOZ_config.bin"));
        EXPECT_FALSE(unit().exists("/dev/shm/update"));
        for (int mtd : {0, 3, 4, 5, 6})
            EXPECT_EQ(unit().read_bytes("/dev/mtd" + std::to_string(mtd)), camera_old_contents(mtd)) << mtd;
    }
    void expect_refused(const RunResult& r, const std::string& reason)
    {
        // The message holds the path inside the current unit, so it is put together after the run
        // and not kept in the case tables. The same text must appear on stderr and in the result
        // log.
        const std::string message = "Image " + image_path() + " refused: " + reason + "\n";
        EXPECT_EQ(r.status, refused_status) << r.out << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(result_log(), std::make_pair(std::string("-30\n"), message));
        expect_nothing_written();
    }
};

} // namespace

TEST_F(SignedImages, SignedImageIsInstalled)
{
    // The expected contents below come from the unsigned release, so the test also shows that
    // signing leaves the payload of the entries as it was.
    trusting_camera(key.sign(release.bytes));
    RunResult r = run({"-u"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(result_log(), std::make_pair(std::string("0\n"), std::string("update success!\n")));
    EXPECT_EQ(unit().read_bytes("/dev/mtd4"), written_partition(image_component(release, ImageKind::ker), camera_ker_size));
    EXPECT_EQ(unit().read_bytes("/dev/mtd6"), written_partition(image_component(release, ImageKind::fs), camera_fs_size));
    EXPECT_EQ(unit().read_bytes("/dev/mtd0"), written_boot_loader(image_component(release, ImageKind::bld)));
    EXPECT_EQ(unit().read_bytes("/mnt/nand/doz2/DOZ_config.bin"), image_component(release, ImageKind::tool));
    // The camera starts on bank 1, so the switch to fs2 shows that the boot settings were changed
    // and not just the partitions written.
    EXPECT_NE(run({"--show"}).out.find("ubi.mtd=fs2"), std::string::npos);
}

TEST_F(SignedImages, OneFlippedByteAnywhereIsRefusedWithNothingWritten)
{
    const Bytes signed_release = key.sign_trailer_only(release.bytes);
    const Bytes signed_gap = key.sign_trailer_only(release_with_gap());
    // The trailer is the last trailer_size bytes of the image. The offsets added to this in the
    // table below select single fields of it.
    const std::size_t trailer = signed_release.size() - trust::trailer_size;
    auto middle = [&](ImageKind kind) {
        // Half the size past the start lies inside the entry whatever its length, clear of the
        // neighbouring regions that have a reason of their own.
        const ImageEntry& e = release.entry(kind);
        return e.offset + e.size / 2;
    };
    struct Case {
        const char* what;
        const Bytes* image;
        std::size_t at;
        std::string reason;
    };
    // The reason tells which check caught the change, so a flip caught by the wrong check fails
    // the test too. The gap case lands on byte 6244, between ker's end at 6144 and the start of fs
    // at 8192. The key id case leaves its reason empty because the text depends on the key and is
    // built in the loop.
    const std::vector<Case> cases = {
        {"header", &signed_release, 1500, "header not as signed"},
        {"bld", &signed_release, middle(ImageKind::bld), "entry bld not as signed"},
        {"ker", &signed_release, middle(ImageKind::ker), "entry ker not as signed"},
        {"fs", &signed_release, middle(ImageKind::fs), "entry fs not as signed"},
        {"tool", &signed_release, middle(ImageKind::tool), "entry tool not as signed"},
        {"bld2", &signed_release, middle(ImageKind::bld2), "entry bld2 not as signed"},
        {"gap", &signed_gap, 2048 + 4096 + 100, "bytes outside the entries not as signed"},
        {"trailer magic", &signed_release, trailer, "not signed"},
        {"trailer version", &signed_release, trailer + 8, "signature format 0 unknown"},
        {"trailer key id", &signed_release, trailer + 16, ""},
        {"trailer size", &signed_release, trailer + 24, "signature does not match the image size"},
        {"trailer digest", &signed_release, trailer + 100, "bad signature"},
        {"signature", &signed_release, signed_release.size() - 1, "bad signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        // Works on a copy, since the cases share the two signed images and may differ from them in
        // one byte only.
        Bytes image = *c.image;
        // The version byte is flipped in its lowest bit, which turns format 1 into the format 0
        // named in the expected reason. The other bytes get 0x40.
        image[c.at] ^= c.at == trailer + 8 ? 0x01 : 0x40;
        trusting_camera(image);
        std::string reason = c.reason;
        if (reason.empty()) {
            // The byte at trailer + 16 is the first of the key id, so the same flip on id[0] gives
            // the id that the run reads from the image and reports.
            trust::KeyId id = key.id();
            id[0] ^= 0x40;
            reason = "signed by key " + std::string(trust::key_id_text(id).data()) + ", which this unit does not trust";
        }
        expect_refused(run({"-u"}), reason);
    }
}

// Images a unit with a key does not take, whether installed or analysed.
TEST_F(SignedImages, ImagesOutsideTheTrustAreRefused)
{
    // This key is never installed on a unit, so its signature is well formed but comes from a key
    // the camera does not know.
    TestKey other("other");
    Bytes trailing = key.sign_trailer_only(release.bytes);
    // One byte after the trailer is enough to move it off the end of the file. The run must still
    // recognise it and name the extra data instead of calling the image unsigned.
    trailing.push_back(0x0A);
    struct Case {
        Bytes image;
        const char* option;
        std::string reason;
    };
    const Case cases[] = {
        {other.sign_trailer_only(release.bytes), "-u", "signed by key " + other.id_text() + ", which this unit does not trust"},
        {release.bytes, "-u", "not signed"},
        {release.bytes, "-a", "not signed"},
        {trailing, "-u", "data follows the signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason + " " + c.option);
        fresh_unit();
        trusting_camera(c.image);
        expect_refused(run({c.option}), c.reason);
    }
}

TEST_F(SignedImages, AnalysisPlacesTheProgramOfASignedImage)
{
    UpgradeImageContents contents = camera_release();
    // The cmd entry is the program that -a places in /dev/shm/update, so the 5000 bytes given here
    // must come out there unchanged.
    contents.with(ImageKind::cmd, pattern_bytes(5000, 11), camera_release_version);
    UpgradeImage image = make_upgrade_image(contents);
    trusting_camera(key.sign(image.bytes));
    RunResult r = run({"-a"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(unit().read_bytes("/dev/shm/update"), image_component(image, ImageKind::cmd));
}

// The file is replaced by another image, signed by the same trusted key,
// once its signature was checked: the run stops and leaves the boot
// settings alone. The header is read once, with the signature check: bytes changed in the
// file after it are caught by the CRC check, or, where they keep the CRC,
// by the digests of what is written; the settings never switch.
TEST_F(SignedImages, ImageReplacedAfterTheCheckFailsTheRunBeforeTheSwitch)
{
    const Bytes signed_release = key.sign_trailer_only(release.bytes);
    const ImageEntry& ker = release.entry(ImageKind::ker);
    UpgradeImageContents other = camera_release();
    // A different kernel gives a different CRC. The run still holds the first image's header, so
    // the swapped bytes are measured against the old value and fail although the new image is
    // properly signed.
    other.with(ImageKind::ker, pattern_bytes(36 * 1024, 42), camera_release_version);
    Bytes same_crc = signed_release;
    // Changes one byte of the kernel; force_crc then brings the CRC over ker back to the value in
    // the header. The CRC check passes as a result, and the digest is left to find the change.
    same_crc[ker.offset + 100] ^= 0x5A;
    force_crc(same_crc, ker.offset, ker.size, 200, ker.crc32);

    struct Case {
        const char* what;
        Bytes replacement;
        int status;
        std::string error;
        std::string log_code;
        // True where the CRC check stops the run before the first write. The digest mismatch shows
        // up during writing, so that case checks the boot settings and makes no claim about the
        // idle bank.
        bool nothing_written;
    };
    for (const Case& c : {
             Case{"another signed image", key.sign_trailer_only(make_upgrade_image(other).bytes), 256 - 2,
                  "check_img_crc ker failed\n", "-2\n", true},
             Case{"the kernel changed, its CRC kept", same_crc, changed_status,
                  "ker of the image changed since its signature was checked\n", "-31\n", false},
         }) {
        SCOPED_TRACE(c.what);
        fresh_unit();
        const std::string replacement = unit().path("/replacement.bin");
        unit().write_bytes("/replacement.bin", c.replacement);
        trusting_camera(signed_release);

        // The version floor is the first file the run opens once the
        // signature has passed (the opener opens only a file that is
        // there): the image is overwritten in place there.
        unit().write_file("/etc/upfw/min-version", "43.0.0.0\n");
        // Overwriting in place keeps the same file, so a descriptor the run already holds sees the
        // new bytes; a rename would leave it reading the old ones. The ASan option turns off the
        // check that its runtime is loaded first, which a preloaded library would otherwise trip
        // in a sanitizer build.
        RunResult r = run({"-u"}, {"LD_PRELOAD=" OPEN_SWAP_LIBRARY, "OPEN_SWAP_PATH=" + image_path(),
                                   "OPEN_SWAP_WITH=" + replacement,
                                   "OPEN_SWAP_WHEN=" + unit().path("/etc/upfw/min-version"), "OPEN_SWAP_AT=1",
                                   "OPEN_SWAP_IN_PLACE=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(result_log().first, c.log_code);
        if (c.nothing_written)
            expect_nothing_written();
        EXPECT_NE(run({"--show"}).out.find("ubi.mtd=fs1"), std::string::npos);
    }
}

// The boot loader is checked from a copy; on a kernel without memfd_create
// the copy is an unlinked file in /tmp, and where none can be made the run
// ends before the first write.
TEST_F(SignedImages, BootLoaderIsStagedInAFileWithoutMemfd)
{
    for (const bool with_tmp : {true, false}) {
        SCOPED_TRACE(with_tmp ? "/tmp" : "no /tmp");
        fresh_unit();
        trusting_camera(key.sign_trailer_only(release.bytes));
        // With memfd_create missing as well, the boot loader has nowhere left to be staged.
        if (!with_tmp)
            std::filesystem::remove_all(unit().path("/tmp"));
        RunResult r = run({"-u"}, {"LD_PRELOAD=" NO_MEMFD_LIBRARY, "ASAN_OPTIONS=verify_asan_link_order=0"});
        if (with_tmp) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(unit().read_bytes("/dev/mtd0"),
                      written_boot_loader(image_component(release, ImageKind::bld)));
            EXPECT_NE(run({"--show"}).out.find("ubi.mtd=fs2"), std::string::npos);
        } else {
            // The exit status keeps the low byte of 0x909, which is 9.
            EXPECT_EQ(r.status, 0x909 & 0xFF) << r.out << r.err;
            EXPECT_NE(r.err.find("stage boot loader in /tmp: No such file or directory\n"), std::string::npos)
                << r.err;
            EXPECT_EQ(unit().read_file_or_empty("/flash.log"), "");
        }
    }
}

TEST_F(SignedImages, ListingNamesTheKeyWhereKeysAreInstalled)
{
    // An unsigned image can still be listed on a unit with a key, though -u and -a refuse it. Both
    // listings use the same unit, so their text may differ in the key id line alone.
    trusting_camera(release.bytes);
    RunResult plain = run({"-l"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    unit().write_bytes("/dev/shm/updateFM.bin", key.sign_trailer_only(release.bytes));
    RunResult listed = run({"-l"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, plain.out + "key id  = " + key.id_text() + "\n");
    EXPECT_EQ(listed.err, plain.err);
}

// A unit without keys lists and installs a signed image exactly as the same
// image unsigned: output, status, result log and flash.
TEST_F(SignedImages, UnitWithoutKeysTakesASignedImageAsAnUnsignedOne)
{
    struct Outcome {
        RunResult list, update;
        std::pair<std::string, std::string> log;
        std::string flash_log;
        std::vector<Bytes> flash;
    };
    auto outcome = [&](const Bytes& image) {
        fresh_unit();
        add_camera(unit());
        unit().write_bytes("/dev/shm/updateFM.bin", image);
        Outcome o;
        o.list = run({"-l"});
        o.update = run({"-u", "-a"});
        for (RunResult* r : {&o.list, &o.update}) {
            for (std::string* text : {&r->out, &r->err}) {
                // The two units have different root directories, which would make equal messages
                // differ. The search starts over after each replacement and ends once the root no
                // longer occurs in the text.
                for (std::size_t at; (at = text->find(unit().root())) != std::string::npos;)
                    text->replace(at, unit().root().size(), "ROOT");
            }
        }
        o.log = result_log();
        o.flash_log = unit().read_file_or_empty("/flash.log");
        for (int mtd = 0; mtd <= 6; ++mtd)
            o.flash.push_back(unit().read_bytes("/dev/mtd" + std::to_string(mtd)));
        return o;
    };
    const Outcome plain = outcome(release.bytes);
    const Outcome signed_one = outcome(key.sign_trailer_only(release.bytes));
    // Without this, two runs that failed in the same way would compare as equal and the test would
    // pass.
    ASSERT_EQ(plain.update.status, 0) << plain.update.err;
    EXPECT_EQ(signed_one.list.status, plain.list.status);
    EXPECT_EQ(signed_one.list.out, plain.list.out);
    EXPECT_EQ(signed_one.list.err, plain.list.err);
    EXPECT_EQ(signed_one.update.status, plain.update.status);
    EXPECT_EQ(signed_one.update.out, plain.update.out);
    EXPECT_EQ(signed_one.update.err, plain.update.err);
    EXPECT_EQ(signed_one.log, plain.log);
    EXPECT_EQ(signed_one.flash_log, plain.flash_log);
    EXPECT_EQ(signed_one.flash, plain.flash);
}
