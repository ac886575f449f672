#include "update/trust/image_trust.h"

#include "common/unique_fd.h"
#include "update/image/image_format.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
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

struct OpenImage {
    UniqueFd fd;
    std::uint64_t size = 0;
};

int open_for_check(const char* path, OpenImage& image, std::span<char> reason)
{
    image.fd.reset(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!image.fd.valid() || ::fstat(image.fd.get(), &st) != 0) {
        std::snprintf(reason.data(), reason.size(), "cannot read it: %s", std::strerror(errno));
        return -1;
    }
    image.size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

bool pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether a trailer starts somewhere in the last bytes before the final
// trailer-sized window, i.e. something was appended after one.
bool trailer_before_end(const OpenImage& image)
{
    if (image.size <= trailer_size)
        return false;
    const std::uint64_t from = image.size > trailer_search + trailer_size ? image.size - trailer_search - trailer_size : 0;
    std::array<std::uint8_t, trailer_search + trailer_size> buf;
    const std::span<std::uint8_t> window(buf.data(), static_cast<std::size_t>(image.size - from));
    if (!pread_exact(image.fd.get(), window, from))
        return false;
    for (std::size_t i = 0; i + trailer_size <= window.size(); ++i) {
        if (has_trailer_magic(window.subspan(i)))
            return true;
    }
    return false;
}

// Reads the trailer from the end of the image. 0, or -1 with the reason.
int read_trailer(const OpenImage& image, RawTrailer& raw, Trailer& trailer, std::span<char> reason)
{
    if (image.size < image_header_size + trailer_size ||
        !pread_exact(image.fd.get(), raw, image.size - trailer_size)) {
        std::snprintf(reason.data(), reason.size(), "not signed");
        return -1;
    }
    std::uint32_t version = 0;
    switch (decode_trailer(raw, trailer, version)) {
    case TrailerRead::ok:
        break;
    case TrailerRead::unknown_version:
        std::snprintf(reason.data(), reason.size(), "signature format %u unknown", version);
        return -1;
    case TrailerRead::no_magic:
        std::snprintf(reason.data(), reason.size(), "%s",
                      trailer_before_end(image) ? "data follows the signature" : "not signed");
        return -1;
    }
    if (trailer.manifest.covered_size != image.size - trailer_size) {
        std::snprintf(reason.data(), reason.size(), "signature does not match the image size");
        return -1;
    }
    return 0;
}

// The digests of the file against the signed ones. 0, or -1 with the reason.
int check_digests(const OpenImage& image, const Manifest& signed_manifest, std::span<char> reason)
{
    Manifest found;
    const char* problem = "";
    if (compute_manifest(image.fd.get(), signed_manifest.covered_size, found, problem) != 0) {
        std::snprintf(reason.data(), reason.size(), "%s", problem);
        return -1;
    }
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
    if (found.all != signed_manifest.all) {
        std::snprintf(reason.data(), reason.size(), "bytes outside the entries not as signed");
        return -1;
    }
    return 0;
}

bool signature_valid(const RawTrailer& raw, const Trailer& trailer, const PublicKey& key)
{
    return sodium_init() >= 0 &&
           crypto_sign_ed25519_verify_detached(trailer.signature.data(), raw.data(), trailer_signed_size, key.data()) == 0;
}

} // namespace

int check_image(const char* image_path, const PublicKey* key, Trailer& trailer, std::span<char> reason)
{
    OpenImage image;
    RawTrailer raw;
    if (open_for_check(image_path, image, reason) != 0 || read_trailer(image, raw, trailer, reason) != 0)
        return -1;
    if (key) {
        if (key_id_of(*key) != trailer.key_id) {
            std::snprintf(reason.data(), reason.size(), "signed by key %s, not by key %s",
                          key_id_text(trailer.key_id).data(), key_id_text(key_id_of(*key)).data());
            return -1;
        }
        if (!signature_valid(raw, trailer, *key)) {
            std::snprintf(reason.data(), reason.size(), "bad signature");
            return -1;
        }
    }
    return check_digests(image, trailer.manifest, reason);
}

TrailerState image_key_id(const char* image_path, KeyId& id)
{
    std::array<char, 128> reason{};
    OpenImage image;
    RawTrailer raw;
    Trailer trailer;
    if (open_for_check(image_path, image, reason) != 0)
        return TrailerState::unreadable;
    if (read_trailer(image, raw, trailer, reason) != 0)
        return TrailerState::unsigned_image;
    id = trailer.key_id;
    return TrailerState::signed_image;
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
    if (compute_manifest(fd, static_cast<std::uint64_t>(st.st_size), trailer.manifest, problem) != 0) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", problem);
        return -1;
    }
    RawTrailer raw;
    encode_trailer(trailer, raw);
    if (sodium_init() < 0 ||
        crypto_sign_ed25519_detached(trailer.signature.data(), nullptr, raw.data(), trailer_signed_size,
                                     key.bytes.data()) != 0) {
        std::fprintf(stderr, "mkupfw: sign: signing failed\n");
        return -1;
    }
    encode_trailer(trailer, raw);
    if (::pwrite(fd, raw.data(), raw.size(), st.st_size) != static_cast<ssize_t>(raw.size())) {
        std::fprintf(stderr, "mkupfw: sign: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace trust
