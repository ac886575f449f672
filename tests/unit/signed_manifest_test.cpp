/*
 * Checks how a signed manifest is decoded, matched with an image header and verified against a
 * key. The tests start from make_signed, which builds a small header and signs a manifest that
 * fits it. A test then changes the signed bytes, or has the fields edited before signing, and
 * compares the reported reason with an exact text. Decoding and layout are checked without a key,
 * so their failures stay apart from those of the signature.
 */
#include "common/little_endian.h"
#include "tests/support/signing.h"
#include "tests/support/upgrade_image.h"
#include "update/image/image_format.h"
#include "update/trust/keys.h"
#include "update/trust/signed_manifest.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A header of two entries laid out as a signed image lays them: the first
// right after the manifest's fill.
struct Signed {
    ImageHeader header;
    trust::ManifestFields fields;
    // Starts right after the image header and runs up to the first entry, so offsets into it count
    // from the manifest's first byte.
    Bytes area;
};

// The edit runs once fields and header agree but before signing, so the changed fields are what
// gets signed and only the layout check has something to object to.
Signed make_signed(const TestKey& key, const std::function<void(trust::ManifestFields&, ImageHeader&)>& edit = {})
{
    Signed s;
    const std::array<std::uint32_t, 2> sizes = {300000, 5000}; // 3 blocks and 1
    const std::size_t blocks = trust::block_count(sizes[0]) + trust::block_count(sizes[1]);
    s.fields.length = static_cast<std::uint32_t>(trust::manifest_length(blocks));
    s.fields.digest_count = static_cast<std::uint32_t>(blocks);
    s.fields.key_id = key.id();
    // The length has to be set by now, since the first entry's place follows from it. Here that is
    // 4096: ker starts there, fs at 304096, and covered ends up as 309096.
    std::uint64_t at = trust::manifest_entries_at(s.fields.length);
    for (const auto& [kind, size] : {std::pair{ImageKind::ker, sizes[0]}, std::pair{ImageKind::fs, sizes[1]}}) {
        ImageEntry& e = s.header.entry(kind);
        e.offset = static_cast<std::uint32_t>(at);
        e.size = size;
        s.fields.slots[static_cast<std::size_t>(kind)] = {e.offset, e.size};
        at += size;
    }
    s.fields.covered = at;
    if (edit)
        edit(s.fields, s.header);
    std::vector<trust::Digest> digests(blocks);
    trust::SecretKey secret;
    trust::PublicKey pub;
    s.area.resize(trust::manifest_entries_at(s.fields.length) - image_header_size);
    // A function that returns a value cannot use the ASSERT macros, so a failure is only recorded
    // and the caller goes on with the area as it stands.
    if (trust::read_secret_key(key.secret_path().c_str(), secret, pub) != 0 ||
        trust::encode_manifest(s.fields, digests, secret, s.area) != 0)
        ADD_FAILURE() << "cannot sign";
    return s;
}

// Only the fixed part is passed on, so the area must hold at least manifest_fixed_size bytes.
std::string decoded(const Bytes& area)
{
    trust::ManifestFields f;
    std::array<char, 128> reason{};
    return trust::decode_manifest_fields(std::span<const std::uint8_t, trust::manifest_fixed_size>(area.data(),
                                                                                                   trust::manifest_fixed_size),
                                         f, reason) == 0
               ? "ok"
               : reason.data();
}

std::string laid_out(const Signed& s)
{
    std::array<char, 128> reason{};
    return trust::check_manifest_layout(s.area, s.fields, s.header, reason) == 0 ? "ok" : reason.data();
}

} // namespace

