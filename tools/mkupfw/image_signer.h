#pragma once

#include "update/trust/keys.h"

// Signs upgrade images with a release's secret key: as they are packed, or
// afterwards on a signing host of their own.
namespace mkupfw {

struct SigningKey {
    trust::SecretKey secret;
    trust::PublicKey public_key{};
};

// Reads the secret key file. 0, or -1 after a message.
int read_signing_key(const char* path, SigningKey& key);

// Checks the unsigned image at image_path and writes it, followed by its
// signature trailer, to output_path (never the image itself), which is
// replaced only once it is complete. Prints the entries as --verify does and
// the key id. 0, or -1 after a message.
int sign_existing_image(const char* image_path, const char* output_path, const SigningKey& key);

} // namespace mkupfw
