/*
 * Reads and writes one-line key files, makes new pairs and derives key ids. Every read goes
 * through read_key_file, which takes the text into a fixed buffer, demands the tag of the wanted
 * kind and an exact number of digits, and wipes the buffer. generate_key_files checks both names,
 * makes the pair and writes the secret file before the public one through write_key_file, which
 * creates files but never replaces one.
 */
#include "update/trust/keys.h"

#include "common/unique_fd.h"
#include "update/trust/manifest.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace trust {

namespace {

// The space at the end matters: where this tag has it, the secret tag has a '-', so neither kind
// of file passes for the other.
constexpr std::string_view public_tag = "upfw-ed25519 ";
constexpr std::string_view secret_tag = "upfw-ed25519-secret ";

// The whole of a small file; -1 when it cannot be read or is longer than buf.
ssize_t read_small_file(int fd, std::span<char> buf)
{
    // A file that fills buf is refused even if it ends there, as its end was never seen. The
    // longest key line, 20 characters of tag, 128 digits and a line end, is 149 bytes and fits the
    // 256 of read_key_file.
    std::size_t used = 0;
    while (used < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return static_cast<ssize_t>(used);
        used += static_cast<std::size_t>(n);
    }
    return -1;
}

// "TAG" then exactly 2 * out.size() hexadecimal digits, then an optional line end.
bool parse_key_text(std::string_view text, std::string_view tag, std::span<std::uint8_t> out)
{
    if (!text.starts_with(tag))
        return false;
    text.remove_prefix(tag.size());
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.size() != 2 * out.size())
        return false;
    std::size_t len = 0;
    // A character that is no digit ends the decoding early; the test of len refuses that as well.
    return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr) == 0 &&
           len == out.size();
}

int read_key_file(int fd, std::string_view tag, std::span<std::uint8_t> out)
{
    // The functions that take a path pass on the result of open() untested, so a failed open ends
    // here.
    if (fd < 0)
        return -1;
    std::array<char, 256> text{};
    ssize_t n = read_small_file(fd, text);
    int ok = n > 0 && parse_key_text(std::string_view(text.data(), static_cast<std::size_t>(n)), tag, out) ? 0 : -1;
    // Wiped whether or not the text parsed, since it may hold a secret key.
    sodium_memzero(text.data(), text.size());
    return ok;
}

// Writes "TAG" and the hexadecimal digits of key into a new file.
int write_key_file(const char* path, std::string_view tag, std::span<const std::uint8_t> key, mode_t mode)
{
    // O_EXCL makes sure the file is a new one, so the unlink on failure cannot remove a file that
    // was there before. The mode applies from creation, so a secret file is never readable by
    // others, even briefly.
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
        std::fprintf(stderr, "mkupfw: cannot create %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    std::array<char, 256> text{};
    tag.copy(text.data(), tag.size());
    // The size passed leaves one byte free after the terminator, room for the line end added
    // below.
    sodium_bin2hex(text.data() + tag.size(), text.size() - tag.size() - 1, key.data(), key.size());
    std::size_t len = std::strlen(text.data());
    text[len++] = '\n';
    const bool written = ::write(fd.get(), text.data(), len) == static_cast<ssize_t>(len) && ::fsync(fd.get()) == 0;
    sodium_memzero(text.data(), text.size());
    // close() can report a write error too. release() gives the descriptor up first, so that the
    // UniqueFd does not close it again.
    if (!written || ::close(fd.release()) != 0) {
        std::fprintf(stderr, "mkupfw: cannot write %s: %s\n", path, std::strerror(errno));
        ::unlink(path);
        return -1;
    }
    return 0;
}

} // namespace

// sodium_memzero is not optimized away, as a plain memset before the end of an object's life may
// be.
SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }

KeyId key_id_of(const PublicKey& key)
{
    // The id is the start of the key's SHA-256, cut to the size of KeyId.
    Sha256 hash;
    hash.update(key);
    const Digest d = hash.finish();
    KeyId id;
    std::copy_n(d.begin(), id.size(), id.begin());
    return id;
}

int read_public_key(int fd, PublicKey& key) { return read_key_file(fd, public_tag, key); }

int read_public_key(const char* path, PublicKey& key)
{
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    return read_public_key(fd.get(), key);
}

int read_secret_key(const char* path, SecretKey& key, PublicKey& public_key)
{
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (read_key_file(fd.get(), secret_tag, key.bytes) != 0)
        return -1;
    // The secret key carries its public half.
    return crypto_sign_ed25519_sk_to_pk(public_key.data(), key.bytes.data()) == 0 ? 0 : -1;
}

int generate_key_files(const char* basename, KeyId& id)
{
    std::array<char, 4096> key_path{};
    std::array<char, 4096> pub_path{};
    // A cut name would create files under another path, so it is refused.
    if (std::snprintf(key_path.data(), key_path.size(), "%s.key", basename) >= static_cast<int>(key_path.size()) ||
        std::snprintf(pub_path.data(), pub_path.size(), "%s.pub", basename) >= static_cast<int>(pub_path.size())) {
        std::fprintf(stderr, "mkupfw: key name too long: %s\n", basename);
        return -1;
    }
    for (const char* path : {key_path.data(), pub_path.data()}) {
        // Any error but ENOENT counts as existing. Both names are tested before either file is
        // made; O_EXCL still decides at creation.
        if (::access(path, F_OK) == 0 || errno != ENOENT) {
            std::fprintf(stderr, "mkupfw: %s exists; not overwritten\n", path);
            return -1;
        }
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "mkupfw: libsodium cannot start\n");
        return -1;
    }
    SecretKey secret;
    PublicKey pub;
    crypto_sign_ed25519_keypair(pub.data(), secret.bytes.data());
    if (write_key_file(key_path.data(), secret_tag, secret.bytes, 0600) != 0)
        return -1;
    // A secret file without its public half is removed again, so a failure leaves no half pair and
    // frees the name for another try.
    if (write_key_file(pub_path.data(), public_tag, pub, 0644) != 0) {
        ::unlink(key_path.data());
        return -1;
    }
    id = key_id_of(pub);
    return 0;
}

} // namespace trust
