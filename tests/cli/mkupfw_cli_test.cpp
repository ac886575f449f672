/*
 * Runs the mkupfw program as a child process to pack, sign and verify upgrade images and to make
 * key pairs, comparing exit status, exact messages and output bytes. Expected images come from the
 * test support's own builder and signer, so the program is measured against a second route to the
 * same bytes. Inputs and outputs live in a SimUnit's file tree, which successive runs share. The
 * failure tables put a known file at the output path before a run and look for it unchanged
 * afterwards.
 */
#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

// Takes the arguments by value because the program's path is put in front of them; callers pass
// just the options.
RunResult mkupfw(std::vector<std::string> args, std::vector<std::string> env = {})
{
    args.insert(args.begin(), MKUPFW);
    return run_program(args, env);
}

// Gives lowercase digits without padding, so 0x6F becomes "0x6f". The longest result is 2 + 16
// characters and a NUL, 19 in all, which fits the 24.
std::string hex(std::uint64_t value)
{
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "0x%llx", static_cast<unsigned long long>(value));
    return text.data();
}

// The arguments that pack contents: each component from a file written to
// the unit under /in, each version, the date and the AI mask.
std::vector<std::string> packing_args(const SimUnit& unit, const UpgradeImageContents& contents)
{
    // The date and mask go over as packed numbers, so the program receives the very values in
    // contents with no calendar or dotted text in between.
    std::vector<std::string> args = {"--date", hex(contents.date), "--ai", hex(contents.ai_upfw_val)};
    for (int i = 0; i < image_kind_count; ++i) {
        const std::string kind = image_kind_names[i];
        // The version option is passed before the test for data, so a kind without a component
        // still has its version set.
        args.insert(args.end(), {"--version-" + kind, hex(contents.versions[i])});
        // A kind without data must be left out altogether: the program rejects an empty component
        // file with status 1.
        if (contents.data[i].empty())
            continue;
        unit.write_bytes("/in/" + kind + ".img", contents.data[i]);
        args.insert(args.end(), {"--" + kind, unit.path("/in/" + kind + ".img")});
    }
    return args;
}

// Nothing half-written stays beside the output.
void expect_no_temporary_file(const SimUnit& unit, const std::string& output_name)
{
    // The dot added to the name is what tells a leftover from the output itself: "fw.bin.x"
    // matches, "fw.bin" does not. The search covers the unit's top directory and does not descend.
    for (const auto& e : std::filesystem::directory_iterator(unit.root()))
        EXPECT_EQ(e.path().filename().string().rfind(output_name + ".", 0), std::string::npos) << e.path();
}

} // namespace

