// Writes the seed corpora: images from mkupfw's builder, environments and
// unit files from the tests' simulated camera. Usage: fuzz_make_corpus DIR
// (writes DIR/<target>/seed-*).

#include "common/unique_fd.h"
#include "fuzz/fuzz_key.h"
#include "fuzz/fuzz_unit.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "tests/support/upgrade_image.h"
#include "update/trust/image_trust.h"
#include "update/trust/keys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds sample inputs for the fuzz targets and writes each one to a file of its own. main stores
// its argument in this shared string, then runs one group of seeds per target. A group composes
// byte strings from the test builders, usually joins them into fields with fuzz_join, and hands
// them to seed(), which derives the path from this string. Control bytes and field order have to
// match what the target reads, so a change to a target's input layout needs the same change here.
// Signed images take a detour through a temporary file.
std::string dir;

// The name has to be unique within its target, since a second seed of the same name replaces the
// first. Directories that already exist are accepted, so a corpus can be written again in place.
void seed(const char* target, const char* name, const std::string& bytes)
{
    fs::create_directories(dir + "/" + target);
    // Binary mode and a std::string keep zero bytes intact. The stream is a temporary, so the file
    // is flushed and closed when this statement ends.
    std::ofstream(dir + "/" + target + "/seed-" + name, std::ios::binary) << bytes;
}

