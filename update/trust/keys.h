#pragma once

#include "update/trust/trailer.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Ed25519 key files. A public key file (NAME.pub) is the line
// "upfw-ed25519 " and 64 hexadecimal digits; a secret key file (NAME.key,
// mode 0600) the line "upfw-ed25519-secret " and 128 digits.
namespace trust {

inline constexpr std::size_t public_key_size = 32;
inline constexpr std::size_t secret_key_size = 64;
using PublicKey = std::array<std::uint8_t, public_key_size>;

// A secret key that is wiped when it goes out of scope.
struct SecretKey {
    std::array<std::uint8_t, secret_key_size> bytes{};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();
};

KeyId key_id_of(const PublicKey& key);

// Reads a key file. 0, or -1 when it cannot be read or is not a key file of
// its kind. These open the path as they find it (mkupfw may read a key from
// a pipe); the unit opens its trusted keys itself and reads them by fd.
int read_public_key(const char* path, PublicKey& key);
int read_public_key(int fd, PublicKey& key);
int read_secret_key(const char* path, SecretKey& key, PublicKey& public_key);

// Makes a new key pair in BASENAME.key and BASENAME.pub; neither may exist.
// 0, or -1 after a message on stderr ("mkupfw: ...").
int generate_key_files(const char* basename, KeyId& id);

} // namespace trust
