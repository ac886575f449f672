#pragma once

#include "update/trust/keys.h"
#include "update/trust/manifest.h"
#include "update/trust/trailer.h"

#include <cstdint>
#include <span>

// Checks and signs upgrade images with their signature trailer.
namespace trust {

// Checks the image's trailer, then that key (when given) made the signature,
// then every digest in one pass over the file. 0, or -1 with the reason
// ("not signed", "bad signature", ...). trailer is the image's when it has
// one.
int check_image(const char* image_path, const PublicKey* key, Trailer& trailer, std::span<char> reason);

enum class TrailerState { unsigned_image, signed_image, unreadable };
// Whether the image ends in a signature trailer, and its key id.
TrailerState image_key_id(const char* image_path, KeyId& id);

// Appends the trailer to the image in fd (open for reading and writing),
// signed with key. 0, or -1 after a message on stderr ("mkupfw: ...").
int sign_image(int fd, const SecretKey& key, const PublicKey& public_key);

} // namespace trust