std::string text_of(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A data area of entries up to its closing zero.
std::string env_data(const std::vector<std::string>& entries)
{
    // Adding the character '\0' appends a real zero byte. For {"a=1", "b=2"} the result is a=1,
    // zero, b=2, zero, and one more zero: 9 bytes.
    std::string data;
    for (const std::string& e : entries)
        data += e + '\0';
    return data + '\0';
}

// The used start of a copy: crc word, flag byte and the entries.
std::string copy_start(const std::vector<std::string>& entries, std::uint8_t flag)
{
    const std::string data = env_data(entries);
    // Four CRC bytes and one flag byte come before the data, hence 5. With the single entry "a=1"
    // the data is 5 bytes and the result 10. The CRC is taken over as make_env_copy wrote it.
    return text_of(make_env_copy(entries, flag)).substr(0, 5 + data.size());
}

// The base for the image, acceptance, stream and manifest seeds. It is returned by value, so a
// caller can add entries without changing the others' release.
UpgradeImageContents small_release()
{
    UpgradeImageContents contents;
    contents.with(ImageKind::cmd, pattern_bytes(700, 6), camera_release_version)
        .with(ImageKind::ker, pattern_bytes(1000, 2), camera_release_version)
        .with(ImageKind::fs, pattern_bytes(3000, 3), camera_release_version)
        .with(ImageKind::tool, pattern_bytes(100, 4), camera_release_version);
    return contents;
}

void image_seeds()
{
    std::string image = text_of(make_upgrade_image(small_release()).bytes);
    seed("image", "release", image);
    image[image_header_size - 1] = 1; // the target fixes the CRCs
    seed("image", "release-fixed-crc", image);
    UpgradeImageContents fs_only;
    fs_only.with(ImageKind::fs, pattern_bytes(500, 7), camera_release_version);
    fs_only.ai_upfw_val = 0x6F;
    seed("image", "fs-only", text_of(make_upgrade_image(fs_only).bytes));
}

void bootenv_seeds()
{
    const std::vector<std::string> env = camera_env({});
    std::vector<std::string> newer = env;
    // Only this list has the extra entry, so the two copies differ in content as well as in their
    // flag byte.
    newer.push_back("sn=TK0001");
    // 0x80 asks for env_set alone: neither CRC is fixed, so the words from make_env_copy are used
    // as they stand.
    seed("bootenv", "nand-set", fuzz_join({"\x80", copy_start(env, 1), copy_start(newer, 2), "bootdelay", "3"}));
    // 0x83 fixes both CRCs and runs env_set. Flags 255 and 0 place the pair where a one-byte
    // counter wraps.
    seed("bootenv", "nand-wrap", fuzz_join({"\x83", copy_start(env, 255), copy_start(newer, 0), "sn", "TK0002"}));
    seed("bootenv", "nor-set", fuzz_join({"\x90", copy_start(env, 0), copy_start(newer, 1), "bootargs", camera_bootargs(2)}));
    // The four octal bytes take the place of copy 0's CRC word. 0x82 fixes the CRC of copy 1 only,
    // so copy 0 stays bad.
    seed("bootenv", "copy0-bad-crc", fuzz_join({"\x82", "\1\2\3\4" + copy_start(env, 7).substr(4), copy_start(newer, 3), "fs1", ""}));
    seed("bootenv", "both-bad", fuzz_join({"\x80", "junk", "more junk", "ethaddr", "00:11:22:33:44:55"}));
    // 0x07 fixes both CRCs and fills the rest of copy 0 with 0xFF. Bit 7 is clear, so env_set does
    // not run.
    seed("bootenv", "unterminated", fuzz_join({"\x07", copy_start(env, 1), copy_start(env, 0), "bootcmd", "x"}));
}

// These seeds carry the bare data area from env_data, without the CRC word and flag byte that
// copy_start includes.
void partition_table_seeds()
{
    CameraSetup bank2;
    bank2.bank = 2;
    CameraSetup with_ip;
    with_ip.bootargs = camera_bootargs(1) + " ip=192.168.1.10:::255.255.255.0 quiet";
    seed("partition_table", "update-bank1", fuzz_join({"\x10", env_data(camera_env({}))}));
    seed("partition_table", "update-bank2", fuzz_join({"\x11", env_data(camera_env(bank2))}));
    seed("partition_table", "update-static-ip", fuzz_join({"\x10", env_data(camera_env(with_ip))}));
    seed("partition_table", "switch-to-2", fuzz_join({"\x0c", env_data(camera_env({}))}));
    seed("partition_table", "listings", fuzz_join({"\x20", env_data(camera_env(bank2))}));
}

void procfs_seeds()
{
    // A unit of its own is enough here; fuzz_unit() would also send stdout to /dev/null. Both
    // seeds share its partition list and differ only in the command line.
    SimUnit unit;
    add_camera(unit);
    seed("procfs", "camera-bank1", fuzz_join({unit.read_file("/proc/mtd"), unit.read_file("/proc/cmdline")}));
    seed("procfs", "nfs", fuzz_join({unit.read_file("/proc/mtd"), "root=/dev/nfs nfsroot=10.0.0.1:/srv\n"}));
}

void acceptance_seeds()
{
    const std::string header = text_of(make_upgrade_image(small_release()).bytes).substr(0, image_header_size);
    const std::string env = env_data(camera_env({}));
    CameraSetup no_chipinfo;
    no_chipinfo.extra_env = {"chipinfo=", "flashtype=MX35LF1G24AD"};
    std::vector<std::string> entries = camera_env(no_chipinfo);
    // Removes only entries that are exactly "chipinfo=", so that the name is gone instead of
    // present with no value.
    std::erase(entries, "chipinfo=");
    seed("acceptance", "camera", fuzz_join({"\x40", header, env, "", "imx327\n", "codec_external_8822\n", "phy2=0x001c"}));
    // 0x0a is bits 1 and 3: the EEPROM is fitted and holds the chipinfo, and the first AI library
    // is installed.
    seed("acceptance", "eeprom", fuzz_join({"\x0a", header, env_data(entries), camera_chipinfo, "imx415\n", "", ""}));
    // With control 0 the target does not pad the header, so the image file stays at 600 bytes.
    seed("acceptance", "short-header", fuzz_join({"\x00", header.substr(0, 600), env, "", "", "", ""}));
}

// Command lines: the arguments after the program name, each ending in a
// zero byte.
std::string args(const std::vector<std::string>& list)
{
    // Unlike env_data, no extra zero closes the list: {"-S", "2"} gives 5 bytes.
    std::string joined;
    for (const std::string& a : list)
        joined += a + '\0';
    return joined;
}

void options_seeds()
{
    seed("options", "update", args({"-u", "/dev/shm/updateFM.bin"}));
    seed("options", "analysis-list", args({"-a", "-l"}));
    seed("options", "switch", args({"-S", "2"}));
    seed("options", "show-version", args({"--show", "-v", "--help"}));
    seed("options", "boot-settings", args({"--bootargs", camera_bootargs(2), "--bootcmd", camera_bootcmd(2), "-D", "3",
                                           "--auto_boot", "0", "--auto_dl", "1", "--pri_addr", "0x82000000"}));
    seed("options", "network", args({"--serverip", "192.168.1.2", "-E", "00:11:22:33:44:55", "--eth0_ip", "192.168.1.10",
                                     "--eth0_mask", "255.255.255.0", "--eth0_gw", "192.168.1.1"}));
    seed("options", "identity", args({"-N", "TK0001", "-C", camera_bootargs(1), "--pri_file", "upfw.bin", "-W",
                                      "00:11:22:33:44:66", "--wifi0_ip", "10.0.0.2"}));
    seed("options", "unknown", args({"--bogus", "-x"}));
}

void status_seeds()
{
    CameraSetup trial;
    trial.extra_env = {"bootlimit=3", "upgrade_available=1", "bootcount=1"};
    // Starting from zero bytes leaves zeros behind each of the two texts, the second of which
    // begins at offset 256.
    std::string log(512, '\0');
    log.replace(0, 3, "0\n");
    log.replace(256, 16, "update success!\n");
    const std::string cmdline = "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs\n";
    seed("status", "camera", fuzz_join({"\x00", env_data(camera_env({})), log, "", cmdline}));
    seed("status", "trial-floor", fuzz_join({"\x00", env_data(camera_env(trial)), log, "43.7.0.80\n", cmdline}));
    seed("status", "odd-log", fuzz_join({"\x00", env_data(camera_env({})), "-30\n", "bad", "root=/dev/nfs\n"}));
    seed("status", "no-environment", fuzz_join({"\x01", "", "", "", ""}));
}

// The image signed, as mkupfw signs, by the key the stream and manifest
// targets trust.
std::string fuzz_signed(const std::string& image)
{
    const fs::path work = fs::temp_directory_path() / "fuzz-sign";
    fs::create_directories(work);
    const std::string key_path = (work / "fuzz.key").string();
    const std::string image_path = (work / "image").string();
    // Both temporary streams close at the end of their statements, so the key and the image are
    // complete on disk before they are opened again.
    std::ofstream(key_path) << fuzz_secret_key;
    std::ofstream(image_path, std::ios::binary) << image;
    trust::SecretKey secret;
    trust::PublicKey pub;
    const UniqueFd fd(::open(image_path.c_str(), O_RDWR | O_CLOEXEC));
    // The order matters: read_secret_key fills secret and pub, which sign_image then uses. Signing
    // changes the file behind the descriptor, which is why it is opened for writing.
    if (!fd.valid() || trust::read_secret_key(key_path.c_str(), secret, pub) != 0 ||
        trust::sign_image(fd.get(), secret, pub) != 0) {
        std::fprintf(stderr, "fuzz_make_corpus: cannot sign a seed\n");
        std::exit(1);
    }
    std::ifstream in(image_path, std::ios::binary);
    // Stream buffer iterators copy every byte, whitespace and zeros included. This has to come
    // before the work directory is removed.
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove_all(work);
    return bytes;
}

// Streams: a small release signed and not, cut inside its header, an entry
// and the trailer. The boot loader (which a stream stages until it has
// ended) sits 128 KiB into an image, so only two seeds carry one.
void stream_seeds()
{
    const UpgradeImage release = make_upgrade_image(small_release());
    const std::string image = text_of(release.bytes);
    const std::string signed_image = fuzz_signed(image);
    // The fs entry of small_release has 3000 bytes, so a cut here keeps 1000 of them and loses
    // 2000.
    const std::size_t in_fs = release.entry(ImageKind::fs).offset + 1000;
    UpgradeImageContents with_boot_loader = small_release();
    with_boot_loader.with(ImageKind::bld, pattern_bytes(900, 1), make_version(43, 7, 2, 12));
    const std::string signed_boot_loader = fuzz_signed(text_of(make_upgrade_image(with_boot_loader).bytes));
    seed("stream", "signed", fuzz_join({"\x01", signed_image}));
    seed("stream", "signed-bank2", fuzz_join({"\x03", signed_image}));
    seed("stream", "unsigned", fuzz_join({"\x00", image}));
    seed("stream", "unsigned-on-keyed", fuzz_join({"\x01", image}));
    seed("stream", "signed-cut-in-trailer", fuzz_join({"\x01", signed_image.substr(0, signed_image.size() - 40)}));
    seed("stream", "signed-cut-in-fs", fuzz_join({"\x01", signed_image.substr(0, in_fs)}));
    seed("stream", "unsigned-cut-in-fs", fuzz_join({"\x02", image.substr(0, in_fs)}));
    seed("stream", "cut-in-header", fuzz_join({"\x00", image.substr(0, 1000)}));
    std::string changed = image;
    // Flipping one bit makes the ker entry differ from the CRC already stored in the header.
    changed[release.entry(ImageKind::ker).offset] ^= 1;
    seed("stream", "fixed-crc", fuzz_join({"\x04", changed}));
    seed("stream", "boot-loader-signed", fuzz_join({"\x01", signed_boot_loader}));
    seed("stream", "boot-loader-cut-in-trailer",
         fuzz_join({"\x01", signed_boot_loader.substr(0, signed_boot_loader.size() - 40)}));
}

// Manifests: a signed release whose filesystem spans two blocks, the same
// with a block changed, its manifest cut, its length and fill changed.
void manifest_seeds()
{
    UpgradeImageContents contents = small_release();
    contents.with(ImageKind::fs, pattern_bytes(128 * 1024 + 3000, 4), make_version(43, 7, 0, 80));
    const std::string signed_image = fuzz_signed(text_of(make_upgrade_image(contents).bytes));
    seed("manifest", "signed", signed_image);
    // Each variant starts from a fresh copy of signed_image, so a seed carries one change only.
    std::string changed = signed_image;
    changed[changed.size() - 400] ^= 1;
    seed("manifest", "block-changed", changed);
    seed("manifest", "cut-in-manifest", signed_image.substr(0, 2048 + 150));
    std::string longer = signed_image;
    // The length grows by 32 while the digest count stays, so the two no longer agree, as the
    // target demands of a manifest that was read.
    longer[2048 + 12] += 32;
    seed("manifest", "length-changed", longer);
    std::string fill = signed_image;
    fill[2048 + 1000] = 1;
    seed("manifest", "fill-changed", fill);
    seed("manifest", "unsigned", text_of(make_upgrade_image(small_release()).bytes));
}

// One block of 16 KiB: a header for the offsets given (its CRC left for
// the target to fix, control bit 0) and a little data.
std::string ubi_block(std::uint32_t vid, std::uint32_t data_offset, std::uint32_t seq)
{
    std::string b(0x4000, '\xFF');
    // Header bytes that the words below do not reach stay zero, the CRC among them.
    std::fill(b.begin(), b.begin() + 64, '\0');
    const std::uint32_t words[] = {0x55424923, 0x01000000, 0, 0, vid, data_offset, seq};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        // Stores each word with its highest byte first, the reverse of store_le32. A data_offset
        // of 4096 (0x1000) becomes 00 00 10 00 in bytes 20 to 23.
        for (int k = 0; k < 4; ++k)
            b[4 * i + k] = static_cast<char>(words[i] >> (24 - 8 * k));
    }
    // Swapping 100 bytes for 100 keeps the block at 16 KiB, provided data_offset is at most 0x4000
    // - 100. Past the end of the block, replace throws.
    b.replace(data_offset, 100, std::string(100, 'Z'));
    return b;
}

