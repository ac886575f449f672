#pragma once

#include "update/image/image_source.h"
#include "update/image/pass_observer.h"
#include "update/trust/keys.h"
#include "update/trust/manifest.h"
#include "update/trust/trailer.h"

#include <cstdint>
#include <span>

// Checks and signs upgrade images with their signature trailer.
namespace trust {

// The image's signature trailer, read from the end of the image. 0, or -1
// with the reason ("not signed", "data follows the signature", ...).
struct SignedTrailer {
    RawTrailer raw{};
    Trailer trailer;
};
int read_image_trailer(const ImageSource& image, SignedTrailer& signed_trailer, std::span<char> reason);

// Checks that key made the trailer's signature, then every digest in one
// pass over the image. 0, or -1 with the reason ("bad signature", ...).
int check_image(const ImageSource& image, const SignedTrailer& signed_trailer, const PublicKey& key,
                std::span<char> reason);

// That key made the trailer's signature. 0, or -1 with the reason.
int check_signature(const SignedTrailer& signed_trailer, const PublicKey& key, std::span<char> reason);

// Decodes a trailer found at the end of an image of image_size bytes. 0,
// or -1 with the reason ("not signed", "signature format N unknown", ...).
int decode_image_trailer(const RawTrailer& raw, std::uint64_t image_size, Trailer& trailer, std::span<char> reason);

// The digests found in an image against the signed ones. 0, or -1 with the
// reason ("header not as signed", ...).
int compare_manifests(const Manifest& found, const Manifest& signed_manifest, std::span<char> reason);

// Only the digests, without a key: for a builder checking what it made, or
// once the key and the signature have passed. observer, when given, sees
// each byte hashed, in a pass its caller opened.
int check_image_digests(const ImageSource& image, const Trailer& trailer, std::span<char> reason,
                        PassObserver* observer = nullptr);

// The bytes the digests of a signed image cover: all before its trailer.
// Counted as a pass's size is, at most 4 GiB - 1.
std::uint32_t signed_byte_count(const ImageSource& image);

// Signs the unsigned image in fd (open for reading and writing) with key:
// the manifest goes between the header and the entries, which move up
// behind it, and the trailer after it all. 0, or -1 after a message on
// stderr ("mkupfw: ...").
int sign_image(int fd, const SecretKey& key, const PublicKey& public_key);

// Only the trailer, appended to the image in fd, as releases before the
// manifest signed. 0, or -1 after a message on stderr.
int append_trailer(int fd, const SecretKey& key, const PublicKey& public_key);

} // namespace trust