// The program packs files exactly as the builder packs bytes, and update
// lists and verifies what it made.
TEST(MkupfwCli, BuildsWhatTheBuilderBuilds)
{
    SimUnit unit;
    UpgradeImageContents contents;
    // The sizes are mixed on purpose of coverage: 10 bytes, exactly 4096, and 131073, one past 128
    // KiB. All six options for files are then exercised with different contents, so two swapped
    // components would show in the byte comparison.
    contents.with(ImageKind::cmd, pattern_bytes(3000, 1), make_version(0, 1, 0, 1))
        .with(ImageKind::bld, pattern_bytes(200, 2), make_version(43, 0, 2, 1))
        .with(ImageKind::ker, pattern_bytes(4096, 3), make_version(43, 7, 0, 79))
        .with(ImageKind::fs, pattern_bytes(10000, 4), 0x2B07004F)
        .with(ImageKind::tool, pattern_bytes(10, 5), make_version(1, 2, 3, 4))
        .with(ImageKind::bld2, pattern_bytes(131073, 6), make_version(43, 0, 3, 1));
    contents.date = make_date(2026, 1, 2);
    contents.ai_upfw_val = 0x6F;
    // The date and mask are typed here as a user would write them, apart from the values in
    // contents, so the parsing of both is under test too.
    std::vector<std::string> args = {"-o", unit.path("/fw.bin"), "--date", "2026-01-02", "--ai", "0x6f"};
    for (int i = 0; i < image_kind_count; ++i) {
        const std::string file = std::string("/in/") + image_kind_names[i] + ".img";
        unit.write_bytes(file, contents.data[i]);
        // Splitting the number back into a.b.c.d sends it through the program's dotted parser;
        // 0x2B07004F, for instance, has the bytes 43, 7, 0 and 79.
        const VersionParts v = split_version(contents.versions[i]);
        args.insert(args.end(), {std::string("--") + image_kind_names[i], unit.path(file),
                                 std::string("--version-") + image_kind_names[i],
                                 std::to_string(v.a) + "." + std::to_string(v.b) + "." + std::to_string(v.c) + "." +
                                     std::to_string(v.d)});
    }
    RunResult r = mkupfw(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(unit.read_bytes("/fw.bin"), make_upgrade_image(contents).bytes);

    // umask() can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the image must have mode 0644, the mode of a plainly created file, whatever way the
    // program wrote it.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(unit.path("/fw.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

// Covers the packed forms of both options: 0x07E5091B holds 0x07E5 = 2021, 9 and 0x1B = 27, and
// must land in the header unchanged.
TEST(MkupfwCli, PackedDateAndVersionInHex)
{
    SimUnit unit;
    unit.write_file("/fs.img", "abc");
    RunResult r = mkupfw({"-o", unit.path("/fw.bin"), "--fs", unit.path("/fs.img"), "--version-fs", "0x2B07004F",
                          "--date", "0x07E5091B"});
    ASSERT_EQ(r.status, 0) << r.err;
    UpgradeImageContents contents;
    contents.with(ImageKind::fs, {'a', 'b', 'c'}, 0x2B07004F);
    contents.date = 0x07E5091B;
    EXPECT_EQ(unit.read_bytes("/fw.bin"), make_upgrade_image(contents).bytes);
}

// 1632700800 is 18897 whole days after the epoch, midnight UTC on 2021-09-27. At that instant any
// zone west of UTC still has the 26th, so a conversion in local time would fail there.
TEST(MkupfwCli, DateDefaultsToSourceDateEpoch)
{
    SimUnit unit;
    unit.write_file("/ker.img", "k");
    RunResult r = mkupfw({"-o", unit.path("/fw.bin"), "--ker", unit.path("/ker.img")}, {"SOURCE_DATE_EPOCH=1632700800"});
    ASSERT_EQ(r.status, 0) << r.err;
    UpgradeImageContents contents;
    contents.with(ImageKind::ker, {'k'});
    contents.date = make_date(2021, 9, 27);
    EXPECT_EQ(unit.read_bytes("/fw.bin"), make_upgrade_image(contents).bytes);
}

// Ties the help text to image_kind_names: a kind added to that table without a line in the help
// makes this fail.
TEST(MkupfwCli, HelpDescribesTheOptions)
{
    RunResult r = mkupfw({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
    // tests below use it the same way.
    EXPECT_EQ(r.out.rfind("Usage: mkupfw -o FILE", 0), 0u);
    for (const char* kind : image_kind_names)
        EXPECT_NE(r.out.find(std::string("--") + kind + " FILE"), std::string::npos) << kind;
    EXPECT_EQ(r.err, "");
}

// Errors leave no image behind and an existing one as it was.
TEST(MkupfwCli, Errors)
{
    SimUnit unit;
    unit.write_file("/ok.img", "data");
    unit.write_file("/empty.img", "");
    unit.write_file("/big.img", "");
    // Extending the empty file gives it a length of 4 GiB without writing the data. The cast comes
    // before the shift because a 32-bit int cannot hold the result.
    ASSERT_EQ(truncate(unit.path("/big.img").c_str(), off_t(1) << 32), 0);
    const std::string out = unit.path("/fw.bin");
    const std::string ok = unit.path("/ok.img");
    const std::string missing = unit.path("/missing.img");
    const std::string empty = unit.path("/empty.img");
    const std::string big = unit.path("/big.img");
    const std::string try_help = "Try 'mkupfw --help'.\n";
    // Status 2 marks a bad command line and comes with the help hint; status 1 marks a file that
    // cannot be used and has no hint. The mask 0x6f has bits 0x10 and 0x80 clear, which is why
    // those two are tried. The oversized image ends at 2048 + 4294967296 = 4294969344, the header
    // being counted in.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--fs", ok}, 2, "mkupfw: no output file given (-o FILE)\n" + try_help},
        {{"-o", out, "--bogus"}, 2, "mkupfw: unknown option '--bogus'\n" + try_help},
        {{"-o", out, "--fs"}, 2, "mkupfw: option '--fs' needs a value\n" + try_help},
        {{"-o", out, "stray"}, 2, "mkupfw: unexpected argument 'stray'\n" + try_help},
        {{"-o", out, "--version-ker", "1.2.3"}, 2,
         "mkupfw: bad version '1.2.3' (a.b.c.d with each part 0-255, or 0xHHHHHHHH)\n" + try_help},
        {{"-o", out, "--version-ker", "1.2.3.256"}, 2,
         "mkupfw: bad version '1.2.3.256' (a.b.c.d with each part 0-255, or 0xHHHHHHHH)\n" + try_help},
        {{"-o", out, "--date", "2021-13-01"}, 2, "mkupfw: bad date '2021-13-01' (YYYY-MM-DD or 0xYYYYMMDD)\n" + try_help},
        {{"-o", out, "--ai", "ten"}, 2, "mkupfw: bad AI mask 'ten'\n" + try_help},
        {{"-o", out, "--ai", "0x80", "--fs", ok}, 2,
         "mkupfw: AI mask 0x80 sets bits that belong to no AI capability (allowed: 0x6f)\n" + try_help},
        {{"-o", out, "--ai", "0x10", "--fs", ok}, 2,
         "mkupfw: AI mask 0x10 sets bits that belong to no AI capability (allowed: 0x6f)\n" + try_help},
        {{"-o", out, "--fs", missing}, 1, "mkupfw: fs component " + missing + ": No such file or directory\n"},
        {{"-o", out, "--tool", empty}, 1, "mkupfw: " + empty + ": the tool component is empty\n"},
        {{"-o", out, "--fs", big}, 1,
         "mkupfw: " + big + ": the image would end at byte 4294969344, past the 32-bit offsets of the header "
         "(at most 4294967296)\n"},
    };
    for (const auto& c : cases) {
        // Rewritten for each case, so that one case damaging the file cannot change the verdict on
        // the next.
        unit.write_file("/fw.bin", "previous image");
        RunResult r = mkupfw(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(unit.read_file("/fw.bin"), "previous image") << c.err;
    }
    // One look after the loop is enough, since a leftover from any of the cases would still be
    // there.
    expect_no_temporary_file(unit, "fw.bin");
}

// --verify checks an image with the camera's own verification.
TEST(MkupfwCli, VerifyChecksEveryEntry)
{
    SimUnit unit;
    UpgradeImage image = make_upgrade_image(
        UpgradeImageContents().with(ImageKind::ker, pattern_bytes(3000, 1)).with(ImageKind::fs, pattern_bytes(5000, 2)));
    unit.write_bytes("/fw.bin", image.bytes);
    RunResult r = mkupfw({"--verify", unit.path("/fw.bin")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("ker: \n"), std::string::npos);
    EXPECT_NE(r.out.find("fs: \n"), std::string::npos);

    // The component is 5000 bytes long, so this flips one bit in its last byte; a check that
    // stopped short of the end would miss it. The ker entry is untouched, and the error must name
    // fs alone.
    image.bytes[image.entry(ImageKind::fs).offset + 4999] ^= 0x10;
    unit.write_bytes("/fw.bin", image.bytes);
    r = mkupfw({"--verify", unit.path("/fw.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "check_img_crc fs failed\n");

    r = mkupfw({"--verify", unit.path("/missing.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "open output imager: No such file or directory\n");
}

// A release pipeline's key pair: the secret file for the signer only, and
// never shown; an existing pair is never replaced.
TEST(MkupfwCli, KeygenWritesAPrivateSecretAndRefusesToOverwrite)
{
    SimUnit unit;
    const std::string base = unit.path("/keys/release");
    // The directory is made beforehand, so the run depends on nothing but writing the two files
    // into it.
    std::filesystem::create_directories(unit.path("/keys"));
    RunResult r = mkupfw({"--keygen", base});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("key id  = ", 0), 0u) << r.out;
    // The id differs with each new pair, so the line is compared by length: the label, 16 hex
    // digits and a newline.
    EXPECT_EQ(r.out.size(), std::string("key id  = 0123456789abcdef\n").size());
    EXPECT_EQ(r.err, "");

    struct stat st;
    ASSERT_EQ(stat((base + ".key").c_str(), &st), 0);
    // The exact mode is required, not just the absence of public access: read and write for the
    // owner and no other bit.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string secret = unit.read_file("/keys/release.key");
    const std::string pub = unit.read_file("/keys/release.pub");
    ASSERT_EQ(secret.rfind("upfw-ed25519-secret ", 0), 0u);
    ASSERT_EQ(pub.rfind("upfw-ed25519 ", 0), 0u);
    // The prefix "upfw-ed25519-secret " is 20 characters long, so the key's digits start at index
    // 20; 64 of them are 32 bytes.
    const std::string secret_hex = secret.substr(20, 64); // the seed half
    EXPECT_EQ(r.out.find(secret_hex), std::string::npos);

    // Either file present: nothing is written, nothing changes.
    for (const char* keep : {".key", ".pub"}) {
        SCOPED_TRACE(keep);
        const std::string other = std::string(keep) == ".key" ? ".pub" : ".key";
        // Both files are put back before one is removed, so each round starts with exactly one of
        // the pair, whatever the round before did.
        unit.write_file("/keys/release.key", secret);
        unit.write_file("/keys/release.pub", pub);
        std::filesystem::remove(base + other);
        RunResult again = mkupfw({"--keygen", base});
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.err.find("exists; not overwritten"), std::string::npos) << again.err;
        EXPECT_FALSE(std::filesystem::exists(base + other));
        // The file that was present must keep its own text: the secret in the first round, the
        // public key in the second.
        EXPECT_EQ(unit.read_file(std::string("/keys/release") + keep), std::string(keep) == ".key" ? secret : pub);
        EXPECT_EQ((again.out + again.err).find(secret_hex), std::string::npos);
    }
}

// Follows one set of components through packing, signing and verification. The two images differ
// in the --sign option alone, so any difference between them is due to signing; the later checks
// then vary the key and one header byte.
TEST(MkupfwCli, SignAndVerifyWithAndWithoutKey)
{
    SimUnit unit;
    for (const char* name : {"/release", "/other"})
        ASSERT_EQ(mkupfw({"--keygen", unit.path(name)}).status, 0);
    // This pair signs nothing. Its output line serves as a sample of the length that the key id
    // line of --verify must have.
    const std::string id = mkupfw({"--keygen", unit.path("/third")}).out; // a key id line's shape
    unit.write_bytes("/ker.img", pattern_bytes(5000, 1));
    unit.write_bytes("/fs.img", pattern_bytes(9000, 2));
    // The date is fixed so that both packing runs write the same one; the header comparison below
    // needs that.
    const std::vector<std::string> build = {"--ker", unit.path("/ker.img"), "--fs", unit.path("/fs.img"),
                                            "--date", "2021-09-27"};
    auto make = [&](const std::string& out, bool sign) {
        std::vector<std::string> args = {"-o", unit.path(out)};
        args.insert(args.end(), build.begin(), build.end());
        if (sign)
            args.insert(args.end(), {"--sign", unit.path("/release.key")});
        RunResult r = mkupfw(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
    };
    make("/plain.bin", false);
    make("/signed.bin", true);

    // The signed image is the unsigned one with the manifest after its
    // header, every entry moved up behind it by the same amount, and a
    // trailer at the end.
    std::vector<std::uint8_t> plain = unit.read_bytes("/plain.bin");
    std::vector<std::uint8_t> signed_image = unit.read_bytes("/signed.bin");
    // The fixed-size span does not check the vector's length, so the image must hold at least 2048
    // bytes, as one with a header does.
    const ImageHeader plain_header = decode_image_header(std::span<const std::uint8_t, 2048>(plain.data(), 2048));
    ImageHeader moved = decode_image_header(std::span<const std::uint8_t, 2048>(signed_image.data(), 2048));
    // Taken from ker and then applied to all present entries; if another entry had moved by a
    // different amount, the header comparison would fail.
    const std::uint32_t shift = moved.entry(ImageKind::ker).offset - plain_header.entry(ImageKind::ker).offset;
    EXPECT_EQ(shift, 2048u); // 184 + 32 bytes for each of the two entries' single blocks, filled to 2048
    // An absent entry has no bytes to move, so its offset is left alone. The loop takes references
    // because moved itself has to change before it is encoded again.
    for (ImageEntry& e : moved.entries)
        e.offset -= e.present() ? shift : 0;
    std::array<std::uint8_t, 2048> unmoved{};
    encode_image_header(moved, unmoved);
    // With the offsets moved back, the whole 2048 bytes must agree, which shows that signing
    // altered no other header field.
    EXPECT_TRUE(std::equal(unmoved.begin(), unmoved.end(), plain.begin()));
    EXPECT_EQ(std::string(signed_image.begin() + 2048, signed_image.begin() + 2056), "UPFWMANI");
    // The growth is accounted for to the byte: 2048 for the filled manifest and 352 for the
    // trailer, 2400 in all.
    ASSERT_EQ(signed_image.size(), plain.size() + shift + 352);
    // Everything behind the plain header, fill between the entries included, must reappear
    // unchanged 2048 bytes further on.
    EXPECT_TRUE(std::equal(plain.begin() + 2048, plain.end(), signed_image.begin() + 2048 + shift));
    EXPECT_EQ(std::string(signed_image.end() - 352, signed_image.end() - 344), "UPFWSIGN");

    RunResult plain_check = mkupfw({"--verify", unit.path("/plain.bin")});
    ASSERT_EQ(plain_check.status, 0) << plain_check.err;
    RunResult signed_check = mkupfw({"--verify", unit.path("/signed.bin")});
    ASSERT_EQ(signed_check.status, 0) << signed_check.err;
    // The same entries, moved, and the key id last.
    const std::string release_id = signed_check.out.substr(signed_check.out.rfind("key id"));
    // The signed image's listing has one line more, the key id; the manifest and trailer are not
    // listed as entries.
    EXPECT_EQ(std::count(signed_check.out.begin(), signed_check.out.end(), '\n'),
              std::count(plain_check.out.begin(), plain_check.out.end(), '\n') + 1);
    EXPECT_EQ(release_id.size(), id.size());
    EXPECT_EQ(release_id.rfind("key id  = ", 0), 0u);

    RunResult by_key = mkupfw({"--verify", unit.path("/signed.bin"), "--key", unit.path("/release.pub")});
    EXPECT_EQ(by_key.status, 0) << by_key.err;
    // Naming the right key adds nothing to the output: without --key the id is already printed,
    // and the key decides whether the image is accepted.
    EXPECT_EQ(by_key.out, signed_check.out);

    RunResult other = mkupfw({"--verify", unit.path("/signed.bin"), "--key", unit.path("/other.pub")});
    EXPECT_EQ(other.status, 1);
    // "key id  = " is 10 characters, so substr(10, 16) is the bare id that the message has to
    // quote.
    EXPECT_NE(other.err.find("signed by key " + release_id.substr(10, 16) + ", not by key"), std::string::npos)
        << other.err;

    // The same image passed without --key above. Asking for a key turns a missing signature into a
    // failure.
    RunResult unsigned_by_key = mkupfw({"--verify", unit.path("/plain.bin"), "--key", unit.path("/release.pub")});
    EXPECT_EQ(unsigned_by_key.status, 1);
    EXPECT_NE(unsigned_by_key.err.find("not signed"), std::string::npos) << unsigned_by_key.err;

    // A byte of the header that no CRC covers.
    signed_image[1500] ^= 1;
    unit.write_bytes("/tampered.bin", signed_image);
    // Tried both ways because the manifest carries the header's digest: the changed byte must be
    // noticed even when no key is given.
    for (bool with_key : {false, true}) {
        std::vector<std::string> args = {"--verify", unit.path("/tampered.bin")};
        if (with_key)
            args.insert(args.end(), {"--key", unit.path("/release.pub")});
        RunResult r = mkupfw(args);
        EXPECT_EQ(r.status, 1) << with_key;
        EXPECT_NE(r.err.find("header not as signed"), std::string::npos) << r.err;
    }

    // Both are usage errors, status 2: --key without --verify, and --sign together with --verify.
    EXPECT_EQ(mkupfw({"--key", unit.path("/release.pub")}).status, 2);
    EXPECT_EQ(mkupfw({"--sign", unit.path("/release.key"), "--verify", unit.path("/signed.bin")}).status, 2);
}

// Packed on the build host, signed on a signing host: the same bytes as
// packing with --sign, which --verify and a camera that trusts the key take.
TEST(MkupfwCli, SignsAnImagePackedElsewhere)
{
    SimUnit unit;
    TestKey key;
    // This also writes the component files into the unit, so it has to run before the first pack
    // call; both calls then read the same files.
    const std::vector<std::string> packing = packing_args(unit, camera_release());
    auto pack = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"-o", unit.path(out)};
        args.insert(args.end(), packing.begin(), packing.end());
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = mkupfw(args);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    pack("/plain.bin", {});
    pack("/packed-signed.bin", {"--sign", key.secret_path()});
    // Kept in memory so that the input file can be compared after signing, which must not write to
    // it.
    const std::vector<std::uint8_t> plain = unit.read_bytes("/plain.bin");

    RunResult r = mkupfw({"--sign", key.secret_path(), "-i", unit.path("/plain.bin"), "-o", unit.path("/signed.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::uint8_t> signed_image = unit.read_bytes("/signed.bin");
    // Equality to the byte is possible because Ed25519 signatures are deterministic: the same key
    // and message give the same signature on each run.
    EXPECT_EQ(signed_image, unit.read_bytes("/packed-signed.bin"));
    EXPECT_EQ(unit.read_bytes("/plain.bin"), plain);
    expect_no_temporary_file(unit, "signed.bin");

    // It prints what --verify prints for the result, the key id last.
    RunResult check = mkupfw({"--verify", unit.path("/signed.bin"), "--key", key.public_path()});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(r.out, check.out);
    EXPECT_NE(r.out.find("key id  = " + key.id_text() + "\n"), std::string::npos) << r.out;

    // The mode is checked here as well as for packing, since signing an existing image is a
    // separate command that writes its own output.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(unit.path("/signed.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

    add_camera(unit);
    key.install_on(unit);
    unit.write_bytes("/dev/shm/updateFM.bin", signed_image);
    RunResult install = run_program({UPDATE_SIM, "-u", unit.path("/dev/shm/updateFM.bin")});
    EXPECT_EQ(install.status, 0) << install.out << install.err;
    // Both parts of the log are compared, the number and the text, so an install that merely exits
    // with 0 is not enough.
    EXPECT_EQ(result_log(unit), std::make_pair(std::string("0\n"), std::string("update success!\n")));
}

// What is not a whole, unsigned image is not signed; the input stays as it
// was, an existing output too, and nothing is left beside it.
TEST(MkupfwCli, SignRefusesImagesKeysAndOutputsThatDoNotFit)
{
    using Bytes = std::vector<std::uint8_t>;
    SimUnit unit;
    TestKey key;
    const UpgradeImage release = make_upgrade_image(camera_release());
    const Bytes signed_release = key.sign(release.bytes);
    // These refer into release, which therefore has to stay unmodified; the helpers below work on
    // copies of its header and bytes.
    const ImageEntry& fs = release.entry(ImageKind::fs);
    const ImageEntry& ker = release.entry(ImageKind::ker);
    const std::size_t size = release.bytes.size();
    // Hides the function of the same name above, because these messages print uppercase digits:
    // 0xAB00 here, 0xab00 there. Sizes use this form.
    auto hex = [](std::uint64_t v) {
        std::array<char, 24> t{};
        std::snprintf(t.data(), t.size(), "0x%llX", static_cast<unsigned long long>(v));
        return std::string(t.data());
    };
    // Offsets are printed with eight digits, so 0x400 appears as 0x00000400.
    auto hex8 = [](std::uint64_t v) {
        std::array<char, 24> t{};
        std::snprintf(t.data(), t.size(), "0x%08llX", static_cast<unsigned long long>(v));
        return std::string(t.data());
    };
    // XOR with a nonzero value changes the byte whatever it was, and the header's CRC for that
    // entry then no longer matches.
    auto changed = [&](std::size_t at) {
        Bytes b = release.bytes;
        b[at] ^= 0x20;
        return b;
    };
    // Changes one offset and leaves size, CRC and all the component bytes alone, so that the
    // entry's position is what is wrong with the image.
    auto header_with = [&](ImageKind kind, std::uint32_t offset) {
        ImageHeader h = release.header;
        h.entry(kind).offset = offset;
        RawImageHeader raw;
        encode_image_header(h, raw);
        Bytes b = release.bytes;
        std::copy(raw.begin(), raw.end(), b.begin());
        return b;
    };
    // An entry that names another's bytes, CRC and all: every CRC holds.
    auto entry_as = [&](ImageKind kind, ImageKind other) {
        ImageHeader h = release.header;
        h.entry(kind).offset = h.entry(other).offset;
        h.entry(kind).size = h.entry(other).size;
        h.entry(kind).crc32 = h.entry(other).crc32;
        RawImageHeader raw;
        encode_image_header(h, raw);
        Bytes b = release.bytes;
        std::copy(raw.begin(), raw.end(), b.begin());
        return b;
    };
    Bytes appended = release.bytes;
    appended.insert(appended.end(), 100, 0);
    // The extra byte means the trailer no longer ends the file, so the file is not reported as
    // signed already. Trailer and newline count as stray data instead, 352 + 1 = 353 bytes.
    Bytes after_signature = signed_release;
    after_signature.push_back('\n');

    // Has the shape of a public key file, so a readable key file with the wrong prefix is tried as
    // well as a missing one.
    unit.write_file("/public.key", std::string("upfw-ed25519 ") + std::string(64, '0') + "\n");
    const std::string in = unit.path("/in.bin");
    const std::string out = unit.path("/out.bin");
    const std::string secret = key.secret_path();
    const std::string try_help = "Try 'mkupfw --help'.\n";
    auto cannot = [&](const std::string& reason) { return "mkupfw: cannot sign " + in + ": " + reason + "\n"; };
    // Each case pairs an input with the full expected text, so the order of the program's checks
    // is pinned too: a moved entry is reported by its position, not by its CRC. The sum for the
    // entry past the end is done in 64 bits, so it cannot wrap. The short file names bld2 because
    // the last 100 bytes cut off are that entry's.
    const struct {
        const char* what;
        Bytes input;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"signed already", signed_release, {"--sign", secret, "-i", in, "-o", out}, 1,
         cannot("it is signed already, by key " + key.id_text())},
        {"byte changed in an entry", changed(fs.offset + fs.size / 2), {"--sign", secret, "-i", in, "-o", out}, 1,
         "check_img_crc fs failed\n" + cannot("an entry's CRC-32 does not match")},
        {"short file", Bytes(release.bytes.begin(), release.bytes.end() - 100), {"--sign", secret, "-i", in, "-o", out},
         1,
         cannot("entry bld2 ends at byte " + std::to_string(size) + ", past the end of the file (" +
                std::to_string(size - 100) + " bytes)")},
        {"header cut short", Bytes(release.bytes.begin(), release.bytes.begin() + 1000),
         {"--sign", secret, "-i", in, "-o", out}, 1, cannot("1000 bytes, too short for the 2048-byte header")},
        {"entry inside the header", header_with(ImageKind::ker, 0x400), {"--sign", secret, "-i", in, "-o", out}, 1,
         cannot("entry ker starts inside the header (offset 0x00000400)")},
        {"entry past the end", header_with(ImageKind::fs, 0x10000000), {"--sign", secret, "-i", in, "-o", out}, 1,
         cannot("entry fs ends at byte " + std::to_string(0x10000000 + std::uint64_t{fs.size}) +
                ", past the end of the file (" + std::to_string(size) + " bytes)")},
        {"entry over the one before it", header_with(ImageKind::fs, ker.offset + 2048),
         {"--sign", secret, "-i", in, "-o", out}, 1,
         cannot("entries ker (" + hex8(ker.offset) + ", " + hex(ker.size) + " bytes) and fs (" +
                hex8(ker.offset + 2048) + ", " + hex(fs.size) + " bytes) overlap")},
        {"entry with another's bytes", entry_as(ImageKind::fs, ImageKind::ker),
         {"--sign", secret, "-i", in, "-o", out}, 1,
         cannot("entries ker (" + hex8(ker.offset) + ", " + hex(ker.size) + " bytes) and fs (" + hex8(ker.offset) +
                ", " + hex(ker.size) + " bytes) overlap")},
        {"entry inside another", header_with(ImageKind::tool, fs.offset + fs.size - 2048),
         {"--sign", secret, "-i", in, "-o", out}, 1,
         cannot("entries fs (" + hex8(fs.offset) + ", " + hex(fs.size) + " bytes) and tool (" +
                hex8(fs.offset + fs.size - 2048) + ", " + hex(release.entry(ImageKind::tool).size) +
                " bytes) overlap")},
        {"bytes after the last entry", appended, {"--sign", secret, "-i", in, "-o", out}, 1,
         cannot("100 bytes follow the last entry")},
        {"bytes after a signature", after_signature, {"--sign", secret, "-i", in, "-o", out}, 1,
         cannot("353 bytes follow the last entry")},
        {"output is the input", release.bytes, {"--sign", secret, "-i", in, "-o", in}, 1,
         "mkupfw: -o " + in + " is the image to sign; write the signed image to a file of its own\n"},
        {"output names the input", release.bytes, {"--sign", secret, "-i", in, "-o", unit.path("/./in.bin")}, 1,
         "mkupfw: -o " + unit.path("/./in.bin") + " is the image to sign; write the signed image to a file of its own\n"},
        {"missing key", release.bytes, {"--sign", unit.path("/none.key"), "-i", in, "-o", out}, 1,
         "mkupfw: " + unit.path("/none.key") + " is not a readable secret key file\n"},
        {"public key given", release.bytes, {"--sign", unit.path("/public.key"), "-i", in, "-o", out}, 1,
         "mkupfw: " + unit.path("/public.key") + " is not a readable secret key file\n"},
        {"missing image", {}, {"--sign", secret, "-i", unit.path("/none.bin"), "-o", out}, 1,
         "mkupfw: " + unit.path("/none.bin") + ": No such file or directory\n"},
        {"no key", release.bytes, {"-i", in, "-o", out}, 2, "mkupfw: -i goes with --sign KEY and -o SIGNED\n" + try_help},
        {"no output", release.bytes, {"--sign", secret, "-i", in}, 2,
         "mkupfw: -i goes with --sign KEY and -o SIGNED\n" + try_help},
        {"packing options", release.bytes, {"--sign", secret, "-i", in, "-o", out, "--date", "2026-01-02"}, 2,
         "mkupfw: -i signs an image as it is: no component, --version-KIND, --date or --ai\n" + try_help},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit.remove("/in.bin");
        // An empty input stands for no file at all, so in.bin must be removed first or the
        // previous case's would remain.
        if (!c.input.empty())
            unit.write_bytes("/in.bin", c.input);
        unit.write_file("/out.bin", "previous image");
        RunResult r = mkupfw(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(unit.read_file("/out.bin"), "previous image");
        if (!c.input.empty()) {
            // Matters most where -o names the input, directly or as "/./in.bin": the refusal has
            // to come before anything is written to it.
            EXPECT_EQ(unit.read_bytes("/in.bin"), c.input);
        }
        expect_no_temporary_file(unit, "out.bin");
        // When -o names the input, a temporary file would stand beside in.bin rather than out.bin,
        // so both names are searched.
        expect_no_temporary_file(unit, "in.bin");
    }
}

// --verify checks the manifest up front (its layout, the header's digest,
// every block; the signature with --key) and then the trailer, each where
// there is one; one signed with the trailer only still verifies.
TEST(MkupfwCli, VerifyChecksTheManifestAndTheTrailer)
{
    SimUnit unit;
    TestKey key, other("other");
    const UpgradeImage release = make_upgrade_image(camera_release());
    const std::vector<std::uint8_t> signed_image = key.sign(release.bytes);
    // Read from the signed image, not from release: the entries lie further back there, and the
    // offsets used for the changes below must be the moved ones.
    const ImageHeader header = decode_image_header(std::span<const std::uint8_t, 2048>(signed_image.data(), 2048));
    const ImageEntry& bld = header.entry(ImageKind::bld);
    // Joins bytes 12 and 13 of the manifest, low byte first, into its length; 0xF8 and 0x00 would
    // give 248. The shift binds tighter than the OR.
    const std::size_t length = signed_image[2048 + 12] | signed_image[2048 + 13] << 8;

    // A byte of the boot loader changed with its CRC kept: only a digest tells.
    std::vector<std::uint8_t> same_crc = signed_image;
    same_crc[bld.offset + 5000] ^= 0x11;
    // Has to follow the change above, since it adjusts the entry until its CRC is again the one in
    // the header. Byte 5000 lies in the first block, hence "block 0" in the expected message.
    force_crc(same_crc, bld.offset, bld.size, 9000, bld.crc32);
    std::vector<std::uint8_t> filled = signed_image;
    // The first byte past the length the manifest states, in the fill before the entries.
    filled[2048 + length] = 1;
    std::vector<std::uint8_t> trailing = signed_image;
    trailing.push_back(0);
    std::vector<std::uint8_t> forged_trailer = signed_image;
    // Flips a bit in the very last byte of the file, which belongs to the trailer, and leaves
    // manifest and entries as signed.
    forged_trailer[forged_trailer.size() - 1] ^= 1;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
        const char* key; // "release", "other" or ""
        std::string error; // "" when it verifies
    };
    const Case cases[] = {
        {"signed", signed_image, "", ""},
        {"signed, by its key", signed_image, "release", ""},
        {"signed, by another key", signed_image, "other",
         "signed by key " + key.id_text() + ", not by key " + other.id_text()},
        {"a block changed, its CRC kept", same_crc, "", "block 0 of entry bld not as signed"},
        {"the manifest's fill", filled, "", "manifest longer than it says"},
        {"a byte after the trailer", trailing, "", "data follows the signed bytes"},
        {"the trailer's signature, by key", forged_trailer, "release", "bad signature"},
        {"the trailer only, by key", key.sign_trailer_only(release.bytes), "release", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unit.write_bytes("/image.bin", c.image);
        std::vector<std::string> args = {"--verify", unit.path("/image.bin")};
        // For a case without a key this picks the other key's path, but the path is then not used:
        // the option is added only when the name is not empty.
        const std::string pub = std::string(c.key) == "release" ? key.public_path() : other.public_path();
        if (*c.key)
            args.insert(args.end(), {"--key", pub});
        const RunResult r = mkupfw(args);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            // The id is expected in every successful case, with or without --key and also for the
            // image that has a trailer but no manifest.
            EXPECT_NE(r.out.find("key id  = " + key.id_text() + "\n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
    }
}
