#include "update/trust/unit_trust.h"

#include "platform/outside_file.h"
#include "platform/unit_path.h"
#include "update/image/image_format.h"
#include "update/trust/image_trust.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <string_view>

namespace trust {

namespace {

// Only bytes taken from the image for use are compared: the signature's
// pass is that check itself, and the CRC check and the read-back compare with
// the header's CRCs, which have passed here.
bool signed_pass(PassKind kind) { return kind == PassKind::read || kind == PassKind::write; }

bool is_key_name(const char* name)
{
    std::string_view n(name);
    return n.size() > 4 && n.ends_with(".pub") && n[0] != '.';
}

enum class Walk { no_keys, keys, stopped, unreadable };

// Walks the unit's key files until visit(name) returns true; name is the
// file's path on the unit.
template <class Visit>
Walk walk_unit_keys(Visit visit)
{
    const platform::UnitPath dir = platform::unit_path(trusted_key_dir);
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return errno == ENOENT || errno == ENOTDIR ? Walk::no_keys : Walk::unreadable;
    Walk result = Walk::no_keys;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (!is_key_name(e->d_name))
            continue;
        result = Walk::keys;
        std::array<char, 512> name{};
        std::snprintf(name.data(), name.size(), "%s/%s", trusted_key_dir, e->d_name);
        if (visit(name.data())) {
            result = Walk::stopped;
            break;
        }
        errno = 0;
    }
    if (result != Walk::stopped && errno != 0)
        result = Walk::unreadable;
    ::closedir(d);
    return result;
}

// One trusted key file; one that is not a regular file is not read.
int read_unit_key(const char* name, PublicKey& key)
{
    const platform::OutsideFile file = platform::open_outside_file(platform::unit_path(name).c_str());
    if (file.kind)
        std::fprintf(stderr, "Trusted key %s is %s, not a regular file: not used\n", name, file.kind);
    return read_public_key(file.fd.get(), key);
}

const char* slot_name(int slot) { return slot < 0 ? "header" : image_kind_names[static_cast<std::size_t>(slot)]; }

} // namespace

UnitKeys unit_keys()
{
    switch (walk_unit_keys([](const char*) { return false; })) {
    case Walk::no_keys:
        return UnitKeys::none;
    case Walk::unreadable:
        return UnitKeys::unreadable;
    default:
        return UnitKeys::present;
    }
}

std::size_t unit_key_ids(std::span<KeyId> ids)
{
    std::size_t count = 0;
    (void)walk_unit_keys([&](const char* name) {
        PublicKey key;
        if (read_unit_key(name, key) == 0 && count < ids.size())
            ids[count++] = key_id_of(key);
        return false;
    });
    return count;
}

KeyLookup find_unit_key(const KeyId& id, PublicKey& key)
{
    switch (walk_unit_keys([&](const char* name) { return read_unit_key(name, key) == 0 && key_id_of(key) == id; })) {
    case Walk::stopped:
        return KeyLookup::found;
    case Walk::unreadable:
        return KeyLookup::unreadable;
    default:
        return KeyLookup::not_trusted;
    }
}

int unit_key_for(const KeyId& id, PublicKey& key, std::span<char> reason)
{
    switch (find_unit_key(id, key)) {
    case KeyLookup::found:
        return 0;
    case KeyLookup::not_trusted:
        std::snprintf(reason.data(), reason.size(), "signed by key %s, which this unit does not trust",
                      key_id_text(id).data());
        return -1;
    case KeyLookup::unreadable:
        break;
    }
    std::snprintf(reason.data(), reason.size(), "trusted keys cannot be read");
    return -1;
}

namespace {

// The key that made the trailer's signature, and that it did. 0, or -1
// with the reason.
int check_signed_by_unit_key(const SignedTrailer& signed_trailer, std::span<char> reason)
{
    PublicKey key;
    if (unit_key_for(signed_trailer.trailer.key_id, key, reason) != 0)
        return -1;
    return check_signature(signed_trailer, key, reason);
}

int refused(const ImageSource& image, const char* reason, std::span<char, 256> message)
{
    // A long path is cut short: the message fits the result log's block.
    if (std::snprintf(message.data(), message.size(), "Image %s refused: %s\n", image.path(), reason) < 0)
        message[0] = '\0';
    return image_refused;
}

} // namespace

int verify_image(const ImageSource& image, Manifest& manifest, std::span<char, 256> message,
                 PassObserver* watcher)
{
    // The pass opens before the trailer is read: a refusal of any kind
    // shows as a check that began and never ended.
    if (watcher)
        watcher->begin({PassKind::signature, -1, "image", signed_byte_count(image)});
    std::array<char, 128> reason{};
    SignedTrailer signed_trailer;
    // Without a trailer, or without the key that made it, there is nothing
    // to check the image against: it is refused, never taken on its digests.
    int ok = read_image_trailer(image, signed_trailer, reason);
    if (ok == 0)
        ok = check_signed_by_unit_key(signed_trailer, reason);
    if (ok == 0)
        ok = check_image_digests(image, signed_trailer.trailer, reason, watcher);
    if (watcher)
        (void)watcher->end(ok == 0);
    if (ok != 0)
        return refused(image, reason.data(), message);
    manifest = signed_trailer.trailer.manifest;
    return 0;
}

void SignedDigests::begin(const Pass& pass)
{
    pass_ = pass;
    hash_ = Sha256();
}

void SignedDigests::bytes(std::span<const std::uint8_t> data)
{
    if (signed_pass(pass_.kind))
        hash_.update(data);
}

int SignedDigests::end(bool complete)
{
    // A pass cut short fails on its own and what it moved is never used.
    if (!complete || !signed_pass(pass_.kind))
        return 0;
    const Digest& expected = pass_.slot < 0 ? manifest_.header : manifest_.entries[static_cast<std::size_t>(pass_.slot)];
    if (hash_.finish() == expected)
        return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "%s of the image changed since its signature was checked\n", slot_name(pass_.slot));
    return image_changed;
}

} // namespace trust
