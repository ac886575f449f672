/*
 * Checks images that carry their signed manifest directly after the header, installing them both
 * from a file and through standard input. The fixture signs one release; the fault table derives
 * altered copies of it, and a Found value tells at which stage the run must stop. The main loop
 * runs each fault twice on a new unit, then compares the exit status, the message, the result log
 * and the flash trace with that stage. What a stream may have written by then differs from a file,
 * whose blocks are checked before the first flash operation.
 */
#include "common/little_endian.h"
#include "tests/support/background_process.h"
#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/trust/keys.h"
#include "update/trust/signed_manifest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// An image signed with the manifest up front, on a unit with keys: nothing
// not as signed is used, from a file or a stream.

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t block = trust::manifest_block_size;

// The camera's release with a root filesystem of three blocks, the last
// one partial.
UpgradeImage release_image()
{
    UpgradeImageContents contents = camera_release();
    // Blocks 0 and 1 are full and block 2 holds the remaining 45056 bytes. The faults below need a
    // first, a middle and a partial last block, so a change of this size must keep all three.
    contents.with(ImageKind::fs, pattern_bytes(2 * block + 44 * 1024, 5), camera_release_version);
    return make_upgrade_image(contents);
}

ImageHeader header_of(const Bytes& image)
{
    // The span has a fixed extent and does not check the vector, so the image must hold at least a
    // whole header.
    return decode_image_header(std::span<const std::uint8_t, image_header_size>(image.data(), image_header_size));
}

// The length field lies 12 bytes into the manifest and counts from the manifest's start to the end
// of its signature.
std::size_t manifest_length_of(const Bytes& image) { return load_le32(image.data() + image_header_size + 12); }

// The manifest of a signed image, edited and signed again with key.
Bytes resigned(const Bytes& image, const TestKey& key, const std::function<void(trust::ManifestFields&)>& edit)
{
    // Decodes the fields, collects the digests, lets edit change the fields and writes the
    // manifest back over its old place. The digests stay those of the original image, and no entry
    // moves. This yields an image with a valid signature but wrong contents, which a plain byte
    // flip cannot do.
    trust::ManifestFields fields;
    std::array<char, 128> reason{};
    const std::span<const std::uint8_t> area(image.data() + image_header_size,
                                             trust::manifest_entries_at(manifest_length_of(image)) - image_header_size);
    // Throws instead of returning, so that a failed setup ends the test and is not taken for an
    // image the updater refused.
    if (trust::decode_manifest_fields(area.first<trust::manifest_fixed_size>(), fields, reason) != 0)
        throw std::runtime_error(reason.data());
    std::vector<trust::Digest> digests;
    for (std::size_t i = 0; i < fields.digest_count; ++i)
        digests.push_back(trust::manifest_digest(area, i));
    edit(fields);
    trust::SecretKey secret;
    trust::PublicKey pub;
    Bytes out = image;
    // The target span has the same size as the area that was read, so the new manifest cannot run
    // into the first entry.
    if (trust::read_secret_key(key.secret_path().c_str(), secret, pub) != 0 ||
        trust::encode_manifest(fields, digests, secret, std::span(out).subspan(image_header_size, area.size())) != 0)
        throw std::runtime_error("signing failed");
    return out;
}

// One write of the flash trace: "write /dev/mtdN 0x<offset> 0x<length>".
struct TracedWrite {
    std::string dev;
    unsigned long offset = 0;
    unsigned long length = 0;
};

std::vector<TracedWrite> traced_writes(const SimUnit& unit)
{
    std::vector<TracedWrite> writes;
    for (const std::string& op : flash_operations(unit)) {
        char dev[32] = {};
        TracedWrite w;
        // Takes only lines that give all three values; other operations convert fewer and are
        // skipped. %31s leaves room for the terminator in the 32-byte buffer.
        if (std::sscanf(op.c_str(), "write %31s 0x%lx 0x%lx", dev, &w.offset, &w.length) == 3) {
            w.dev = dev;
            writes.push_back(w);
        }
    }
    return writes;
}

// before_use and at_end both expect a refusal with -30, in_block a stop with -31 that names the
// block. They also set what the flash trace of a stream may show; for a file it must be empty in
// all three cases.
enum class Found { before_use, in_block, at_end };

struct Fault {
    std::string what;
    Bytes image;
    Found found;
    // Left empty for an unsigned image, whose text differs between file and stream, and for block
    // faults, whose message is built from kind and index.
    std::string reason;        // of the refusal (-30)
    ImageKind kind = ImageKind::fs; // in_block: the entry, its block and where it goes
    std::size_t index = 0;
};

struct SignedManifest : ::testing::Test {
    // Members are initialised in the order they are declared: the signed image needs key and
    // release, and the header is read from the signed image. Reordering them would use members
    // before they exist.
    TestKey key{"release"};
    UpgradeImage release = release_image();
    Bytes signed_release = key.sign(release.bytes);
    ImageHeader signed_header = header_of(signed_release);

