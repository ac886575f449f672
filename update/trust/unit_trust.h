#pragma once

#include "update/image/image_source.h"
#include "update/image/pass_observer.h"
#include "update/trust/keys.h"
#include "update/trust/manifest.h"

#include <cstdint>
#include <span>

// Whether an upgrade image may be used on this unit, and the check that what
// the run moves is what was signed.
namespace trust {

// Results of update outside the tables of the update run.
inline constexpr int image_refused = -30; // not signed by a trusted key, or not as signed
inline constexpr int image_changed = -31; // the bytes read for use differ from the signed ones

// Where the unit keeps the keys it trusts: every file ending in ".pub".
inline constexpr const char* trusted_key_dir = "/etc/upfw/keys";

enum class UnitKeys { none, present, unreadable };
// Whether the unit holds trusted keys. A key directory that exists but cannot
// be read counts as unreadable: the unit refuses then, it does not fall back
// to taking any image.
UnitKeys unit_keys();

// The ids of the unit's readable trusted keys, in the order found; at most
// ids.size(). Returns how many.
std::size_t unit_key_ids(std::span<KeyId> ids);

enum class KeyLookup { found, not_trusted, unreadable };
// The unit's trusted key with this id.
KeyLookup find_unit_key(const KeyId& id, PublicKey& key);

// The unit's trusted key with this id. 0, or -1 with the reason ("signed
// by key ID, which this unit does not trust", "trusted keys cannot be read").
int unit_key_for(const KeyId& id, PublicKey& key, std::span<char> reason);

// Checks the image against the unit's trusted keys. 0 with the signed
// manifest, or image_refused with "Image %s refused: <reason>\n" in message.
// watcher, when given, sees the whole check as one signature pass over
// signed_byte_count(image) bytes, complete only when the image passed; it
// sees the check, it does not judge it.
int verify_image(const ImageSource& image, Manifest& manifest, std::span<char, 256> message,
                 PassObserver* watcher = nullptr);

// Compares what the run reads from the image with the signed manifest: the
// header, each entry as it is copied or written.
class SignedDigests final : public PassObserver {
public:
    explicit SignedDigests(const Manifest& manifest) : manifest_(manifest) {}
    void begin(const Pass& pass) override;
    void bytes(std::span<const std::uint8_t> data) override;
    int end(bool complete) override;

private:
    Manifest manifest_;
    Pass pass_;
    Sha256 hash_;
};

} // namespace trust