// UBI images of three blocks for the 16 KiB blocks of control 0: one that
// fits, one for 512-byte sub-pages (which control 9 gives the partition),
// one of two images.
void ubi_seeds()
{
    const std::string fits = ubi_block(2048, 4096, 7);
    const std::string subpages = ubi_block(512, 2048, 7);
    seed("ubi", "fits", fuzz_join({"\x01", fits + fits + fits}));
    seed("ubi", "subpages", fuzz_join({"\x09", subpages + subpages + subpages}));
    // The third block differs only in its sequence number, 8 instead of 7, which marks it as part
    // of another image.
    seed("ubi", "mixed", fuzz_join({"\x01", fits + fits + ubi_block(2048, 4096, 8)}));
    seed("ubi", "not-ubi", fuzz_join({"\x00", std::string(0x4000, 'x')}));
}

} // namespace

// Returns 2 on wrong usage. A seed that cannot be signed ends the process with 1 from inside
// fuzz_signed, leaving the seeds written so far in place.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // Has to come before the first group, because seed() builds every path from it. The groups
    // themselves do not depend on each other's order.
    dir = argv[1];
    image_seeds();
    bootenv_seeds();
    partition_table_seeds();
    procfs_seeds();
    acceptance_seeds();
    options_seeds();
    stream_seeds();
    manifest_seeds();
    status_seeds();
    ubi_seeds();
    return 0;
}
