/*
 * Signs images and checks signed ones by means of a fixed-size trailer at the end of the file. The
 * signature covers the first trailer_signed_size bytes of that trailer, and the manifest inside it
 * carries the digests of the image, so checking takes two steps: the signature over the trailer,
 * then the digests over the file. read_image_trailer must fill a SignedTrailer before either
 * check; check_image does both steps, while check_signature and check_image_digests let a caller
 * do them apart. Failures are put into the caller's reason buffer, except in sign_image, which
 * prints them.
 */
#include "update/trust/image_trust.h"

#include "update/image/image_format.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trust {

namespace {

// How far before the end a trailer is looked for when the file does not end
// in one, to tell "data after the trailer" from "not signed".
constexpr std::size_t trailer_search = 4096;

// Whether a trailer starts somewhere in the last bytes before the final
// trailer-sized window, i.e. something was appended after one.
bool trailer_before_end(const ImageSource& image)
{
    if (image.size() <= trailer_size)
        return false;
    // Starts at 0 when the file is smaller than the whole search window, as the subtraction would
    // wrap around.
    const std::uint64_t from = image.size() > trailer_search + trailer_size ? image.size() - trailer_search - trailer_size : 0;
    std::array<std::uint8_t, trailer_search + trailer_size> buf;
    const std::span<std::uint8_t> window(buf.data(), static_cast<std::size_t>(image.size() - from));
    if (!image.read_exact(window, from))
        return false;
    // Tries every byte offset, as appended data can have any length: 10 bytes after a trailer put
    // its start at i = 4086 in a full window. The bound leaves trailer_size bytes at each try.
    for (std::size_t i = 0; i + trailer_size <= window.size(); ++i) {
        if (has_trailer_magic(window.subspan(i)))
            return true;
    }
    return false;
}

// Reads the trailer from the end of the image. 0, or -1 with the reason.
int read_trailer(const ImageSource& image, RawTrailer& raw, Trailer& trailer, std::span<char> reason)
{
    if (!image.opened()) {
        std::snprintf(reason.data(), reason.size(), "cannot read it: %s", std::strerror(image.open_error()));
        return -1;
    }
    // The size test comes first so that size() - trailer_size cannot wrap around. A stream, whose
    // size is 0, ends here as "not signed".
    if (image.size() < image_header_size + trailer_size ||
        !image.read_exact(raw, image.size() - trailer_size)) {
        std::snprintf(reason.data(), reason.size(), "not signed");
        return -1;
    }
    if (decode_image_trailer(raw, image.size(), trailer, reason) != 0) {
        // Replaces the reason already written by decode_image_trailer with a more exact one. With
        // the magic in place the trailer was found, so its own reason stands.
        if (!has_trailer_magic(raw) && trailer_before_end(image))
            std::snprintf(reason.data(), reason.size(), "data follows the signature");
        return -1;
    }
    return 0;
}

// The digests of the file against the signed ones. 0, or -1 with the reason.
int check_digests(const ImageSource& image, const Manifest& signed_manifest, std::span<char> reason,
                  PassObserver* observer = nullptr)
{
    Manifest found;
    const char* problem = "";
    // The signed covered_size sets how much is digested; read_trailer has already matched it to
    // the file size less the trailer.
    if (compute_manifest(image, signed_manifest.covered_size, found, problem, observer) != 0) {
        std::snprintf(reason.data(), reason.size(), "%s", problem);
        return -1;
    }
    return compare_manifests(found, signed_manifest, reason);
}

} // namespace

int decode_image_trailer(const RawTrailer& raw, std::uint64_t image_size, Trailer& trailer, std::span<char> reason)
{
    std::uint32_t version = 0;
    switch (decode_trailer(raw, trailer, version)) {
    case TrailerRead::ok:
        break;
    case TrailerRead::unknown_version:
        std::snprintf(reason.data(), reason.size(), "signature format %u unknown", version);
        return -1;
    case TrailerRead::no_magic:
        std::snprintf(reason.data(), reason.size(), "not signed");
        return -1;
    }
    // Ties the trailer to this length of image, so one moved to a longer or shorter file is
    // refused before anything is digested. image_size must be at least trailer_size, or the
    // subtraction wraps around.
    if (trailer.manifest.covered_size != image_size - trailer_size) {
        std::snprintf(reason.data(), reason.size(), "signature does not match the image size");
        return -1;
    }
    return 0;
}