    // A refused run may exit before it has read the whole stream. Writing on to its closed input
    // would then kill the test process with SIGPIPE; ignored, the write just fails.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    // Where byte `at` of block `index` of an entry lies in the signed image.
    std::size_t in_block(ImageKind kind, std::size_t index, std::size_t at) const
    {
        // Uses the header of the signed image, because the manifest lies between header and
        // entries and the release's own offsets need not fit. Byte 10 of block 1 of fs, for
        // example, is at the offset of fs + block + 10.
        return signed_header.entry(kind).offset + index * block + at;
    }
    Bytes changed_at(std::size_t at) const
    {
        Bytes b = signed_release;
        b[at] ^= 0x20;
        return b;
    }
    Fault block_fault(const std::string& what, ImageKind kind, std::size_t index, std::size_t at) const
    {
        return {what, changed_at(in_block(kind, index, at)), Found::in_block, "", kind, index};
    }
};

// The idle bank's partition an entry is written to as the stream passes.
const char* streamed_to(ImageKind kind)
{
    // The camera runs bank 1, so these are bank 2's partitions. The empty name matches no traced
    // device, so for staged entries the overlap check finds nothing; the final checks on /dev/mtd0
    // and the tool file cover them.
    switch (kind) {
    case ImageKind::ker:
        return "/dev/mtd4";
    case ImageKind::fs:
        return "/dev/mtd6";
    default:
        return ""; // staged, written only once the whole stream has passed
    }
}

} // namespace

TEST_F(SignedManifest, AnImageSignedUpFrontInstallsFromAFileAndAStreamWithAndWithoutKeys)
{
    for (const bool keyed : {true, false}) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::string(keyed ? "keys, " : "no keys, ") + (stream ? "stream" : "file"));
            SimUnit unit;
            add_camera(unit);
            if (keyed)
                key.install_on(unit);
            unit.write_bytes("/image.bin", signed_release);
            // The unit without keys has to get past the manifest too and write the same contents,
            // which are compared with the unsigned release.
            const RunResult r = stream ? run_program_fed({UPDATE_SIM, "-u", "-"}, signed_release)
                                       : run_program({UPDATE_SIM, "-u", unit.path("/image.bin")});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(result_log(unit), std::make_pair(std::string("0\n"), std::string("update success!\n")));
            EXPECT_EQ(unit.read_bytes("/dev/mtd6"),
                      written_partition(image_component(release, ImageKind::fs), camera_fs_size));
            EXPECT_EQ(unit.read_bytes("/dev/mtd0"), written_boot_loader(image_component(release, ImageKind::bld)));
            EXPECT_EQ(unit.read_bytes("/mnt/nand/doz2/DOZ_config.bin"), image_component(release, ImageKind::tool));
        }
    }
}

