// The signed manifest after an image's header, read from a file on a unit
// that trusts the seeds' key: its reading, its checks against the header
// and the unit's key, then every entry read through the block check, as
// the update run reads them.
// Input: the image file.
// Invariants: the fixed part decodes only with the magic and a length
// that matches its digests, never above manifest_size_max; a manifest that
// passes puts the first entry right after its fill and covers every entry;
// a read the block check hands out is what the file holds there.

#include "fuzz/fuzz_key.h"
#include "fuzz/fuzz_unit.h"
#include "update/image/image_source.h"
#include "update/trust/block_check.h"
#include "update/trust/signed_manifest.h"
#include "update/trust/unit_trust.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* image_path = "/dev/shm/updateFM.bin";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SimUnit& unit = fuzz_unit();
    const std::vector<std::uint8_t> bytes(data, data + size);
    unit.write_bytes(image_path, bytes);
    unit.make_dir(trust::trusted_key_dir);
    unit.write_file(std::string(trust::trusted_key_dir) + "/fuzz.pub", fuzz_public_key);
    const ImageSource image(unit.path(image_path).c_str());

    std::array<char, 192> reason{};
    trust::SignedManifest manifest;
    if (trust::read_signed_manifest(image, manifest, reason) == 0) {
        const trust::ManifestFields& f = manifest.fields;
        fuzz_check(size > image_header_size && trust::has_manifest_magic(std::span(bytes).subspan(image_header_size)),
                   "a manifest is read only after its magic");
        fuzz_check(f.length == trust::manifest_length(f.digest_count) && f.length <= trust::manifest_size_max,
                   "a manifest's length matches its digests and its bound");
        fuzz_check(manifest.area.size() == trust::manifest_entries_at(f.length) - image_header_size,
                   "a manifest is read with its fill and no more");
        if (trust::check_signed_manifest(image, manifest, nullptr, reason) == 0) {
            const ImageHeader header = decode_image_header(image.raw_header());
            for (const ImageEntry& e : header.entries)
                fuzz_check(!e.present() || (e.offset >= trust::manifest_entries_at(f.length) &&
                                            std::uint64_t{e.offset} + e.size <= f.covered),
                           "a manifest that passes covers every entry, behind its fill");
            (void)trust::check_block_digests(image, manifest, reason);
        }
    }

    trust::BlockCheck check;
    if (check.open(image) != 0)
        return 0;
    std::array<std::uint8_t, 5000> buf;
    for (const ImageEntry& e : decode_image_header(image.raw_header()).entries) {
        for (std::uint32_t at = 0; e.present() && at < e.size; at += static_cast<std::uint32_t>(buf.size())) {
            const std::size_t want = std::min<std::size_t>(buf.size(), e.size - at);
            const std::uint64_t offset = std::uint64_t{e.offset} + at;
            const ssize_t n = image.read_at(buf.data(), want, offset);
            if (n <= 0)
                break;
            fuzz_check(offset + static_cast<std::size_t>(n) <= size &&
                           std::memcmp(buf.data(), bytes.data() + offset, static_cast<std::size_t>(n)) == 0,
                       "the block check hands out the file's own bytes");
        }
    }
    return 0;
}