TEST(SignedManifestFormat, TheFixedPartDecodesOnlyAsSpecified)
{
    const TestKey key;
    const Signed good = make_signed(key);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value; // stored little-endian at `at`
        std::string reason;
    };
    const std::uint32_t length = good.fields.length;
    // Each row overwrites four bytes: the format at 8, the length at 12, the block size at 24, the
    // block count at 28. The length rows leave the count at 4, so one digest of 32 bytes more or
    // less breaks their agreement.
    const Case cases[] = {
        {"as signed", 8, 1, "ok"},
        {"magic", 0, 0x4e4f4e45, "not signed"},
        {"format 2", 8, 2, "manifest format 2 unknown"},
        {"64 KiB blocks", 24, 65536, "manifest block size 65536 unknown"},
        {"too many blocks", 28, static_cast<std::uint32_t>(trust::manifest_digests_max + 1),
         "manifest of 4103 blocks, more than the 4102 an image may have"},
        {"shorter than its digests", 12, length - 32,
         "manifest length " + std::to_string(length - 32) + " does not match its 4 blocks"},
        {"longer than its digests", 12, length + 32,
         "manifest length " + std::to_string(length + 32) + " does not match its 4 blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes area = good.area;
        store_le32(area.data() + c.at, c.value);
        EXPECT_EQ(decoded(area), c.reason);
    }
}

TEST(SignedManifestFormat, TheLayoutMustBeTheHeaders)
{
    const TestKey key;
    EXPECT_EQ(laid_out(make_signed(key)), "ok");
    using Edit = std::function<void(trust::ManifestFields&, ImageHeader&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::string reason;
    };
    const Case cases[] = {
        {"a slot's size", [](auto& f, auto&) { f.slots[3].size += 1; }, "entry fs not where the manifest puts it"},
        {"a slot for an absent entry", [](auto& f, auto&) { f.slots[0] = {4096, 10}; },
         "entry cmd not where the manifest puts it"},
        {"a digest too few",
         [](auto& f, auto&) {
             // Count and length shrink together and still fit each other; what remains wrong is 3
             // digests against the 3 + 1 blocks of the entries.
             f.digest_count -= 1;
             f.length -= trust::digest_size;
         },
         "manifest of 3 blocks, its entries have 4"},
        {"the first entry after a gap",
         [](auto& f, auto& h) {
             // Header, slots and covered all move alike, so only the gap is left to find: 4096 +
             // 2048 is 6144, or 0x1800.
             for (int k : {2, 3}) {
                 h.entries[k].offset += 2048;
                 f.slots[static_cast<std::size_t>(k)].offset += 2048;
             }
             f.covered += 2048;
         },
         "first entry at 0x00001800, not right after the manifest"},
        {"covered short of the last entry", [](auto& f, auto&) { f.covered -= 1; },
         "an entry reaches past the signed bytes"},
        {"covered past the last entry", [](auto& f, auto&) { f.covered += 1; },
         "an entry reaches past the signed bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(laid_out(make_signed(key, c.edit)), c.reason);
    }
    Signed filled = make_signed(key);
    // The last byte lies in the fill behind the manifest, where a nonzero byte counts as
    // undeclared content.
    filled.area.back() = 1;
    EXPECT_EQ(laid_out(filled), "manifest longer than it says");
}

TEST(SignedManifestFormat, OnlyItsKeyMadeTheSignature)
{
    const TestKey key, other("other");
    const Signed s = make_signed(key);
    trust::PublicKey pub, other_pub;
    trust::SecretKey secret;
    ASSERT_EQ(trust::read_secret_key(key.secret_path().c_str(), secret, pub), 0);
    ASSERT_EQ(trust::read_public_key(other.public_path().c_str(), other_pub), 0);
    std::array<char, 128> reason{};
    EXPECT_EQ(trust::check_manifest_signature(s.area, s.fields, pub, reason), 0) << reason.data();
    EXPECT_EQ(trust::check_manifest_signature(s.area, s.fields, other_pub, reason), -1);
    EXPECT_EQ(std::string(reason.data()),
              "signed by key " + key.id_text() + ", not by key " + other.id_text());
    // One byte changes at a time, up to the manifest's last. The decoded fields keep the right key
    // id, so the answer is a bad signature and not a wrong key.
    for (const std::size_t at : {std::size_t{40}, trust::manifest_fixed_size + 5, std::size_t{s.fields.length} - 1}) {
        SCOPED_TRACE(at);
        Signed changed = s;
        changed.area[at] ^= 1;
        EXPECT_EQ(trust::check_manifest_signature(changed.area, changed.fields, pub, reason), -1);
        EXPECT_EQ(std::string(reason.data()), "bad signature");
    }
}