// Every fault of a signed image, as a file and as a stream: one in the
// header or the manifest is refused before the first flash operation and
// before anything is staged or placed; one in a block of an entry ends the
// run at that block, with nothing of it written; bytes after the signed
// ones are refused before the switch (a stream can only see them at its end).
TEST_F(SignedManifest, NothingNotAsSignedIsUsed)
{
    TestKey stranger("stranger");
    const std::size_t length = manifest_length_of(signed_release);
    // The signature is the last part of the manifest, so its start is counted back from the
    // manifest's end.
    const std::size_t signature_at = image_header_size + length - trust::signature_size;
    Bytes forged = signed_release;
    std::fill(forged.begin() + static_cast<std::ptrdiff_t>(signature_at),
              forged.begin() + static_cast<std::ptrdiff_t>(signature_at + trust::signature_size), 0);
    Bytes shorter = signed_release;
    // Takes one digest off the stated length while the block count stays, so the two no longer
    // agree. The expected message gives the reduced length next to the real number of blocks.
    store_le32(shorter.data() + image_header_size + 12, static_cast<std::uint32_t>(length - trust::digest_size));
    Bytes longer = signed_release;
    // Sets the first byte behind the stated end of the manifest, where no entry has begun yet.
    longer[image_header_size + length] = 0x01;
    Bytes trailing = signed_release;
    trailing.push_back(0x0A);
    const ImageEntry& fs = signed_header.entry(ImageKind::fs);
    const std::size_t fs_blocks = trust::block_count(fs.size);
    // The key id starts 16 bytes into the manifest, and changed_at flips 0x20 there. The same flip
    // on the id gives the one the run will report.
    const std::string bad_id = [&] {
        trust::KeyId id = key.id();
        id[0] ^= 0x20;
        return std::string(trust::key_id_text(id).data());
    }();

    // For the last block of fs the index is 2 and the byte 45056 - 1 = 45055, the very last of the
    // entry. That sum holds only while the block is partial; with a full one the remainder would
    // be 0 and the offset would wrap. The covered length is cut by one and signed again, so the
    // bounds check has to refuse it, not the signature.
    const std::vector<Fault> faults = {
        {"unsigned", release.bytes, Found::before_use, ""},
        {"an unknown key", stranger.sign(release.bytes), Found::before_use,
         "signed by key " + stranger.id_text() + ", which this unit does not trust"},
        {"a forged signature", forged, Found::before_use, "bad signature"},
        {"a byte of the header", changed_at(1500), Found::before_use, "header not as signed"},
        {"the manifest's key id", changed_at(image_header_size + 16), Found::before_use,
         "signed by key " + bad_id + ", which this unit does not trust"},
        {"a digest of the manifest", changed_at(image_header_size + trust::manifest_fixed_size + 3), Found::before_use,
         "bad signature"},
        {"a manifest shorter than it says", shorter, Found::before_use,
         "manifest length " + std::to_string(length - trust::digest_size) + " does not match its " +
             std::to_string((length - trust::manifest_length(0)) / trust::digest_size) + " blocks"},
        {"a manifest longer than it says", longer, Found::before_use, "manifest longer than it says"},
        {"entries past the covered length",
         resigned(signed_release, key, [](trust::ManifestFields& f) { f.covered -= 1; }), Found::before_use,
         "an entry reaches past the signed bytes"},
        block_fault("the first block of fs", ImageKind::fs, 0, 10),
        block_fault("a middle block of fs", ImageKind::fs, 1, block / 2),
        block_fault("the last, partial block of fs", ImageKind::fs, fs_blocks - 1, fs.size % block - 1),
        block_fault("the only block of ker", ImageKind::ker, 0, 4000),
        block_fault("the boot loader", ImageKind::bld, 0, 77),
        block_fault("the tool file", ImageKind::tool, 0, 5),
        {"trailing bytes", trailing, Found::at_end, "data follows the signed bytes"},
    };
    // A stream has to be judged before its entries pass, so it needs the manifest in front and the
    // message says how to get one. The same image as a file is just "not signed".
    const std::string resign = "no signed manifest after the header; sign the unsigned image again with mkupfw "
                               "--sign KEY -i IMAGE -o SIGNED";

    for (const Fault& f : faults) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(f.what + (stream ? ", streamed" : ", from a file"));
            SimUnit unit;
            add_camera(unit);
            key.install_on(unit);
            unit.write_bytes("/image.bin", f.image);
            const RunResult r = stream ? run_program_fed({UPDATE_SIM, "-u", "-"}, f.image)
                                       : run_program({UPDATE_SIM, "-u", unit.path("/image.bin")});
            const std::string shown = stream ? "-" : unit.path("/image.bin");

            if (f.found == Found::in_block) {
                const std::string line = "Block " + std::to_string(f.index) + " of entry " +
                                         image_kind_names[static_cast<int>(f.kind)] +
                                         " of the image changed after its signature was checked: not used\n";
                // The block is named on stderr, while the result log gets one fixed text for any
                // block.
                EXPECT_EQ(r.status, 256 - 31) << r.err;
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
                EXPECT_EQ(result_log(unit), std::make_pair(std::string("-31\n"),
                                                           std::string("image changed after its signature was checked!\n")));
            } else {
                std::string reason = f.reason.empty() ? (stream ? resign : "not signed") : f.reason;
                const std::string message = "Image " + shown + " refused: " + reason + "\n";
                EXPECT_EQ(r.status, 256 - 30) << r.err;
                EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
                EXPECT_EQ(result_log(unit), std::make_pair(std::string("-30\n"), message));
            }

            // Trailing bytes in a stream match neither branch: the idle bank may be written by
            // then, and the checks after this block make sure nothing was switched or placed.
            if (f.found == Found::before_use || !stream) {
                // A file's blocks are all checked with its CRCs, before the first operation.
                EXPECT_EQ(flash_operations(unit), std::vector<std::string>{});
            } else if (f.found == Found::in_block) {
                // Both ranges exclude their end, so a write that stops exactly where the bad block
                // begins is allowed. With index 1, a write of block 0 passes and one reaching a
                // single byte further fails.
                const unsigned long from = f.index * block;
                for (const TracedWrite& w : traced_writes(unit))
                    EXPECT_FALSE(w.dev == streamed_to(f.kind) && w.offset < from + block && from < w.offset + w.length)
                        << w.dev << " 0x" << std::hex << w.offset;
            }
            // These hold for all faults. Even with the idle bank written, the settings must not
            // point to fs2, and the staged boot loader and tool file must not have left their
            // staging place.
            EXPECT_EQ(run_program({UPDATE_SIM, "--show"}).out.find("ubi.mtd=fs2"), std::string::npos);
            EXPECT_EQ(unit.read_bytes("/dev/mtd0"), camera_old_contents(0));
            EXPECT_FALSE(unit.exists("/mnt/nand/doz2/DOZ_config.bin"));
            EXPECT_FALSE(unit.exists("/dev/shm/update"));
        }
    }
}