int compare_manifests(const Manifest& found, const Manifest& signed_manifest, std::span<char> reason)
{
    // The order of the comparisons serves the message: the header first, then each entry by name,
    // then the whole. The first difference ends the comparison.
    if (found.header != signed_manifest.header) {
        std::snprintf(reason.data(), reason.size(), "header not as signed");
        return -1;
    }
    for (int i = 0; i < image_kind_count; ++i) {
        if (found.entries[i] != signed_manifest.entries[i]) {
            std::snprintf(reason.data(), reason.size(), "entry %s not as signed", image_kind_names[static_cast<std::size_t>(i)]);
            return -1;
        }
    }
    // The header and the entries matched above, so a difference that shows only here lies in the
    // bytes outside them.
    if (found.all != signed_manifest.all) {
        std::snprintf(reason.data(), reason.size(), "bytes outside the entries not as signed");
        return -1;
    }
    return 0;
}

namespace {

bool signature_valid(const RawTrailer& raw, const Trailer& trailer, const PublicKey& key)
{
    // sodium_init gives 1 when the library is already initialised, so only a negative result is a
    // failure. The signature is checked over the raw bytes as read, not over a fresh encoding of
    // the decoded fields.
    return sodium_init() >= 0 &&
           crypto_sign_ed25519_verify_detached(trailer.signature.data(), raw.data(), trailer_signed_size, key.data()) == 0;
}

} // namespace

int read_image_trailer(const ImageSource& image, SignedTrailer& signed_trailer, std::span<char> reason)
{
    return read_trailer(image, signed_trailer.raw, signed_trailer.trailer, reason);
}

int check_signature(const SignedTrailer& signed_trailer, const PublicKey& key, std::span<char> reason)
{
    const Trailer& trailer = signed_trailer.trailer;
    // A different key would fail the signature check too; comparing the ids first lets the message
    // name both keys.
    if (key_id_of(key) != trailer.key_id) {
        std::snprintf(reason.data(), reason.size(), "signed by key %s, not by key %s",
                      key_id_text(trailer.key_id).data(), key_id_text(key_id_of(key)).data());
        return -1;
    }
    if (!signature_valid(signed_trailer.raw, trailer, key)) {
        std::snprintf(reason.data(), reason.size(), "bad signature");
        return -1;
    }
    return 0;
}

int check_image(const ImageSource& image, const SignedTrailer& signed_trailer, const PublicKey& key,
                std::span<char> reason)
{
    // The signature goes first: until it holds, the manifest's digests prove nothing about who
    // made them.
    if (check_signature(signed_trailer, key, reason) != 0)
        return -1;
    return check_digests(image, signed_trailer.trailer.manifest, reason);
}

int check_image_digests(const ImageSource& image, const Trailer& trailer, std::span<char> reason,
                        PassObserver* observer)
{
    // Does not look at the signature, so a match means something only once check_signature has
    // accepted the same trailer.
    return check_digests(image, trailer.manifest, reason, observer);
}

std::uint32_t signed_byte_count(const ImageSource& image)
{
    if (image.size() <= trailer_size)
        return 0;
    // The count is capped to fit 32 bits: 5 GiB of signed bytes are reported as 4294967295.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(image.size() - trailer_size, UINT32_MAX));
}

int sign_image(int fd, const SecretKey& key, const PublicKey& public_key)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", std::strerror(errno));
        return -1;
    }
    Trailer trailer;
    trailer.key_id = key_id_of(public_key);
    const char* problem = "";
    // The source owns and closes its descriptor, so it gets a duplicate and the caller's fd stays
    // open for the write below.
    const ImageSource image(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
    if (compute_manifest(image, static_cast<std::uint64_t>(st.st_size), trailer.manifest, problem) != 0) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", problem);
        return -1;
    }
    RawTrailer raw;
    // Encoded twice: this first round lays out the bytes to be signed, and the second adds the
    // signature that was made from them. Fields in the signed part must not change in between.
    encode_trailer(trailer, raw);
    if (sodium_init() < 0 ||
        crypto_sign_ed25519_detached(trailer.signature.data(), nullptr, raw.data(), trailer_signed_size,
                                     key.bytes.data()) != 0) {
        std::fprintf(stderr, "mkupfw: sign: signing failed\n");
        return -1;
    }
    encode_trailer(trailer, raw);
    // Appends the trailer at the size taken before digesting, so the file must not grow or shrink
    // while it is being signed.
    if (::pwrite(fd, raw.data(), raw.size(), st.st_size) != static_cast<ssize_t>(raw.size())) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace trust
